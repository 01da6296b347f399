// The head server's records, sent by hand: every request gets its answer or, when it is not
// one of the server's records, its connection closed, and the server serves on.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/device_contract.h"
#include "head_server.h"
#include "pantilt_driver/head_wire.h"
#include "sim_fixture.h"

namespace {

namespace wire = pantilt_driver::wire;
namespace dev = mcpt::device;

class head_server : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef SIM_TEST_EMULATED
        // The forked server crashes at once under the target's user-mode emulator; there the
        // head server is tested as a program of its own (sim.head_server).
        GTEST_SKIP() << "a forked child crashes under the target's user-mode emulator";
#endif
        char dir[] = "/tmp/pantilt-head-server-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/head.sock";
        head_ = std::make_unique<pantilt_sim::head>(
            sim_test::enable_tied_on(pantilt_sim::default_head()));
        server_ = std::make_unique<pantilt_sim::head_server>(*head_, 1.0);
        std::string error;
        ASSERT_TRUE(server_->listen_at(path_, error)) << error;
        ASSERT_EQ(pipe(stop_), 0);
        // The server in a process of its own, as in use (and no thread: threads crash under
        // the target's user-mode emulator).
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            server_->run(stop_[0]);
            _exit(0);
        }
    }
    void TearDown() override {
        if (dir_.empty()) return;  // skipped
        if (child_ > 0) {
            const char byte = 1;
            EXPECT_EQ(write(stop_[1], &byte, 1), 1);
            int status = -1;
            EXPECT_EQ(waitpid(child_, &status, 0), child_);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        server_.reset();
        EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket is removed at the stop";
        close(stop_[0]);
        close(stop_[1]);
        rmdir(dir_.c_str());
    }
    int connect_client() const {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        return fd;
    }
    // Sends a packet and waits (seconds at most) for the answer: the reply, or false when the
    // server closed the connection.
    static bool exchange(int fd, const void *packet, size_t size, wire::reply &out) {
        EXPECT_EQ(send(fd, packet, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 10000);
        EXPECT_EQ(ready, 1) << "no answer in 10 s";
        if (ready != 1) return false;
        return recv(fd, &out, sizeof out, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof out);
    }
    static wire::request record(uint32_t op, uint32_t a = 0, uint32_t b = 0) {
        return {wire::version, op, a, b, 0, 0};
    }

    std::string dir_, path_;
    std::unique_ptr<pantilt_sim::head> head_;
    std::unique_ptr<pantilt_sim::head_server> server_;
    int stop_[2] = {-1, -1};
    pid_t child_ = -1;
};

TEST_F(head_server, each_request_is_answered_and_a_foreign_packet_closes_its_connection) {
    const uint32_t ioin = dev::cmd_word::make(true, 1, 0x04);
    struct {
        const char *name;
        wire::request rq;
        size_t size;    // bytes sent
        bool answered;  // false: the connection is closed
        int err;
        uint32_t data;
    } cases[] = {
        {"a short packet", record(wire::op_reg, ioin), 10, false, 0, 0},
        {"another version", {wire::version + 1, wire::op_reg, ioin, 0, 0, 0}, 24, false, 0, 0},
        {"an unknown operation", record(77), 24, true, ENOTTY, 0},
        {"a malformed command word", record(wire::op_reg, 0x1234), 24, true, EINVAL, 0},
        {"channel 3", record(wire::op_reg, dev::cmd_word::make(true, 3, 0x04)), 24, true, ENXIO,
         0},
        {"an invalid flock operation", record(wire::op_flock, 0), 24, true, EINVAL, 0},
        {"an open for reading only", record(wire::op_open, O_RDONLY), 24, true, EACCES, 0},
        {"the speed ratio of channel 0", record(wire::op_speed_ratio, 0, 4096), 24, true, ENXIO,
         0},
        {"a read of IOIN", record(wire::op_reg, ioin), 24, true, 0, 0x11000002},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_client();
        wire::reply rp{};
        ASSERT_EQ(exchange(fd, &c.rq, c.size, rp), c.answered);
        if (c.answered) {
            EXPECT_EQ(rp.op, c.rq.op);
            EXPECT_EQ(rp.err, c.err);
            if (c.err == 0) {
                EXPECT_EQ(rp.data, c.data);
            }
            EXPECT_EQ(rp.speedup, 1.0);
        }
        close(fd);
    }
    // Served on: a write and its read back.
    const int fd = connect_client();
    wire::reply rp{};
    const wire::request write_target = record(
        wire::op_reg, dev::cmd_word::make(false, 2, mcpt::reg::XTARGET), 0x12345);
    ASSERT_TRUE(exchange(fd, &write_target, sizeof write_target, rp));
    EXPECT_EQ(rp.err, 0);
    const wire::request read_target =
        record(wire::op_reg, dev::cmd_word::make(true, 2, mcpt::reg::XTARGET));
    ASSERT_TRUE(exchange(fd, &read_target, sizeof read_target, rp));
    EXPECT_EQ(rp.data, 0x12345u);
    close(fd);
}

TEST_F(head_server, the_lock_goes_with_its_connection) {
    const int a = connect_client(), b = connect_client();
    wire::reply rp{};
    const wire::request lock = record(wire::op_flock, LOCK_EX | LOCK_NB);
    const wire::request shared = record(wire::op_flock, LOCK_SH | LOCK_NB);
    ASSERT_TRUE(exchange(a, &lock, sizeof lock, rp));
    EXPECT_EQ(rp.err, 0);
    ASSERT_TRUE(exchange(b, &shared, sizeof shared, rp));
    EXPECT_EQ(rp.err, EWOULDBLOCK);
    close(a);  // as a client that dies
    // The server takes a's end, which is pending before b's request, ahead of that request.
    ASSERT_TRUE(exchange(b, &lock, sizeof lock, rp));
    EXPECT_EQ(rp.err, 0);
    close(b);
}

TEST_F(head_server, a_second_server_on_a_live_socket_and_a_plain_file_are_refused) {
    pantilt_sim::head other;
    pantilt_sim::head_server second(other, 1.0);
    std::string error;
    EXPECT_FALSE(second.listen_at(path_, error));
    EXPECT_EQ(error, "another head is served at " + path_);
    const std::string file = dir_ + "/plain";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_FALSE(second.listen_at(file, error));
    EXPECT_EQ(error, file + " exists and is not a socket");
    EXPECT_EQ(access(file.c_str(), F_OK), 0) << "left alone";
    unlink(file.c_str());
    EXPECT_FALSE(second.listen_at(std::string(200, 'x'), error));
}

}  // namespace
