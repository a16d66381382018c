// Other programs the viewer runs: the tool itself, to stitch a panorama anew,
// and the desktop's opener for the page. Each runs with the signals' usual
// handling and an empty signal mask, whatever the viewer's own threads block.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bisphere::view {

// How a program ran: its exit code (128 + the signal's number when a signal
// ended it) and the end of what it wrote to standard error.
struct ChildOutcome {
    int exitCode = -1;
    std::string errors;
};

// The programs running for the viewer's requests, so that a stop can end them
// (each then removes what it has not finished) instead of waiting for them.
class Children {
  public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Runs `program` with `arguments` (the first is its argv[0]) and waits for
    // it; standard input and output are /dev/null, standard error is kept
    // (its last 64 KiB). Throws std::runtime_error when it cannot be started,
    // or when stopAll() came first.
    ChildOutcome run(const std::string& program, const std::vector<std::string>& arguments);

    // Sends SIGTERM to every program running, and to every one started later.
    void stopAll();

  private:
    std::mutex _lock;
    std::set<pid_t> _running;
    bool _stopped = false;
};

// Starts `program` (looked up in PATH) with `arguments` without waiting for
// it; standard input and output are /dev/null. Returns its process id, or -1
// when it cannot be started.
pid_t startDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace bisphere::view
