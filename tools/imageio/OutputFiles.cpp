/*
 * Helpers for the files a run writes and the standard streams it uses: path parts, folder
 * creation, checks made before any work, and encoding a picture with its metadata. writePicture
 * encodes through encodePicture and only then hands the bytes to writeFileAtomically. Both
 * writePicture and refuseExisting rethrow FileExistsError with a hint about --force.
 * readStandardInput reads a short head first, so an optional check can refuse a stream before the
 * rest of it is read.
 */
#include "imageio/OutputFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/AtomicFile.h"
#include "imageio/PanoramaXmp.h"

namespace bisphere {

// realpath with a null buffer allocates the result, which the unique_ptr frees with std::free.
// When realpath fails, for example because the file does not exist yet, the path is returned as
// given.
std::string absolute(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// A dot at position 0 is not taken as an extension. For example, "/a/photo.tar.jpg" gives
// "photo.tar" and ".hidden" stays ".hidden".
std::string stemOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// For example, "a/b/c.jpg" gives "a/b", "/x" gives "/" and "x" gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Each prefix that ends before a slash is made in turn; "a/b/c" tries "a", "a/b", then "a/b/c".
// The search starts at 1 so that a leading "/" is never an empty prefix. An existing entry passes
// only when it is a folder, and an existing non-folder is reported as ENOTDIR.
void makeFolders(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        struct stat info {};
        if (::mkdir(folder.c_str(), 0755) != 0 &&
            (errno != EEXIST || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            throw FileError("cannot create the folder '" + folder +
                            "': " + std::strerror(errno == EEXIST ? ENOTDIR : errno));
        // The last round makes the whole path, because substr(0, npos) returns all of it.
        if (end == std::string::npos) break;
    }
}

void checkWritable(const std::string& path) {
    auto failure = [&](int error) {
        return FileError("cannot write '" + path + "': " + std::strerror(error));
    };
    const std::string folder = folderOf(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throw failure(errno);
    if (!S_ISDIR(info.st_mode)) throw failure(ENOTDIR);
    // pathconf returns -1 when there is no limit or it cannot tell, so the length check below is
    // then skipped.
    const long longestName = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const auto slash = path.find_last_of('/');
    // This is the length in bytes of the last component only.
    const std::size_t name = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    if (longestName > 0 && name > static_cast<std::size_t>(longestName))
        throw failure(ENAMETOOLONG);
}

std::vector<std::uint8_t> encodePicture(ImageFormat format, const Image& image, bool panorama,
                                        int quality, const PictureMetadata& metadata) {
    // The caller's metadata is copied and left unchanged. The GPano packet is added only when no
    // XMP is present at all, so any XMP the caller gives wins.
    PictureMetadata all = metadata;
    if (panorama && all.xmp.empty()) all.xmp = panoramaXmp(image.width, image.height);
    return format == ImageFormat::Jpeg ? encodeJpeg(image, quality, all) : encodePng(image, all);
}

void writePicture(const std::string& path, const Image& image, bool panorama, bool force,
                  int quality, const PictureMetadata& metadata) {
    // The format comes from the extension. Encoding finishes before anything is written, so an
    // encoding failure leaves the destination untouched.
    const std::vector<std::uint8_t> bytes =
        encodePicture(formatForPath(path), image, panorama, quality, metadata);
    try {
        writeFileAtomically(path, bytes, force);
    } catch (const FileExistsError& e) {
        throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
    }
}

void writeStandardOutput(const std::vector<std::uint8_t>& bytes) {
    // Text still buffered by stdio is flushed before the raw write() calls, so the two do not come
    // out of order.
    std::fflush(stdout);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write loops for the rest, and EINTR retries. A zero-byte write is reported as
        // EIO so the loop cannot spin forever.
        if (n <= 0)
            throw FileError(std::string("cannot write to standard output: ") +
                            std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> readStandardInput(std::size_t maxBytes, const HeadCheck& headIsGood) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    // Without a check, the head phase is skipped entirely.
    bool headChecked = !headIsGood;
    for (;;) {
        // During the head phase, each read asks only for the missing head bytes. The size
        // therefore reaches exactly kStandardInputHead: a first read of 10 bytes is followed by a
        // request for 6. A stream that ends earlier is returned by the n == 0 branch without being
        // checked.
        if (!headChecked && bytes.size() >= kStandardInputHead) {
            headChecked = true;
            if (!headIsGood(bytes.data(), bytes.size())) return bytes;
        }
        // The head is read on its own first, so that a stream that is not
        // what it should be is told from its first bytes.
        const std::size_t want = headChecked ? sizeof buffer : kStandardInputHead - bytes.size();
        const ssize_t n = ::read(STDIN_FILENO, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw FileError(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0) return bytes;
        // A total of exactly maxBytes is accepted; one byte more throws.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
            throw FileError("cannot read standard input: more than the limit of " +
                            std::to_string(maxBytes) + " bytes");
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

void refuseExisting(const std::string& path, bool force) {
    try {
        checkDestination(path, force);
    } catch (const FileExistsError& e) {
        throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
    }
}

}  // namespace bisphere
