// A host program for the simulated head's tests: runs the device calls named on its command
// line, in order, and prints one line per result. Built twice, once as the build is set and
// once with the 64-bit time ABI and fortification, so that both sets of libc names reach the
// seam.
//
//   open             open "/dev/pantilt" (a new descriptor; the newest is used from then on)
//   close            close the newest descriptor
//   lock | trylock   flock LOCK_EX (waiting) | LOCK_EX|LOCK_NB: "locked" or "busy"
//   unlock           flock LOCK_UN
//   read CH REG      "read CH REG = 0xVALUE" (numbers in C notation)
//   write CH REG V   "write CH REG ok"
//   nanosleep US | clocksleep US | usleep US   sleep that long by each call
//   elapsed          "elapsed MS": real milliseconds since the start
//   hold             "holding", then wait for a signal
//   poll CH          read XACTUAL of CH each millisecond, forever
//   reads N          N reads of XACTUAL of channel 1: "reads N in MS ms"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/device_contract.h"

namespace dev = mcpt::device;

namespace {

int64_t real_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned long number(const char *text) {
    return std::strtoul(text, nullptr, 0);
}

int fail(const char *what) {
    std::printf("%s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

int reg_io(int fd, bool read, unsigned long channel, unsigned long reg, uint32_t &value) {
    dev::reg_cmd cmd{dev::cmd_word::make(read, static_cast<uint32_t>(channel),
                                         static_cast<uint8_t>(reg)),
                     value, 0};
    if (ioctl(fd, dev::ioc_reg, &cmd) != 0) return -1;
    value = cmd.data;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int64_t start = real_ms();
    // Not a constant: a fortified build then calls the checking variant of open.
    const int flags = argc > 1000 ? O_RDONLY : O_RDWR;
    int fds[16];
    int nfds = 0;
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const char *c = argv[i];
        const bool has1 = i + 1 < argc, has2 = i + 2 < argc, has3 = i + 3 < argc;
        if (std::strcmp(c, "open") == 0) {
            fd = open(dev::path, flags);
            if (fd < 0) return fail("open");
            if (nfds < 16) fds[nfds++] = fd;
            std::printf("open ok\n");
        } else if (std::strcmp(c, "close") == 0) {
            if (nfds == 0) return fail("close");
            close(fds[--nfds]);
            fd = nfds > 0 ? fds[nfds - 1] : -1;
            std::printf("close ok\n");
        } else if (std::strcmp(c, "lock") == 0 || std::strcmp(c, "trylock") == 0) {
            const bool wait = c[0] == 'l';
            if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
                std::printf("locked\n");
            else if (errno == EWOULDBLOCK)
                std::printf("busy\n");
            else
                return fail("flock");
        } else if (std::strcmp(c, "unlock") == 0) {
            if (flock(fd, LOCK_UN) != 0) return fail("flock");
            std::printf("unlocked\n");
        } else if (std::strcmp(c, "read") == 0 && has2) {
            uint32_t v = 0;
            if (reg_io(fd, true, number(argv[i + 1]), number(argv[i + 2]), v) != 0)
                return fail("read");
            std::printf("read %s %s = 0x%08x\n", argv[i + 1], argv[i + 2], v);
            i += 2;
        } else if (std::strcmp(c, "write") == 0 && has3) {
            auto v = static_cast<uint32_t>(number(argv[i + 3]));
            if (reg_io(fd, false, number(argv[i + 1]), number(argv[i + 2]), v) != 0)
                return fail("write");
            std::printf("write %s %s ok\n", argv[i + 1], argv[i + 2]);
            i += 3;
        } else if (std::strcmp(c, "nanosleep") == 0 && has1) {
            const unsigned long us = number(argv[++i]);
            timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
            if (nanosleep(&ts, nullptr) != 0) return fail("nanosleep");
            std::printf("slept\n");
        } else if (std::strcmp(c, "clocksleep") == 0 && has1) {
            const unsigned long us = number(argv[++i]);
            timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
            if (const int err = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr); err != 0) {
                errno = err;
                return fail("clock_nanosleep");
            }
            std::printf("slept\n");
        } else if (std::strcmp(c, "usleep") == 0 && has1) {
            if (usleep(static_cast<useconds_t>(number(argv[++i]))) != 0) return fail("usleep");
            std::printf("slept\n");
        } else if (std::strcmp(c, "elapsed") == 0) {
            std::printf("elapsed %lld\n", static_cast<long long>(real_ms() - start));
        } else if (std::strcmp(c, "hold") == 0) {
            std::printf("holding\n");
            std::fflush(stdout);
            for (;;)
                pause();
        } else if (std::strcmp(c, "reads") == 0 && has1) {
            const unsigned long n = number(argv[++i]);
            const int64_t t0 = real_ms();
            for (unsigned long k = 0; k < n; ++k) {
                uint32_t v = 0;
                if (reg_io(fd, true, 1, 0x21, v) != 0) return fail("read");
            }
            std::printf("reads %lu in %lld ms\n", n, static_cast<long long>(real_ms() - t0));
        } else if (std::strcmp(c, "poll") == 0 && has1) {
            const unsigned long channel = number(argv[++i]);
            std::printf("polling\n");
            std::fflush(stdout);
            for (;;) {
                uint32_t v = 0;
                if (reg_io(fd, true, channel, 0x21, v) != 0) return fail("read");
                usleep(1000);
            }
        } else {
            std::printf("usage: unknown or incomplete command \"%s\"\n", c);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
