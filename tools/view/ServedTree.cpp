/*
 * Maps the viewer's served paths to real files and back, over a list of roots named at startup or
 * added later. The constructor turns each named path into its real path and records it as a root
 * under a unique first name. `resolve` checks a served path name by name, joins it onto its root
 * and opens the file. It then rereads the open file's path from the kernel, so the file must still
 * lie under that root. `servedPathOf` and `list` copy the roots under the lock and hand out only
 * paths that `resolve` accepts. `sourceOf` and `freshOutputFor` work on the stitch's file names
 * beside a panorama.
 */
#include "view/ServedTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "lens/Printable.h"

namespace bisphere::view {

// A descriptor of -1 marks an empty holder, which has nothing to close.
UniqueFd::~UniqueFd() {
    if (_fd >= 0) ::close(_fd);
}

// Without the self check, a self move would close the descriptor and then keep the closed number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = other.release();
    }
    return *this;
}

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which it does not accept.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string baseName(const std::string& path) {
    // "a/b.jpg" gives "b.jpg", a name with no slash is returned whole, and a trailing slash gives
    // "".
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderName(const std::string& path) {
    // "a/b.jpg" gives "a", "/b.jpg" gives "/" and "b.jpg" gives ".".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The extension with its dot ("" when there is none).
std::string extensionOf(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    // A dot at position 0 is a hidden name's first character, not an extension: ".jpg" has none,
    // and "x.tar.gz" gives ".gz".
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

std::string stemOfName(const std::string& name) {
    // "NAME-pano.jpg" gives "NAME-pano".
    return name.substr(0, name.size() - extensionOf(name).size());
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What starts every path under a folder.
std::string prefixOf(const std::string& folder) {
    // The root folder gives "/", not "//".
    return folder == "/" ? "/" : folder + "/";
}

std::optional<std::string> realPath(const std::string& path) {
    // realpath allocates the result with malloc, so the holder frees it with free; on failure
    // errno stays set for the caller's message.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// The path the kernel has for an open file.
std::string pathOfDescriptor(int fd) {
    char target[PATH_MAX + 1];
    // readlink does not add a NUL, so the string is built from the returned length; a failure
    // gives "", which matches no root.
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// A refusal carries no descriptor, only the status and its reason.
Resolved refuse(int status, std::string reason) {
    Resolved r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<MediaKind> mediaKindOf(const std::string& name) {
    // Only the base name's extension is read, in any case: "dir.jpg/notes" is nothing and "A.JPG"
    // is a photo.
    const std::string ext = lower(extensionOf(baseName(name)));
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") return MediaKind::Photo;
    if (ext == ".mp4" || ext == ".mov" || ext == ".mkv" || ext == ".webm") return MediaKind::Video;
    return std::nullopt;
}

// Each root is stored as its real path, which is absolute and free of links, so later prefix
// comparisons work on real paths. The first path that fails stops the construction, with errno
// from realpath or stat in the message.
ServedTree::ServedTree(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const std::optional<std::string> real = realPath(path);
        if (!real) throw std::runtime_error("'" + printable(path) + "': " + std::strerror(errno));
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0)
            throw std::runtime_error("'" + printable(path) + "': " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            addRoot(*real, true);
        } else if (S_ISREG(st.st_mode)) {
            // A file named on the command line must carry a media extension; folders are checked
            // entry by entry later.
            if (!mediaKindOf(*real))
                throw std::runtime_error("'" + printable(path) +
                                         "' is no photo or video (.jpg, .jpeg, .png, .mp4, .mov, "
                                         ".mkv or .webm)");
            addRoot(*real, false);
        } else {
            throw std::runtime_error("'" + printable(path) + "' is neither a file nor a folder");
        }
    }
}

// Callers hold _lock, or call this before the tree is shared. A clashing base name gets a suffix:
// two folders both called "photos" serve as "photos" and "photos~2". Only "/" has an empty base
// name, and it becomes "root".
void ServedTree::addRoot(const std::string& real, bool folder) {
    std::string base = baseName(real);
    if (base.empty()) base = "root";
    std::string name = base;
    for (int n = 2;; ++n) {
        const bool taken = std::any_of(_roots.begin(), _roots.end(),
                                       [&name](const Root& root) { return root.name == name; });
        if (!taken) break;
        name = base + "~" + std::to_string(n);
    }
    _roots.push_back({name, real, folder});
}

void ServedTree::add(const std::string& file) {
    // The check runs before the lock is taken because servedPathOf locks _lock itself, and
    // std::mutex cannot be locked twice by one thread.
    if (servedPathOf(file)) return;
    const std::lock_guard<std::mutex> hold(_lock);
    addRoot(file, false);
}

Resolved ServedTree::resolve(const std::string& servedPath) const {
    // The path goes to open as a C string, where a NUL would end it early.
    if (servedPath.find('\0') != std::string::npos) return refuse(403, "the path holds a NUL byte");
    if (servedPath.empty()) return refuse(404, "no file named");
    if (servedPath.front() == '/') return refuse(403, "an absolute path is never served");
    std::vector<std::string> names;
    // Splits on every slash: "a/b" gives ["a", "b"] and "a/" gives ["a", ""]. With npos, substr
    // takes the rest of the text.
    for (std::size_t start = 0;;) {
        const std::size_t slash = servedPath.find('/', start);
        names.push_back(servedPath.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const std::string& name : names) {
        if (name == "." || name == "..") return refuse(403, "'.' and '..' are never served");
        if (name.empty()) return refuse(403, "an empty name ('//') is never served");
    }
    for (const std::string& name : names)
        if (name.front() == '.') return refuse(404, "hidden files are not served");

    // The root is copied under the lock, because add may grow _roots and move its elements while
    // this thread goes on.
    Root root;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        const auto found = std::find_if(_roots.begin(), _roots.end(),
                                        [&names](const Root& r) { return r.name == names[0]; });
        if (found == _roots.end()) return refuse(404, "not a served file or folder");
        root = *found;
    }
    std::string target = root.real;
    // "photos/sub/a.jpg" under a folder root with real path /x/photos becomes
    // "/x/photos/sub/a.jpg". A file root answers only to its bare name.
    if (root.folder) {
        if (names.size() == 1) return refuse(404, "a folder, not a file");
        target = prefixOf(root.real);
        for (std::size_t i = 1; i < names.size(); ++i) target += (i > 1 ? "/" : "") + names[i];
    } else if (names.size() > 1) {
        return refuse(404, "not a served file or folder");
    }
    // The extension is checked on the path as named, before anything is opened.
    if (!mediaKindOf(target)) return refuse(404, "only photos and videos are served");

    Resolved r;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and fstat then refuses it.
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    r.fd = UniqueFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!r.fd) {
        // Permission errors give 403; any other failure, such as ENOENT, ENOTDIR or ELOOP, gives
        // 404.
        if (errno == EACCES || errno == EPERM) return refuse(403, "the file cannot be read");
        return refuse(404, "no such file");
    }
    struct stat st {};
    if (::fstat(r.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(404, "not a regular file");
    // Where the open file really is: a link (or a link swapped in since)
    // must not lead out of the named folder, nor away from the named file.
    r.file = pathOfDescriptor(r.fd.get());
    // The trailing slash in the prefix matters: with the root /x/photos, the file
    // "/x/photos-old/a.jpg" is not inside. The length test refuses the folder itself.
    const bool inside =
        root.folder ? r.file.compare(0, prefixOf(root.real).size(), prefixOf(root.real)) == 0 &&
                          r.file.size() > prefixOf(root.real).size()
                    : r.file == root.real;
    if (!inside) return refuse(403, "a link that leads out of the served files");
    r.status = 200;
    // The size comes from fstat of the descriptor just opened, so it matches the file that is
    // sent.
    r.size = st.st_size;
    return r;
}

// The roots are copied so that resolve, which takes _lock itself, runs without it held. Each
// candidate is confirmed by resolving it. A file that lies under a root by name but is hidden, or
// is reached through a link from elsewhere, gets nothing. The first root that confirms wins.
// `file` must be a real path for the comparisons to match.
std::optional<std::string> ServedTree::servedPathOf(const std::string& file) const {
    std::vector<Root> roots;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        roots = _roots;
    }
    for (const Root& root : roots) {
        std::string path;
        if (!root.folder && root.real == file) {
            path = root.name;
        } else if (root.folder && file.size() > prefixOf(root.real).size() &&
                   file.compare(0, prefixOf(root.real).size(), prefixOf(root.real)) == 0) {
            path = root.name + "/" + file.substr(prefixOf(root.real).size());
        } else {
            continue;
        }
        const Resolved r = resolve(path);
        if (r.status == 200 && r.file == file) return path;
    }
    return std::nullopt;
}

// Reads only the top level of each folder. Names are sorted bytewise and cut to kMaxListed before
// they are resolved, so entries that resolve refuses, such as a subfolder named "x.jpg", still
// count toward the cap. An unreadable folder is skipped without a word.
std::vector<ListedFile> ServedTree::list() const {
    std::vector<Root> roots;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        roots = _roots;
    }
    struct Found {
        ListedFile listed;
        std::string file;
    };
    std::vector<Found> found;
    for (const Root& root : roots) {
        std::vector<std::string> names;
        if (root.folder) {
            struct CloseDir {
                void operator()(DIR* d) const { ::closedir(d); }
            };
            std::unique_ptr<DIR, CloseDir> dir(::opendir(root.real.c_str()));
            if (!dir) continue;
            while (const dirent* entry = ::readdir(dir.get())) {
                if (entry->d_name[0] == '.' || !mediaKindOf(entry->d_name)) continue;
                names.push_back(root.name + "/" + entry->d_name);
            }
            std::sort(names.begin(), names.end());
            if (names.size() > kMaxListed) names.resize(kMaxListed);
        } else {
            names.push_back(root.name);
        }
        for (const std::string& name : names) {
            const Resolved r = resolve(name);
            if (r.status != 200) continue;
            // The kind is taken from the opened file's real path; the source fields stay empty
            // until the pass below.
            found.push_back({{name, *mediaKindOf(r.file), "", ""}, r.file});
        }
    }
    // A frame that is some panorama's source is dropped from the list. With photos/A.jpg and
    // photos/A-pano.jpg, only A-pano is listed, with sourcePath "photos/A.jpg". If the frame
    // itself is not served, sourcePath is "".
    std::set<std::string> sources;
    for (Found& f : found) {
        if (const auto source = sourceOf(f.file)) {
            f.listed.sourceFile = *source;
            f.listed.sourcePath = servedPathOf(*source).value_or("");
            sources.insert(*source);
        }
    }
    std::vector<ListedFile> listed;
    for (Found& f : found)
        if (!sources.count(f.file)) listed.push_back(std::move(f.listed));
    return listed;
}

std::optional<std::string> sourceOf(const std::string& panoramaFile) {
    const std::optional<MediaKind> kind = mediaKindOf(panoramaFile);
    std::string base = stemOfName(baseName(panoramaFile));
    if (!kind || !endsWith(base, "-pano")) return std::nullopt;
    // Strips "-pano". A "-turned" tail is stripped only when digits follow it:
    // "A-turned3-pano.jpg" gives "A". "A-turned-pano.jpg" keeps "A-turned", because the digits are
    // required.
    base.resize(base.size() - 5);
    // A panorama stitched anew by the viewer: NAME-turnedN-pano.
    const std::size_t turned = base.rfind("-turned");
    if (turned != std::string::npos && turned + 7 < base.size() &&
        base.find_first_not_of("0123456789", turned + 7) == std::string::npos)
        base.resize(turned);
    // "-pano.jpg" leaves no name to look for.
    if (base.empty()) return std::nullopt;
    const std::string folder = prefixOf(folderName(panoramaFile));
    static const char* const photoExtensions[] = {".jpg", ".jpeg", ".png", ".JPG", ".JPEG", ".PNG"};
    static const char* const videoExtensions[] = {".mp4", ".mov", ".mkv", ".MP4", ".MOV", ".MKV"};
    // A photo panorama looks only for photo frames and a video only for video frames. Extensions
    // are tried in this order and only in these cases, so "A.Jpg" is not found.
    for (const char* ext : *kind == MediaKind::Photo ? photoExtensions : videoExtensions) {
        const std::string candidate = folder + base + ext;
        // The real path is returned, so a frame reached through a link is reported at the link's
        // target.
        if (isRegularFile(candidate)) return realPath(candidate);
    }
    return std::nullopt;
}

std::string freshOutputFor(const std::string& source, const std::string& panoramaFile) {
    // The panorama's extension keeps its case: "A-pano.JPG" leads to "...-pano.JPG".
    std::string ext = extensionOf(baseName(panoramaFile));
    // The stitch writes videos as .mp4, .mov or .mkv only.
    if (mediaKindOf(panoramaFile) == MediaKind::Video && lower(ext) == ".webm") ext = ".mp4";
    // The folder comes from the panorama and the name from the source frame. With source /a/A.jpg
    // and panorama /a/A-pano.jpg, the first candidate is "/a/A-turned1-pano.jpg".
    const std::string stem = prefixOf(folderName(panoramaFile)) + stemOfName(baseName(source));
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = stem + "-turned" + std::to_string(n) + "-pano" + ext;
        struct stat st {};
        // lstat makes a dangling link count as taken. Any error other than ENOENT, such as EACCES,
        // also counts as taken, and the next N is tried.
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    throw std::runtime_error("no free name for a new panorama beside '" + printable(panoramaFile) +
                             "'");
}

}  // namespace bisphere::view
