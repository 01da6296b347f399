// The state file of presets and home: what it keeps across restarts, and that a kill in the
// middle of writing it never leaves a torn or empty file.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "state.h"

namespace {

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = g_dir_make_tmp("onvif-state-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        path_ = g_build_filename(dir_, "state", nullptr);
    }
    void TearDown() override {
        g_unlink(path_);
        char *tmp = g_strconcat(path_, ".new", nullptr);
        g_unlink(tmp);
        g_free(tmp);
        g_rmdir(dir_);
        g_free(path_);
        g_free(dir_);
    }
    OnvifState *load() {
        GError *error = nullptr;
        OnvifState *s = onvif_state_load(path_, &error);
        EXPECT_NE(s, nullptr) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return s;
    }
    char *dir_ = nullptr;
    char *path_ = nullptr;
};

TEST_F(StateFile, KeepsPresetsHomeAndTokensAcrossRestarts) {
    OnvifState *s = load();
    ASSERT_EQ(s->presets->len, 0u);
    OnvifPreset *a = onvif_state_add_preset(s, "door", 57600, 28800, nullptr);
    OnvifPreset *b = onvif_state_add_preset(s, nullptr, 1, 2, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->token, "preset-1");
    EXPECT_STREQ(b->token, "preset-2");
    EXPECT_STREQ(b->name, "Preset 2");
    ASSERT_TRUE(onvif_state_set_home(s, 100, 200, nullptr));
    ASSERT_TRUE(onvif_state_remove_preset(s, "preset-2", nullptr));
    onvif_state_free(s);

    s = load();
    ASSERT_EQ(s->presets->len, 1u);
    OnvifPreset *door = onvif_state_find(s, "preset-1");
    ASSERT_NE(door, nullptr);
    EXPECT_STREQ(door->name, "door");
    EXPECT_EQ(door->pan, 57600u);
    EXPECT_EQ(door->tilt, 28800u);
    EXPECT_TRUE(s->has_home);
    EXPECT_EQ(s->home_pan, 100u);
    EXPECT_EQ(s->home_tilt, 200u);
    // A removed token is never handed out again, not even after a restart.
    OnvifPreset *c = onvif_state_add_preset(s, "window", 3, 4, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->token, "preset-3");
    ASSERT_TRUE(onvif_state_update_preset(s, door, nullptr, 7, 8, nullptr));
    EXPECT_STREQ(door->name, "door");
    onvif_state_free(s);
    s = load();
    EXPECT_EQ(onvif_state_find(s, "preset-1")->pan, 7u);
    onvif_state_free(s);
}

TEST_F(StateFile, RefusesAFileItCannotRead) {
    const char *bad[] = {"[Preset preset-1]\nName=x\nPan=12\n", "[Preset 1]\nName=x\nPan=1\nTilt=2\n",
                         "[Home]\nPan=-1\nTilt=0\n", "garbage\n"};
    for (const char *text : bad) {
        ASSERT_TRUE(g_file_set_contents(path_, text, -1, nullptr));
        GError *error = nullptr;
        EXPECT_EQ(onvif_state_load(path_, &error), nullptr) << text;
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find(path_), std::string::npos) << error->message;
        g_error_free(error);
    }
}

TEST_F(StateFile, FailedWriteLeavesTheStateAsBefore) {
    OnvifState *s = load();
    ASSERT_NE(onvif_state_add_preset(s, "a", 1, 1, nullptr), nullptr);
    // The directory goes away: saving fails, and memory keeps what the file keeps.
    g_free(s->path);
    s->path = g_build_filename(dir_, "missing", "state", nullptr);
    GError *error = nullptr;
    EXPECT_EQ(onvif_state_add_preset(s, "b", 2, 2, &error), nullptr);
    ASSERT_NE(error, nullptr);
    g_error_free(error);
    EXPECT_EQ(s->presets->len, 1u);
    EXPECT_EQ(s->next_token, 2u);
    EXPECT_FALSE(onvif_state_set_home(s, 5, 5, nullptr));
    EXPECT_FALSE(s->has_home);
    EXPECT_FALSE(onvif_state_remove_preset(s, "preset-1", nullptr));
    EXPECT_EQ(s->presets->len, 1u);
    onvif_state_free(s);
}

// Generation g of the writer's loop: (g % 5) + 1 presets, each named and placed after g, so a
// file that mixes two generations, or lost its end, shows.
void write_generation(OnvifState *s, guint64 g) {
    while (s->presets->len > 0) {
        auto *p = static_cast<OnvifPreset *>(g_ptr_array_index(s->presets, 0));
        std::string token = p->token;
        if (!onvif_state_remove_preset(s, token.c_str(), nullptr))
            _exit(3);
    }
    for (guint64 i = 0; i <= g % 5; i++) {
        std::string name = "g" + std::to_string(g) + "-" + std::to_string(i);
        if (onvif_state_add_preset(s, name.c_str(), static_cast<guint32>(g), static_cast<guint32>(i), nullptr) == nullptr)
            _exit(3);
    }
    if (!onvif_state_set_home(s, static_cast<guint32>(g), static_cast<guint32>(g), nullptr))
        _exit(3);
}

TEST_F(StateFile, AKillDuringWritesNeverTearsTheFile) {
#ifdef ONVIF_TEST_EMULATED
    GTEST_SKIP() << "a forked child crashes under the user-mode emulator; the host runs this test";
#endif
    OnvifState *s = load();
    write_generation(s, 0);
    onvif_state_free(s);
    GRand *rand = g_rand_new_with_seed(1804);
    guint64 last_generation = 0;
    for (int round = 0; round < 150; round++) {
        GStatBuf before{};
        ASSERT_EQ(g_stat(path_, &before), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OnvifState *w = onvif_state_load(path_, nullptr);
            if (w == nullptr)
                _exit(2);
            for (;;)
                write_generation(w, w->home_pan + 1);
        }
        // Once the writer has replaced the file (a slow machine or an emulator takes longer
        // to start), kill it at a random moment of the writes that follow.
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        GStatBuf now{};
        while (g_stat(path_, &now) == 0 && now.st_ino == before.st_ino && g_get_monotonic_time() < deadline)
            g_usleep(100);
        EXPECT_NE(now.st_ino, before.st_ino) << "round " << round << ": the writer never wrote";
        g_usleep(static_cast<gulong>(g_rand_int_range(rand, 0, 5000)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        OnvifState *r = load();
        ASSERT_NE(r, nullptr) << "round " << round;
        // The file holds one write whole: each remove, add and home change is one write, so a
        // generation can be seen partly rebuilt, but every preset it holds is consistent.
        ASSERT_TRUE(r->has_home) << "round " << round;
        guint64 g = r->home_pan;
        EXPECT_GE(g, last_generation) << "round " << round << ": the file went back in time";
        last_generation = g;
        for (guint i = 0; i < r->presets->len; i++) {
            auto *p = static_cast<OnvifPreset *>(g_ptr_array_index(r->presets, i));
            std::string name = p->name;
            EXPECT_EQ(name.rfind("g", 0), 0u) << name;
            guint64 pg = std::stoull(name.substr(1, name.find('-') - 1));
            EXPECT_EQ(p->pan, static_cast<guint32>(pg)) << "round " << round << ": torn preset " << name;
            EXPECT_EQ(std::to_string(p->tilt), name.substr(name.find('-') + 1)) << name;
            EXPECT_TRUE(pg == g || pg == g + 1) << "round " << round << ": preset of generation " << pg
                                                << " beside home of " << g;
        }
        onvif_state_free(r);
    }
    EXPECT_GT(last_generation, 0u) << "no generation was ever completed";
    g_rand_free(rand);
}

}  // namespace
