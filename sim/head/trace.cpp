/*
 * Formats each trace row as one CSV line and writes it straight to the descriptor, unbuffered,
 * optionally keeping a copy in memory. Rows are dropped until open() succeeds and again after
 * close(). Kept rows outlive close() and are cleared by the next open().
 */
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pantilt_sim {

namespace {

// A whole row or nothing more: a short write (a full disk) leaves the rest out.
void write_row(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

bool trace_log::open(const trace_options &options) {
    close();
    rows_.clear();
    if (!options.csv_path.empty()) {
        fd_ = ::open(options.csv_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return false;
        static const char header[] = "time_us,axis,count,mechanical,vactual,sensor,event\n";
        write_row(fd_, header, sizeof header - 1);
    }
    keep_ = options.keep_rows;
    period_us_ = options.period_us > 0 ? options.period_us : 0;
    // Set last, so a failed open leaves the log inactive and add() ignores rows.
    active_ = true;
    return true;
}

void trace_log::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close harmless; open() and the destructor both call it.
    fd_ = -1;
    active_ = false;
}

void trace_log::add(const trace_row &row) {
    if (!active_) return;
    if (fd_ >= 0) {
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%lld,%u,%d,%lld,%d,%d,%s\n",
                                    static_cast<long long>(row.time_us), row.axis, row.count,
                                    static_cast<long long>(row.mechanical), row.vactual,
                                    row.sensor, row.event);
        // n is the length the full row needs: 159 still fits, 160 or more is left out of the file
        // rather than written cut.
        if (n > 0 && static_cast<size_t>(n) < sizeof line)
            write_row(fd_, line, static_cast<size_t>(n));
    }
    if (keep_) rows_.push_back(row);
}

}  // namespace pantilt_sim
