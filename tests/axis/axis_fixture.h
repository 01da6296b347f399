// Key files built in memory, GPIO inspection, and the controller rows every setup writes.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace axis_tests {

struct keyfile_free {
    void operator()(GKeyFile *kf) const { g_key_file_free(kf); }
};
using keyfile_ptr = std::unique_ptr<GKeyFile, keyfile_free>;

// Parses key-file text; the test fails if GLib rejects it.
keyfile_ptr keyfile_from(const std::string &text);

// One change to a key file: value nullptr removes the key, key nullptr the whole group.
struct edit {
    const char *group;
    const char *key;
    const char *value;
};
void apply_edits(GKeyFile *kf, const std::vector<edit> &edits);

// The message GLib gives for reading group.key as an integer or a boolean ("" if it reads).
std::string glib_message(GKeyFile *kf, const char *group, const char *key, bool boolean);

// Calls on the GPIO stand-in since the last reset, from the from-th on, as its call texts.
std::vector<std::string> gpio_calls(size_t from = 0);
// The calls that drive a numbered line to 1, and that drive a named line to 0 and release it.
std::vector<std::string> numbered_line_calls(unsigned pin);
std::vector<std::string> named_line_calls(const char *name);
// Line number of a named line on the simulated board.
unsigned named_line(const char *name);

// Every register write of a setup on channel: the 26 rows of the initial table in order,
// then the motor current.
std::vector<test_support::reg_io> initial_rows(uint32_t channel);
std::vector<test_support::reg_io> setup_traffic(uint32_t channel, uint32_t current);

// Device fixture that also releases the enable lines that setup holds, so that each test
// starts with every line free and nothing outlives it.
class axis_test : public test_support::device_test {
  protected:
    void TearDown() override;
};

}  // namespace axis_tests
