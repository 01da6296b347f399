// The store of presets and home and its state file: one rule for what it holds, applied
// alike to a save and to the loader (which skips a bad entry with a warning and keeps the
// rest), what it keeps across restarts, that no leftover in its directory blocks a save, and
// that a kill in the middle of writing never leaves a torn or empty file.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "state.h"

namespace {

constexpr guint kMaxPresets = 4;

// The warnings logged while it lives (the loader's skipped entries).
struct WarningCapture {
    WarningCapture() {
        id_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), capture, this);
    }
    ~WarningCapture() { g_log_remove_handler(nullptr, id_); }
    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;
    static void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        static_cast<WarningCapture *>(self)->lines.emplace_back(message);
    }
    std::string joined() const {
        std::string all;
        for (const auto &l : lines)
            all += l + "\n";
        return all;
    }
    std::vector<std::string> lines;
    guint id_ = 0;
};

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = g_dir_make_tmp("onvif-state-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        path_ = g_build_filename(dir_, "state", nullptr);
    }
    void TearDown() override {
        // Everything in the directory: the file, temporary files a killed writer left, and
        // what a test put there.
        GDir *d = g_dir_open(dir_, 0, nullptr);
        for (const char *n = d != nullptr ? g_dir_read_name(d) : nullptr; n != nullptr; n = g_dir_read_name(d)) {
            char *p = g_build_filename(dir_, n, nullptr);
            if (g_unlink(p) != 0)
                g_rmdir(p);
            g_free(p);
        }
        if (d != nullptr)
            g_dir_close(d);
        g_rmdir(dir_);
        g_free(path_);
        g_free(dir_);
    }
    OnvifState *load(guint max_presets = kMaxPresets) {
        GError *error = nullptr;
        OnvifState *s = onvif_state_load(path_, max_presets, &error);
        EXPECT_NE(s, nullptr) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return s;
    }
    void write(const std::string &text) { ASSERT_TRUE(g_file_set_contents(path_, text.c_str(), -1, nullptr)); }
    char *dir_ = nullptr;
    char *path_ = nullptr;
};

TEST_F(StateFile, KeepsPresetsHomeAndTokensAcrossRestarts) {
    OnvifState *s = load();
    ASSERT_EQ(s->presets->len, 0u);
    OnvifPreset *a = onvif_state_add_preset(s, nullptr, "door", 57600, -28800, nullptr);
    OnvifPreset *b = onvif_state_add_preset(s, nullptr, nullptr, G_MININT32, G_MAXINT32, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->token, "preset-1");
    EXPECT_STREQ(b->token, "preset-2");
    EXPECT_STREQ(b->name, "Preset 2");
    ASSERT_TRUE(onvif_state_set_home(s, -100, 200, nullptr));
    ASSERT_TRUE(onvif_state_remove_preset(s, "preset-2", nullptr));
    onvif_state_free(s);

    s = load();
    ASSERT_EQ(s->presets->len, 1u);
    OnvifPreset *door = onvif_state_find(s, "preset-1");
    ASSERT_NE(door, nullptr);
    EXPECT_STREQ(door->name, "door");
    EXPECT_EQ(door->pan, 57600);
    EXPECT_EQ(door->tilt, -28800) << "positions are signed counts of the frame";
    EXPECT_TRUE(s->has_home);
    EXPECT_EQ(s->home_pan, -100);
    EXPECT_EQ(s->home_tilt, 200);
    // A removed token is never handed out again, not even after a restart.
    OnvifPreset *c = onvif_state_add_preset(s, nullptr, "window", 3, 4, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->token, "preset-3");
    ASSERT_TRUE(onvif_state_update_preset(s, door, nullptr, 7, 8, nullptr));
    EXPECT_STREQ(door->name, "door");
    onvif_state_free(s);
    s = load();
    EXPECT_EQ(onvif_state_find(s, "preset-1")->pan, 7);
    onvif_state_free(s);
}

// One row: a preset as a client would save it, and whether the rule takes it. The same
// entry written into the file is loaded exactly when a save takes it: a value the loader
// would refuse is refused on saving, and the reverse.
struct RuleRow {
    const char *token;
    std::string name;
    OnvifStateError refusal;  // meaningful when !taken
    bool taken;
};

const std::string kLong64 = std::string(63, 'x') + "\xc3\xa4";  // 64 characters, the last two bytes

const RuleRow kRule[] = {
    {"preset-9", "door", {}, true},
    {"1", "slot one", {}, true},
    {"007", "digits", {}, true},
    {"T\xc3\xbcr_1", "a letter beyond ASCII", {}, true},
    {"a.b-c_d", "dots and dashes", {}, true},
    {"_x", "underscore first", {}, true},
    {"1a", "digits then a letter", ONVIF_STATE_ERROR_TOKEN, false},
    {"a:b", "a colon", ONVIF_STATE_ERROR_TOKEN, false},
    {"a b", "a space", ONVIF_STATE_ERROR_TOKEN, false},
    {"-a", "a dash first", ONVIF_STATE_ERROR_TOKEN, false},
    {"t\xc3", "not UTF-8", ONVIF_STATE_ERROR_TOKEN, false},
    {"t64", kLong64, {}, true},
    {"t65", kLong64 + "y", ONVIF_STATE_ERROR_NAME, false},
    {"a_token_of_sixty_four_characters_000000000000000000000000000000x", "64-character token", {}, true},
    {"a_token_of_sixty_five_characters_0000000000000000000000000000000y", "65-character token",
     ONVIF_STATE_ERROR_TOKEN, false},
    {"t1", "", ONVIF_STATE_ERROR_NAME, false},
    {"t2", "two\nlines", ONVIF_STATE_ERROR_NAME, false},
    {"t3", "a\ttab", ONVIF_STATE_ERROR_NAME, false},
    {"t4", " leading space", ONVIF_STATE_ERROR_NAME, false},
    {"t5", "trailing space ", ONVIF_STATE_ERROR_NAME, false},
    {"t6", "bell\a", ONVIF_STATE_ERROR_NAME, false},
    {"t7", "na\xefve", ONVIF_STATE_ERROR_NAME, false},
};

TEST_F(StateFile, OneRuleForSavingAndLoading) {
    for (const auto &row : kRule) {
        SCOPED_TRACE(std::string(row.token) + " / " + row.name);
        g_unlink(path_);
        OnvifState *s = load();
        GError *error = nullptr;
        OnvifPreset *p = onvif_state_add_preset(s, row.token, row.name.c_str(), -5, 5, &error);
        EXPECT_EQ(p != nullptr, row.taken) << (error != nullptr ? error->message : "");
        if (!row.taken && error != nullptr) {
            EXPECT_EQ(error->domain, ONVIF_STATE_ERROR);
            EXPECT_EQ(error->code, row.refusal) << error->message;
        }
        g_clear_error(&error);
        EXPECT_EQ(s->presets->len, row.taken ? 1u : 0u) << "a refused save leaves the store as it was";
        onvif_state_free(s);

        // The same entry in the file, beside a good one that stays whatever happens to it.
        GKeyFile *kf = g_key_file_new();
        std::string group = std::string("Preset ") + row.token;
        g_key_file_set_string(kf, group.c_str(), "Name", row.name.c_str());
        g_key_file_set_integer(kf, group.c_str(), "Pan", -5);
        g_key_file_set_integer(kf, group.c_str(), "Tilt", 5);
        g_key_file_set_string(kf, "Preset keep", "Name", "kept");
        g_key_file_set_integer(kf, "Preset keep", "Pan", 1);
        g_key_file_set_integer(kf, "Preset keep", "Tilt", 2);
        ASSERT_TRUE(g_key_file_save_to_file(kf, path_, nullptr));
        g_key_file_free(kf);
        WarningCapture warnings;
        s = load();
        EXPECT_EQ(onvif_state_find(s, row.token) != nullptr, row.taken) << warnings.joined();
        EXPECT_NE(onvif_state_find(s, "keep"), nullptr) << "a bad entry costs only itself";
        EXPECT_EQ(warnings.lines.size(), row.taken ? 0u : 1u) << warnings.joined();
        if (!row.taken && !warnings.lines.empty()) {
            EXPECT_NE(warnings.lines[0].find(group), std::string::npos) << "the warning names the entry";
        }
        onvif_state_free(s);
    }
}

// Files the loader reads in part: what it keeps, and how many entries it skips with a warning.
struct LoadRow {
    const char *what;
    const char *text;
    std::vector<std::string> tokens;  // kept, in order
    bool home;
    size_t warnings;
    guint64 next_token;
};

const LoadRow kLoads[] = {
    {"a good file", "[State]\nNextToken=8\n[Home]\nPan=-3\nTilt=4\n[Preset preset-2]\nName=a\nPan=1\nTilt=2\n",
     {"preset-2"}, true, 0, 8},
    {"a duplicate name: the later one skipped",
     "[Preset preset-1]\nName=a\nPan=1\nTilt=1\n[Preset preset-2]\nName=a\nPan=2\nTilt=2\n",
     {"preset-1"}, false, 1, 3},
    {"more presets than MaxPresets: the extras skipped",
     "[Preset 1]\nName=a\nPan=1\nTilt=1\n[Preset 2]\nName=b\nPan=1\nTilt=1\n[Preset 3]\nName=c\nPan=1\nTilt=1\n"
     "[Preset 4]\nName=d\nPan=1\nTilt=1\n[Preset 5]\nName=e\nPan=1\nTilt=1\n[Preset 6]\nName=f\nPan=1\nTilt=1\n",
     {"1", "2", "3", "4"}, false, 2, 1},
    {"a name with a newline", "[Preset a]\nName=two\\nlines\nPan=1\nTilt=1\n[Preset b]\nName=b\nPan=1\nTilt=1\n",
     {"b"}, false, 1, 1},
    {"a position beyond 32 bits, one of no number, one missing",
     "[Preset a]\nName=a\nPan=2147483648\nTilt=1\n[Preset b]\nName=b\nPan=1.5\nTilt=1\n"
     "[Preset c]\nName=c\nPan=1\n[Preset d]\nName=d\nPan=-2147483648\nTilt=2147483647\n",
     {"d"}, false, 3, 1},
    {"a bad home: the presets kept", "[Home]\nPan=x\nTilt=0\n[Preset preset-4]\nName=a\nPan=1\nTilt=1\n",
     {"preset-4"}, false, 1, 5},
    {"a bad NextToken: made again from the tokens",
     "[State]\nNextToken=-1\n[Preset preset-6]\nName=a\nPan=1\nTilt=1\n", {"preset-6"}, false, 1, 7},
    {"a token the API refuses, and a group of no preset",
     "[Preset a:b]\nName=a\nPan=1\nTilt=1\n[Other]\nx=1\n[Preset ok]\nName=b\nPan=1\nTilt=1\n",
     {"ok"}, false, 2, 1},
    {"an older file of unsigned counts", "[State]\nNextToken=3\n[Home]\nPan=100\nTilt=200\n"
                                         "[Preset preset-1]\nName=door\nPan=57600\nTilt=28800\n",
     {"preset-1"}, true, 0, 3},
};

TEST_F(StateFile, LoaderSkipsBadEntriesAndKeepsTheRest) {
    for (const auto &row : kLoads) {
        SCOPED_TRACE(row.what);
        write(row.text);
        WarningCapture warnings;
        OnvifState *s = load();
        ASSERT_NE(s, nullptr);
        std::vector<std::string> tokens;
        for (guint i = 0; i < s->presets->len; i++)
            tokens.emplace_back(static_cast<OnvifPreset *>(g_ptr_array_index(s->presets, i))->token);
        EXPECT_EQ(tokens, row.tokens);
        EXPECT_EQ(s->has_home, row.home);
        EXPECT_EQ(warnings.lines.size(), row.warnings) << warnings.joined();
        EXPECT_EQ(s->next_token, row.next_token);
        onvif_state_free(s);
    }
}

TEST_F(StateFile, RefusesAFileThatIsNoKeyFile) {
    for (const char *text : {"garbage\n", "[Preset a\n"}) {
        write(text);
        GError *error = nullptr;
        EXPECT_EQ(onvif_state_load(path_, kMaxPresets, &error), nullptr) << text;
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find(path_), std::string::npos) << error->message;
        g_error_free(error);
    }
}

TEST_F(StateFile, ChosenTokensAndTheTokensItMakes) {
    OnvifState *s = load();
    GError *error = nullptr;
    ASSERT_NE(onvif_state_add_preset(s, "1", nullptr, 10, 20, nullptr), nullptr);
    EXPECT_STREQ(onvif_state_find(s, "1")->name, "Preset 1");
    EXPECT_EQ(onvif_state_add_preset(s, "1", "other", 0, 0, &error), nullptr) << "one token, one preset";
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ONVIF_STATE_ERROR_TOKEN_TAKEN);
    g_clear_error(&error);
    // A chosen token of the made form moves the numbering past it.
    ASSERT_NE(onvif_state_add_preset(s, "preset-2", "b", 0, 0, nullptr), nullptr);
    OnvifPreset *made = onvif_state_add_preset(s, nullptr, nullptr, 0, 0, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->token, "preset-3");
    // A made name that is taken gets a count after it.
    ASSERT_TRUE(onvif_state_remove_preset(s, "preset-3", nullptr));
    ASSERT_NE(onvif_state_add_preset(s, "x", "Preset 4", 0, 0, nullptr), nullptr);
    made = onvif_state_add_preset(s, nullptr, nullptr, 0, 0, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->token, "preset-4");
    EXPECT_STREQ(made->name, "Preset 4 (2)");
    // Full: MaxPresets presets are stored.
    EXPECT_EQ(onvif_state_add_preset(s, "9", "nine", 0, 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ONVIF_STATE_ERROR_FULL);
    g_clear_error(&error);
    // A rename to a name another preset holds is refused; the preset keeps its own.
    OnvifPreset *one = onvif_state_find(s, "1");
    EXPECT_FALSE(onvif_state_update_preset(s, one, "b", 1, 1, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ONVIF_STATE_ERROR_NAME_TAKEN);
    g_clear_error(&error);
    EXPECT_STREQ(one->name, "Preset 1");
    EXPECT_EQ(one->pan, 10);
    EXPECT_FALSE(onvif_state_remove_preset(s, "nothing", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ONVIF_STATE_ERROR_NO_PRESET);
    g_clear_error(&error);
    onvif_state_free(s);
    // All of it read back the same, numbering included.
    s = load();
    EXPECT_EQ(s->presets->len, 4u);
    EXPECT_EQ(s->next_token, 5u);
    onvif_state_free(s);
}

// Whatever is left beside the file under the old fixed temporary name (a file, a link to a
// file elsewhere, a dangling link, a directory) neither blocks a save nor is written through.
TEST_F(StateFile, LeftoversBesideTheFileNeverBlockASave) {
    char *victim = g_build_filename(dir_, "victim", nullptr);
    ASSERT_TRUE(g_file_set_contents(victim, "untouched", -1, nullptr));
    char *leftover = g_strconcat(path_, ".new", nullptr);
    const struct {
        const char *what;
        int (*make)(const char *victim, const char *leftover);
    } kinds[] = {
        {"a file", [](const char *, const char *l) { return g_file_set_contents(l, "old", -1, nullptr) ? 0 : -1; }},
        {"a link to a file", [](const char *v, const char *l) { return symlink(v, l); }},
        {"a dangling link", [](const char *, const char *l) { return symlink("/nonexistent/state", l); }},
        {"a directory", [](const char *, const char *l) { return g_mkdir(l, 0700); }},
    };
    gint32 n = 0;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        if (g_unlink(leftover) != 0)
            g_rmdir(leftover);
        ASSERT_EQ(k.make(victim, leftover), 0);
        OnvifState *s = load();
        GError *error = nullptr;
        EXPECT_TRUE(onvif_state_set_home(s, ++n, 0, &error)) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        onvif_state_free(s);
        s = load();
        EXPECT_EQ(s->home_pan, n);
        onvif_state_free(s);
        char *text = nullptr;
        ASSERT_TRUE(g_file_get_contents(victim, &text, nullptr, nullptr));
        EXPECT_STREQ(text, "untouched");
        g_free(text);
        GStatBuf st{};
        EXPECT_EQ(g_lstat(path_, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the state file is a file of its own";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    g_free(leftover);
    g_free(victim);
}

TEST_F(StateFile, FailedWriteLeavesTheStateAsBefore) {
    OnvifState *s = load();
    ASSERT_NE(onvif_state_add_preset(s, nullptr, "a", 1, 1, nullptr), nullptr);
    // The directory goes away: saving fails, and memory keeps what the file keeps.
    g_free(s->path);
    s->path = g_build_filename(dir_, "missing", "state", nullptr);
    GError *error = nullptr;
    EXPECT_EQ(onvif_state_add_preset(s, nullptr, "b", 2, 2, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    g_error_free(error);
    EXPECT_EQ(s->presets->len, 1u);
    EXPECT_EQ(s->next_token, 2u);
    EXPECT_FALSE(onvif_state_set_home(s, 5, 5, nullptr));
    EXPECT_FALSE(s->has_home);
    EXPECT_FALSE(onvif_state_remove_preset(s, "preset-1", nullptr));
    EXPECT_EQ(s->presets->len, 1u);
    OnvifPreset *a = onvif_state_find(s, "preset-1");
    EXPECT_FALSE(onvif_state_update_preset(s, a, "renamed", 9, 9, nullptr));
    EXPECT_STREQ(a->name, "a");
    EXPECT_EQ(a->pan, 1);
    onvif_state_free(s);
}

constexpr guint kGenerationPresets = 5;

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
        if (onvif_state_add_preset(s, nullptr, name.c_str(), static_cast<gint32>(g), static_cast<gint32>(i), nullptr) == nullptr)
            _exit(3);
    }
    if (!onvif_state_set_home(s, static_cast<gint32>(g), static_cast<gint32>(g), nullptr))
        _exit(3);
}

TEST_F(StateFile, AKillDuringWritesNeverTearsTheFile) {
#ifdef ONVIF_TEST_EMULATED
    GTEST_SKIP() << "a forked child crashes under the user-mode emulator; the host runs this test";
#endif
    OnvifState *s = load(kGenerationPresets);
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
            OnvifState *w = onvif_state_load(path_, kGenerationPresets, nullptr);
            if (w == nullptr)
                _exit(2);
            for (;;)
                write_generation(w, static_cast<guint64>(w->home_pan) + 1);
        }
        // Once the writer has replaced the file (a slow machine or an emulator takes longer
        // to start), kill it at a random moment of the writes that follow. Every tenth round
        // waits for a whole generation first, so that progress does not hang on the machine's
        // speed against the random delay.
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        GStatBuf now{};
        while (g_stat(path_, &now) == 0 && now.st_ino == before.st_ino && g_get_monotonic_time() < deadline)
            g_usleep(100);
        EXPECT_NE(now.st_ino, before.st_ino) << "round " << round << ": the writer never wrote";
        if (round % 10 == 9) {
            bool advanced = false;
            while (!advanced && g_get_monotonic_time() < deadline) {
                OnvifState *peek = onvif_state_load(path_, kGenerationPresets, nullptr);
                advanced = peek != nullptr && peek->has_home && static_cast<guint64>(peek->home_pan) > last_generation;
                if (peek != nullptr)
                    onvif_state_free(peek);
                if (!advanced)
                    g_usleep(200);
            }
            EXPECT_TRUE(advanced) << "round " << round << ": the writer never finished a generation";
        }
        g_usleep(static_cast<gulong>(g_rand_int_range(rand, 0, 5000)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        WarningCapture warnings;
        OnvifState *r = load(kGenerationPresets);
        ASSERT_NE(r, nullptr) << "round " << round;
        // A torn file would show as entries skipped.
        EXPECT_EQ(warnings.lines.size(), 0u) << "round " << round << ": " << warnings.joined();
        // The file holds one write whole: each remove, add and home change is one write, so a
        // generation can be seen partly rebuilt, but every preset it holds is consistent.
        ASSERT_TRUE(r->has_home) << "round " << round;
        guint64 g = static_cast<guint64>(r->home_pan);
        EXPECT_GE(g, last_generation) << "round " << round << ": the file went back in time";
        last_generation = g;
        for (guint i = 0; i < r->presets->len; i++) {
            auto *p = static_cast<OnvifPreset *>(g_ptr_array_index(r->presets, i));
            std::string name = p->name;
            EXPECT_EQ(name.rfind("g", 0), 0u) << name;
            guint64 pg = std::stoull(name.substr(1, name.find('-') - 1));
            EXPECT_EQ(p->pan, static_cast<gint32>(pg)) << "round " << round << ": torn preset " << name;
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
