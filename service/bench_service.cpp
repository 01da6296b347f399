// Benchmark of pantiltd on the simulated head (real time, no speed-up), on a private bus:
//  1. CPU cost of the poll loop at its default 20 Hz, idle;
//  2. 50 clients reading Position 100 times a second each while the pan axis patrols:
//     latency of the reads (p50, p99, max), CPU cost, and how late the poll loop ran.
// Usage: bench_service PANTILTD SIM_LIBRARY KEYFILE [SECONDS]
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *bus_name = "org.halvern.PanTilt1";
constexpr int clients = 50;
constexpr int reads_per_second = 100;

// CPU time of every thread of the process, nanoseconds (first field of schedstat).
double cpu_ns(GPid pid) {
    // Sums over the entries of /proc/PID/task. A thread that ends during the walk has no readable
    // schedstat and is skipped; an unreadable directory gives 0.
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) total += ns;
    }
    closedir(d);
    return total;
}

// Opens a new connection on every call instead of sharing one, which is what makes each reader
// thread a client of its own. The message bus flag makes GDBus register with the bus daemon,
// without which calls to a bus name would not be routed. Errors are not reported in detail: the
// result is NULL.
GDBusConnection *connect(const char *address) {
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Reads one property and takes it out of the "(v)" reply. The caller owns the returned value and
// must unref it; NULL stands for any error, including no answer within 5000 ms.
GVariant *get(GDBusConnection *c, const char *path, const char *iface, const char *name) {
    GVariant *r = g_dbus_connection_call_sync(c, bus_name, path, "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", iface, name), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return nullptr;
    GVariant *v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

// A failed read counts as not moving, so a caller waiting for standstill does not wait for ever on
// an error.
bool moving(GDBusConnection *c) {
    GVariant *v = get(c, "/org/halvern/PanTilt1/pan", "org.halvern.PanTilt1.Axis", "Moving");
    bool m = v != nullptr && g_variant_get_boolean(v);
    if (v != nullptr) g_variant_unref(v);
    return m;
}

struct poll_figures {
    guint64 polls = 0;
    gint64 late_max_us = 0;
    guint64 late_polls = 0;
};

// The lookup types must match those that Diagnose puts in its dictionary (t for uint64, x for
// int64). A key that is absent or of another type leaves its field at 0, as does a refused or
// failed call.
poll_figures figures(GDBusConnection *c) {
    poll_figures f;
    GVariant *r = g_dbus_connection_call_sync(
        c, bus_name, "/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head", "Diagnose", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return f;
    GVariant *d = g_variant_get_child_value(r, 0);
    g_variant_lookup(d, "Polls", "t", &f.polls);
    g_variant_lookup(d, "PollLateMaxUs", "x", &f.late_max_us);
    g_variant_lookup(d, "PollsLateByAPeriod", "t", &f.late_polls);
    g_variant_unref(d);
    g_variant_unref(r);
    return f;
}

// Takes the element of rank p * (n - 1), rounded down, without a full sort: for 1000 values and p
// = 0.99 that is 989.01, so index 989. p must lie in 0..1. The vector is reordered in place, which
// does not matter to later percentiles or to the maximum.
double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PANTILTD SIM_LIBRARY KEYFILE [SECONDS]\n", argv[0]);
        return 1;
    }
    int seconds = 10;
    if (argc > 4) {
        char *end = nullptr;
        const long s = std::strtol(argv[4], &end, 10);
        // Refuses a text without digits, one with anything after the number (such as 10s) and
        // values outside 1..3600, so the cast to int below cannot overflow.
        if (end == argv[4] || *end != '\0' || s < 1 || s > 3600) {
            std::fprintf(stderr, "SECONDS must be 1..3600\n");
            return 1;
        }
        seconds = static_cast<int>(s);
    }
    GTestDBus *bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    const std::string address = g_test_dbus_get_bus_address(bus);

    gchar **env = g_get_environ();
    // Set in a copy of the environment that is handed to the child alone; the benchmark itself
    // runs without the preloaded library.
    env = g_environ_setenv(env, "LD_PRELOAD", argv[2], TRUE);
    env = g_environ_setenv(env, "PANTILT_SIM_CLOCK", "real", TRUE);
    // The argument array needs writable char pointers, so the words live in strings that must
    // outlast the spawn call.
    std::string prog = argv[1], key = argv[3];
    std::string addr = address;
    std::string opt_address = "--address", opt_config = "--config", opt_no_home = "--no-home";
    gchar *args[] = {prog.data(), opt_address.data(), addr.data(), opt_config.data(),
                     key.data(),  opt_no_home.data(), nullptr};
    GPid pid = 0;
    // Without DO_NOT_REAP_CHILD, waitpid at the end could not collect the exit status. PATH is not
    // searched, so PANTILTD must be a path to the program.
    if (!g_spawn_async(
            nullptr, args, env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid, nullptr)) {
        std::fprintf(stderr, "cannot start %s\n", argv[1]);
        return 1;
    }
    g_strfreev(env);
    GDBusConnection *ctl = connect(address.c_str());
    // Polls until the service answers on the bus and reports that it is unhomed, with up to 500
    // tries 20 ms apart, about 10 s of pauses. Reads fail with NULL while the name has no owner
    // yet.
    for (int i = 0; i < 500; ++i) {
        GVariant *s = get(ctl, "/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head", "State");
        bool up = s != nullptr && std::string(g_variant_get_string(s, nullptr)) == "unhomed";
        if (s != nullptr) g_variant_unref(s);
        if (up) break;
        g_usleep(20000);
    }

    // 1. Idle: the poll loop alone.
    g_usleep(G_USEC_PER_SEC);
    double cpu0 = cpu_ns(pid);
    gint64 t0 = g_get_monotonic_time();
    g_usleep(static_cast<gulong>(seconds) * G_USEC_PER_SEC);
    // CPU nanoseconds over elapsed microseconds times 1000 give the share of one core: 50 ms of
    // CPU in 10 s is 5e7 / 1e10 = 0.005, printed as 0.500 %. The elapsed time is measured because
    // a sleep may last longer than asked.
    double idle_share =
        (cpu_ns(pid) - cpu0) / (static_cast<double>(g_get_monotonic_time() - t0) * 1e3);
    poll_figures idle = figures(ctl);

    // 2. 50 readers during a patrol.
    std::atomic<bool> stop{false};
    // Guards latencies_us. Each reader collects into its own vector and merges once at its end, so
    // the lock does not disturb the timing.
    std::mutex lock;
    std::vector<double> latencies_us;
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    readers.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&] {
            GDBusConnection *c = connect(address.c_str());
            std::vector<double> mine;
            gint64 next = g_get_monotonic_time();
            while (!stop.load()) {
                gint64 start = g_get_monotonic_time();
                GVariant *v =
                    get(c, "/org/halvern/PanTilt1/pan", "org.halvern.PanTilt1.Axis", "Position");
                gint64 end = g_get_monotonic_time();
                if (v == nullptr)
                    failed++;
                else
                    g_variant_unref(v);
                mine.push_back(static_cast<double>(end - start));
                // The schedule advances by a fixed 10000 us from the planned time, not from the
                // end of the read, so one slow read does not lower the rate. After a 14 ms read
                // the wait is -4 ms and the next read starts at once.
                next += G_USEC_PER_SEC / reads_per_second;
                gint64 wait = next - g_get_monotonic_time();
                // A negative wait cast to gulong would become an enormous sleep.
                if (wait > 0) g_usleep(static_cast<gulong>(wait));
            }
            std::lock_guard<std::mutex> g(lock);
            latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
            g_object_unref(c);
        });
    }
    std::thread patrol([&] {
        int leg = 0;
        while (!stop.load()) {
            g_dbus_connection_call_sync(
                ctl, bus_name, "/org/halvern/PanTilt1/pan", "org.halvern.PanTilt1.Axis",
                "RelativeMove", g_variant_new("(iu)", (leg++ % 2) ? -40000 : 40000, 100000u),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            g_usleep(200000);
            // The stop flag is tested here as well, so that joining this thread does not have to
            // wait for the axis to stand still.
            while (!stop.load() && moving(ctl))
                g_usleep(20000);
        }
    });
    cpu0 = cpu_ns(pid);
    t0 = g_get_monotonic_time();
    g_usleep(static_cast<gulong>(seconds) * G_USEC_PER_SEC);
    double load_share =
        (cpu_ns(pid) - cpu0) / (static_cast<double>(g_get_monotonic_time() - t0) * 1e3);
    // The threads are joined before latencies_us is read below, which is why no lock is taken
    // there.
    stop = true;
    for (std::thread &t : readers)
        t.join();
    patrol.join();
    poll_figures load = figures(ctl);

    const size_t reads = latencies_us.size();
    const double p50 = percentile(latencies_us, 0.50);
    const double p99 = percentile(latencies_us, 0.99);
    const double worst =
        reads != 0 ? *std::max_element(latencies_us.begin(), latencies_us.end()) : 0;
    std::printf("poll loop at 20 Hz, idle:      %.3f %% of one core (%d s, %llu polls)\n",
                idle_share * 100.0, seconds, static_cast<unsigned long long>(idle.polls));
    std::printf("  latest poll beyond its period: %lld us\n",
                static_cast<long long>(idle.late_max_us));
    std::printf("%d clients x %d reads/s during a patrol (%d s):\n", clients, reads_per_second,
                seconds);
    std::printf("  reads %zu (%.0f/s), failed %d\n", reads, static_cast<double>(reads) / seconds,
                failed.load());
    std::printf("  latency p50 %.0f us, p99 %.0f us, max %.0f us\n", p50, p99, worst);
    std::printf("  service CPU %.1f %% of one core\n", load_share * 100.0);
    // Polls and late polls are differences from the idle reading. A maximum cannot be subtracted,
    // so it is printed as read.
    std::printf(
        "  polls %llu, latest poll beyond its period %lld us, polls late by a period %llu\n",
        static_cast<unsigned long long>(load.polls - idle.polls),
        static_cast<long long>(load.late_max_us),
        static_cast<unsigned long long>(load.late_polls - idle.late_polls));

    // The service is stopped and collected while its bus still runs; the bus daemon goes down
    // after that. The benchmark returns 0 only if the service exited by itself with status 0, so
    // death by a signal gives 1.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    g_object_unref(ctl);
    g_test_dbus_down(bus);
    g_object_unref(bus);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
