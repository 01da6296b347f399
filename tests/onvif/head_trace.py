"""The simulated head's trace (PANTILT_SIM_TRACE: time_us,axis,count,mechanical,vactual,...),
read by the gateway's Python tests: where an axis stands, whether it moved, how fast."""

import os
import time

DEADLINE_S = 20


class Trace:
    def __init__(self, path):
        self.path = path

    def rows(self, since=0, partial=False, until=None):
        """(axis, count, vactual) rows from a mark on (up to the mark until); partial: since
        may cut a row."""
        out = []
        with open(self.path) as f:
            f.seek(since)
            if partial and since > 0:
                f.readline()
            text = f.read() if until is None else f.read(max(0, until - since))
            for line in text.splitlines(keepends=True):
                if not line.endswith("\n"):
                    break  # a row still being written
                p = line.strip().split(",")
                if len(p) >= 5 and p[1] in ("0", "1") and p[0].isdigit():
                    out.append((int(p[1]), int(p[2]), int(p[4])))
        return out

    def mark(self):
        return os.path.getsize(self.path)

    def last(self, axis):
        for axis_, count, v in reversed(self.rows(max(0, self.mark() - (1 << 20)), partial=True)):
            if axis_ == axis:
                return count, v
        return None

    def rests(self, axis, since, seconds=DEADLINE_S):
        """The axis's count once it has moved since the mark and stands again."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            rows = [r for r in self.rows(since) if r[0] == axis]
            if any(r[2] != 0 for r in rows) and rows[-1][2] == 0:
                return rows[-1][1]
            time.sleep(0.05)
        return None

    def top_speed(self, axis, since):
        return max([abs(r[2]) for r in self.rows(since) if r[0] == axis] or [0])

    def moved(self, since, until=None):
        return any(r[2] != 0 for r in self.rows(since, until=until))

    def rests_at(self, axis, position, since, seconds=DEADLINE_S, rotation=None):
        """Whether the axis moved since the mark and stands at position (pan within one
        revolution when rotation is given)."""
        count = self.rests(axis, since, seconds)
        if count is None:
            return False
        if rotation:
            return count % rotation == position % rotation
        return count == position
