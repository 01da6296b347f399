// The trace of a simulated head: rows to a CSV file and, if asked, to memory.
#pragma once

#include <cstdio>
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
    std::FILE *file_ = nullptr;
    std::vector<trace_row> rows_;
};

}  // namespace pantilt_sim
