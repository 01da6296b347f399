// What the page knows of the head now: whether pantiltd is on the bus, the last degrees read,
// the chart that records them, and the speed the operator chose.
import { $ } from "./dom.js";
import { session } from "./api.js";

export const live = {
  running: true, // pantiltd owns its name on the bus
  degs: null,    // [pan, tilt] of the last state
  chart: null,
};

export function mayMoveNow() { return session && session.may_move && live.running; }

// The speed the operator chose, in percent of the configured speed of that kind of move.
export function speed() { return $("speed").value; }
