#include "AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace detail {

// The temporary file: closed and removed unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string pattern) : _path(std::move(pattern)) {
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

// Holds back the signals that end a run from the terminal (interrupt, quit,
// hang-up, terminate) while the temporary file exists, so that it is always
// renamed or removed; a signal that arrives meanwhile takes effect afterwards.
class DeferredInterrupts {
  public:
    DeferredInterrupts() {
        sigset_t interrupts;
        sigemptyset(&interrupts);
        for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&interrupts, s);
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
    // A short name of its own: one derived from the destination's would not
    // fit beside a destination name of nearly the longest length allowed.
    TemporaryFile temp(folderOf(path) + "/.bisphere-XXXXXX");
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
    _temp = std::make_unique<TemporaryFile>(folderOf(path) + "/." + nameOf(path) + ".XXXXXX");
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

}  // namespace bisphere
