// The simulated head as a process of its own: one head in real time (sped up if asked),
// serving the device requests of every client on a local socket (see
// pantilt_driver/head_wire.h). A client that goes away, even by SIGKILL, is a closed
// connection: its lock is released and the motors go on as they were set, as on hardware.
#pragma once

#include <string>
#include <vector>

#include "pantilt_driver/device_lock.h"
#include "pantilt_driver/head_wire.h"
#include "pantilt_sim/head.h"

namespace pantilt_sim {

class head_server {
  public:
    head_server(head &served, double speedup);
    ~head_server();
    head_server(const head_server &) = delete;
    head_server &operator=(const head_server &) = delete;

    // Listens at path. The socket appears there only once it accepts connections; a stale
    // socket is replaced, but a live server's socket or any other file is left alone.
    bool listen_at(const std::string &path, std::string &error);
    // Serves until stop_fd becomes readable; then the listening socket is removed.
    void run(int stop_fd);
    // The head's clock: microseconds since the server started, times the speed-up.
    int64_t now_us() const;
    // The times the server woke on its own, with no request nor connection to serve: to move
    // a moving head on, or for a timed event. A head at rest with nothing pending makes none.
    uint64_t wakes() const { return wakes_; }

  private:
    struct client {
        int fd;
        pantilt_driver::held_lock lock;
    };
    void accept_client();
    // False when the connection is to be closed.
    bool serve(client &c);
    pantilt_driver::wire::reply answer(client &c, const pantilt_driver::wire::request &rq);
    int reg_request(uint32_t cmd, uint32_t data, uint32_t &reply);
    int flock_request(client &c, uint32_t operation);
    int inject_request(uint32_t channel, uint32_t kind, uint32_t value);
    // The poll's timeout: -1 while the head has nothing pending.
    int wait_ms() const;

    head &head_;
    double speedup_;
    int64_t origin_us_;  // host monotonic clock at the start
    int listen_fd_ = -1;
    bool accept_failed_ = false;
    uint64_t wakes_ = 0;
    std::string path_;
    std::vector<client> clients_;
};

}  // namespace pantilt_sim
