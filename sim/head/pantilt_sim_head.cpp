// pantilt-sim-head: the simulated head as a process of its own. Every process preloaded with
// libpantilt_sim.so and PANTILT_SIM_SOCKET=PATH opens "/dev/pantilt" here, so several
// programs share one head and the head outlives them. Real time, sped up by --speedup.
//
//   pantilt-sim-head --socket PATH [--config FILE] [--trace FILE] [--speedup X]
//   pantilt-sim-head --inject PATH pan|tilt slip=N|driver=LIST
//
// --inject sends a fault to the head served at PATH, which sets it in at once: N lost steps,
// or the driver faults present from now on (names as in the key file, separated by commas;
// driver= alone clears them). Exit status 0 when the head took it, 1 when there is no head
// or it refused, 2 on a usage error.
//
// --config, --trace and --speedup default to PANTILT_SIM_CONFIG, PANTILT_SIM_TRACE and
// PANTILT_SIM_SPEEDUP, as the preload takes them. SIGTERM, SIGINT or SIGHUP stop it: the
// socket is removed and the trace is complete. Exit status 0 after a stop, 1 when the head
// cannot start, 2 on a usage error.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "head_server.h"
#include "inject_client.h"
#include "pantilt_sim/head.h"
#include "speedup.h"

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(stop_pipe[1], &byte, 1);
    errno = saved;
}

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

int usage_error(const char *message) {
    std::fprintf(stderr, "pantilt-sim-head: %s\nTry 'pantilt-sim-head --help'.\n", message);
    return 2;
}

// Options, each defaulting to the preload's environment variable.
struct options {
    gchar *socket = nullptr;
    gchar *config = nullptr;
    gchar *trace = nullptr;
    gchar *speedup = nullptr;
    gchar *inject = nullptr;
    ~options() {
        g_free(inject);
        g_free(socket);
        g_free(config);
        g_free(trace);
        g_free(speedup);
    }
};

}  // namespace

int main(int argc, char **argv) {
    options o;
    const GOptionEntry entries[] = {
        {"socket", 's', 0, G_OPTION_ARG_FILENAME, &o.socket, "Serve the head at PATH", "PATH"},
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &o.config,
         "Key file of the head (default: $PANTILT_SIM_CONFIG, else the default head)", "FILE"},
        {"trace", 't', 0, G_OPTION_ARG_FILENAME, &o.trace,
         "CSV trace of the head (default: $PANTILT_SIM_TRACE)", "FILE"},
        {"speedup", 'x', 0, G_OPTION_ARG_STRING, &o.speedup,
         "Run X times faster than life (default: $PANTILT_SIM_SPEEDUP, else 1)", "X"},
        {"inject", 0, 0, G_OPTION_ARG_FILENAME, &o.inject,
         "Send a fault (pan|tilt slip=N|driver=LIST) to the head served at PATH", "PATH"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext *context = g_option_context_new("- the simulated pan/tilt head as a server");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_set_strict_posix(context, TRUE);
    GError *error = nullptr;
    const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        const int rc = usage_error(error->message);
        g_error_free(error);
        return rc;
    }
    if (o.inject != nullptr) {
        if (o.socket != nullptr || o.config != nullptr || o.trace != nullptr ||
            o.speedup != nullptr)
            return usage_error("--inject takes no other option");
        if (argc != 3) return usage_error("--inject PATH takes an axis and a fault: pan|tilt slip=N|driver=LIST");
        pantilt_sim::inject_request rq;
        std::string why;
        if (!pantilt_sim::parse_inject(argv[1], argv[2], rq, why)) return usage_error(why.c_str());
        if (pantilt_sim::send_inject(o.inject, rq, why) != 0) {
            std::fprintf(stderr, "pantilt-sim-head: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (argc > 1) return usage_error("unexpected argument");
    if (o.socket == nullptr) return usage_error("--socket PATH is required");

    double speedup = 1.0;
    const char *speedup_text = o.speedup != nullptr ? o.speedup : env("PANTILT_SIM_SPEEDUP");
    if (speedup_text != nullptr && !pantilt_sim::parse_speedup(speedup_text, speedup)) {
        std::fprintf(stderr, "pantilt-sim-head: speed-up \"%s\" is not a number in (0, 1e9]\n",
                     speedup_text);
        return 2;
    }

    pantilt_sim::head_config config = pantilt_sim::default_head();
    const char *config_path = o.config != nullptr ? o.config : env("PANTILT_SIM_CONFIG");
    if (config_path != nullptr) {
        std::string errors;
        if (!pantilt_sim::load_config(config_path, config, errors)) {
            std::fprintf(stderr, "%sthe simulated head does not start\n", errors.c_str());
            return 1;
        }
    }
    // The clients' GPIO lines live in their own processes: here the enable inputs are on.
    for (pantilt_sim::axis_config &a : config.axes)
        a.enable_lines.clear();
    pantilt_sim::head head(config);

    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        std::perror("pantilt-sim-head: pipe");
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int rc = 0;
    {
        pantilt_sim::head_server server(head, speedup);
        const char *trace = o.trace != nullptr ? o.trace : env("PANTILT_SIM_TRACE");
        if (trace != nullptr) {
            pantilt_sim::trace_options t;
            t.csv_path = trace;
            if (!head.start_trace(t)) {
                std::fprintf(stderr, "pantilt-sim-head: cannot write the trace to %s: %s\n",
                             trace, std::strerror(errno));
                return 1;
            }
        }
        std::string why;
        if (!server.listen_at(o.socket, why)) {
            std::fprintf(stderr, "pantilt-sim-head: %s\n", why.c_str());
            rc = 1;
        } else {
            server.run(stop_pipe[0]);
            head.advance_to(server.now_us());
        }
    }
    head.stop_trace();
    return rc;
}
