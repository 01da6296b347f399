// flock(2) on "/dev/pantilt" descriptors of the in-process head: each open is its own open file
// description, so two opens in one process conflict as they would on the real device.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pantilt_sim/head.h"
#include "sim_fixture.h"

namespace {

class device_lock : public ::testing::Test {
  protected:
    void SetUp() override {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        h = std::make_unique<pantilt_sim::head>(
            sim_test::enable_tied_on(pantilt_sim::default_head()));
        h->install();
        for (int &fd : fds) {
            fd = open("/dev/pantilt", O_RDWR);
            ASSERT_GE(fd, 0);
        }
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        h.reset();
    }
    std::unique_ptr<pantilt_sim::head> h;
    int fds[3] = {-1, -1, -1};
};

// One flock call on descriptor `fd` (index into fds) and its outcome: 0, or the errno.
struct step {
    int fd;
    int op;
    int expect;
};

struct sequence {
    const char *name;
    std::vector<step> steps;
};

TEST_F(device_lock, locks_conflict_between_descriptors_as_on_the_device) {
    const sequence cases[] = {
        {"exclusive refuses a second owner until released",
         {{0, LOCK_EX | LOCK_NB, 0},
          {1, LOCK_EX | LOCK_NB, EWOULDBLOCK},
          {1, LOCK_SH | LOCK_NB, EWOULDBLOCK},
          {0, LOCK_EX | LOCK_NB, 0},  // taking it again through the holder succeeds
          {0, LOCK_UN, 0},
          {1, LOCK_EX | LOCK_NB, 0},
          {0, LOCK_EX | LOCK_NB, EWOULDBLOCK},
          {1, LOCK_UN, 0}}},
        {"shared locks coexist; exclusive waits for all of them",
         {{0, LOCK_SH | LOCK_NB, 0},
          {1, LOCK_SH | LOCK_NB, 0},
          {2, LOCK_EX | LOCK_NB, EWOULDBLOCK},
          {0, LOCK_EX | LOCK_NB, EWOULDBLOCK},  // converting: the other shared holder stays
          {1, LOCK_UN, 0},
          {0, LOCK_EX | LOCK_NB, 0},
          {1, LOCK_SH | LOCK_NB, EWOULDBLOCK},
          {0, LOCK_SH | LOCK_NB, 0},  // converting down lets shared owners in again
          {1, LOCK_SH | LOCK_NB, 0},
          {0, LOCK_UN, 0},
          {1, LOCK_UN, 0}}},
        {"unlocking without a lock, and bad operations",
         {{0, LOCK_UN, 0},
          {0, LOCK_EX | LOCK_SH, EINVAL},
          {0, 0, EINVAL},
          {0, LOCK_NB, EINVAL},
          {1, LOCK_EX | LOCK_NB, 0},
          {1, LOCK_UN, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step &s = c.steps[i];
            errno = 0;
            const int rc = flock(fds[s.fd], s.op);
            EXPECT_EQ(rc == 0 ? 0 : errno, s.expect) << "step " << i;
            EXPECT_EQ(rc, s.expect == 0 ? 0 : -1) << "step " << i;
        }
    }
}

TEST_F(device_lock, closing_the_holder_releases_its_lock) {
    ASSERT_EQ(flock(fds[0], LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(fds[1], LOCK_EX | LOCK_NB), -1);
    close(fds[0]);
    fds[0] = -1;
    EXPECT_EQ(flock(fds[1], LOCK_EX | LOCK_NB), 0);
    // A descriptor that is no longer the device's passes to the system: EBADF once closed.
    const int closed = fds[1];
    close(fds[1]);
    fds[1] = -1;
    errno = 0;
    EXPECT_EQ(flock(closed, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(flock(fds[2], LOCK_EX | LOCK_NB), 0);
}

TEST_F(device_lock, a_blocking_lock_waits_for_the_holder) {
#ifdef SIM_TEST_EMULATED
    GTEST_SKIP() << "threads crash under the target's user-mode emulator";
#endif
    ASSERT_EQ(flock(fds[0], LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        if (flock(fds[1], LOCK_EX) == 0) got = true;
    });
    // The waiter cannot have the lock while the holder keeps it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(flock(fds[0], LOCK_UN), 0);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(flock(fds[0], LOCK_EX | LOCK_NB), -1);
}

TEST_F(device_lock, other_files_keep_the_system_flock) {
    char path[] = "/tmp/pantilt-flock-XXXXXX";
    const int a = mkstemp(path);
    ASSERT_GE(a, 0);
    const int b = open(path, O_RDWR);
    ASSERT_GE(b, 0);
    unlink(path);
    EXPECT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The device's lock is its own: a file lock does not hold the device.
    EXPECT_EQ(flock(fds[0], LOCK_EX | LOCK_NB), 0);
    close(a);
    close(b);
}

}  // namespace
