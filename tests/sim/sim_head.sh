# Starting and stopping the head server (pantilt-sim-head) from a test script; source it.
# Needs fail() (tests/support/script_checks.sh) and $work.
#
# sim_head_start SERVER SOCKET LOG ARGS...: starts SERVER (run through $emulator if set)
#   with --socket SOCKET and ARGS in the background, stdout and stderr to LOG; its pid in
#   $sim_head_pid. Returns once the socket accepts connections: the server puts a new socket
#   in place only then (a stale one of a killed server stays until it is replaced). Gives up
#   after $sim_head_deadline seconds (default 20) or when the server ends first.
# sim_head_stop [SIGNAL]: sends SIGNAL (default TERM) and reaps it; its exit status in
#   $sim_head_status.
sim_head_start() {
    _server=$1 _socket=$2 _log=$3
    shift 3
    _stale=$(stat -c %i "$_socket" 2>/dev/null)
    ${emulator:-} "$_server" --socket "$_socket" "$@" >"$_log" 2>&1 &
    sim_head_pid=$!
    _end=$(($(date +%s) + ${sim_head_deadline:-20}))
    while [ ! -S "$_socket" ] || [ "$(stat -c %i "$_socket" 2>/dev/null)" = "$_stale" ]; do
        if ! kill -0 "$sim_head_pid" 2>/dev/null; then
            fail "the head server ended at its start: $(cat "$_log")"
            return 1
        fi
        if [ "$(date +%s)" -ge "$_end" ]; then
            fail "no head server socket at $_socket after ${sim_head_deadline:-20} s"
            return 1
        fi
        sleep 0.02
    done
}

sim_head_stop() {
    kill -"${1:-TERM}" "$sim_head_pid" 2>/dev/null
    wait "$sim_head_pid" 2>/dev/null
    sim_head_status=$?
}
