/*
 * Reads a whole regular file into memory under a size limit: the descriptor is opened without
 * blocking, fstat confirms it is a regular file, and its measured size is checked against the
 * limit before any allocation. The read loop then grows the buffer if the file has grown, and
 * stops once more than the limit has been read.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace bisphere {

std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes) {
    auto failure = [&](const std::string& reason) {
        return FileReadError("cannot read '" + path + "': " + reason);
    };
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw failure(std::strerror(errno));
    // Closes the descriptor on every way out of the function, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw failure("not a regular file");
    const auto tooLarge = [&](std::uint64_t size) {
        return failure(std::to_string(size) + " bytes, more than the limit of " +
                       std::to_string(maxBytes) + " bytes");
    };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxBytes) throw tooLarge(size);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (true) {
            if (done == bytes.size()) {
                // The file grew since it was measured; read on up to the limit.
                if (done > maxBytes) throw tooLarge(done);
                // Growing to at most maxBytes + 1 lets an oversized file show itself. A file of
                // exactly maxBytes fills the buffer and then reads 0 bytes, so it is accepted. One
                // more byte makes done reach maxBytes + 1, and the check above throws.
                bytes.resize(std::min(done + 65536, maxBytes + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw failure(std::strerror(errno));
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    } catch (const std::bad_alloc&) {
        // The size reported is the one fstat measured, even when the allocation failed while the
        // buffer was growing past it.
        throw failure("not enough memory for its " + std::to_string(size) + " bytes");
    }
    return bytes;
}

}  // namespace bisphere
