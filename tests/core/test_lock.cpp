// The head lock: one owner; a second is refused with words that say the head is in use, and
// the lock goes with its descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pantilt/lock.h"

namespace {

class core_lock : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/pantilt_lock_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(core_lock, a_second_owner_is_refused_until_the_first_lets_go) {
    char msg[256];
    int first = pt_head_lock_path(path.c_str(), msg, sizeof msg);
    ASSERT_GE(first, 0) << msg;
    EXPECT_STREQ(msg, "");
    int second = pt_head_lock_path(path.c_str(), msg, sizeof msg);
    EXPECT_EQ(second, PT_LOCK_IN_USE);
    EXPECT_NE(std::string(msg).find("the head is in use"), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find(path), std::string::npos) << msg;
    pt_head_unlock(first);
    int third = pt_head_lock_path(path.c_str(), msg, sizeof msg);
    EXPECT_GE(third, 0) << msg;
    pt_head_unlock(third);
}

// Another process's lock (a fixture holding flock on its own descriptor) refuses as well.
TEST_F(core_lock, a_lock_held_elsewhere_refuses) {
    int holder = open(path.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    char msg[256];
    EXPECT_EQ(pt_head_lock_path(path.c_str(), msg, sizeof msg), PT_LOCK_IN_USE);
    close(holder);
    int fd = pt_head_lock_path(path.c_str(), msg, sizeof msg);
    EXPECT_GE(fd, 0) << msg;
    pt_head_unlock(fd);
}

TEST_F(core_lock, a_missing_device_is_told_apart) {
    char msg[256];
    EXPECT_EQ(pt_head_lock_path("/nonexistent/pantilt", msg, sizeof msg), PT_LOCK_NO_DEVICE);
    EXPECT_NE(std::string(msg).find("cannot open the head"), std::string::npos) << msg;
    pt_head_unlock(-1);
}

}  // namespace
