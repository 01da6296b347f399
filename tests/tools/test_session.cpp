// The tool's session against the register-file driver: how it polls, waits and prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "controller/registers.h"
#include "device_fixture.h"
#include "pantilt/lock.h"
#include "pantilt/log_tap.h"
#include "pantilt/safe_exit.h"
#include "session/session.h"

#include <csignal>
#include <syslog.h>

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

constexpr uint32_t standstill = reg::drv_status::stst;
constexpr uint32_t moving = 0;

class tool_session : public device_test {
  protected:
    void SetUp() override {
        device_test::SetUp();
        session_init(&s);
        s.head.devs = devs;
        s.head.axis[MCPT_AXIS_PAN] = pan;
        s.head.axis[MCPT_AXIS_TILT] = tilt;
        // Configured as the library's setup would leave them, without its register traffic.
        for (mcpt_dev *d : {pan, tilt}) {
            d->ready = 1;
            d->rotation_steps = 230400;
            d->reset_speed = 40000;
            d->reset_speed_homing = 5000;
        }
        s.head.homed[MCPT_AXIS_PAN] = s.head.homed[MCPT_AXIS_TILT] = 1;
        pt_findings_clear(PT_AXIS_BOTH);
        pt_exit_signal_reset();
        regs.at(1, reg::DRV_STATUS) = standstill;
        regs.at(2, reg::DRV_STATUS) = standstill;
        clear_history();
    }

    int run(const command &c) {
        testing::internal::CaptureStdout();
        int rc = session_run(&s, &c);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    static command make(const char *word, int axis, command_kind kind = CMD_OTHER) {
        command c{};
        c.def = command_find(word);
        c.kind = kind;
        c.word = word;
        c.axis = axis;
        return c;
    }

    session s{};
    std::string out;
};

TEST_F(tool_session, wait_polls_the_position_before_the_status) {
    // The position poll consumes a latched flag edge; were the status poll first, it would
    // count the move that just ended over the flag as a missed trigger.
    // The driver answers the position code with the axis position; the position shown is the
    // frame's, of the count itself (read after the library's poll, which clears no flag).
    regs.at(1, reg::XACTUAL) = 12000;
    command c = make("wait", MCPT_AXIS_PAN);
    c.seconds = 5;
    EXPECT_EQ(run(c), EXIT_OK);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(1, reg::XACTUAL_ALT, 12000), rd(1, reg::RAMP_STAT),
                                              rd(1, reg::XACTUAL, 12000),
                                              rd(1, reg::DRV_STATUS, standstill)}));
    EXPECT_EQ(out, "pan standstill after 0.000 s pos=12000\n");
}

TEST_F(tool_session, wait_follows_a_commanded_move_to_its_standstill) {
    struct {
        const char *what;
        int pending;
        std::vector<uint32_t> drv_status;  // answers before the register holds standstill again
        uint32_t timeout_s;
        int result;
        int64_t min_us, max_us;  // virtual time the wait took
    } cases[] = {
        {"nothing commanded: at rest at once", 0, {}, 5, EXIT_OK, 0, 0},
        {"commanded, moves for 5 polls",
         1,
         {moving, moving, moving, moving, moving},
         5,
         EXIT_OK,
         50000,
         60000},
        {"commanded, still at rest for the first polls, then moves",
         1,
         {standstill, standstill, moving, moving},
         5,
         EXIT_OK,
         40000,
         50000},
        {"commanded but never moves: the start grace ends it", 1, {}, 5, EXIT_OK, 500000, 510000},
        {"never stops: times out", 1, std::vector<uint32_t>(2000, moving), 1, EXIT_FAILED, 1000000,
         1010000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        regs.reset();
        regs.at(1, reg::DRV_STATUS) = standstill;
        for (uint32_t v : c.drv_status)
            regs.queue_reads(1, reg::DRV_STATUS, {v});
        s.pending[MCPT_AXIS_PAN] = c.pending;
        command w = make("wait", MCPT_AXIS_PAN);
        w.seconds = c.timeout_s;
        int64_t t0 = pantilt_driver::now_us();
        EXPECT_EQ(run(w), c.result);
        int64_t took = pantilt_driver::now_us() - t0;
        EXPECT_GE(took, c.min_us);
        EXPECT_LE(took, c.max_us);
        EXPECT_EQ(s.pending[MCPT_AXIS_PAN], c.result == EXIT_OK ? 0 : 1);
    }
}

TEST_F(tool_session, wait_for_both_axes_ends_when_the_later_one_rests) {
    regs.queue_reads(2, reg::DRV_STATUS, {moving, moving, moving});
    s.pending[MCPT_AXIS_PAN] = s.pending[MCPT_AXIS_TILT] = 1;
    regs.queue_reads(1, reg::DRV_STATUS, {moving});
    command w = make("wait", AXIS_BOTH);
    w.seconds = 5;
    EXPECT_EQ(run(w), EXIT_OK);
    EXPECT_NE(out.find("pan standstill after 0.010 s"), std::string::npos) << out;
    EXPECT_NE(out.find("tilt standstill after 0.030 s"), std::string::npos) << out;
}

TEST_F(tool_session, raw_access_prints_name_hex_and_decimal) {
    struct {
        const char *kind;
        int axis;
        uint8_t reg;
        uint32_t value;  // read: register content; write: value sent
        const char *line;
    } cases[] = {
        {"read", MCPT_AXIS_PAN, reg::XACTUAL, 12345, "pan 0x21 XACTUAL = 0x00003039 (12345)\n"},
        {"read", MCPT_AXIS_TILT, reg::XLATCH, 0xFFFFFF9C, "tilt 0x36 XLATCH = 0xFFFFFF9C (-100)\n"},
        {"read", MCPT_AXIS_PAN, reg::VACTUAL, 0x00FFF000,
         "pan 0x22 VACTUAL = 0x00FFF000 (-4096)\n"},
        {"read", MCPT_AXIS_PAN, reg::DRV_STATUS, 0x80000000,
         "pan 0x6F DRV_STATUS = 0x80000000 (2147483648) stst=1 ot=0 otpw=0 s2ga=0 s2gb=0 ola=0 "
         "olb=0 "
         "cs_actual=0 stallguard=0 fsactive=0 sg_result=0\n"},
        {"read", MCPT_AXIS_PAN, 0x7A, 7, "pan 0x7A = 0x00000007 (7)\n"},
        {"write", MCPT_AXIS_TILT, reg::SW_MODE, 0x64,
         "tilt 0x34 SW_MODE <- 0x00000064 (100) stop_l_enable=0 stop_r_enable=0 pol_stop_l=1 "
         "pol_stop_r=0 swap_lr=0 latch_l_active=1 latch_l_inactive=1 latch_r_active=0 "
         "latch_r_inactive=0 en_latch_encoder=0 sg_stop=0 en_softstop=0\n"},
        {"write", MCPT_AXIS_PAN, reg::XACTUAL, 0xFFFFFFFB, "pan 0x21 XACTUAL <- 0xFFFFFFFB (-5)\n"},
    };
    for (const auto &c : cases) {
        clear_history();
        uint32_t channel = c.axis == MCPT_AXIS_TILT ? 2 : 1;
        command cmd = make(c.kind, c.axis);
        cmd.reg = c.reg;
        if (std::string(c.kind) == "read")
            regs.at(channel, c.reg) = c.value;
        else
            cmd.value = c.value;
        EXPECT_EQ(run(cmd), EXIT_OK);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(traffic(), (std::vector<reg_io>{std::string(c.kind) == "read"
                                                      ? rd(channel, c.reg, c.value)
                                                      : wr(channel, c.reg, c.value)}));
    }
}

TEST_F(tool_session, a_field_write_reads_the_word_and_writes_it_back_changed) {
    struct {
        const char *what;
        uint8_t reg;
        const char *field;
        uint32_t before;
        uint32_t value;
        uint32_t after;
    } cases[] = {
        {"CHOPCONF toff, the rest kept", reg::CHOPCONF, "toff", 0x000100C5, 0, 0x000100C0},
        {"CHOPCONF mres", reg::CHOPCONF, "MRES", 0x000100C5, 8, 0x080100C5},
        {"SW_MODE en_softstop", reg::SW_MODE, "en_softstop", 0x00000025, 1, 0x00000825},
        {"GCONF shaft off", reg::GCONF, "shaft", 0x00000014, 0, 0x00000004},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_history();
        regs.at(1, c.reg) = c.before;
        command cmd = make("write", MCPT_AXIS_PAN);
        cmd.reg = c.reg;
        cmd.field = pt_field_by_name(c.reg, c.field);
        ASSERT_NE(cmd.field, nullptr);
        cmd.value = c.value;
        EXPECT_EQ(run(cmd), EXIT_OK);
        EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(1, c.reg, c.before), wr(1, c.reg, c.after)}));
        char word[16];
        snprintf(word, sizeof word, "0x%08X", c.after);
        EXPECT_NE(out.find(word), std::string::npos) << out;
    }
}

TEST_F(tool_session, a_field_read_prints_the_field_alone) {
    regs.at(2, reg::CHOPCONF) = 0x020100C5;
    command cmd = make("read", MCPT_AXIS_TILT);
    cmd.reg = reg::CHOPCONF;
    cmd.field = pt_field_by_name(reg::CHOPCONF, "mres");
    EXPECT_EQ(run(cmd), EXIT_OK);
    EXPECT_EQ(out, "tilt 0x6C CHOPCONF.mres = 2\n");
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(2, reg::CHOPCONF, 0x020100C5)}));
}

TEST_F(tool_session, register_dump_only_reads_and_names_every_line) {
    regs.at(2, reg::XACTUAL) = 57600;
    EXPECT_EQ(run(make("regs", MCPT_AXIS_TILT)), EXIT_OK);
    std::vector<reg_io> expected;
    for (uint8_t r : std::initializer_list<uint8_t>{0x00, 0x04, 0x12, 0x20, 0x21, 0x22, 0x2D, 0x34,
                                                    0x35, 0x36, 0x6A, 0x6B, 0x6C, 0x6F, 0x71, 0x73})
        expected.push_back(rd(2, r, regs.at(2, r)));
    EXPECT_EQ(traffic(), expected);
    EXPECT_NE(out.find("tilt 0x21 XACTUAL = 0x0000E100 (57600)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tilt 0x6F DRV_STATUS = 0x80000000"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(expected.size()));
}

TEST_F(tool_session, status_and_position_lines) {
    regs.at(1, reg::XACTUAL) = 9600;
    regs.at(2, reg::DRV_STATUS) = moving;
    tilt->error = 1;
    EXPECT_EQ(run(make("pos", AXIS_BOTH)), EXIT_OK);
    EXPECT_EQ(out, "pan pos=9600\ntilt pos=0\n");
    EXPECT_EQ(run(make("stat", AXIS_BOTH)), EXIT_OK);
    EXPECT_EQ(out,
              "pan status=ok motion=standstill\ntilt status=error motion=moving\n"
              "tilt why: the library logged no finding in this session\n");
}

TEST_F(tool_session, stat_explains_an_error_by_the_findings_and_a_missing_homing) {
    struct {
        const char *what;
        int homed;
        int error;
        std::vector<log_line> logged;
        const char *out;
    } cases[] = {
        {"ok and homed: nothing to explain", 1, 0, {}, "pan status=ok motion=standstill\n"},
        {"lost steps: the position error line",
         1,
         1,
         {{LOG_INFO, "RESET PAN Speed measFreq 3000, speedCompValue: 5400"},
          {LOG_ERR, "PAN position error: 2000 usteps off (data=11600, dir=-1)\n"}},
         "pan status=error motion=standstill\n"
         "pan why: PAN position error: 2000 usteps off (data=11600, dir=-1)\n"},
        {"a line of the other axis is not this one's",
         1,
         1,
         {{LOG_WARNING, "Missing Tilt sensor triggers, possible motor failure!"}},
         "pan status=error motion=standstill\n"
         "pan why: the library logged no finding in this session\n"},
        {"not homed, first latch judged without a reference",
         0,
         1,
         {{LOG_WARNING, "PAN init neg 11598 out of range (9100..10100)\n"}},
         "pan status=error motion=standstill\n"
         "pan why: PAN init neg 11598 out of range (9100..10100)\n"
         "pan why: not homed in this session: a latch armed at setup is judged without a "
         "learned reference\n"},
        {"not homed, no error",
         0,
         0,
         {},
         "pan status=ok motion=standstill\npan why: not homed in this session\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pt_findings_clear(PT_AXIS_BOTH);
        for (const auto &l : c.logged)
            pt_log_line(l.priority, l.text.c_str());
        s.head.homed[MCPT_AXIS_PAN] = c.homed;
        pan->error = c.error;
        EXPECT_EQ(run(make("stat", MCPT_AXIS_PAN)), EXIT_OK);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(tool_session, a_move_on_an_axis_not_homed_is_refused_untouched) {
    s.head.homed[MCPT_AXIS_TILT] = 0;
    for (command_kind kind : {CMD_MOVE_BY, CMD_MOVE_TO, CMD_RUN}) {
        clear_history();
        command c = make(kind == CMD_RUN ? "run" : "move", MCPT_AXIS_TILT, kind);
        c.distance = 1000;
        c.direction = 's';
        c.velocity = 1000;
        c.speed = 1000;
        EXPECT_EQ(run(c), EXIT_NOT_HOMED);
        EXPECT_EQ(out, "");
        EXPECT_EQ(traffic(), std::vector<reg_io>{});
        EXPECT_EQ(s.pending[MCPT_AXIS_TILT], 0);
    }
}

// A second owner in the same process (the seam serves flock per open, as the driver does per
// open file): refused with the head in use before the library opens the device, so not a
// single register request is made.
TEST_F(tool_session, a_second_owner_is_refused_before_any_register_write) {
    char msg[256];
    int holder = pt_head_lock(msg, sizeof msg);
    ASSERT_GE(holder, 0) << msg;
    clear_history();
    head second{};
    second.lock_fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(head_direct_open(&second, 1), EXIT_IN_USE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pantilt: the head is in use"), std::string::npos) << err;
    EXPECT_EQ(traffic(), std::vector<reg_io>{});
    EXPECT_EQ(second.lock_fd, PT_LOCK_IN_USE);
    EXPECT_EQ(second.devs, nullptr);
    pt_head_unlock(holder);
}

TEST_F(tool_session, the_way_out_stops_the_axes_it_must) {
    struct {
        const char *what;
        int signal;  // raised before the way out, 0 for none
        int rc;
        int pending[2];
        int running[2];
        int result;
        std::vector<uint32_t> stopped;  // channels that get VMAX 0, in order
    } cases[] = {
        {"normal end, nothing running", 0, EXIT_OK, {1, 0}, {0, 0}, EXIT_OK, {}},
        {"normal end, pan running at a speed", 0, EXIT_OK, {1, 0}, {1, 0}, EXIT_OK, {1}},
        {"failure: the axis set moving", 0, EXIT_FAILED, {0, 1}, {0, 0}, EXIT_FAILED, {2}},
        {"SIGINT: every axis", SIGINT, EXIT_SIGNAL_BASE, {0, 0}, {0, 0}, 130, {1, 2}},
        {"SIGTERM after a failure", SIGTERM, EXIT_FAILED, {1, 0}, {0, 0}, 143, {1, 2}},
    };
    pt_exit_signals_install();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pt_exit_signal_reset();
        if (c.signal != 0) std::raise(c.signal);
        for (int a = 0; a < 2; a++) {
            s.pending[a] = c.pending[a];
            s.running[a] = c.running[a];
        }
        clear_history();
        testing::internal::CaptureStderr();
        EXPECT_EQ(session_finish(&s, c.rc), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<uint32_t> stopped;
        for (const reg_io &io : traffic())
            if (!io.read && io.reg == reg::VMAX && io.value == 0) stopped.push_back(io.channel);
        EXPECT_EQ(stopped, c.stopped);
        // Each stopped axis is polled until the register file reports its standstill.
        for (uint32_t ch : c.stopped)
            EXPECT_NE(err.find(std::string(ch == 1 ? "pan" : "tilt") + " at standstill after"),
                      std::string::npos)
                << err;
        for (uint32_t ch : c.stopped)
            EXPECT_EQ(s.pending[ch - 1] + s.running[ch - 1], 0) << "a stopped axis is not pending";
    }
    pt_exit_signal_reset();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
}

// The register file stands for controllers that report fault bits (it always reports standstill,
// so homing passes through without a speed measurement, which the table shows as a warning).
TEST_F(tool_session, diagnose_names_the_status_and_driver_bits_of_each_controller) {
    regs.at(1, 0x04) = 0x11000000;  // IOIN: a TMC5130
    regs.at(2, 0x04) = 0x11000000;
    regs.at(1, 0x01) = 0x6;  // GSTAT: drv_err, uv_cp
    regs.at(2, 0x01) = 0x1;  // GSTAT: reset only
    regs.at(1, reg::DRV_STATUS) = standstill | (1u << 25) | (1u << 27) | (1u << 29);  // ot s2ga ola
    regs.at(2, reg::DRV_STATUS) =
        standstill | (1u << 26) | (1u << 28) | (1u << 30);  // otpw s2gb olb
    command c = make("diagnose", AXIS_BOTH);
    c.passes = 1;
    c.patrol = 0;
    EXPECT_EQ(run(c), EXIT_DIAGNOSE_FAULT);
    for (const char *line : {
             "pan   controller  ok       IOIN VERSION 0x11\n",
             "pan   gstat       FAULT    driver error: the driver shut down (overtemperature or "
             "short); undervoltage of the charge pump\n",
             "pan   drv_status  FAULT    overtemperature shutdown; short to ground on phase A; "
             "open load on phase A (motor unplugged or a broken wire); ot lifts once the chip "
             "cools below the pre-warning level (otpw); a short latches until the driver is "
             "disabled (TOFF 0 or the enable line) and enabled again\n",
             "tilt  gstat       ok       reset=1 drv_err=0 uv_cp=0 (reset or power-up since GSTAT "
             "was last read)\n",
             "tilt  drv_status  FAULT    short to ground on phase B; overtemperature pre-warning; "
             "open load on phase B (motor unplugged or a broken wire); a short latches until the "
             "driver is disabled (TOFF 0 or the enable line) and enabled again\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    EXPECT_NE(out.find("pan   homing      warning  "), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: bad (3 faults)"), std::string::npos) << out;
}

// A controller that answers but reports another chip's version (or none) is named by what it
// read; the other checks still run.
TEST_F(tool_session, diagnose_names_a_controller_without_the_tmc5130_version) {
    regs.at(1, 0x04) = 0x00000001;  // IOIN: input levels only, no VERSION
    regs.at(2, 0x04) = 0x11000000;
    regs.at(1, reg::DRV_STATUS) = standstill;
    regs.at(2, reg::DRV_STATUS) = standstill;
    command c = make("diagnose", AXIS_BOTH);
    c.passes = 1;
    c.patrol = 0;
    EXPECT_EQ(run(c), EXIT_DIAGNOSE_FAULT);
    EXPECT_NE(out.find("pan   controller  FAULT    IOIN VERSION 0x00, a TMC5130 reports 0x11 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tilt  controller  ok       IOIN VERSION 0x11\n"), std::string::npos) << out;
}

// An axis without homing speed fails homing before it moves; diagnose says why.
TEST_F(tool_session, diagnose_names_a_missing_homing_speed) {
    regs.at(1, 0x04) = regs.at(2, 0x04) = 0x11000000;
    tilt->reset_speed = 0;
    command c = make("diagnose", AXIS_BOTH);
    c.passes = 1;
    c.patrol = 0;
    EXPECT_EQ(run(c), EXIT_DIAGNOSE_FAULT);
    EXPECT_NE(out.find("tilt  homing      FAULT    homing failed after "), std::string::npos)
        << out;
    EXPECT_NE(out.find("no homing speed configured (ResetSpeed, ResetSpeedHoming)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("pan   homing      FAULT"), std::string::npos) << out;
}

TEST_F(tool_session, a_second_signal_skips_the_wait_for_standstill) {
    pt_exit_signals_install();
    std::raise(SIGINT);
    std::raise(SIGINT);
    // Both controllers keep reporting motion: the way out does not wait for them.
    regs.at(1, reg::DRV_STATUS) = moving;
    regs.at(2, reg::DRV_STATUS) = moving;
    testing::internal::CaptureStderr();
    int64_t t0 = pantilt_driver::now_us();
    EXPECT_EQ(session_finish(&s, EXIT_SIGNAL_BASE), 130);
    EXPECT_LT(pantilt_driver::now_us() - t0, 100000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pan still moving 0.000 s after the stop (second signal: not waiting)"),
              std::string::npos)
        << err;
    std::vector<uint32_t> stopped;
    for (const reg_io &io : traffic())
        if (!io.read && io.reg == reg::VMAX && io.value == 0) stopped.push_back(io.channel);
    EXPECT_EQ(stopped, (std::vector<uint32_t>{1, 2}));
    pt_exit_signal_reset();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
}

TEST_F(tool_session, diagnose_names_a_stall_the_driver_reports_after_a_failed_homing) {
    // The pan controller never reports standstill, with stallGuard and open-load bits set:
    // homing times out, and the revolution that follows shows what the driver says.
    struct {
        const char *what;
        uint32_t drv_status;
        const char *named;
    } cases[] = {
        {"stallGuard", 1u << 24, "stalled motor: the driver reports a stall (stallGuard)"},
        {"open load on both phases", (1u << 29) | (1u << 30),
         "stalled motor: open load on both phases while the motor is to turn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        regs.reset();
        regs.at(1, 0x04) = regs.at(2, 0x04) = 0x11000000;
        regs.at(1, reg::DRV_STATUS) = c.drv_status;
        regs.at(2, reg::DRV_STATUS) = standstill;
        pan->ends_joined = 1;
        pan->reset_speed = 200000;
        command cmd = make("diagnose", AXIS_BOTH);
        cmd.passes = 1;
        cmd.patrol = 0;
        EXPECT_EQ(run(cmd), EXIT_DIAGNOSE_FAULT);
        EXPECT_NE(out.find(std::string("pan   homing      FAULT    homing failed after ")),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.named), std::string::npos) << out;
    }
}

}  // namespace

// A head that cannot be read while the way out waits for standstill: the first failed read
// ends the wait for that axis (the failure is said where it happens), however long the wait
// would otherwise go on.
namespace failing_head {
int polls[2];
int stops[2];
int poll(head *, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    ++polls[axis];
    *pos = 0;
    *status = MCPT_STATUS_ERROR;
    *motion = MCPT_MOTION_MOVING;
    return EXIT_NO_DEVICE;
}
int stop(head *, int axis) {
    ++stops[axis];
    return EXIT_OK;
}
}  // namespace failing_head

TEST(tool_session_stop, a_failing_poll_ends_the_wait_for_standstill) {
    head_ops ops{};
    ops.session_words = "in a test";
    ops.poll = failing_head::poll;
    ops.move_stop = failing_head::stop;
    session s;
    session_init(&s);
    s.head.ops = &ops;
    s.running[MCPT_AXIS_PAN] = 1;  // set running: the end of the commands stops it
    failing_head::polls[0] = failing_head::polls[1] = 0;
    failing_head::stops[0] = failing_head::stops[1] = 0;
    pt_exit_signal_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(session_finish(&s, EXIT_OK), EXIT_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing_head::stops[MCPT_AXIS_PAN], 1);
    EXPECT_EQ(failing_head::polls[MCPT_AXIS_PAN], 1) << "the wait went on after a failed read";
    EXPECT_EQ(failing_head::stops[MCPT_AXIS_TILT], 0);
    EXPECT_EQ(failing_head::polls[MCPT_AXIS_TILT], 0);
    EXPECT_EQ(err.find("still moving"), std::string::npos) << err;
    EXPECT_NE(err.find("stopping pan"), std::string::npos) << err;
}
