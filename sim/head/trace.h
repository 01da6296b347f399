// The trace of a simulated head: rows to a CSV file and, if asked, to memory. Each row goes to
// the file in one write(2) of its own, so that the file holds whole rows only, whenever and
// however the process ends (SIGKILL included).
#pragma once

#include <vector>

#include "pantilt_sim/head.h"

namespace pantilt_sim {

class trace_log {
  public:
    ~trace_log() { close(); }
    bool open(const trace_options &options);
    void close();
    bool active() const { return active_; }
    int64_t period_us() const { return period_us_; }
    void add(const trace_row &row);
    const std::vector<trace_row> &rows() const { return rows_; }

  private:
    bool active_ = false;
    bool keep_ = false;
    int64_t period_us_ = 0;
    int fd_ = -1;
    std::vector<trace_row> rows_;
};

}  // namespace pantilt_sim
