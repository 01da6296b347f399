// From the poll to the page, measured on the page's clock: the figures the page shows and the
// browser test reads.
import { $ } from "./dom.js";

const stats = { count: 0, latencies: [], lastPoll: 0, outOfOrder: 0, findingDelay: undefined };

function percentile(values, p) {
  if (!values.length) return NaN;
  const s = values.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

function showStats() {
  $("stats").textContent = `updates: ${stats.count}, poll to page p50 ${percentile(stats.latencies, 50).toFixed(1)} ms, ` +
    `p95 ${percentile(stats.latencies, 95).toFixed(1)} ms`;
}

function pageNow() { return performance.timeOrigin + performance.now(); }

// A finding's way from its poll to the page.
export function recordFinding(f) { stats.findingDelay = pageNow() - f.t_us / 1000; }

// A change of state, stamped with the time of its poll.
export function recordPoll(pollMs) {
  const now = pageNow();
  if (pollMs < stats.lastPoll) stats.outOfOrder++;
  stats.lastPoll = pollMs;
  stats.count++;
  stats.latencies.push(now - pollMs);
  if (stats.latencies.length > 20000) stats.latencies.shift();
  if (stats.count % 20 === 0) showStats();
}

export function figures() {
  const l = stats.latencies, fifth = Math.max(1, Math.floor(l.length / 5));
  return { count: stats.count, outOfOrder: stats.outOfOrder, p50: percentile(l, 50), p95: percentile(l, 95),
    max: l.reduce((m, v) => Math.max(m, v), 0), p95First: percentile(l.slice(0, fifth), 95),
    p95Last: percentile(l.slice(-fifth), 95), findingDelay: stats.findingDelay };
}

export function resetFigures() { stats.count = 0; stats.latencies = []; stats.outOfOrder = 0; }
