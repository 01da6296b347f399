#include "axis/enable_line.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

namespace mcpt {

ugpio_t *held_enable_line[axis_count];

void enable_numbered_line(uint32_t axis, int32_t pin) {
    ugpio_t *line = ugpio_request(static_cast<unsigned int>(pin), 0);
    if (line == nullptr) {
        // The same text for both axes. A line that this process already holds from an earlier
        // setup is busy, and lands here too; it keeps its level.
        syslog(LOG_ERR, "failed to open pan at gpio = %d", pin);
        return;
    }
    held_enable_line[axis_slot(axis)] = line;
    (void)ugpio_full_open(line);
    (void)ugpio_direction_output(line, 1);
    (void)ugpio_set_value(line, 1);
}

bool enable_named_line(const char *name) {
    ugpio_t *line = ugpio_request_one_named(name, 0);
    if (line == nullptr) {
        syslog(LOG_ERR, "Error: ugpio_request_one_named (%s): %s", name, strerror(errno));
        return false;
    }
    if (ugpio_open(line) < 0) {
        syslog(LOG_ERR, "Error: ugpio_open (gpio %s), %s", name, strerror(errno));
        ugpio_free(line);
        return false;
    }
    bool ok = true;
    if (ugpio_set_value(line, 0) < 0) {
        syslog(LOG_ERR, "Error: ugpio_set_value (gpio %s, value=0), %s", name, strerror(errno));
        ok = false;
    }
    ugpio_close(line);
    ugpio_free(line);
    return ok;
}

}  // namespace mcpt
