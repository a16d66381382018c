/*
 * Starts other programs through posix_spawn with standard input and output on /dev/null and every
 * signal reset to its default handling and unblocked. Children::run captures standard error
 * through a pipe. It records the child's process id under the lock while the child runs and reaps
 * it only after removing it, so stopAll's SIGTERM can only reach that program. Once stopAll has
 * run, run refuses to start anything. startDetached neither waits for nor records what it starts.
 */
#include "view/Children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Passed to each child, so it inherits the viewer's environment.
extern char** environ;

namespace bisphere::view {

namespace {

// The size of the standard-error tail that is kept. The text may grow to twice this before it is
// cut, so it is trimmed once per 64 KiB read rather than after every read.
constexpr std::size_t kKeptErrors = 64 * 1024;

// posix_spawn's settings, released when this goes away.
class SpawnSettings {
  public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        // The viewer's threads block the ending signals for its signal watch:
        // the child gets them back, with their usual handling.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::vector<char*> argvOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Both ends are close-on-exec, so programs started at the same time from other threads inherit
// neither. Otherwise one of them could hold the write end open, and the read below would wait for
// it too. The dup2 onto descriptor 2 clears the flag for the child's copy.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(_fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read() const { return _fds[0]; }
    int write() const { return _fds[1]; }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }

  private:
    void closeEnd(int end) {
        if (_fds[end] >= 0) ::close(_fds[end]);
        _fds[end] = -1;
    }
    int _fds[2] = {-1, -1};
};

}  // namespace

ChildOutcome Children::run(const std::string& program, const std::vector<std::string>& arguments) {
    Pipe errors;
    SpawnSettings settings;
    ::posix_spawn_file_actions_adddup2(&settings.actions, errors.write(), 2);
    const std::vector<char*> argv = argvOf(arguments);
    pid_t pid = -1;
    {
        // Spawning under the lock means stopAll either sees the new pid in _running or has already
        // set _stopped, so no program starts unseen by a stop.
        const std::lock_guard<std::mutex> hold(_lock);
        if (_stopped) throw std::runtime_error("the viewer is stopping");
        const int failed = ::posix_spawn(&pid, program.c_str(), &settings.actions,
                                         &settings.attributes, argv.data(), environ);
        if (failed != 0)
            throw std::runtime_error("cannot run '" + program + "': " + std::strerror(failed));
        _running.insert(pid);
    }
    // The parent's write end must be closed before reading, or read would never see the end of the
    // stream.
    errors.closeWrite();
    ChildOutcome outcome;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errors.read(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.errors.append(buffer, static_cast<std::size_t>(n));
        if (outcome.errors.size() > 2 * kKeptErrors)
            outcome.errors.erase(0, outcome.errors.size() - kKeptErrors);
    }
    // Waited for without reaping first: while the process id is in _running,
    // it names this child and no other process that might get it later.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its process id cannot be reused while it is still in
    // _running.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _running.erase(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Example: a child ended by SIGTERM (15) gives 143.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

void Children::stopAll() {
    const std::lock_guard<std::mutex> hold(_lock);
    _stopped = true;
    for (const pid_t pid : _running) ::kill(pid, SIGTERM);
}

// The program is looked up in PATH, unlike run's, which posix_spawn takes as a path. Standard
// error stays the viewer's, since only descriptors 0 and 1 are redirected.
pid_t startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    SpawnSettings settings;
    const std::vector<char*> argv = argvOf(arguments);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(),
                       environ) != 0)
        return -1;
    return pid;
}

}  // namespace bisphere::view
