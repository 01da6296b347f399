#include "trace.h"

namespace pantilt_sim {

bool trace_log::open(const trace_options &options) {
    close();
    rows_.clear();
    if (!options.csv_path.empty()) {
        file_ = std::fopen(options.csv_path.c_str(), "w");
        if (file_ == nullptr) return false;
        std::fputs("time_us,axis,count,mechanical,vactual,sensor,event\n", file_);
    }
    keep_ = options.keep_rows;
    period_us_ = options.period_us > 0 ? options.period_us : 0;
    active_ = true;
    return true;
}

void trace_log::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    active_ = false;
}

void trace_log::add(const trace_row &row) {
    if (!active_) return;
    if (file_ != nullptr)
        std::fprintf(file_, "%lld,%u,%d,%lld,%d,%d,%s\n", static_cast<long long>(row.time_us),
                     row.axis, row.count, static_cast<long long>(row.mechanical), row.vactual,
                     row.sensor, row.event);
    if (keep_) rows_.push_back(row);
}

}  // namespace pantilt_sim
