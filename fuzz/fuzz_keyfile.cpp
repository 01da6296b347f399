// Key-file text into mcpt_setup for both axes, then homing, a few moves and polls, on the
// simulated head that the same text's Sim groups describe (the default head without them).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::add_fuzzer_flags(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::session s(fuzz::head_from(data, size));
    if (!s.started()) return 0;
    GKeyFile *keyfile = fuzz::keyfile_from(data, size);
    fuzz::checked_setup(s.pan, keyfile);
    fuzz::checked_setup(s.tilt, keyfile);
    g_key_file_free(keyfile);
    fuzz::poll_both(s, 2);

    fuzz::checked_home(s);
    fuzz::poll_both(s, 2);

    mcpt_move_dest(s.pan, 12000, 20000, 'p');
    mcpt_move_dest(s.tilt, 30000, 20000, 'n');
    fuzz::poll_both(s, 30);
    mcpt_move_dist(s.pan, -40000, 60000);
    mcpt_move_cont(s.tilt, 5000);
    fuzz::poll_both(s, 30);
    mcpt_move_stop(s.pan);
    mcpt_move_stop(s.tilt);
    fuzz::poll_both(s, 30);
    return 0;
}
