// Writes a file so that it either appears whole or not at all: the bytes go to a
// temporary file in the destination's folder, which is renamed over the
// destination once it is complete and flushed to disk, and removed on any
// failure.
//
// Every temporary file is named ".bisphere-PID-XXXXXX": the writing process's
// id and six random characters, short enough beside a destination name of the
// longest length allowed. A process killed outright (SIGKILL, a power cut)
// cannot remove its own; each writer therefore first removes, from the folder
// it writes into, the regular files of exactly that pattern whose process no
// longer exists.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bisphere {

class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The destination already exists and replacing it was not allowed.
class FileExistsError : public FileError {
  public:
    using FileError::FileError;
};

// What may stand where a file is written: nothing, or, with `overwrite`, a
// regular file or a symbolic link (the link is replaced, never what it points
// to). Throws FileError when `path` is anything else (a device, a FIFO, a
// socket, a folder), which is never replaced, and FileExistsError when it
// exists and `overwrite` is false. The writers below check this again just
// before their rename.
void checkDestination(const std::string& path, bool overwrite);

// Throws FileExistsError when `path` exists and `overwrite` is false (checked
// atomically with the rename), FileError for every other failure, a
// destination that checkDestination refuses among them.
void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool overwrite);

// The signals that end a process unless it handles them and that it can
// handle: those a terminal, a timer, a resource limit or another process sends
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGPIPE, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals). writeFileAtomically holds them back while its temporary
// file exists. Faults of the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS) and SIGABRT are not among them: nothing can go on after
// those.
sigset_t endingSignals();

// The name of a signal for messages: "SIGINT", "SIGTERM", ...
const char* signalName(int signal);

// True when `name` (a file name, without its folder) has the pattern of the
// temporary files above; `pid` gets the writer's process id.
bool isTemporaryName(const char* name, pid_t& pid);

namespace detail {
class TemporaryFile;
}

// A file too large to hold in memory, written in place under a temporary name
// in its destination's folder and renamed to the destination once complete. Unless committed, the
// temporary file is removed when this goes away.
class PendingFile {
  public:
    // FileError when the temporary file cannot be created.
    explicit PendingFile(const std::string& path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where to write the contents (write them through another descriptor and
    // close it before the commit).
    const std::string& temporaryPath() const;

    // Flushes the file to disk and renames it to its destination, as
    // writeFileAtomically does (and with its checks).
    void commit(bool overwrite);

  private:
    std::string _path;
    std::unique_ptr<detail::TemporaryFile> _temp;
};

}  // namespace bisphere
