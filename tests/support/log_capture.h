/* Syslog lines captured in the test process. */
#ifndef LOG_CAPTURE_H
#define LOG_CAPTURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t log_capture_count(void);
size_t log_capture_dropped(void);
// Gives -1 for an index past the last stored line.
int log_capture_priority(size_t i);
// Points into the capture buffer, which is reused after a clear; NULL for an index past the last
// stored line.
const char *log_capture_text(size_t i);
void log_capture_clear(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>

namespace test_support {

struct log_line {
    int priority;
    std::string text;
    bool operator==(const log_line &o) const { return priority == o.priority && text == o.text; }
};

// Copies the texts, so the result stays valid after log_capture_clear.
inline std::vector<log_line> log_lines() {
    std::vector<log_line> lines;
    for (size_t i = 0; i < log_capture_count(); ++i)
        lines.push_back({log_capture_priority(i), log_capture_text(i)});
    return lines;
}

}  // namespace test_support
#endif

#endif
