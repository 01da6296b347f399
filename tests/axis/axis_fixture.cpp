/*
 * Supplies the axis tests with key files parsed from text, and with the GPIO calls and register
 * writes that enabling a motor and setting up an axis should leave behind. Tests compare those
 * lists whole against what the simulator recorded, so the order of the entries counts as much as
 * their content. Teardown empties the enable-line slots the tested code fills, which are shared by
 * all tests in the process.
 */
#include "axis_fixture.h"

#include <gtest/gtest.h>

#include "axis/enable_line.h"
#include "ugpio/ugpio_sim.h"

namespace axis_tests {

using test_support::reg_io;
using test_support::wr;

// A parse error fails the test without stopping it, so the caller still gets a non-null key file
// to work on.
keyfile_ptr keyfile_from(const std::string &text) {
    keyfile_ptr kf{g_key_file_new()};
    GError *error = nullptr;
    const gboolean ok =
        g_key_file_load_from_data(kf.get(), text.c_str(), text.size(), G_KEY_FILE_NONE, &error);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    g_clear_error(&error);
    return kf;
}

// Edits apply in order. The null key is tested first because such an edit removes the whole group,
// whatever its value says. Removing something absent is silently accepted, as no error is
// collected.
void apply_edits(GKeyFile *kf, const std::vector<edit> &edits) {
    for (const edit &e : edits) {
        if (e.key == nullptr)
            g_key_file_remove_group(kf, e.group, nullptr);
        else if (e.value == nullptr)
            g_key_file_remove_key(kf, e.group, e.key, nullptr);
        else
            g_key_file_set_value(kf, e.group, e.key, e.value);
    }
}

std::string glib_message(GKeyFile *kf, const char *group, const char *key, bool boolean) {
    GError *error = nullptr;
    if (boolean)
        (void)g_key_file_get_boolean(kf, group, key, &error);
    else
        (void)g_key_file_get_integer(kf, group, key, &error);
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    return text;
}

std::vector<std::string> gpio_calls(size_t from) {
    std::vector<std::string> calls;
    for (size_t i = from; i < ugpio_sim_call_count(); ++i)
        calls.emplace_back(ugpio_sim_call(i));
    return calls;
}

unsigned named_line(const char *name) {
    const int n = ugpio_sim_named_line(name);
    EXPECT_GE(n, 0) << name;
    return static_cast<unsigned>(n);
}

// No close or free ends the list, because a numbered line stays held.
std::vector<std::string> numbered_line_calls(unsigned pin) {
    const std::string p = std::to_string(pin);
    return {"request " + p + " 0", "full_open " + p, "direction_output " + p + " 1",
            "set_value " + p + " 1"};
}

std::vector<std::string> named_line_calls(const char *name) {
    const std::string n = std::to_string(named_line(name));
    return {std::string("request_named ") + name + " 0", "open " + n, "set_value " + n + " 0",
            "close " + n, "free " + n};
}

std::vector<reg_io> initial_rows(uint32_t c) {
    return {
        wr(c, 0x00, 0x00004184), wr(c, 0x11, 2),          wr(c, 0x14, 0),
        wr(c, 0x15, 0),          wr(c, 0x60, 0xAAAAB554), wr(c, 0x61, 0x4A9554AA),
        wr(c, 0x62, 0x24492929), wr(c, 0x63, 0x10104222), wr(c, 0x64, 0xF8000000),
        wr(c, 0x65, 0xB5BB777D), wr(c, 0x66, 0x49295556), wr(c, 0x67, 0x80404222),
        wr(c, 0x68, 0xFFFF9A06), wr(c, 0x69, 0x00F80001), wr(c, 0x6E, 0x00050025),
        wr(c, 0x6C, 0x02000002), wr(c, 0x6D, 0x0100A220), wr(c, 0x20, 0),
        wr(c, 0x23, 0),          wr(c, 0x27, 0),          wr(c, 0x2B, 10),
        wr(c, 0x2D, 0),          wr(c, 0x21, 0),          wr(c, 0x33, 0),
        wr(c, 0x34, 0x64),       wr(c, 0x2C, 0),
    };
}

std::vector<reg_io> setup_traffic(uint32_t channel, uint32_t current) {
    auto rows = initial_rows(channel);
    rows.push_back(wr(channel, 0x10, current));
    return rows;
}

// The loop variable is a reference, so each slot itself is nulled and no later test can free the
// same handle again.
void axis_test::TearDown() {
    for (ugpio_t *&line : mcpt::held_enable_line) {
        if (line != nullptr) ugpio_free(line);
        line = nullptr;
    }
    device_test::TearDown();
}

}  // namespace axis_tests
