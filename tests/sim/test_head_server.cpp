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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/device_contract.h"
#include "head_server.h"
#include "inject_client.h"
#include "pantilt_driver/head_wire.h"
#include "sim_fixture.h"

namespace {

namespace wire = pantilt_driver::wire;
namespace dev = mcpt::device;

// DRV_STATUS bits 25..30: ot, otpw, s2ga, s2gb, ola, olb.
constexpr uint32_t drv_status_faults = 0x7E000000;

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
        head_ = std::make_unique<pantilt_sim::head>(sim_test::enable_tied_on(config()));
        prepare(*head_);
        server_ = std::make_unique<pantilt_sim::head_server>(*head_, 1.0);
        std::string error;
        ASSERT_TRUE(server_->listen_at(path_, error)) << error;
        ASSERT_EQ(pipe(stop_), 0);
        ASSERT_EQ(pipe(wakes_), 0);
        // The server in a process of its own, as in use (and no thread: threads crash under
        // the target's user-mode emulator). At its end it tells how often it woke on its own.
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            server_->run(stop_[0]);
            const uint64_t wakes = server_->wakes();
            _exit(write(wakes_[1], &wakes, sizeof wakes) == sizeof wakes ? 0 : 1);
        }
    }
    // Stops the server: the times it woke on its own.
    uint64_t stop_server() {
        const char byte = 1;
        EXPECT_EQ(write(stop_[1], &byte, 1), 1);
        int status = -1;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        child_ = -1;
        uint64_t wakes = UINT64_MAX;
        EXPECT_EQ(read(wakes_[0], &wakes, sizeof wakes), static_cast<ssize_t>(sizeof wakes));
        return wakes;
    }
    // Lets ms milliseconds of real time pass with nothing sent.
    static void pause_ms(int ms) { poll(nullptr, 0, ms); }
    void TearDown() override {
        if (dir_.empty()) return;  // skipped
        if (child_ > 0) stop_server();
        server_.reset();
        EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket is removed at the stop";
        for (int fd : {stop_[0], stop_[1], wakes_[0], wakes_[1]})
            close(fd);
        rmdir(dir_.c_str());
    }
    virtual pantilt_sim::head_config config() const { return pantilt_sim::default_head(); }
    // The head before the server starts.
    virtual void prepare(pantilt_sim::head &h) const { (void)h; }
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
    static wire::request record(uint32_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
        return {wire::version, op, a, b, c, 0};
    }
    // One request on fd that must be answered: its error (0) and data.
    static wire::reply ask(int fd, const wire::request &rq) {
        wire::reply rp{};
        EXPECT_TRUE(exchange(fd, &rq, sizeof rq, rp));
        return rp;
    }
    static uint32_t read_reg(int fd, uint32_t channel, uint8_t r) {
        const wire::reply rp = ask(fd, record(wire::op_reg, dev::cmd_word::make(true, channel, r)));
        EXPECT_EQ(rp.err, 0);
        return rp.data;
    }
    static void write_reg(int fd, uint32_t channel, uint8_t r, uint32_t v) {
        EXPECT_EQ(ask(fd, record(wire::op_reg, dev::cmd_word::make(false, channel, r), v)).err, 0);
    }

    std::string dir_, path_;
    std::unique_ptr<pantilt_sim::head> head_;
    std::unique_ptr<pantilt_sim::head_server> server_;
    int stop_[2] = {-1, -1};
    int wakes_[2] = {-1, -1};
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
        {"a fault for channel 0", record(wire::op_inject, 0, wire::inject_slip, 100), 24, true,
         EINVAL, 0},
        {"a fault for channel 3", record(wire::op_inject, 3, wire::inject_driver_faults, 1), 24,
         true, EINVAL, 0},
        {"a fault of no kind", record(wire::op_inject, 1, 0, 1), 24, true, EINVAL, 0},
        {"a fault of an unknown kind", record(wire::op_inject, 2, 3, 1), 24, true, EINVAL, 0},
        {"a driver fault the head does not have",
         record(wire::op_inject, 1, wire::inject_driver_faults,
                pantilt_sim::driver_fault::all + 1),
         24, true, EINVAL, 0},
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
    // The refused faults changed nothing.
    for (uint32_t channel : {1u, 2u})
        EXPECT_EQ(read_reg(fd, channel, mcpt::reg::DRV_STATUS) & drv_status_faults, 0u) << channel;
    close(fd);
}

TEST_F(head_server, an_injected_driver_fault_is_in_drv_status_at_once) {
    namespace df = pantilt_sim::driver_fault;
    const int fd = connect_client();
    // The driver stage on, as the library's setup leaves it: a short is found only then.
    for (uint32_t channel : {1u, 2u}) {
        write_reg(fd, channel, mcpt::reg::CHOPCONF, sim_test::setup_chopconf);
        write_reg(fd, channel, mcpt::reg::IHOLD_IRUN, sim_test::setup_current[channel - 1]);
    }
    const struct {
        const char *name;
        uint32_t faults;  // injected on tilt
        uint32_t status;  // DRV_STATUS fault bits read back
    } steps[] = {
        {"a pre-warning", df::otpw, 1u << 26},
        {"an overtemperature shutdown", df::ot, 1u << 25},
        {"both", df::ot | df::otpw, 3u << 25},
        {"cleared", 0, 0},
        {"a short to ground of phase B", df::s2gb, 1u << 28},
        {"a short that has gone stays latched", 0, 1u << 28},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(ask(fd, record(wire::op_inject, 2, wire::inject_driver_faults, s.faults)).err,
                  0);
        EXPECT_EQ(read_reg(fd, 2, mcpt::reg::DRV_STATUS) & drv_status_faults, s.status);
        EXPECT_EQ(read_reg(fd, 1, mcpt::reg::DRV_STATUS) & drv_status_faults, 0u)
            << "pan is untouched";
    }
    close(fd);
}

// Pan starts outside its flag, which it enters at -9600 on the way to 0.
class head_server_off_flag : public head_server {
  protected:
    pantilt_sim::head_config config() const override {
        return pantilt_sim::default_head(-20000);
    }
};

TEST_F(head_server_off_flag, injected_lost_steps_show_at_the_next_flag_crossing) {
    namespace reg = mcpt::reg;
    const int fd = connect_client();
    write_reg(fd, 1, reg::CHOPCONF, sim_test::setup_chopconf);
    write_reg(fd, 1, reg::IHOLD_IRUN, sim_test::setup_current[0]);
    write_reg(fd, 1, reg::XACTUAL, static_cast<uint32_t>(-20000));
    write_reg(fd, 1, reg::XTARGET, static_cast<uint32_t>(-20000));
    write_reg(fd, 1, reg::SW_MODE, reg::sw_mode::latch_on_reach);
    const sim_test::ramp &r = sim_test::homing_ramp;
    const std::pair<uint8_t, uint32_t> ramp[] = {
        {reg::VSTART, r.vstart}, {reg::A1, r.a1},     {reg::V1, r.v1}, {reg::AMAX, r.amax},
        {reg::VMAX, r.vmax},     {reg::DMAX, r.dmax}, {reg::D1, r.d1}, {reg::VSTOP, r.vstop}};
    for (const auto &[which, value] : ramp)
        write_reg(fd, 1, which, value);
    // Until the count stands at target (10 s at most: a hang fails).
    const auto move_to = [&](int32_t target) {
        write_reg(fd, 1, reg::XTARGET, static_cast<uint32_t>(target));
        pollfd none{-1, 0, 0};
        for (int i = 0; i < 1000; ++i) {
            if (static_cast<int32_t>(read_reg(fd, 1, reg::XACTUAL)) == target) return true;
            poll(&none, 0, 10);
        }
        return false;
    };
    const struct {
        const char *name;
        uint32_t slip;   // microsteps injected before the crossing
        int32_t latch;   // XLATCH at the flag's edge: the count there
    } crossings[] = {
        {"none lost", 0, -9600},
        {"200 lost", 200, -9400},
        {"1000 more lost: the mechanics lag 1200", 1000, -8400},
    };
    for (const auto &c : crossings) {
        SCOPED_TRACE(c.name);
        if (c.slip != 0) {
            EXPECT_EQ(ask(fd, record(wire::op_inject, 1, wire::inject_slip, c.slip)).err, 0);
        }
        read_reg(fd, 1, reg::RAMP_STAT);  // clears the latch flags
        ASSERT_TRUE(move_to(0));
        EXPECT_NE(read_reg(fd, 1, reg::RAMP_STAT) & reg::ramp_stat::latched, 0u);
        EXPECT_EQ(static_cast<int32_t>(read_reg(fd, 1, reg::XLATCH)), c.latch);
        ASSERT_TRUE(move_to(-20000));  // out of the flag again: no latch on leaving it
    }
    close(fd);
}

TEST(inject_request, axis_and_fault_are_read_strictly) {
    namespace df = pantilt_sim::driver_fault;
    const struct {
        const char *axis, *fault;
        bool ok;
        uint32_t channel, kind, value;
    } cases[] = {
        {"pan", "slip=200", true, 1, wire::inject_slip, 200},
        {"tilt", "slip=4294967295", true, 2, wire::inject_slip, 4294967295u},
        {"tilt", "driver=ot,s2ga", true, 2, wire::inject_driver_faults, df::ot | df::s2ga},
        {"pan", "driver=uv_cp", true, 1, wire::inject_driver_faults, df::uv_cp},
        {"pan", "driver=", true, 1, wire::inject_driver_faults, 0},
        {"roll", "slip=1", false, 0, 0, 0},
        {"Pan", "slip=1", false, 0, 0, 0},
        {"pan", "slip=", false, 0, 0, 0},
        {"pan", "slip=-1", false, 0, 0, 0},
        {"pan", "slip= 5", false, 0, 0, 0},
        {"pan", "slip=1e3", false, 0, 0, 0},
        {"pan", "slip=4294967296", false, 0, 0, 0},
        {"pan", "driver=hot", false, 0, 0, 0},
        {"pan", "driver=ot,", false, 0, 0, 0},
        {"pan", "driver=ot;ola", false, 0, 0, 0},
        {"pan", "stall", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.axis) + " " + c.fault);
        pantilt_sim::inject_request rq;
        std::string error;
        ASSERT_EQ(pantilt_sim::parse_inject(c.axis, c.fault, rq, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(rq.channel, c.channel);
            EXPECT_EQ(rq.kind, c.kind);
            EXPECT_EQ(rq.value, c.value);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The drivers on from power-on, as the library's setup leaves them: the currents hold the
// tilt's load, which would otherwise turn the axis, a step every few milliseconds.
class head_server_powered : public head_server {
  protected:
    void prepare(pantilt_sim::head &h) const override { sim_test::power_driver(h); }
};

// A head at rest changes only through requests: between them the server sleeps, however long
// they are apart, instead of moving the head on every few milliseconds.
TEST_F(head_server_powered, a_head_at_rest_wakes_the_server_for_nothing_but_its_requests) {
    const int fd = connect_client();
    ASSERT_EQ(ask(fd, record(wire::op_open, O_RDWR)).err, 0);
    // Twenty polls, each after a pause longer than a moving head's step.
    for (uint32_t i = 0; i < 20; ++i) {
        pause_ms(15);
        EXPECT_NE(read_reg(fd, 1 + i % 2, mcpt::reg::DRV_STATUS) & (1u << 31), 0u) << "stst";
    }
    close(fd);
    EXPECT_EQ(stop_server(), 0u);
}

// A ramp that runs keeps the server moving the head on while nobody asks.
TEST_F(head_server, a_running_ramp_is_moved_on_between_requests) {
    namespace reg = mcpt::reg;
    const int fd = connect_client();
    ASSERT_EQ(ask(fd, record(wire::op_open, O_RDWR)).err, 0);
    write_reg(fd, 1, reg::CHOPCONF, sim_test::setup_chopconf);
    write_reg(fd, 1, reg::IHOLD_IRUN, sim_test::setup_current[0]);
    write_reg(fd, 1, reg::AMAX, 1000);
    write_reg(fd, 1, reg::VMAX, 20000);
    write_reg(fd, 1, reg::RAMPMODE, 1);  // velocity mode, positive
    pause_ms(50);
    EXPECT_NE(read_reg(fd, 1, reg::VACTUAL), 0u) << "the ramp runs";
    write_reg(fd, 1, reg::VMAX, 0);
    close(fd);
    EXPECT_GE(stop_server(), 1u);
}

// Driver faults due 30 ms after the head's start.
class head_server_timed_fault : public head_server_powered {
  protected:
    pantilt_sim::head_config config() const override {
        pantilt_sim::head_config c = pantilt_sim::default_head();
        c.axes[pantilt_sim::tilt].timed = {{pantilt_sim::driver_fault::otpw, 30000}};
        return c;
    }
};

// At rest the server wakes once, when the timed fault is due, and then sleeps on.
TEST_F(head_server_timed_fault, a_timed_fault_wakes_the_server_once) {
    const int fd = connect_client();
    ASSERT_EQ(ask(fd, record(wire::op_open, O_RDWR)).err, 0);
    pause_ms(120);
    EXPECT_EQ(read_reg(fd, 2, mcpt::reg::DRV_STATUS) & drv_status_faults, 1u << 26) << "otpw";
    pause_ms(60);
    close(fd);
    EXPECT_EQ(stop_server(), 1u);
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
