// What the viewer serves: the files and folders named on its command line and
// nothing else. Each is reached under a name of its own ("NAME" for a named
// file, "NAME/sub/file.jpg" under a named folder); a path is refused when it
// is not relative, when it has "." or ".." names, when it names a hidden file
// or when, through a symbolic link, it leads out of its folder. Every answer
// is an open descriptor, checked after opening, so that a link swapped in
// between cannot lead out either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bisphere::view {

// A file descriptor, closed when this goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

  private:
    int _fd = -1;
};

// The answer to a request for a served path: status 200 with the open file,
// 403 (refused) or 404 (not served or missing) with the reason in words.
struct Resolved {
    int status = 404;
    std::string reason;
    std::string file;  // the file's real path (200)
    UniqueFd fd;       // open for reading (200)
    std::int64_t size = 0;
};

// A picture or video the viewer offers.
enum class MediaKind { Photo, Video };

// The media kind a file name's extension says, if any (.jpg, .jpeg, .png;
// .mp4, .mov, .mkv, .webm; in any case).
std::optional<MediaKind> mediaKindOf(const std::string& name);

// A file of the gallery.
struct ListedFile {
    std::string path;  // served path
    MediaKind kind;
    // The dual-fisheye frame a panorama was stitched from, when it lies beside
    // it under the stitch's names: its served path (empty when it is not
    // served) and its real path.
    std::string sourcePath, sourceFile;
};

class ServedTree {
  public:
    // Each path names a file or a folder; throws std::runtime_error with one
    // line when one is neither or cannot be resolved.
    explicit ServedTree(const std::vector<std::string>& paths);

    // Resolves a served path (already URL-decoded).
    Resolved resolve(const std::string& servedPath) const;

    // The photos and videos served: the named ones and those directly in the
    // named folders (not hidden, in name order, at most kMaxListed a folder).
    // A frame that is the source of a panorama beside it is not listed of its
    // own: it is its panorama's sourcePath.
    std::vector<ListedFile> list() const;

    // The served path of a real file path, if it is served.
    std::optional<std::string> servedPathOf(const std::string& file) const;

    // Serves `file` (a real path) from now on, as if it had been named.
    void add(const std::string& file);

    static constexpr std::size_t kMaxListed = 2000;

  private:
    struct Root {
        std::string name;  // the first name of its served paths
        std::string real;  // its real path
        bool folder;
    };
    void addRoot(const std::string& real, bool folder);

    mutable std::mutex _lock;
    std::vector<Root> _roots;
};

// The dual-fisheye frame a panorama file was stitched from, by the stitch's
// names: "NAME-pano.jpg" or "NAME-turnedN-pano.jpg" beside "NAME.jpg" (or
// .jpeg, .png; a video's beside NAME.mp4, .mov, .mkv). Its real path, when
// one of them is a regular file.
std::optional<std::string> sourceOf(const std::string& panoramaFile);

// Where a panorama stitched anew from `source` goes, beside `panoramaFile`:
// "NAME-turnedN-pano.EXT" for the first N from 1 that names no file (and no
// link) yet. Throws std::runtime_error when all up to 999 are taken.
std::string freshOutputFor(const std::string& source, const std::string& panoramaFile);

}  // namespace bisphere::view
