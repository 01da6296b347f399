// The head as a backend of the driver seam: channel 1 is the pan controller, channel 2 the
// tilt controller; both follow the simulated clock that the seam hands over.
#include <cerrno>

#include <algorithm>

#include "controller/registers.h"
#include "mechanics.h"
#include "pantilt_sim/head.h"
#include "tmc5130.h"
#include "trace.h"
#ifdef PANTILT_SIM_GPIO_STANDIN
#include "ugpio/ugpio_sim.h"
#endif

namespace pantilt_sim {

namespace reg = mcpt::reg;

namespace {

constexpr int64_t us_per_s = 1000000;

// The driver's enable input: on while one of the axis's lines is at its enabling level, or
// always when the axis has none.
bool enable_input(const std::vector<unsigned> &lines) {
    if (lines.empty()) return true;
#ifdef PANTILT_SIM_GPIO_STANDIN
    return std::any_of(lines.begin(), lines.end(),
                       [](unsigned l) { return ugpio_sim_enabling(l) == 1; });
#else
    // The platform's own GPIO library cannot be observed: the input counts as on.
    return true;
#endif
}

tmc5130::drive drive_of(const axis_config &c) {
    tmc5130::drive d;
    d.units_per_fullstep = c.full_steps > 0 && c.usteps_per_rev % c.full_steps == 0
                               ? c.usteps_per_rev / c.full_steps
                               : 64;
    d.run_current_min = c.run_current_min;
    d.open_load_vmax = c.open_load_vmax;
    return d;
}

struct axis_state final : controller_events {
    axis_state(const axis_config &c, unsigned i, trace_log &t)
        : mech(c),
          ctl(c.latch_on_mode_write, drive_of(c)),
          fclk(c.fclk_hz > 0 ? c.fclk_hz : 1),
          index(i),
          trace(t),
          from_start(c.timed) {
        ctl.set_events(this);
        ctl.set_faults(c.driver_faults & driver_fault::all);
        poll_enable();
        // Power-on: the switch inputs take the sensor's level without an edge.
        ctl.inputs_changed(mech);
    }
    axis_state(const axis_state &) = delete;
    axis_state &operator=(const axis_state &) = delete;

    mechanics mech;
    tmc5130 ctl;
    uint32_t fclk;
    unsigned index;
    trace_log &trace;
    int64_t base_us = 0;  // simulated time at which the clock stood at base_clock
    int64_t base_clock = 0;
    int64_t next_sample_us = 0;
    bool sampled_moving = false;
    uint32_t ratio = 0;
    std::vector<timed_driver_faults> timed;  // by time, earliest first
    // The configured timed faults, counted from the head's start, armed by start().
    std::vector<timed_driver_faults> from_start;
    int64_t sag_since_us = -1;               // the holding torque gave way then; -1: it holds
    unsigned long gpio_generation = 0;       // of the stand-in's lines when last looked at
    bool polled = false;

    void poll_enable() {
#ifdef PANTILT_SIM_GPIO_STANDIN
        // Only a change of some line's level can change the input.
        const unsigned long g = ugpio_sim_generation();
        if (polled && g == gpio_generation) return;
        gpio_generation = g;
        polled = true;
#endif
        ctl.set_enable(enable_input(mech.config().enable_lines));
    }

    void add_timed(const timed_driver_faults &f) {
        timed.push_back(f);
        std::stable_sort(timed.begin(), timed.end(),
                         [](const timed_driver_faults &x, const timed_driver_faults &y) {
                             return x.at_us < y.at_us;
                         });
    }
    // The head starts: what the key file times from the start is armed from now on.
    void start(int64_t now) {
        for (timed_driver_faults f : from_start) {
            f.at_us = f.at_us > INT64_MAX - now ? INT64_MAX : f.at_us + now;
            add_timed(f);
        }
        from_start.clear();
        mech.start(now);
        on_event("start");
    }

    int64_t next_fault_time() const {
        return timed.empty() ? INT64_MAX : timed.front().at_us;
    }
    void faults_due(int64_t now) {
        while (!timed.empty() && timed.front().at_us <= now) {
            ctl.set_faults(timed.front().faults & driver_fault::all);
            timed.erase(timed.begin());
            on_event("driver_fault");
        }
    }

    // Gravity on an axis whose current cannot hold it: one full step each period.
    bool can_sag() const {
        const axis_config &c = mech.config();
        if (c.hold_current_min == 0 || c.sag_direction == 0) return false;
        if (c.endless) return true;
        const int64_t at = mech.position();
        return c.sag_direction < 0 ? at > c.stop_low : at < c.stop_high;
    }
    int64_t next_sag_time() const {
        if (!can_sag()) return INT64_MAX;
        const axis_config &c = mech.config();
        if (sag_since_us >= 0) return sag_since_us + (c.sag_period_us > 0 ? c.sag_period_us : 1);
        const int64_t clock = ctl.clock_current_below(c.hold_current_min);
        if (clock == INT64_MAX) return INT64_MAX;
        // The first whole microsecond at which the clock has got there.
        int64_t at = time_of(clock);
        while (clock_at(at) < clock)
            ++at;
        return at;
    }
    void sag_due(int64_t now) {
        const axis_config &c = mech.config();
        if (ctl.current_scale() >= c.hold_current_min) {
            sag_since_us = -1;
            return;
        }
        if (sag_since_us < 0) {
            sag_since_us = now;
            return;
        }
        sag_since_us += c.sag_period_us > 0 ? c.sag_period_us : 1;
        const int64_t step = c.full_steps > 0 ? c.usteps_per_rev / c.full_steps : 64;
        pin_may_have_changed(mech.shift(c.sag_direction < 0 ? -step : step));
        on_event("sag");
    }

    // Clock cycles at simulated time t, split so that long runs cannot overflow.
    int64_t clock_at(int64_t t) const {
        const int64_t dt = t > base_us ? t - base_us : 0;
        return base_clock + (dt / us_per_s) * fclk + (dt % us_per_s) * fclk / us_per_s;
    }
    int64_t time_of(int64_t clock) const {
        const int64_t c = clock - base_clock;
        return base_us + (c / fclk) * us_per_s + (c % fclk) * us_per_s / fclk;
    }
    void rebase(int64_t t) {
        base_clock = ctl.clock();
        base_us = t;
        next_sample_us = t;
    }

    void row(const char *event) {
        trace.add({time_of(ctl.clock()), index, static_cast<int32_t>(ctl.count()), mech.position(),
                   static_cast<int32_t>(ctl.velocity_v8() / 256), mech.pin() ? 1 : 0, event});
    }
    void on_event(const char *name) override {
        if (trace.active()) row(name);
    }

    // Runs this axis up to simulated time t, stopping on the way for slips due by the clock
    // and for periodic trace samples.
    void advance(int64_t t) {
        poll_enable();
        for (;;) {
            int64_t until = t;
            const bool sampling = trace.active() && trace.period_us() > 0;
            if (sampling && next_sample_us < until) until = next_sample_us;
            const int64_t slip = mech.next_slip_time();
            if (slip < until) until = slip;
            const int64_t fault = next_fault_time();
            if (fault < until) until = fault;
            const int64_t sag = next_sag_time();
            if (sag < until) until = sag;
            ctl.run_to(clock_at(until), mech);
            if (slip <= until) mech.time_reached(until);
            if (fault <= until) faults_due(until);
            if (sag <= until) sag_due(until);
            if (sampling && next_sample_us <= until) sample(t);
            if (until >= t) return;
        }
    }
    // When this axis next changes on its own (see head::next_event_us), given the time now.
    int64_t next_event(int64_t now) const {
        if (!ctl.idle()) return now;
        int64_t next = std::min({mech.next_slip_time(), next_fault_time(), next_sag_time()});
        // The sample that records the end of a move.
        if (sampled_moving && trace.active() && trace.period_us() > 0)
            next = std::min(next, next_sample_us);
        return std::max(next, now);
    }
    void sample(int64_t t) {
        const bool moving = ctl.velocity_v8() != 0;
        if (moving || sampled_moving) row("");
        sampled_moving = moving;
        // An idle controller stays so until the next request: no samples until then.
        const int64_t p = trace.period_us();
        if (!ctl.idle() || next_sample_us >= t)
            next_sample_us += p;
        else
            next_sample_us += ((t - next_sample_us) / p + 1) * p;
    }
    void pin_may_have_changed(bool changed) {
        if (!changed) return;
        ctl.inputs_changed(mech);
        on_event("sensor");
    }
};

axis_config sanitized(axis_config c) {
    if (c.usteps_per_rev == 0) c.usteps_per_rev = 1;
    if (c.fclk_hz == 0) c.fclk_hz = 1;
    return c;
}

}  // namespace

struct head::impl {
    explicit impl(const head_config &c)
        : request_errno(c.request_errno),
          request_errno_at_us(c.request_errno_at_us),
          open_errno(c.open_errno),
          pan_axis(sanitized(c.axes[pan]), pan, trace),
          tilt_axis(sanitized(c.axes[tilt]), tilt, trace) {}

    axis_state &at(unsigned axis) { return axis == tilt ? tilt_axis : pan_axis; }
    const axis_state &at(unsigned axis) const { return axis == tilt ? tilt_axis : pan_axis; }

    int64_t now = 0;
    int64_t start_us = -1;  // the first successful open, -1 before
    int request_errno;
    int64_t request_errno_at_us;  // from the start
    int open_errno;

    // The errno of a request now, 0 while requests succeed.
    int failing() const {
        if (request_errno == 0) return 0;
        if (request_errno_at_us <= 0) return request_errno;
        return start_us >= 0 && now - start_us >= request_errno_at_us ? request_errno : 0;
    }
    // When requests start to fail, INT64_MAX when that is no change to come.
    int64_t failing_from() const {
        if (request_errno == 0 || request_errno_at_us <= 0 || start_us < 0) return INT64_MAX;
        return start_us > INT64_MAX - request_errno_at_us ? INT64_MAX
                                                          : start_us + request_errno_at_us;
    }
    trace_log trace;
    axis_state pan_axis;
    axis_state tilt_axis;
};

head_config default_head(int64_t pan_start, int64_t tilt_start) {
    head_config c;
    axis_config &p = c.axes[pan];
    p.usteps_per_rev = 230400;
    p.endless = true;
    p.flags = {{-9600, 9600}};
    p.start_position = pan_start;
    // Enable: the numbered line of the host's key file (17, active high) or the board's named
    // line "pan_motor_enable" (active low).
    p.enable_lines = {17, 201};
    p.run_current_min = 8;
    axis_config &t = c.axes[tilt];
    t.usteps_per_rev = 230400;
    t.endless = false;
    // The end stops lie one full step beyond the travel of the key file (0..115200): after
    // homing the count stands a microstep off the mechanics, and a move to the border of the
    // travel must not push against a stop.
    t.stop_low = -64;
    t.stop_high = 115264;
    // Covers the sensor everywhere below the edge, down past the lower end stop.
    t.flags = {{-(int64_t{1} << 40), 57600}};
    t.start_position = tilt_start;
    t.enable_lines = {202};  // "tilt_motor_enable", active low
    t.run_current_min = 8;
    // Gravity: below a hold current of 8/32 the tilt sags toward its lower end stop.
    t.hold_current_min = 8;
    return c;
}

head::head(const head_config &config) : p_(new impl(config)) {}

head::~head() {
    if (pantilt_driver::installed() == this) pantilt_driver::install(nullptr);
    delete p_;
}

int head::open_device() {
    if (p_->open_errno != 0) return p_->open_errno;
    if (p_->start_us < 0) {
        p_->start_us = p_->now;
        p_->pan_axis.start(p_->now);
        p_->tilt_axis.start(p_->now);
    }
    return 0;
}

int64_t head::start_us() const {
    return p_->start_us;
}

int head::reg_access(uint32_t channel, bool read, uint8_t r, uint32_t &data) {
    if (int err = p_->failing(); err != 0) return err;
    if (channel != 1 && channel != 2) return ENXIO;
    axis_state &a = p_->at(channel - 1);
    a.poll_enable();
    if (read) {
        data = a.ctl.read(r, a.mech);
        return 0;
    }
    a.ctl.write(r, data, a.mech);
    if (p_->trace.active()) {
        const uint8_t r7 = r & 0x7F;
        if (r7 == reg::XTARGET || r7 == reg::XACTUAL || r7 == reg::VMAX || r7 == reg::RAMPMODE ||
            r7 == reg::SW_MODE)
            a.row("write");
    }
    return 0;
}

int head::speed_ratio(uint32_t channel, uint32_t ratio) {
    if (int err = p_->failing(); err != 0) return err;
    if (channel != 1 && channel != 2) return ENXIO;
    p_->at(channel - 1).ratio = ratio;
    return 0;
}

void head::advance_to(int64_t now_us) {
    if (now_us <= p_->now) return;
    p_->pan_axis.advance(now_us);
    p_->tilt_axis.advance(now_us);
    p_->now = now_us;
}

void head::install() {
    const int64_t t = pantilt_driver::now_us();
    p_->now = t;
    p_->pan_axis.rebase(t);
    p_->tilt_axis.rebase(t);
    pantilt_driver::install(this);
}

void head::run_for(int64_t us) {
    if (us <= 0) return;
    if (pantilt_driver::installed() == this) {
        pantilt_driver::advance(us);
        // In real time the seam only sleeps; catch up with its clock.
        advance_to(pantilt_driver::now_us());
    } else {
        advance_to(p_->now + us);
    }
}

int64_t head::now_us() const {
    return p_->now;
}

int64_t head::next_event_us() const {
    const int64_t now = p_->now;
    int64_t next = std::min(p_->pan_axis.next_event(now), p_->tilt_axis.next_event(now));
    const int64_t failing = p_->failing_from();
    if (failing > now && failing < next) next = failing;
    return next;
}

uint32_t head::read_register(unsigned axis, uint8_t r) {
    axis_state &a = p_->at(axis);
    return a.ctl.read(r, a.mech);
}

void head::write_register(unsigned axis, uint8_t r, uint32_t value) {
    axis_state &a = p_->at(axis);
    a.ctl.write(r, value, a.mech);
}

uint32_t head::peek(unsigned axis, uint8_t r) const {
    const axis_state &a = p_->at(axis);
    return a.ctl.peek(r, a.mech);
}

int64_t head::mechanical_position(unsigned axis) const {
    return p_->at(axis).mech.position();
}
int64_t head::mechanical_unwrapped(unsigned axis) const {
    return p_->at(axis).mech.unwrapped();
}
bool head::sensor_covered(unsigned axis) const {
    return p_->at(axis).mech.covered();
}
bool head::stalled(unsigned axis) const {
    return p_->at(axis).mech.last_pulse_lost();
}
bool head::moving(unsigned axis) const {
    return p_->at(axis).ctl.velocity_v8() != 0;
}
const std::vector<arc> &head::flag_arcs(unsigned axis) const {
    return p_->at(axis).mech.config().flags;
}
const axis_config &head::config(unsigned axis) const {
    return p_->at(axis).mech.config();
}
uint64_t head::steps_issued(unsigned axis) const {
    return p_->at(axis).mech.pulses();
}
uint64_t head::steps_lost(unsigned axis) const {
    return p_->at(axis).mech.lost();
}
uint32_t head::speed_ratio_of(unsigned axis) const {
    return p_->at(axis).ratio;
}

void head::inject_slip(unsigned axis, const slip_fault &slip) {
    p_->at(axis).mech.add_slip(slip);
    p_->at(axis).on_event("slip");
}

void head::set_stalled(unsigned axis, bool stalled) {
    p_->at(axis).mech.set_stalled(stalled);
}

void head::set_sensor_fault(unsigned axis, sensor_fault fault) {
    axis_state &a = p_->at(axis);
    a.pin_may_have_changed(a.mech.set_sensor_fault(fault));
}

void head::set_edge_jitter(unsigned axis, uint32_t usteps, uint64_t seed) {
    axis_state &a = p_->at(axis);
    a.pin_may_have_changed(a.mech.set_edge_jitter(usteps, seed));
}

void head::set_fclk(unsigned axis, uint32_t hz) {
    axis_state &a = p_->at(axis);
    a.rebase(p_->now);
    a.fclk = hz > 0 ? hz : 1;
}

void head::set_driver_faults(unsigned axis, uint32_t faults, int64_t at_us) {
    axis_state &a = p_->at(axis);
    if (at_us <= p_->now) {
        a.ctl.set_faults(faults & driver_fault::all);
        a.on_event("driver_fault");
        return;
    }
    a.add_timed({faults, at_us});
}

uint32_t head::driver_faults(unsigned axis) const {
    return p_->at(axis).ctl.faults();
}

bool head::driver_on(unsigned axis) const {
    return p_->at(axis).ctl.driver_on();
}

void head::set_request_errno(int err) {
    p_->request_errno = err;
    p_->request_errno_at_us = 0;
}
void head::set_open_errno(int err) {
    p_->open_errno = err;
}

void head::shift_mechanics(unsigned axis, int64_t delta) {
    axis_state &a = p_->at(axis);
    a.pin_may_have_changed(a.mech.shift(delta));
}

bool head::start_trace(const trace_options &options) {
    p_->pan_axis.next_sample_us = p_->now;
    p_->tilt_axis.next_sample_us = p_->now;
    return p_->trace.open(options);
}

void head::stop_trace() {
    p_->trace.close();
}

const std::vector<trace_row> &head::rows() const {
    return p_->trace.rows();
}

}  // namespace pantilt_sim
