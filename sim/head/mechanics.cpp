#include "mechanics.h"

#include <algorithm>

namespace pantilt_sim {

namespace {
constexpr int64_t never = INT64_MAX / 4;
}

mechanics::mechanics(const axis_config &config)
    : cfg_(config), rev_(config.usteps_per_rev > 0 ? config.usteps_per_rev : 1) {
    if (!cfg_.endless && cfg_.stop_low > cfg_.stop_high) std::swap(cfg_.stop_low, cfg_.stop_high);
    pos_ = cfg_.start_position;
    if (!cfg_.endless) pos_ = std::clamp(pos_, cfg_.stop_low, cfg_.stop_high);
    rng_ = cfg_.jitter_seed;
    for (const arc &a : cfg_.flags) {
        bounds_.push_back({a.begin, 0, false});
        bounds_.push_back({a.end, 0, false});
    }
    set_edge_jitter(cfg_.edge_jitter, cfg_.jitter_seed);
    pin_ = !level_at(pos_);
    // Slips by the clock count from the head's start (start()); the others are armed now.
    for (const slip_fault &s : cfg_.slips)
        if (s.when != trigger_kind::at_time) add_slip(s);
}

void mechanics::start(int64_t start_us) {
    for (slip_fault s : cfg_.slips) {
        if (s.when != trigger_kind::at_time) continue;
        s.at = s.at > INT64_MAX - start_us ? INT64_MAX : s.at + start_us;
        add_slip(s);
    }
}

int64_t mechanics::fold(int64_t p) const {
    int64_t r = p % rev_;
    return r < 0 ? r + rev_ : r;
}

int64_t mechanics::position() const {
    return cfg_.endless ? fold(pos_) : pos_;
}

bool mechanics::level_at(int64_t p) const {
    switch (cfg_.sensor) {
        case sensor_fault::stuck_covered:
            return true;
        case sensor_fault::stuck_free:
        case sensor_fault::flag_missing:
            return false;
        case sensor_fault::none:
            break;
    }
    for (size_t i = 0; i + 1 < bounds_.size(); i += 2) {
        const int64_t b = bounds_[i].nominal + bounds_[i].offset;
        const int64_t e = bounds_[i + 1].nominal + bounds_[i + 1].offset;
        if (cfg_.endless) {
            const int64_t len = e - b;
            if (len >= rev_) return true;
            if (len > 0 && fold(p - b) < len) return true;
        } else if (p >= b && p < e) {
            return true;
        }
    }
    return false;
}

int64_t mechanics::steps_until(int64_t p, int dir) const {
    if (cfg_.endless) {
        const int64_t d = fold((p - pos_) * dir);
        return d == 0 ? rev_ : d;
    }
    const int64_t d = (p - pos_) * dir;
    return d > 0 ? d : 0;
}

int64_t mechanics::steps_to_next_event(int dir) const {
    int64_t best = never;
    auto consider = [&best](int64_t d) {
        if (d > 0 && d < best) best = d;
    };
    if (cfg_.sensor == sensor_fault::none) {
        const int64_t band = static_cast<int64_t>(cfg_.edge_jitter) + 2;
        for (const boundary &b : bounds_) {
            // Moving up the pin changes on arriving at the boundary, moving down on leaving it.
            const int64_t at = b.nominal + b.offset;
            consider(steps_until(dir > 0 ? at : at - 1, dir));
            if (b.used) consider(steps_until(b.nominal + dir * band, dir));
        }
    }
    if (!cfg_.endless) consider(dir > 0 ? cfg_.stop_high - pos_ : pos_ - cfg_.stop_low);
    for (const slip_fault &s : pending_)
        if (s.when == trigger_kind::at_position) consider(steps_until(s.at, dir));
    return best;
}

int64_t mechanics::clear_run(int dir) const {
    const bool blocked =
        !cfg_.endless && (dir > 0 ? pos_ >= cfg_.stop_high : pos_ <= cfg_.stop_low);
    if (cfg_.stalled || blocked) return never;
    const int64_t run =
        cached_dir_ == dir && clear_run_ > 0 ? clear_run_ : steps_to_next_event(dir);
    return static_cast<int64_t>(skip_) + run;
}

uint32_t mechanics::follow(int dir, uint32_t n) {
    pin_changed_ = false;
    uint32_t taken = 0;
    while (taken < n) {
        const uint32_t rest = n - taken;
        if (skip_ > 0) {
            const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(skip_, rest));
            skip_ -= k;
            lost_ += k;
            taken += k;
            last_lost_ = true;
            continue;
        }
        const bool blocked =
            !cfg_.endless && (dir > 0 ? pos_ >= cfg_.stop_high : pos_ <= cfg_.stop_low);
        if (blocked && !cfg_.stalled && !pressing_) {
            stop_contact_ = true;
            pressing_ = true;
        }
        if (cfg_.stalled || blocked) {
            lost_ += rest;
            taken = n;
            last_lost_ = true;
            break;
        }
        if (cached_dir_ != dir || clear_run_ <= 0) {
            clear_run_ = steps_to_next_event(dir);
            cached_dir_ = dir;
        }
        const uint32_t k = static_cast<uint32_t>(std::min<int64_t>(clear_run_, rest));
        pos_ += dir * static_cast<int64_t>(k);
        if (k > 0) pressing_ = false;
        clear_run_ -= k;
        taken += k;
        last_lost_ = false;
        if (clear_run_ > 0) continue;

        // An event position: a slip trigger, a jitter band, an end stop or a sensor edge.
        const int64_t here = position();
        for (size_t i = 0; i < pending_.size();) {
            if (pending_[i].when == trigger_kind::at_position &&
                (cfg_.endless ? fold(pending_[i].at) : pending_[i].at) == here) {
                skip_ += pending_[i].usteps;
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        redraw_jitter();
        if (recompute_pin()) {
            for (boundary &b : bounds_) {
                const int64_t at = b.nominal + b.offset - (dir > 0 ? 0 : 1);
                if ((cfg_.endless ? fold(at) : at) == here) b.used = true;
            }
            pin_changed_ = true;
            break;
        }
    }
    pulses_ += taken;
    return taken;
}

bool mechanics::recompute_pin() {
    const bool p = !level_at(pos_);
    const bool changed = p != pin_;
    pin_ = p;
    clear_run_ = 0;
    return changed;
}

void mechanics::redraw_jitter() {
    if (cfg_.edge_jitter == 0) return;
    const int64_t k = cfg_.edge_jitter;
    for (boundary &b : bounds_) {
        if (!b.used) continue;
        int64_t d = pos_ - b.nominal;
        if (cfg_.endless) {
            d = fold(d);
            d = std::min(d, rev_ - d);
        } else if (d < 0) {
            d = -d;
        }
        if (d <= k + 1) continue;
        b.offset = static_cast<int64_t>(next_random() % static_cast<uint64_t>(2 * k + 1)) - k;
        b.used = false;
    }
    clear_run_ = 0;
}

uint64_t mechanics::next_random() {
    // splitmix64: a fixed sequence per seed, so a jittered run repeats exactly.
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool mechanics::shift(int64_t delta) {
    pos_ += delta;
    if (!cfg_.endless) pos_ = std::clamp(pos_, cfg_.stop_low, cfg_.stop_high);
    redraw_jitter();
    return recompute_pin();
}

bool mechanics::set_sensor_fault(sensor_fault fault) {
    cfg_.sensor = fault;
    return recompute_pin();
}

bool mechanics::set_edge_jitter(uint32_t usteps, uint64_t seed) {
    cfg_.edge_jitter = usteps;
    cfg_.jitter_seed = seed;
    rng_ = seed;
    const int64_t k = usteps;
    for (boundary &b : bounds_) {
        b.offset =
            k == 0 ? 0 : static_cast<int64_t>(next_random() % static_cast<uint64_t>(2 * k + 1)) - k;
        b.used = false;
    }
    return recompute_pin();
}

void mechanics::add_slip(const slip_fault &slip) {
    if (slip.when == trigger_kind::now) {
        skip_ += slip.usteps;
        return;
    }
    pending_.push_back(slip);
    clear_run_ = 0;
}

void mechanics::time_reached(int64_t now_us) {
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].when == trigger_kind::at_time && pending_[i].at <= now_us) {
            skip_ += pending_[i].usteps;
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

int64_t mechanics::next_slip_time() const {
    int64_t t = INT64_MAX;
    for (const slip_fault &s : pending_)
        if (s.when == trigger_kind::at_time) t = std::min(t, s.at);
    return t;
}

}  // namespace pantilt_sim
