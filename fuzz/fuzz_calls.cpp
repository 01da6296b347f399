// A byte string decoded into a simulated head with faults, a key-file variant and a sequence
// of library calls with arbitrary arguments; what must always hold is checked after each.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzz_support.h"

namespace {

// Reads the input front to back; past its end every read gives 0.
class reader {
  public:
    reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = (w << 8) | byte();
        return w;
    }
    int32_t signed_word() {
        const uint32_t w = word();
        int32_t v = 0;
        std::memcpy(&v, &w, sizeof v);
        return v;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Faults and start position of one axis from two bytes; true when there is no fault.
bool decode_faults(reader &in, pantilt_sim::axis_config &axis, int64_t start_step) {
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    axis.sensor = static_cast<pantilt_sim::sensor_fault>(a % 4);
    axis.stalled = (a & 0x04) != 0;
    if ((a & 0x08) != 0) axis.edge_jitter = b;
    if ((a & 0x10) != 0)
        axis.slips.push_back({uint32_t{b} * 100, pantilt_sim::trigger_kind::now, 0});
    if ((a & 0x20) != 0)
        axis.slips.push_back({uint32_t{b} * 10, pantilt_sim::trigger_kind::at_time, 1500000});
    // A controller clock outside the calibration range now and then.
    if ((a & 0xC0) == 0xC0) axis.fclk_hz = 8000000 + uint32_t{b} * 40000;
    axis.start_position = int64_t{b} * start_step;
    return (a & 0x3F) == 0 && (a & 0xC0) != 0xC0;
}

// Mechanical position of a homed axis: the pan count 0 lies half a flag length below the
// edge at mechanical 9599.5 (the flag centre -0.5 with the default flag length; the edge
// itself on a limited axis, whose flag length is 0), the tilt count 57600 at its edge
// 57599.5; either way within half a microstep.
void check_homed_mechanics(pantilt_sim::head &head, const mcpt_dev &pan) {
    const int64_t rev = head.config(pantilt_sim::pan).usteps_per_rev;
    const int64_t centre = 9600 - int64_t{pan.flag_length / 2};
    const int64_t pan_off =
        ((head.mechanical_position(pantilt_sim::pan) - centre) % rev + rev) % rev;
    fuzz::require(pan_off == 0 || pan_off == rev - 1, "pan homed onto its flag centre", pan_off,
                  centre);
    const int64_t tilt_at = head.mechanical_position(pantilt_sim::tilt);
    fuzz::require(tilt_at == 57599 || tilt_at == 57600, "tilt homed onto its flag edge", tilt_at);
}

// The default head's key file, mirrored, endless or limited per axis as the bits say.
std::string keyfile_variant(uint8_t bits) {
    std::string text;
    const char *groups[2] = {"Pan", "Tilt"};
    for (unsigned axis = 0; axis < 2; ++axis) {
        const bool endless = (bits & (1u << (axis * 2))) != 0;
        const bool mirrored = (bits & (2u << (axis * 2))) != 0;
        text += std::string("[") + groups[axis] +
                "]\nRotationSteps=230400\nMaxPos=" + (axis == 0 ? "230400" : "115200") +
                "\nRefPos=0\nEndsJoined=" + (endless ? "true" : "false") + "\n";
        text += std::string("[") + groups[axis] +
                "MotorBackend]\nResetSpeedHoming=13000\nResetSpeed=100000\nFlipCoord=" +
                (mirrored ? "true" : "false") +
                "\nMaximumPositionDeviation=100\nFlagLength=19200\n"
                "DefaultCurrent=0x11F12\nMaxCurrent=0x11F1F\n";
    }
    return text;
}

constexpr int max_calls = 48;
constexpr int max_homings = 2;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::add_fuzzer_flags(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in(data, size);
    pantilt_sim::head_config config = pantilt_sim::default_head(0, 80000);
    // Without faults, raw register writes or failing requests, a homing that succeeds must
    // have found the real references.
    bool clean = decode_faults(in, config.axes[pantilt_sim::pan], 1000);
    clean = decode_faults(in, config.axes[pantilt_sim::tilt], 450) && clean;
    const uint8_t variant = in.byte();

    fuzz::session s(config);
    if (!s.started()) return 0;
    const std::string text = keyfile_variant(variant);
    GKeyFile *keyfile =
        fuzz::keyfile_from(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    const bool skip_setup = (variant & 0x10) != 0;  // calls before setup
    if (!skip_setup) {
        fuzz::checked_setup(s.pan, keyfile);
        fuzz::checked_setup(s.tilt, keyfile);
    }

    int homings = 0;
    for (int call = 0; call < max_calls && !in.empty(); ++call) {
        const uint8_t op = in.byte();
        mcpt_dev *dev = (op & 0x80) != 0 ? s.tilt : s.pan;
        switch (op & 0x0F) {
            case 0: {
                const int32_t distance = in.signed_word();
                fuzz::require(mcpt_move_dist(dev, distance, in.word()) == 0, "move_dist gives 0");
                break;
            }
            case 1: {
                const uint32_t destination = in.word();
                const uint32_t speed = in.word();
                const auto direction = static_cast<int>(in.word());
                fuzz::require(mcpt_move_dest(dev, destination, speed, direction) == 0,
                              "move_dest gives 0");
                break;
            }
            case 2:
                fuzz::require(mcpt_move_cont(dev, in.signed_word()) == 0, "move_cont gives 0");
                break;
            case 3:
                fuzz::require(mcpt_move_stop(dev) == 0, "move_stop gives 0");
                break;
            case 4:
                fuzz::checked_get_pos(dev);
                break;
            case 5:
                fuzz::checked_get_stat(dev);
                break;
            case 6: {
                const int32_t modes = in.signed_word();
                const int result = mcpt_set_power_modes(dev, modes);
                fuzz::require(
                    result == ((modes & (MCPT_POWER_MAX | MCPT_POWER_DEFAULT)) != 0 ? 0 : -5),
                    "set_power_modes gives 0 for a known bit, else -5", result, modes);
                int32_t back = 0;
                fuzz::require(mcpt_get_power_modes(dev, &back) == 0, "get_power_modes gives 0");
                if (result == 0) fuzz::require(back == modes, "modes read back", back, modes);
                break;
            }
            case 7: {
                uint32_t value = 0;
                const auto reg = static_cast<int>(in.word());
                fuzz::require(mcpt_read_reg(dev, reg, &value) == 0, "read_reg gives 0");
                break;
            }
            case 8: {
                const auto reg = static_cast<int>(in.word());
                fuzz::require(mcpt_write_reg(dev, reg, in.word()) == 0, "write_reg gives 0");
                clean = false;
                break;
            }
            case 9:
                if (homings++ < max_homings && fuzz::checked_home(s) == 0 && clean)
                    check_homed_mechanics(s.head(), *s.pan);
                break;
            case 10:
                usleep(static_cast<useconds_t>(in.word() % 3000000));
                break;
            case 11:
                s.head().set_request_errno((op & 0x10) != 0 ? EIO : 0);
                clean = clean && (op & 0x10) == 0;
                break;
            case 12:
                fuzz::checked_setup(dev, keyfile);
                break;
            case 13:
                fuzz::poll_both(s, 1 + in.byte() % 64);
                break;
            case 14: {
                const uint8_t what = in.byte();
                clean = false;
                const unsigned axis = dev->axis == 1 ? 1u : 0u;
                if ((what & 3) == 0) s.head().inject_slip(axis, {uint32_t{what} * 50});
                if ((what & 3) == 1) s.head().set_stalled(axis, (what & 4) != 0);
                if ((what & 3) == 2)
                    s.head().set_sensor_fault(
                        axis, static_cast<pantilt_sim::sensor_fault>((what >> 2) % 4));
                if ((what & 3) == 3) s.head().shift_mechanics(axis, int64_t{what} * 100 - 12800);
                break;
            }
            default:
                fuzz::checked_get_stat(s.pan);
                fuzz::checked_get_stat(s.tilt);
                break;
        }
    }
    g_key_file_free(keyfile);
    return 0;
}
