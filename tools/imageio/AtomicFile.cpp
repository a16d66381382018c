#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace bisphere {

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr char kTemporaryPrefix[] = ".bisphere-";
// mkstemp's random part.
constexpr int kRandomCharacters = 6;

bool isRandomCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The mkstemp pattern of this process's temporary files in `folder`.
std::string temporaryPattern(const std::string& folder) {
    return folder + "/" + kTemporaryPrefix + std::to_string(::getpid()) + "-" +
           std::string(kRandomCharacters, 'X');
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the temporary files that writers gone without cleaning up left in
// `folder`: regular files of our exact pattern whose process does not exist.
// A file whose process lives (or may: kill answers anything but ESRCH) stays.
// Best effort: a folder that cannot be read is left as it is.
void removeStaleTemporaries(const std::string& folder) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        pid_t pid = 0;
        if (!isTemporaryName(entry->d_name, pid)) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
}

}  // namespace

sigset_t endingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGPIPE, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT})
        sigaddset(&signals, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&signals, s);
    return signals;
}

bool isTemporaryName(const char* name, pid_t& pid) {
    const std::size_t prefix = sizeof kTemporaryPrefix - 1;
    if (std::strncmp(name, kTemporaryPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    // The id as std::to_string writes it: no sign, no leading zero.
    if (*p < '1' || *p > '9') return false;
    long long id = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        id = id * 10 + (*p - '0');
        if (id > INT_MAX) return false;
    }
    if (*p++ != '-') return false;
    for (int i = 0; i < kRandomCharacters; ++i)
        if (!isRandomCharacter(p[i])) return false;
    if (p[kRandomCharacters] != '\0') return false;
    pid = static_cast<pid_t>(id);
    return true;
}

namespace detail {

// The temporary file: closed and removed unless it was renamed into place.
class TemporaryFile {
  public:
    // In `folder`, after the stale temporary files there are removed.
    explicit TemporaryFile(const std::string& folder) : _path(temporaryPattern(folder)) {
        removeStaleTemporaries(folder);
        _fd = ::mkostemp(&_path[0], O_CLOEXEC);
        _created = _fd >= 0;
    }
    ~TemporaryFile() {
        if (_fd >= 0) ::close(_fd);
        if (_created && !_kept) ::unlink(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool opened() const { return _fd >= 0; }
    int fd() const { return _fd; }
    const std::string& path() const { return _path; }

    // Closes the descriptor; false (with errno) when the close reports an error.
    bool close() {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0;
    }
    void keep() { _kept = true; }

  private:
    std::string _path;
    int _fd = -1;
    bool _created = false;
    bool _kept = false;
};

}  // namespace detail

namespace {

using detail::TemporaryFile;

// Holds back the signals that end a run (endingSignals) while the temporary
// file exists, so that it is always renamed or removed; a signal that arrives
// meanwhile takes effect afterwards.
class DeferredInterrupts {
  public:
    DeferredInterrupts() {
        const sigset_t interrupts = endingSignals();
        pthread_sigmask(SIG_BLOCK, &interrupts, &_previous);
    }
    ~DeferredInterrupts() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
    DeferredInterrupts(const DeferredInterrupts&) = delete;
    DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;

  private:
    sigset_t _previous;
};

// Renames the complete temporary file to `path`, without replacing an existing
// file unless `overwrite`.
void moveIntoPlace(TemporaryFile& temp, const std::string& path, bool overwrite) {
    auto failure = [&](int error) {
        return FileError("cannot write '" + path + "': " + std::strerror(error));
    };
    if (overwrite) {
        // What stands there may have changed while the file was written.
        checkDestination(path, true);
        if (::rename(temp.path().c_str(), path.c_str()) != 0) throw failure(errno);
    } else if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(),
                           RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) throw FileExistsError("'" + path + "' already exists");
        if (errno != EINVAL && errno != ENOSYS) throw failure(errno);
        // The file system cannot rename without replacing: a hard link never does.
        if (::link(temp.path().c_str(), path.c_str()) != 0) {
            if (errno == EEXIST) throw FileExistsError("'" + path + "' already exists");
            throw failure(errno);
        }
    }
    temp.keep();
    if (!overwrite) ::unlink(temp.path().c_str());  // only the link fallback leaves it
}

}  // namespace

void checkDestination(const std::string& path, bool overwrite) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;  // nothing there, or the rename will say
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        const char* kind = S_ISCHR(info.st_mode)    ? "a character device"
                           : S_ISBLK(info.st_mode)  ? "a block device"
                           : S_ISFIFO(info.st_mode) ? "a FIFO"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                           : S_ISDIR(info.st_mode)  ? "a folder"
                                                    : "a special file";
        throw FileError("'" + path + "' is " + kind + ", not a regular file: it is never replaced");
    }
    if (!overwrite) throw FileExistsError("'" + path + "' already exists");
}

void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool overwrite) {
    auto failure = [&](int error) {
        return FileError("cannot write '" + path + "': " + std::strerror(error));
    };
    if (path.empty() || path.back() == '/')
        throw FileError("cannot write '" + path + "': not a file name");
    checkDestination(path, overwrite);

    const DeferredInterrupts deferred;  // declared first: released after the file is gone
    TemporaryFile temp(folderOf(path));
    if (!temp.opened()) throw failure(errno);

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(errno);
        done += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; give it the usual permissions.
    if (::fchmod(temp.fd(), 0644) != 0) throw failure(errno);
    if (::fsync(temp.fd()) != 0 && errno != EINVAL) throw failure(errno);
    if (!temp.close()) throw failure(errno);

    moveIntoPlace(temp, path, overwrite);
}

PendingFile::PendingFile(const std::string& path) : _path(path) {
    if (path.empty() || path.back() == '/')
        throw FileError("cannot write '" + path + "': not a file name");
    _temp = std::make_unique<TemporaryFile>(folderOf(path));
    if (!_temp->opened()) throw FileError("cannot write '" + path + "': " + std::strerror(errno));
}

PendingFile::~PendingFile() = default;

const std::string& PendingFile::temporaryPath() const {
    return _temp->path();
}

void PendingFile::commit(bool overwrite) {
    auto failure = [&](int error) {
        return FileError("cannot write '" + _path + "': " + std::strerror(error));
    };
    if (::fchmod(_temp->fd(), 0644) != 0) throw failure(errno);
    if (::fsync(_temp->fd()) != 0 && errno != EINVAL) throw failure(errno);
    if (!_temp->close()) throw failure(errno);
    moveIntoPlace(*_temp, _path, overwrite);
}

const char* signalName(int signal) {
    static constexpr struct {
        int number;
        const char* name;
    } kNames[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
                  {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
                  {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
                  {SIGPIPE, "SIGPIPE"}, {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
                  {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSTKFLT, "SIGSTKFLT"}};
    for (const auto& n : kNames)
        if (n.number == signal) return n.name;
    return signal >= SIGRTMIN && signal <= SIGRTMAX ? "a real-time signal" : "a signal";
}

}  // namespace bisphere
