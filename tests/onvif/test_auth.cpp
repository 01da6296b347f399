// Authentication of the gateway: the users file, UsernameToken, HTTP Digest, both at once,
// the access policy, and --add-user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libxml/parser.h>

extern "C" {
#include "auth/internal.h"
}

namespace {

const gint64 kNow = G_GINT64_CONSTANT(1766563200) * G_USEC_PER_SEC; // 2025-12-24T08:00:00Z
const gint64 kMinute = 60 * G_USEC_PER_SEC;

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/onvif-auth-XXXXXX";
        ASSERT_NE(g_mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/users";
    }
    void TearDown() override
    {
        if (auth_ != nullptr)
            onvif_auth_free(auth_);
        for (const char *name : {"users", "link", "replay-journal"})
            (void)unlink((dir_ + "/" + name).c_str());
        (void)rmdir((dir_ + "/sub").c_str());
        (void)rmdir(dir_.c_str());
    }

    void write_users(const std::string &text, mode_t mode = 0600)
    {
        (void)unlink(path_.c_str());
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }

    // The standard users of these tests, one per level, and one with digest secrets only.
    void load_standard_users()
    {
        char *ha1_md5 = onvif_digest_ha1(DIGEST_MD5, "hashed", ONVIF_AUTH_REALM, "hpass");
        char *ha1_sha = onvif_digest_ha1(DIGEST_SHA256, "hashed", ONVIF_AUTH_REALM, "hpass");
        write_users(std::string("[User admin]\nLevel=Administrator\nPassword=adminpass\n"
                                "[User op]\nLevel=Operator\nPassword=op pass\n"
                                "[User viewer]\nLevel=User\nPassword=viewpass\n"
                                "[User hashed]\nLevel=Operator\nHA1-MD5=") +
                    ha1_md5 + "\nHA1-SHA-256=" + ha1_sha + "\n");
        g_free(ha1_md5);
        g_free(ha1_sha);
        GError *error = nullptr;
        auth_ = onvif_auth_new(path_.c_str(), &error);
        ASSERT_NE(auth_, nullptr) << error->message;
    }

    std::string dir_, path_;
    OnvifAuth *auth_ = nullptr;
};

// --- the users file --------------------------------------------------------------------

TEST_F(AuthTest, UsersFileWithAccessForGroupOrOthersIsRefused)
{
    const std::string users = "[User a]\nLevel=User\nPassword=x\n";
    for (mode_t mode : {0640u, 0604u, 0620u, 0602u, 0644u, 0660u, 0666u, 0610u}) {
        write_users(users, mode);
        GError *error = nullptr;
        EXPECT_EQ(onvif_auth_new(path_.c_str(), &error), nullptr) << std::oct << mode;
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_PERM));
        EXPECT_NE(std::strstr(error->message, "group or others"), nullptr) << error->message;
        g_error_free(error);
    }
    for (mode_t mode : {0600u, 0400u, 0700u}) {
        write_users(users, mode);
        GError *error = nullptr;
        OnvifAuth *auth = onvif_auth_new(path_.c_str(), &error);
        EXPECT_NE(auth, nullptr) << std::oct << mode << (error ? error->message : "");
        g_clear_error(&error);
        onvif_auth_free(auth);
    }
}

TEST_F(AuthTest, UsersFileMissingLinkedOrNotAFileIsRefused)
{
    GError *error = nullptr;
    EXPECT_EQ(onvif_auth_new(path_.c_str(), &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT));
    g_clear_error(&error);

    write_users("[User a]\nLevel=User\nPassword=x\n");
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_EQ(onvif_auth_new(link.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::strstr(error->message, "symbolic link"), nullptr) << error->message;
    g_clear_error(&error);

    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(onvif_auth_new(sub.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
}

TEST_F(AuthTest, UsersFileOfAnotherOrdinaryUserIsRefused)
{
    // Only root can give a file away; as another user the file would not even open.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    write_users("[User a]\nLevel=User\nPassword=x\n");
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    GError *error = nullptr;
    EXPECT_EQ(onvif_auth_new(path_.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::strstr(error->message, "belongs to another user"), nullptr) << error->message;
    g_clear_error(&error);
    // The same file given back to root (the gateway's user here) loads.
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
    OnvifAuth *auth = onvif_auth_new(path_.c_str(), &error);
    EXPECT_NE(auth, nullptr);
    onvif_auth_free(auth);
}

TEST_F(AuthTest, MalformedUsersFileIsRefusedWithItsReason)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a key file\n", "users file"},
        {"[Users]\nLevel=User\nPassword=x\n", "is not [User NAME]"},
        {"[User a]\nPassword=x\n", "no Level"},
        {"[User a]\nLevel=Anonymous\nPassword=x\n", "Level \"Anonymous\""},
        {"[User a]\nLevel=root\nPassword=x\n", "Level \"root\""},
        {"[User a]\nLevel=User\n", "no Password"},
        {"[User a]\nLevel=User\nPassword=\n", "1 to 256"},
        {"[User a]\nLevel=User\nPassword=x\nHA1-MD5=0123456789abcdef0123456789abcdef\n",
         "keep one"},
        {"[User a]\nLevel=User\nHA1-MD5=0123\n", "32 lower-case"},
        {"[User a]\nLevel=User\nHA1-SHA-256=0123456789ABCDEF0123456789abcdef0123456789abcdef"
         "0123456789abcdef\n", "64 lower-case"},
        {"[User a]\nLevel=User\nPassword=x\nShell=/bin/sh\n", "unknown key Shell"},
        {"[User a:b]\nLevel=User\nPassword=x\n", "colons"},
        {"[User ]\nLevel=User\nPassword=x\n", "1 to 64"},
        {"[User a]\nLevel=User\nPassword=a\\tb\n", "control"},
    };
    for (const auto &[text, reason] : cases) {
        write_users(text);
        GError *error = nullptr;
        EXPECT_EQ(onvif_auth_new(path_.c_str(), &error), nullptr) << text;
        ASSERT_NE(error, nullptr) << text;
        EXPECT_NE(std::strstr(error->message, reason.c_str()), nullptr)
            << text << " -> " << error->message;
        g_error_free(error);
    }
}

TEST_F(AuthTest, NoUsersFileMeansNoUsers)
{
    auth_ = onvif_auth_new(nullptr, nullptr);
    ASSERT_NE(auth_, nullptr);
    OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR;
    EXPECT_EQ(onvif_auth_check(auth_, nullptr, "POST", "/onvif/ptz", nullptr, kNow, &level),
              ONVIF_AUTH_NONE);
    EXPECT_EQ(level, ONVIF_LEVEL_ANONYMOUS);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_NO_CREDENTIALS);
}

// --- --add-user ------------------------------------------------------------------------

TEST_F(AuthTest, AddUserCreatesAFileOfMode0600ThatLoads)
{
    GError *error = nullptr;
    ASSERT_TRUE(onvif_users_add(path_.c_str(), "alice", ONVIF_LEVEL_OPERATOR, "s3cret \"x\"",
                                &error))
        << error->message;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    ASSERT_TRUE(onvif_users_add(path_.c_str(), "bob", ONVIF_LEVEL_USER, "pw-b", &error));
    // Updating a user changes only that user.
    ASSERT_TRUE(onvif_users_add(path_.c_str(), "alice", ONVIF_LEVEL_ADMINISTRATOR, "new pw",
                                &error));
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    OnvifUsers *users = onvif_users_load(path_.c_str(), &error);
    ASSERT_NE(users, nullptr) << error->message;
    ASSERT_EQ(onvif_users_count(users), 2u);
    const OnvifUser *alice = onvif_users_find(users, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->level, ONVIF_LEVEL_ADMINISTRATOR);
    EXPECT_STREQ(alice->password, "new pw");
    const OnvifUser *bob = onvif_users_find(users, "bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->level, ONVIF_LEVEL_USER);
    EXPECT_STREQ(bob->password, "pw-b");
    onvif_users_free(users);

    // Nothing but the file is left in its directory.
    GDir *d = g_dir_open(dir_.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(d))
        names.emplace_back(name);
    g_dir_close(d);
    EXPECT_EQ(names, std::vector<std::string>{"users"});
}

// A new file goes to the named owner only when root creates it; without one it stays with
// its creator, whatever system users exist (the gateway's among them).
TEST_F(AuthTest, AddUserHandsANewFileToItsOwnerOnlyWhenNamed)
{
    const bool root = geteuid() == 0;
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char *owner;
        bool ok;
        uid_t uid;
    } cases[] = {
        {nullptr, true, geteuid()},
        {"", true, geteuid()},
        {"nobody", true, root ? nobody->pw_uid : geteuid()},
        {"no-such-user-of-this-system", !root, geteuid()},
    };
    for (const Case &c : cases) {
        (void)unlink(path_.c_str());
        GError *error = nullptr;
        const bool ok = onvif_users_add_owned(path_.c_str(), c.owner, "alice", ONVIF_LEVEL_USER,
                                              "pw", &error) != FALSE;
        EXPECT_EQ(ok, c.ok) << (c.owner != nullptr ? c.owner : "(none)");
        struct stat st;
        if (!c.ok) {
            EXPECT_NE(error, nullptr);
            if (error != nullptr) {
                EXPECT_NE(std::strstr(error->message, "not a user of this system"), nullptr)
                    << error->message;
            }
            EXPECT_NE(stat(path_.c_str(), &st), 0) << "a file was written for an unknown owner";
        } else {
            ASSERT_EQ(stat(path_.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid) << (c.owner != nullptr ? c.owner : "(none)");
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        g_clear_error(&error);
    }
}

TEST_F(AuthTest, AddUserRefusesBadInputAndLeavesTheFileAsItWas)
{
    GError *error = nullptr;
    ASSERT_TRUE(onvif_users_add(path_.c_str(), "alice", ONVIF_LEVEL_USER, "pw", &error));
    gchar *before = nullptr;
    ASSERT_TRUE(g_file_get_contents(path_.c_str(), &before, nullptr, nullptr));
    struct Case {
        const char *name;
        OnvifLevel level;
        const char *password;
    };
    const std::string long_password(ONVIF_USER_PASSWORD_MAX + 1, 'p');
    const Case cases[] = {
        {"", ONVIF_LEVEL_USER, "pw"},
        {"a b", ONVIF_LEVEL_USER, "pw"},
        {"a:b", ONVIF_LEVEL_USER, "pw"},
        {"a\"b", ONVIF_LEVEL_USER, "pw"},
        {"[x]", ONVIF_LEVEL_USER, "pw"},
        {"bob", ONVIF_LEVEL_ANONYMOUS, "pw"},
        {"bob", ONVIF_LEVEL_USER, ""},
        {"bob", ONVIF_LEVEL_USER, "line\nbreak"},
        {"bob", ONVIF_LEVEL_USER, "\xff\xfe"},
        {"bob", ONVIF_LEVEL_USER, long_password.c_str()},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(onvif_users_add(path_.c_str(), c.name, c.level, c.password, &error))
            << c.name;
        EXPECT_NE(error, nullptr);
        g_clear_error(&error);
    }
    // A file that others could read is not touched: its secrets are out already.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    EXPECT_FALSE(onvif_users_add(path_.c_str(), "bob", ONVIF_LEVEL_USER, "pw", &error));
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_PERM));
    g_clear_error(&error);
    gchar *after = nullptr;
    ASSERT_TRUE(g_file_get_contents(path_.c_str(), &after, nullptr, nullptr));
    EXPECT_STREQ(before, after);
    g_free(before);
    g_free(after);
}

// The command reads the password from standard input, never from its arguments: here a
// pipe holding @p input stands in for standard input.
static int run_add_user_command(const std::string &path, const char *name, const char *level,
                                const std::string &input)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return -1;
    close(fds[1]);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    int rc = onvif_users_add_command(path.c_str(), nullptr, name, level);
    dup2(saved, STDIN_FILENO);
    close(saved);
    return rc;
}

TEST_F(AuthTest, AddUserCommandTakesThePasswordFromStandardInput)
{
    EXPECT_EQ(run_add_user_command(path_, "carol", "operator", "pw of carol\nignored\n"), 0);
    EXPECT_EQ(run_add_user_command(path_, "dave", "Nobody", "pw\n"), 2);
    EXPECT_EQ(run_add_user_command(path_, "erin", "User", ""), 1);
    EXPECT_EQ(run_add_user_command(path_, "frank", "User", std::string(300, 'x') + "\n"), 1);
    GError *error = nullptr;
    OnvifUsers *users = onvif_users_load(path_.c_str(), &error);
    ASSERT_NE(users, nullptr) << error->message;
    ASSERT_EQ(onvif_users_count(users), 1u);
    const OnvifUser *carol = onvif_users_find(users, "carol");
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(carol->level, ONVIF_LEVEL_OPERATOR);
    EXPECT_STREQ(carol->password, "pw of carol");
    onvif_users_free(users);
}

// --- WS-Security UsernameToken ---------------------------------------------------------

#define NS_WSSE "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
#define NS_WSU "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
#define PW_DIGEST                                                                              \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"       \
    "#PasswordDigest"
#define PW_TEXT                                                                                \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"       \
    "#PasswordText"

std::string iso_time(gint64 us)
{
    GDateTime *dt = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
    gchar *s = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%SZ");
    std::string out = s;
    g_free(s);
    g_date_time_unref(dt);
    return out;
}

struct Token {
    std::string user = "op";
    std::string password = "op pass";
    std::string nonce_b64 = "LKqI6G/AikKCQrN0zqZFlg==";
    std::string created = iso_time(kNow);
    std::string type = PW_DIGEST;
    std::string digest; // computed from the above unless set
    bool with_nonce = true, with_created = true;
};

std::string security_xml(const Token &t)
{
    std::string digest = t.digest;
    if (digest.empty()) {
        gsize len = 0;
        guchar *nonce = g_base64_decode(t.nonce_b64.c_str(), &len);
        char *d = onvif_password_digest(nonce, len, t.created.c_str(), t.password.c_str());
        digest = d;
        g_free(d);
        g_free(nonce);
    }
    std::string x = "<wsse:Security xmlns:wsse=\"" NS_WSSE "\" xmlns:wsu=\"" NS_WSU "\">"
                    "<wsse:UsernameToken><wsse:Username>" + t.user + "</wsse:Username>"
                    "<wsse:Password Type=\"" + t.type + "\">" + digest + "</wsse:Password>";
    if (t.with_nonce)
        x += "<wsse:Nonce>" + t.nonce_b64 + "</wsse:Nonce>";
    if (t.with_created)
        x += "<wsu:Created>" + t.created + "</wsu:Created>";
    return x + "</wsse:UsernameToken></wsse:Security>";
}

// A parsed envelope; header() is its Header element.
class Envelope {
public:
    explicit Envelope(const std::string &header_content)
    {
        std::string xml = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                          "<s:Header>" + header_content + "</s:Header><s:Body/></s:Envelope>";
        doc_ = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                             XML_PARSE_NONET);
    }
    ~Envelope() { xmlFreeDoc(doc_); }
    xmlNodePtr header() const
    {
        return doc_ != nullptr ? xmlDocGetRootElement(doc_)->children : nullptr;
    }

private:
    xmlDocPtr doc_;
};

TEST(PasswordDigest, MatchesTheWsSecurityExample)
{
    // The UsernameToken example of ONVIF's programmer's guide.
    gsize len = 0;
    guchar *nonce = g_base64_decode("LKqI6G/AikKCQrN0zqZFlg==", &len);
    char *digest = onvif_password_digest(nonce, len, "2010-09-16T07:50:45Z", "userpassword");
    EXPECT_STREQ(digest, "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    g_free(digest);
    g_free(nonce);
}

struct TokenCase {
    const char *what;
    Token token;
    OnvifAuthResult result;
    OnvifAuthFailure failure;
    OnvifLevel level;
};

TEST_F(AuthTest, UsernameTokensGoodAndBad)
{
    load_standard_users();
    auto with = [](auto change) {
        Token t;
        change(t);
        return t;
    };
    // Each case has a nonce of its own, so that only the replay case meets the cache.
    int n = 0;
    auto nonce = [&n]() {
        guint8 raw[16] = {};
        raw[0] = static_cast<guint8>(++n);
        gchar *b = g_base64_encode(raw, sizeof raw);
        std::string s = b;
        g_free(b);
        return s;
    };
    const TokenCase cases[] = {
        {"operator", with([&](Token &t) { t.nonce_b64 = nonce(); }), ONVIF_AUTH_OK,
         ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"administrator", with([&](Token &t) { t.user = "admin"; t.password = "adminpass";
                                               t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_ADMINISTRATOR},
        {"user", with([&](Token &t) { t.user = "viewer"; t.password = "viewpass";
                                      t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_USER},
        {"created 4 min ahead", with([&](Token &t) { t.created = iso_time(kNow + 4 * kMinute);
                                                     t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_STALE_CREATED, ONVIF_LEVEL_ANONYMOUS},
        // The edges of the window: 5 min behind and the 10 s skew ahead, to the microsecond.
        {"created exactly 5 min ago", with([&](Token &t) { t.created = "2025-12-24T07:55:00Z";
                                                           t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"created 5 min and 1 us ago",
         with([&](Token &t) { t.created = "2025-12-24T07:54:59.999999Z"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_STALE_CREATED, ONVIF_LEVEL_ANONYMOUS},
        {"created exactly 10 s ahead", with([&](Token &t) { t.created = "2025-12-24T08:00:10Z";
                                                            t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"created 10 s and 1 us ahead",
         with([&](Token &t) { t.created = "2025-12-24T08:00:10.000001Z"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_STALE_CREATED, ONVIF_LEVEL_ANONYMOUS},
        {"created 4 min ago, fractional seconds",
         with([&](Token &t) { t.created = iso_time(kNow - 4 * kMinute);
                              t.created.insert(t.created.size() - 1, ".250");
                              t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"wrong password", with([&](Token &t) { t.password = "guess"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"unknown user", with([&](Token &t) { t.user = "mallory"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"user with digest secrets only",
         with([&](Token &t) { t.user = "hashed"; t.password = "hpass"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"created 6 min ago", with([&](Token &t) { t.created = iso_time(kNow - 6 * kMinute);
                                                   t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_STALE_CREATED, ONVIF_LEVEL_ANONYMOUS},
        {"created 6 min ahead", with([&](Token &t) { t.created = iso_time(kNow + 6 * kMinute);
                                                     t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_STALE_CREATED, ONVIF_LEVEL_ANONYMOUS},
        {"created not a time", with([&](Token &t) { t.created = "yesterday";
                                                    t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
        {"PasswordText", with([&](Token &t) { t.type = PW_TEXT; t.digest = "op pass";
                                              t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_UNSUPPORTED, ONVIF_LEVEL_ANONYMOUS},
        {"no nonce", with([&](Token &t) { t.with_nonce = false; }), ONVIF_AUTH_FAILED,
         ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
        {"no created", with([&](Token &t) { t.with_created = false; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
        {"nonce not Base64", with([&](Token &t) { t.nonce_b64 = "not base64!"; }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
        {"digest not Base64", with([&](Token &t) { t.digest = "%%%%"; t.nonce_b64 = nonce(); }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
        // A one-byte PasswordDigest that equals the first byte of the right one: only the
        // length tells it apart.
        {"one-byte PasswordDigest", with([&](Token &t) {
             t.nonce_b64 = nonce();
             gsize len = 0;
             guchar *raw = g_base64_decode(t.nonce_b64.c_str(), &len);
             char *right = onvif_password_digest(raw, len, t.created.c_str(), t.password.c_str());
             gsize right_len = 0;
             guchar *right_raw = g_base64_decode(right, &right_len);
             gchar *one = g_base64_encode(right_raw, 1);
             t.digest = one;
             g_free(one);
             g_free(right_raw);
             g_free(right);
             g_free(raw);
         }),
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
    };
    for (const TokenCase &c : cases) {
        Envelope env(security_xml(c.token));
        ASSERT_NE(env.header(), nullptr) << c.what;
        OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR;
        EXPECT_EQ(onvif_auth_check(auth_, env.header(), "POST", "/onvif/ptz", nullptr, kNow,
                                   &level),
                  c.result)
            << c.what;
        EXPECT_EQ(onvif_auth_failure(auth_), c.failure) << c.what;
        EXPECT_EQ(level, c.level) << c.what;
        EXPECT_EQ(onvif_auth_failed_scheme(auth_), c.result == ONVIF_AUTH_FAILED
                                                       ? ONVIF_AUTH_SCHEME_USERNAME_TOKEN
                                                       : ONVIF_AUTH_SCHEME_NONE)
            << c.what;
    }
}

TEST_F(AuthTest, MalformedSecurityHeaders)
{
    load_standard_users();
    Token t;
    const std::string sec = security_xml(t);
    const std::vector<std::pair<std::string, OnvifAuthResult>> cases = {
        {"", ONVIF_AUTH_NONE},
        {"<Security xmlns=\"urn:other\"/>", ONVIF_AUTH_NONE},
        {sec + sec, ONVIF_AUTH_FAILED},
        {"<wsse:Security xmlns:wsse=\"" NS_WSSE "\"/>", ONVIF_AUTH_FAILED},
        {"<wsse:Security xmlns:wsse=\"" NS_WSSE "\"><wsse:UsernameToken/></wsse:Security>",
         ONVIF_AUTH_FAILED},
    };
    for (const auto &[header, result] : cases) {
        Envelope env(header);
        OnvifLevel level;
        EXPECT_EQ(onvif_auth_check(auth_, env.header(), "POST", "/onvif/ptz", nullptr, kNow,
                                   &level),
                  result)
            << header;
        EXPECT_EQ(level, ONVIF_LEVEL_ANONYMOUS);
    }
}

TEST_F(AuthTest, AUsernameTokenNonceIsAcceptedOnce)
{
    load_standard_users();
    Token t;
    Envelope env(security_xml(t));
    OnvifLevel level;
    EXPECT_EQ(onvif_auth_check(auth_, env.header(), "POST", "/p", nullptr, kNow, &level),
              ONVIF_AUTH_OK);
    EXPECT_EQ(onvif_auth_check(auth_, env.header(), "POST", "/p", nullptr, kNow + kMinute,
                               &level),
              ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_REPLAYED);
    // The same instant written another way is the same Created.
    Token same_instant = t;
    same_instant.created = t.created.substr(0, t.created.size() - 1) + ".000+00:00";
    Envelope again(security_xml(same_instant));
    EXPECT_EQ(onvif_auth_check(auth_, again.header(), "POST", "/p", nullptr, kNow, &level),
              ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_REPLAYED);
}

TEST_F(AuthTest, ACoarseNonceWithANewCreatedIsANewToken)
{
    // A client that makes its nonce from the current second: ContinuousMove, then Stop
    // 100 ms later with the same nonce and a new Created.
    load_standard_users();
    Token move;
    move.created = iso_time(kNow) .substr(0, 19) + ".000Z";
    Token stop = move;
    stop.created = iso_time(kNow).substr(0, 19) + ".100Z";
    OnvifLevel level;
    Envelope first(security_xml(move));
    ASSERT_EQ(onvif_auth_check(auth_, first.header(), "POST", "/p", nullptr, kNow, &level),
              ONVIF_AUTH_OK);
    Envelope second(security_xml(stop));
    EXPECT_EQ(onvif_auth_check(auth_, second.header(), "POST", "/p", nullptr,
                               kNow + 100 * 1000, &level),
              ONVIF_AUTH_OK);
    // Each of them again is a replay.
    for (const Envelope *e : {&first, &second}) {
        EXPECT_EQ(onvif_auth_check(auth_, e->header(), "POST", "/p", nullptr, kNow + kMinute,
                                   &level),
                  ONVIF_AUTH_FAILED);
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_REPLAYED);
    }
}

// --- the replay cache's shares --------------------------------------------------------

struct Replay {
    ReplayCache *cache = onvif_replay_new(G_MININT64);
    ~Replay() { onvif_replay_free(cache); }
    OnvifAuthFailure admit(const char *user, const char *source, guint32 n, gint64 created,
                           gint64 now = kNow)
    {
        guint8 nonce[8] = {'n', 'o', 'n', 'c'};
        memcpy(nonce + 4, &n, sizeof n);
        return onvif_replay_admit(cache, user, source, nonce, sizeof nonce, created, now);
    }
};

TEST(ReplayCache, AUserThatFillsItsShareLocksOutOnlyItselfAndOnlyForTheSkew)
{
    Replay r;
    // The operator's token, then a viewer's flood with Created at the most it may be ahead.
    ASSERT_EQ(r.admit("op", "10.0.0.1", 1, kNow - kMinute), ONVIF_AUTH_FAILURE_NONE);
    const gint64 ahead = kNow + ONVIF_AUTH_SKEW_US;
    const guint32 flood = 3 * ONVIF_AUTH_REPLAY_PER_USER;
    for (guint32 i = 0; i < flood; i++)
        ASSERT_EQ(r.admit("viewer", "10.0.0.9", 1000 + i, ahead - flood + 1 + i),
                  ONVIF_AUTH_FAILURE_NONE) << i;
    EXPECT_LE(onvif_replay_size(r.cache), ONVIF_AUTH_REPLAY_PER_USER + 1u);
    // The operator's token is still known, and a new one passes.
    EXPECT_EQ(r.admit("op", "10.0.0.1", 1, kNow - kMinute), ONVIF_AUTH_FAILURE_REPLAYED);
    EXPECT_EQ(r.admit("op", "10.0.0.1", 2, kNow), ONVIF_AUTH_FAILURE_NONE);
    // The viewer's first tokens are forgotten: its floor refuses them, and its tokens of now
    // too, until the clock passes its floor.
    EXPECT_EQ(r.admit("viewer", "10.0.0.9", 1000, ahead - flood + 1),
              ONVIF_AUTH_FAILURE_STALE_CREATED);
    EXPECT_EQ(r.admit("viewer", "10.0.0.9", 1, kNow), ONVIF_AUTH_FAILURE_STALE_CREATED);
    EXPECT_EQ(r.admit("viewer", "10.0.0.9", 2, ahead + 1, ahead + 1), ONVIF_AUTH_FAILURE_NONE);
}

TEST(ReplayCache, ASourceAndTheWholeCacheAreBounded)
{
    Replay r;
    ASSERT_EQ(r.admit("admin", "10.0.0.1", 1, kNow), ONVIF_AUTH_FAILURE_NONE);
    // Many accounts from one address: the address keeps its share, the oldest go first.
    guint32 n = 100;
    for (int u = 0; u < 4; u++) {
        std::string user = "flood" + std::to_string(u);
        for (guint32 i = 0; i < ONVIF_AUTH_REPLAY_PER_USER; i++)
            ASSERT_EQ(r.admit(user.c_str(), "10.0.0.9", n++, kNow + i), ONVIF_AUTH_FAILURE_NONE);
    }
    EXPECT_EQ(onvif_replay_size(r.cache), ONVIF_AUTH_REPLAY_PER_SOURCE + 1u);
    // Accounts from many addresses: the whole cache keeps its size, and what goes is the
    // oldest of the user that holds the most.
    for (int u = 0; u < 40; u++) {
        std::string user = "wide" + std::to_string(u);
        std::string source = "10.1.0." + std::to_string(u);
        for (guint32 i = 0; i < ONVIF_AUTH_REPLAY_PER_USER; i++)
            ASSERT_EQ(r.admit(user.c_str(), source.c_str(), n++, kNow + i), ONVIF_AUTH_FAILURE_NONE);
    }
    EXPECT_EQ(onvif_replay_size(r.cache), static_cast<guint>(ONVIF_AUTH_REPLAY_CACHE));
    // The administrator's token outlived the flood, and a new one of it passes.
    EXPECT_EQ(r.admit("admin", "10.0.0.1", 1, kNow), ONVIF_AUTH_FAILURE_REPLAYED);
    EXPECT_EQ(r.admit("admin", "10.0.0.1", 2, kNow), ONVIF_AUTH_FAILURE_NONE);
    // A forgotten token of a flooder cannot come back.
    EXPECT_EQ(r.admit("flood0", "10.0.0.9", 100, kNow), ONVIF_AUTH_FAILURE_STALE_CREATED);
}

TEST(ReplayCache, EntriesLeaveWithTheWindow)
{
    Replay r;
    ASSERT_EQ(r.admit("op", "a", 1, kNow), ONVIF_AUTH_FAILURE_NONE);
    ASSERT_EQ(r.admit("op", "a", 2, kNow + kMinute, kNow + kMinute), ONVIF_AUTH_FAILURE_NONE);
    const gint64 later = kNow + ONVIF_AUTH_WINDOW_US + ONVIF_AUTH_SKEW_US + 1;
    EXPECT_EQ(r.admit("op", "a", 3, later, later), ONVIF_AUTH_FAILURE_NONE);
    EXPECT_EQ(onvif_replay_size(r.cache), 2u);
    // The old one is refused by the window, not by the cache.
    EXPECT_EQ(r.admit("op", "a", 1, kNow, later), ONVIF_AUTH_FAILURE_STALE_CREATED);
}

// A token seen before a restart is refused after it: within one boot the journal gives the
// cache back, whether the gateway stopped cleanly or was killed; after a reboot every token
// created before the start (plus the skew) is refused.
TEST_F(AuthTest, TokensSeenBeforeARestartAreRefusedAfterIt)
{
    const std::string journal = dir_ + "/replay-journal";
    const gint64 now = g_get_real_time();
    auto token_at = [](gint64 created, const char *nonce) {
        Token t;
        t.nonce_b64 = nonce;
        GDateTime *dt = g_date_time_new_from_unix_utc(created / G_USEC_PER_SEC);
        gchar *text = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
        t.created = std::string(text) + "." +
                    std::to_string(1000000 + created % G_USEC_PER_SEC).substr(1) + "Z";
        g_free(text);
        g_date_time_unref(dt);
        return t;
    };
    auto start = [&](bool clean_stop) {
        GError *error = nullptr;
        if (auth_ != nullptr && clean_stop) {
            EXPECT_TRUE(onvif_auth_close_replay_file(auth_, &error));
        }
        if (auth_ != nullptr)
            onvif_auth_free(auth_); // without a clean stop: as if killed
        auth_ = nullptr;
        load_standard_users();
        ASSERT_TRUE(onvif_auth_set_replay_file(auth_, journal.c_str(), &error))
            << (error != nullptr ? error->message : "");
    };
    auto check = [&](const Token &t, gint64 at) {
        Envelope env(security_xml(t));
        OnvifLevel level;
        return onvif_auth_check(auth_, env.header(), "POST", "/p", nullptr, at, &level);
    };
    const Token lagging = token_at(now - 2 * G_USEC_PER_SEC, "bGFnZ2luZw==");
    const Token ahead = token_at(now + 5 * G_USEC_PER_SEC, "YWhlYWQ=");
    const Token fresh = token_at(now - G_USEC_PER_SEC, "ZnJlc2g=");
    const Token after_boot = token_at(now + 11 * G_USEC_PER_SEC, "Ym9vdA==");

    start(false);
    EXPECT_EQ(check(lagging, now), ONVIF_AUTH_OK);
    ASSERT_EQ(check(ahead, now), ONVIF_AUTH_OK);
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (bool clean : {false, true}) {
        start(clean);
        for (const Token *t : {&lagging, &ahead}) {
            EXPECT_EQ(check(*t, now + G_USEC_PER_SEC), ONVIF_AUTH_FAILED) << t->created << clean;
            EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_REPLAYED) << clean;
        }
    }
    // A client whose clock lags is served at once after the restart.
    EXPECT_EQ(check(fresh, now + G_USEC_PER_SEC), ONVIF_AUTH_OK);

    // Another boot.
    std::string text;
    {
        gchar *contents = nullptr;
        ASSERT_TRUE(g_file_get_contents(journal.c_str(), &contents, nullptr, nullptr));
        text = contents;
        g_free(contents);
    }
    text = "boot another-boot" + text.substr(text.find('\n'));
    ASSERT_TRUE(g_file_set_contents(journal.c_str(), text.c_str(), -1, nullptr));
    onvif_auth_free(auth_);
    auth_ = nullptr;
    start(false);
    for (const Token *t : {&lagging, &ahead, &fresh}) {
        EXPECT_EQ(check(*t, now + 2 * G_USEC_PER_SEC), ONVIF_AUTH_FAILED) << t->created;
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_STALE_CREATED) << t->created;
    }
    EXPECT_EQ(check(after_boot, now + 2 * G_USEC_PER_SEC), ONVIF_AUTH_OK);

    // A file that says something else is refused.
    onvif_auth_free(auth_);
    auth_ = nullptr;
    ASSERT_TRUE(g_file_set_contents(journal.c_str(), "soon\n", -1, nullptr));
    load_standard_users();
    GError *error = nullptr;
    EXPECT_FALSE(onvif_auth_set_replay_file(auth_, journal.c_str(), &error));
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
}

// --- HTTP Digest -----------------------------------------------------------------------

TEST(DigestResponse, MatchesTheRfc7616Examples)
{
    // RFC 7616 section 3.9.1: Mufasa, "Circle of Life", GET /dir/index.html.
    const char *nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char *cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const struct {
        DigestAlgorithm algorithm;
        const char *response;
    } vectors[] = {
        {DIGEST_MD5, "8ca523f5e9506fed4657c9700eebdbec"},
        {DIGEST_SHA256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto &v : vectors) {
        char *ha1 = onvif_digest_ha1(v.algorithm, "Mufasa", "http-auth@example.org",
                                     "Circle of Life");
        char *response = onvif_digest_response(v.algorithm, ha1, nonce, "00000001", cnonce,
                                               "auth", "GET", "/dir/index.html");
        EXPECT_STREQ(response, v.response);
        g_free(ha1);
        g_free(response);
    }
}

// The parameters of one challenge line.
std::map<std::string, std::string> challenge_params(const std::string &line)
{
    std::map<std::string, std::string> p;
    EXPECT_EQ(line.rfind("Digest ", 0), 0u) << line;
    GRegex *re = g_regex_new("([a-z]+)=(?:\"([^\"]*)\"|([^, ]*))", G_REGEX_DEFAULT,
                             G_REGEX_MATCH_DEFAULT, nullptr);
    GMatchInfo *m = nullptr;
    g_regex_match(re, line.c_str(), G_REGEX_MATCH_DEFAULT, &m);
    while (g_match_info_matches(m)) {
        gchar *k = g_match_info_fetch(m, 1);
        gchar *q = g_match_info_fetch(m, 2);
        gchar *t = g_match_info_fetch(m, 3);
        p[k] = (q != nullptr && *q != '\0') ? q : (t != nullptr ? t : "");
        g_free(k);
        g_free(q);
        g_free(t);
        g_match_info_next(m, nullptr);
    }
    g_match_info_free(m);
    g_regex_unref(re);
    return p;
}

struct DigestClient {
    std::string user, password, algorithm = "SHA-256", realm = ONVIF_AUTH_REALM,
                                     uri = "/onvif/ptz_service", method = "POST",
                                     qop = "auth", cnonce = "0a4f113b";
    unsigned nc = 1;

    std::string header(const std::string &nonce, const char *response_override = nullptr) const
    {
        DigestAlgorithm a = algorithm == "MD5" ? DIGEST_MD5 : DIGEST_SHA256;
        char nc_text[9];
        g_snprintf(nc_text, sizeof nc_text, "%08x", nc);
        char *ha1 = onvif_digest_ha1(a, user.c_str(), realm.c_str(), password.c_str());
        char *response = onvif_digest_response(a, ha1, nonce.c_str(), nc_text, cnonce.c_str(),
                                               qop.c_str(), method.c_str(), uri.c_str());
        std::string h = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                        nonce + "\", uri=\"" + uri + "\", algorithm=" + algorithm +
                        ", qop=" + qop + ", nc=" + nc_text + ", cnonce=\"" + cnonce +
                        "\", response=\"" + (response_override ? response_override : response) +
                        "\"";
        g_free(ha1);
        g_free(response);
        return h;
    }
};

class DigestTest : public AuthTest {
protected:
    std::string nonce(bool stale = false)
    {
        char *challenge = onvif_auth_digest_challenge(auth_, stale);
        gchar **lines = g_strsplit(challenge, "\n", -1);
        EXPECT_EQ(g_strv_length(lines), 2u);
        auto sha = challenge_params(lines[0]);
        auto md5 = challenge_params(lines[1]);
        EXPECT_EQ(sha["algorithm"], "SHA-256");
        EXPECT_EQ(md5["algorithm"], "MD5");
        for (auto *p : {&sha, &md5}) {
            EXPECT_EQ((*p)["realm"], ONVIF_AUTH_REALM);
            EXPECT_EQ((*p)["qop"], "auth");
            EXPECT_EQ(p->count("stale") == 1, stale);
        }
        EXPECT_EQ(sha["nonce"], md5["nonce"]);
        g_strfreev(lines);
        g_free(challenge);
        return sha["nonce"];
    }
    OnvifAuthResult check(const std::string &authorization, OnvifLevel *level,
                          gint64 now = g_get_real_time(), const char *path = "/onvif/ptz_service")
    {
        return onvif_auth_check(auth_, nullptr, "POST", path, authorization.c_str(), now,
                                level);
    }
};

TEST_F(DigestTest, ChallengesCarryFreshNonces)
{
    load_standard_users();
    EXPECT_NE(nonce(), nonce());
    nonce(true);
}

TEST_F(DigestTest, GoodAndBadCredentials)
{
    load_standard_users();
    struct Case {
        const char *what;
        DigestClient client;
        const char *response_override;
        OnvifAuthResult result;
        OnvifAuthFailure failure;
        OnvifLevel level;
    };
    auto client = [](const char *user, const char *password, auto change) {
        DigestClient c;
        c.user = user;
        c.password = password;
        change(c);
        return c;
    };
    auto same = [](DigestClient &) {};
    const Case cases[] = {
        {"SHA-256 operator", client("op", "op pass", same), nullptr, ONVIF_AUTH_OK,
         ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"MD5 administrator",
         client("admin", "adminpass", [](DigestClient &c) { c.algorithm = "MD5"; }), nullptr,
         ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_ADMINISTRATOR},
        {"user", client("viewer", "viewpass", same), nullptr, ONVIF_AUTH_OK,
         ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_USER},
        {"stored HA1, SHA-256", client("hashed", "hpass", same), nullptr, ONVIF_AUTH_OK,
         ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"stored HA1, MD5", client("hashed", "hpass", [](DigestClient &c) { c.algorithm = "MD5"; }),
         nullptr, ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"absolute uri", client("op", "op pass", [](DigestClient &c) {
             c.uri = "http://192.0.2.1:8080/onvif/ptz_service"; }),
         nullptr, ONVIF_AUTH_OK, ONVIF_AUTH_FAILURE_NONE, ONVIF_LEVEL_OPERATOR},
        {"wrong password", client("op", "guess", same), nullptr, ONVIF_AUTH_FAILED,
         ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"unknown user", client("mallory", "op pass", same), nullptr, ONVIF_AUTH_FAILED,
         ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"response of another request", client("op", "op pass", same),
         "0000000000000000000000000000000000000000000000000000000000000000", ONVIF_AUTH_FAILED,
         ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"other uri", client("op", "op pass", [](DigestClient &c) { c.uri = "/onvif/device"; }),
         nullptr, ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"other realm", client("op", "op pass", [](DigestClient &c) { c.realm = "camera"; }),
         nullptr, ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS, ONVIF_LEVEL_ANONYMOUS},
        {"SHA-512-256", client("op", "op pass", [](DigestClient &c) { c.algorithm = "SHA-512-256"; }),
         nullptr, ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_UNSUPPORTED, ONVIF_LEVEL_ANONYMOUS},
        {"MD5-sess", client("op", "op pass", [](DigestClient &c) { c.algorithm = "MD5-sess"; }),
         nullptr, ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_UNSUPPORTED, ONVIF_LEVEL_ANONYMOUS},
        {"qop auth-int", client("op", "op pass", [](DigestClient &c) { c.qop = "auth-int"; }),
         nullptr, ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_UNSUPPORTED, ONVIF_LEVEL_ANONYMOUS},
        {"nonce count zero", client("op", "op pass", [](DigestClient &c) { c.nc = 0; }), nullptr,
         ONVIF_AUTH_FAILED, ONVIF_AUTH_FAILURE_MALFORMED, ONVIF_LEVEL_ANONYMOUS},
    };
    for (const Case &c : cases) {
        OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR;
        EXPECT_EQ(check(c.client.header(nonce(), c.response_override), &level), c.result)
            << c.what;
        EXPECT_EQ(onvif_auth_failure(auth_), c.failure) << c.what;
        EXPECT_EQ(level, c.level) << c.what;
        EXPECT_EQ(onvif_auth_failed_scheme(auth_), c.result == ONVIF_AUTH_FAILED
                                                       ? ONVIF_AUTH_SCHEME_HTTP_DIGEST
                                                       : ONVIF_AUTH_SCHEME_NONE)
            << c.what;
    }
}

TEST_F(DigestTest, MalformedOrOtherAuthorizationHeaders)
{
    load_standard_users();
    const std::string n = nonce();
    const std::vector<std::pair<std::string, OnvifAuthFailure>> cases = {
        {"Basic b3A6b3AgcGFzcw==", ONVIF_AUTH_FAILURE_UNSUPPORTED},
        {"Bearer abc", ONVIF_AUTH_FAILURE_UNSUPPORTED},
        {"Digest", ONVIF_AUTH_FAILURE_UNSUPPORTED},
        {"Digest username=\"op", ONVIF_AUTH_FAILURE_MALFORMED},
        {"Digest username=\"op\", username=\"admin\"", ONVIF_AUTH_FAILURE_MALFORMED},
        {"Digest username=\"op\" realm=\"x\"", ONVIF_AUTH_FAILURE_MALFORMED},
        {"Digest =x", ONVIF_AUTH_FAILURE_MALFORMED},
        {"Digest username=\"op\", realm=\"" ONVIF_AUTH_REALM "\", nonce=\"" + n +
             "\", uri=\"/onvif/ptz_service\", response=\"00\"",
         ONVIF_AUTH_FAILURE_UNSUPPORTED /* no qop: RFC 2069 */},
        {"Digest username=\"op\", realm=\"" ONVIF_AUTH_REALM "\", nonce=\"" + n +
             "\", uri=\"/onvif/ptz_service\", response=\"00\", qop=auth, nc=00000001",
         ONVIF_AUTH_FAILURE_MALFORMED /* no cnonce */},
        {"Digest username=\"op\", realm=\"" ONVIF_AUTH_REALM "\", nonce=\"" + n +
             "\", uri=\"/onvif/ptz_service\", response=\"00\", qop=auth, nc=1, cnonce=\"c\"",
         ONVIF_AUTH_FAILURE_MALFORMED /* nc not 8 digits */},
        {"Digest " + std::string(5000, 'a') + "=b", ONVIF_AUTH_FAILURE_MALFORMED},
    };
    for (const auto &[header, failure] : cases) {
        OnvifLevel level;
        EXPECT_EQ(check(header, &level), ONVIF_AUTH_FAILED) << header;
        EXPECT_EQ(onvif_auth_failure(auth_), failure) << header;
        EXPECT_EQ(level, ONVIF_LEVEL_ANONYMOUS);
    }
}

TEST_F(DigestTest, NonceCountsGoForwardOnce)
{
    load_standard_users();
    DigestClient c;
    c.user = "op";
    c.password = "op pass";
    const std::string n = nonce();
    OnvifLevel level;
    // 1, 3, 2 (late, parallel connection), then 2, 3 and 1 again; then a jump ahead, after
    // which 4 has fallen behind the window and 5 has not.
    const std::vector<std::pair<unsigned, OnvifAuthResult>> sequence = {
        {1, ONVIF_AUTH_OK},     {3, ONVIF_AUTH_OK},     {2, ONVIF_AUTH_OK},
        {2, ONVIF_AUTH_FAILED}, {3, ONVIF_AUTH_FAILED}, {1, ONVIF_AUTH_FAILED},
        {4 + ONVIF_AUTH_NC_WINDOW, ONVIF_AUTH_OK},      {4, ONVIF_AUTH_FAILED},
        {5, ONVIF_AUTH_OK},
    };
    for (const auto &[nc, result] : sequence) {
        c.nc = nc;
        EXPECT_EQ(check(c.header(n), &level), result) << "nc " << nc;
        if (result == ONVIF_AUTH_FAILED) {
            EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_REPLAYED) << "nc " << nc;
        }
    }
}

TEST_F(DigestTest, ExpiredOrUnknownNoncesAreStaleOnlyForTheRightPassword)
{
    load_standard_users();
    DigestClient c;
    c.user = "op";
    c.password = "op pass";
    OnvifLevel level;
    const std::string n = nonce();
    const gint64 later = g_get_real_time() + 6 * kMinute;
    EXPECT_EQ(check(c.header(n), &level, later), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_STALE_NONCE);
    EXPECT_EQ(check(c.header("bm90IG91ciBub25jZQ=="), &level), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_STALE_NONCE);
    c.password = "guess";
    EXPECT_EQ(check(c.header("bm90IG91ciBub25jZQ=="), &level), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
    // A nonce pushed out of the table by newer ones is stale as well.
    c.password = "op pass";
    const std::string first = nonce();
    for (int i = 0; i < ONVIF_AUTH_DIGEST_NONCES; i++)
        g_free(onvif_auth_digest_challenge(auth_, FALSE));
    EXPECT_EQ(check(c.header(first), &level), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_STALE_NONCE);
}

// --- both schemes in one request -------------------------------------------------------

TEST_F(DigestTest, BothSchemesMustPassAndTheLowerLevelCounts)
{
    load_standard_users();
    DigestClient admin;
    admin.user = "admin";
    admin.password = "adminpass";
    Token viewer;
    viewer.user = "viewer";
    viewer.password = "viewpass";
    viewer.created = iso_time(g_get_real_time());
    Envelope env(security_xml(viewer));
    OnvifLevel level;
    EXPECT_EQ(onvif_auth_check(auth_, env.header(), "POST", "/onvif/ptz_service",
                               admin.header(nonce()).c_str(), g_get_real_time(), &level),
              ONVIF_AUTH_OK);
    EXPECT_EQ(level, ONVIF_LEVEL_USER);

    Token wrong = viewer;
    wrong.password = "guess";
    wrong.nonce_b64 = "b3RoZXIgbm9uY2U=";
    Envelope bad(security_xml(wrong));
    EXPECT_EQ(onvif_auth_check(auth_, bad.header(), "POST", "/onvif/ptz_service",
                               admin.header(nonce()).c_str(), g_get_real_time(), &level),
              ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failed_scheme(auth_), ONVIF_AUTH_SCHEME_USERNAME_TOKEN);
    EXPECT_EQ(level, ONVIF_LEVEL_ANONYMOUS);

    admin.password = "guess";
    viewer.nonce_b64 = "dGhpcmQgbm9uY2U=";
    Envelope good(security_xml(viewer));
    EXPECT_EQ(onvif_auth_check(auth_, good.header(), "POST", "/onvif/ptz_service",
                               admin.header(nonce()).c_str(), g_get_real_time(), &level),
              ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failed_scheme(auth_), ONVIF_AUTH_SCHEME_HTTP_DIGEST);
}

TEST_F(DigestTest, AnEmptyOrShortResponseIsAWrongPassword)
{
    load_standard_users();
    DigestClient c;
    c.user = "op";
    c.password = "op pass";
    std::string right = c.header(nonce());
    const std::string key = "response=\"";
    const size_t at = right.find(key) + key.size();
    const std::string value = right.substr(at, right.find('"', at) - at);
    for (const std::string &sent : {std::string(), value.substr(0, 1), value.substr(0, 63)}) {
        std::string header = right.substr(0, at) + sent + right.substr(at + value.size());
        OnvifLevel level;
        EXPECT_EQ(check(header, &level), ONVIF_AUTH_FAILED) << "response=\"" << sent << "\"";
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS) << sent;
    }
    OnvifLevel level;
    EXPECT_EQ(check(right, &level), ONVIF_AUTH_OK);
}

TEST_F(DigestTest, QuotedValuesAreReadStrictly)
{
    load_standard_users();
    DigestClient c;
    c.user = "op";
    c.password = "op pass";
    struct Case {
        const char *what;
        std::string cnonce;
        OnvifAuthResult result;
    };
    const Case cases[] = {
        {"a value of 1024 characters", std::string(1024, 'c'), ONVIF_AUTH_OK},
        {"a value of 1025 characters", std::string(1025, 'c'), ONVIF_AUTH_FAILED},
        {"a control character", "ab\x01" "cd", ONVIF_AUTH_FAILED},
        {"a tab inside the quotes", "ab\tcd", ONVIF_AUTH_FAILED},
    };
    for (const Case &k : cases) {
        c.cnonce = k.cnonce;
        c.nc++;
        OnvifLevel level;
        EXPECT_EQ(check(c.header(nonce()), &level), k.result) << k.what;
        if (k.result == ONVIF_AUTH_FAILED) {
            EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_MALFORMED) << k.what;
        }
    }
    // A quoted value that never ends, as the last parameter and in the middle.
    c.cnonce = "c";
    std::string whole = c.header(nonce());
    for (const std::string &cut : {whole.substr(0, whole.size() - 1),
                                   whole.substr(0, whole.find("cnonce=\"") + 9)}) {
        OnvifLevel level;
        EXPECT_EQ(check(cut, &level), ONVIF_AUTH_FAILED) << cut;
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_MALFORMED) << cut;
    }
}

// Unknown user, wrong password, right password and a user with digest secrets only: the same
// hashes, so that the time of the answer tells no name.
// A user without the secret of an algorithm is checked against a decoy: a client that knows
// the decoy still does not get in.
TEST_F(DigestTest, TheDecoySecretOpensNothing)
{
    char *ha1 = onvif_digest_ha1(DIGEST_MD5, "md5only", ONVIF_AUTH_REALM, "pw");
    write_users(std::string("[User md5only]\nLevel=Operator\nHA1-MD5=") + ha1 + "\n");
    g_free(ha1);
    GError *error = nullptr;
    auth_ = onvif_auth_new(path_.c_str(), &error);
    ASSERT_NE(auth_, nullptr);
    for (const char *who : {"md5only", "nobody"}) {
        DigestClient c;
        c.user = who;
        c.password = onvif_users_decoy_password();
        c.algorithm = "SHA-256";
        OnvifLevel level;
        EXPECT_EQ(check(c.header(nonce()), &level), ONVIF_AUTH_FAILED) << who;
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS) << who;
    }
    OnvifLevel level;
    EXPECT_EQ(onvif_auth_verify(auth_, "a", "nobody", onvif_users_decoy_password(), kNow, &level),
              ONVIF_AUTH_FAILED);
}

TEST_F(DigestTest, AnUnknownUserCostsTheSameAsAWrongPassword)
{
    load_standard_users();
    const struct {
        const char *user, *password;
    } callers[] = {{"op", "op pass"}, {"op", "wrong"}, {"nobody-here", "wrong"},
                   {"hashed", "hpass"}, {"hashed", "wrong"}};
    std::vector<guint64> costs;
    for (const char *algorithm : {"SHA-256", "MD5"}) {
        for (const auto &caller : callers) {
            DigestClient c;
            c.user = caller.user;
            c.password = caller.password;
            c.algorithm = algorithm;
            std::string header = c.header(nonce());
            OnvifLevel level;
            guint64 before = onvif_hashes_computed;
            (void)check(header, &level);
            costs.push_back(onvif_hashes_computed - before);
        }
    }
    for (guint64 cost : costs)
        EXPECT_EQ(cost, costs[0]);
    EXPECT_GT(costs[0], 0u);
    // The plain check of the web page too.
    std::vector<guint64> plain;
    for (const auto &caller : callers) {
        guint64 before = onvif_hashes_computed;
        OnvifLevel level;
        (void)onvif_auth_verify(auth_, "10.9.9.9", caller.user, caller.password, kNow, &level);
        plain.push_back(onvif_hashes_computed - before);
    }
    for (guint64 cost : plain)
        EXPECT_EQ(cost, plain[0]);
}

// --- the plain check and the brake -------------------------------------------------------

TEST_F(AuthTest, PlainPasswordCheck)
{
    load_standard_users();
    const struct {
        const char *user, *password;
        OnvifAuthResult result;
        OnvifLevel level;
    } cases[] = {
        {"admin", "adminpass", ONVIF_AUTH_OK, ONVIF_LEVEL_ADMINISTRATOR},
        {"viewer", "viewpass", ONVIF_AUTH_OK, ONVIF_LEVEL_USER},
        {"hashed", "hpass", ONVIF_AUTH_OK, ONVIF_LEVEL_OPERATOR},
        {"op", "op pas", ONVIF_AUTH_FAILED, ONVIF_LEVEL_ANONYMOUS},
        {"op", "op pass ", ONVIF_AUTH_FAILED, ONVIF_LEVEL_ANONYMOUS},
        {"op", "", ONVIF_AUTH_FAILED, ONVIF_LEVEL_ANONYMOUS},
        {"nobody", "op pass", ONVIF_AUTH_FAILED, ONVIF_LEVEL_ANONYMOUS},
        {"", "", ONVIF_AUTH_FAILED, ONVIF_LEVEL_ANONYMOUS},
    };
    for (const auto &c : cases) {
        OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR;
        EXPECT_EQ(onvif_auth_verify(auth_, "10.0.0.1", c.user, c.password, kNow, &level), c.result)
            << c.user << "/" << c.password;
        EXPECT_EQ(level, c.level) << c.user;
    }
    // No users: every login refused.
    OnvifAuth *none = onvif_auth_new(nullptr, nullptr);
    OnvifLevel level;
    EXPECT_EQ(onvif_auth_verify(none, "10.0.0.1", "admin", "adminpass", kNow, &level),
              ONVIF_AUTH_FAILED);
    onvif_auth_free(none);
}

TEST(Brake, HoldsDoubleFromOneSecondToAMinute)
{
    const struct {
        guint failures;
        gint64 hold_s;
    } table[] = {{0, 0}, {5, 0}, {6, 1}, {7, 2}, {8, 4}, {9, 8}, {10, 16}, {11, 32}, {12, 60},
                 {13, 60}, {1000, 60}};
    for (const auto &row : table)
        EXPECT_EQ(onvif_brake_hold_us(row.failures, 5), row.hold_s * G_USEC_PER_SEC)
            << row.failures;
}

class BrakeTest : public AuthTest {
protected:
    OnvifAuthResult login(const char *source, const char *user, const char *password, gint64 at)
    {
        OnvifLevel level;
        return onvif_auth_verify(auth_, source, user, password, at, &level);
    }
};

TEST_F(BrakeTest, GuessesForOneUserFromOneAddressAreHeldExponentially)
{
    load_standard_users();
    const gint64 s = G_USEC_PER_SEC;
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(login("10.0.0.66", "op", "guess", kNow), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
    // Held for 1 s: even the right password is refused unchecked from there...
    EXPECT_EQ(login("10.0.0.66", "op", "op pass", kNow + s / 2), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED);
    // ...and not from elsewhere, nor for another user from there.
    EXPECT_EQ(login("10.0.0.7", "op", "op pass", kNow + s / 2), ONVIF_AUTH_OK);
    EXPECT_EQ(login("10.0.0.66", "admin", "adminpass", kNow + s / 2), ONVIF_AUTH_OK);
    // The next guess after the hold doubles it.
    EXPECT_EQ(login("10.0.0.66", "op", "guess", kNow + s), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
    EXPECT_EQ(login("10.0.0.66", "op", "op pass", kNow + 2 * s + s / 2), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED);
    EXPECT_EQ(login("10.0.0.66", "op", "op pass", kNow + 3 * s), ONVIF_AUTH_OK);
    EXPECT_EQ(onvif_auth_braked_count(auth_), 2u);
    // The right password cleared the pair: five free failures again.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(login("10.0.0.66", "op", "guess", kNow + 3 * s), ONVIF_AUTH_FAILED);
        EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS) << i;
    }
    EXPECT_EQ(login("10.0.0.66", "op", "op pass", kNow + 3 * s), ONVIF_AUTH_OK);
}

// Failures of every way in count on the same keys: guesses with UsernameTokens, HTTP Digest
// or the plain check each hold the pair for all three.
TEST_F(BrakeTest, OneBrakeForEveryWayIn)
{
    enum Way { TOKEN, DIGEST, PLAIN };
    for (Way guess : {TOKEN, DIGEST, PLAIN}) {
        if (auth_ != nullptr)
            onvif_auth_free(auth_);
        auth_ = nullptr;
        load_standard_users();
        const gint64 now = g_get_real_time(); // the Digest nonces are made on this clock
        auto attempt = [&](Way way, const char *password, int n) {
            OnvifLevel level;
            if (way == PLAIN)
                return onvif_auth_verify(auth_, "10.4.0.1", "op", password, now, &level);
            if (way == TOKEN) {
                Token t;
                t.password = password;
                t.created = iso_time(now);
                guint8 raw[16] = {static_cast<guint8>(guess), static_cast<guint8>(n)};
                gchar *b = g_base64_encode(raw, sizeof raw);
                t.nonce_b64 = b;
                g_free(b);
                Envelope env(security_xml(t));
                return onvif_auth_check_from(auth_, "10.4.0.1", env.header(), "POST", "/p",
                                             nullptr, now, &level);
            }
            char *challenge = onvif_auth_digest_challenge(auth_, FALSE);
            std::string nonce = challenge_params(std::string(challenge).substr(
                0, std::string(challenge).find('\n')))["nonce"];
            g_free(challenge);
            DigestClient c;
            c.user = "op";
            c.password = password;
            return onvif_auth_check_from(auth_, "10.4.0.1", nullptr, "POST", c.uri.c_str(),
                                         c.header(nonce).c_str(), now, &level);
        };
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(attempt(guess, "guess", i), ONVIF_AUTH_FAILED) << guess;
        for (Way way : {TOKEN, DIGEST, PLAIN}) {
            EXPECT_EQ(attempt(way, "op pass", 100 + way), ONVIF_AUTH_FAILED) << guess << way;
            EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED) << guess << way;
        }
    }
}

TEST_F(BrakeTest, AnAddressThatSpraysNamesIsHeldButItsKnownUsersKeepWorking)
{
    load_standard_users();
    // The administrator works from the address first.
    ASSERT_EQ(login("10.0.0.1", "admin", "adminpass", kNow), ONVIF_AUTH_OK);
    // Then a viewer there tries names and passwords, 4 per name (below the pair's limit).
    int tries = 0;
    for (int name = 0; name < 10; name++)
        for (int i = 0; i < 4; i++, tries++)
            (void)login("10.0.0.1", ("guess" + std::to_string(name)).c_str(), "x", kNow);
    // The address is held: a name never used from it is refused unchecked, the viewer too.
    EXPECT_EQ(login("10.0.0.1", "viewer", "viewpass", kNow + 1), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED);
    // The administrator, known good from there, is not.
    EXPECT_EQ(login("10.0.0.1", "admin", "adminpass", kNow + 1), ONVIF_AUTH_OK);
    // The same through a UsernameToken and HTTP Digest of the same address.
    Token t;
    t.user = "admin";
    t.password = "adminpass";
    Envelope env(security_xml(t));
    OnvifLevel level;
    EXPECT_EQ(onvif_auth_check_from(auth_, "10.0.0.1", env.header(), "POST", "/p", nullptr,
                                    kNow + 1, &level),
              ONVIF_AUTH_OK);
    Token v;
    v.user = "viewer";
    v.password = "viewpass";
    v.nonce_b64 = "dmlld2VyIG5vbmNl";
    Envelope venv(security_xml(v));
    EXPECT_EQ(onvif_auth_check_from(auth_, "10.0.0.1", venv.header(), "POST", "/p", nullptr,
                                    kNow + 1, &level),
              ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED);
    // From another address the viewer works.
    EXPECT_EQ(onvif_auth_check_from(auth_, "10.0.0.2", venv.header(), "POST", "/p", nullptr,
                                    kNow + 1, &level),
              ONVIF_AUTH_OK);
}

TEST_F(BrakeTest, AUserGuessedFromManyAddressesStillLogsInFromACleanOne)
{
    load_standard_users();
    for (int a = 0; a < 30; a++)
        (void)login(("10.2.0." + std::to_string(a)).c_str(), "admin", "guess", kNow);
    // An address that failed on the user is refused unchecked while the user is held...
    EXPECT_EQ(login("10.2.0.3", "admin", "adminpass", kNow + 1), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BRAKED);
    // ...one that did not is checked, and a right password passes.
    EXPECT_EQ(login("10.3.0.1", "admin", "adminpass", kNow + 1), ONVIF_AUTH_OK);
    EXPECT_EQ(login("10.3.0.2", "admin", "guess", kNow + 1), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
}

TEST_F(BrakeTest, FailuresAreForgottenAfterAQuarterOfAnHour)
{
    load_standard_users();
    for (int i = 0; i < 6; i++)
        (void)login("10.0.0.5", "op", "guess", kNow);
    EXPECT_EQ(login("10.0.0.5", "op", "op pass", kNow + G_USEC_PER_SEC / 2), ONVIF_AUTH_FAILED);
    // 16 min later a wrong password is a first one again: no hold after it (a seventh in a
    // row would hold the pair for 2 s).
    const gint64 later = kNow + 16 * kMinute;
    EXPECT_EQ(login("10.0.0.5", "op", "guess", later), ONVIF_AUTH_FAILED);
    EXPECT_EQ(onvif_auth_failure(auth_), ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
    EXPECT_EQ(login("10.0.0.5", "op", "op pass", later + 1), ONVIF_AUTH_OK);
}

// --- the access policy -----------------------------------------------------------------

TEST(AccessPolicy, IsOnvifsDefaultPolicy)
{
    // Rows: access classes; columns: Administrator, Operator, User, Anonymous.
    const struct {
        OnvifAccessClass access;
        const char *allowed;
    } table[] = {
        {ONVIF_ACCESS_PRE_AUTH, "XXXX"},
        {ONVIF_ACCESS_READ_SYSTEM, "XXX-"},
        {ONVIF_ACCESS_READ_SYSTEM_SENSITIVE, "XX--"},
        {ONVIF_ACCESS_READ_SYSTEM_SECRET, "X---"},
        {ONVIF_ACCESS_WRITE_SYSTEM, "X---"},
        {ONVIF_ACCESS_UNRECOVERABLE, "X---"},
        {ONVIF_ACCESS_READ_MEDIA, "XXX-"},
        {ONVIF_ACCESS_ACTUATE, "XX--"},
    };
    const OnvifLevel columns[] = {ONVIF_LEVEL_ADMINISTRATOR, ONVIF_LEVEL_OPERATOR,
                                  ONVIF_LEVEL_USER, ONVIF_LEVEL_ANONYMOUS};
    for (const auto &row : table)
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(onvif_level_allows(columns[c], row.access), row.allowed[c] == 'X')
                << row.access << " " << onvif_level_name(columns[c]);
}

TEST(AccessPolicy, LevelNames)
{
    for (OnvifLevel l : {ONVIF_LEVEL_USER, ONVIF_LEVEL_OPERATOR, ONVIF_LEVEL_ADMINISTRATOR}) {
        OnvifLevel parsed;
        ASSERT_TRUE(onvif_level_parse(onvif_level_name(l), &parsed));
        EXPECT_EQ(parsed, l);
    }
    OnvifLevel parsed;
    EXPECT_TRUE(onvif_level_parse("administrator", &parsed));
    EXPECT_FALSE(onvif_level_parse("Anonymous", &parsed));
    EXPECT_FALSE(onvif_level_parse("", &parsed));
}

} // namespace
