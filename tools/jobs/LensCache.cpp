/*
 * Finds, names, reads and writes the cached lens fits. The folder comes from XDG_CACHE_HOME or
 * HOME, and each file is named by 16 hex digits of a hash of "camera|WIDTHxHEIGHT". storeLensFit
 * drops a halves layout before writing. loadLensFit rebuilds the side-by-side layout for a 2:1
 * frame when the profile has none, so the fit reads back in the same squares.
 */
#include "jobs/LensCache.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imageio/AtomicFile.h"
#include "imageio/OutputFiles.h"

namespace bisphere::jobs {

namespace {

// 64-bit FNV-1a: the same name on every machine and build.
std::uint64_t nameHash(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ull;
    // For each byte, XOR it in and then multiply; unsigned arithmetic wraps modulo 2^64, so the
    // result does not depend on the platform.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::string lensCacheFolder() {
    // A relative value in either variable is ignored, as if it were unset.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/bisphere/lens-fits";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/bisphere/lens-fits";
    return {};
}

std::string lensCacheFile(const std::string& camera, int width, int height) {
    const std::string folder = lensCacheFolder();
    if (folder.empty()) return {};
    // 16 hex digits plus ".json" make 21 characters and the terminator, well within 40.
    char name[40];
    // A camera "Maker / Model" with 6000×3000 frames is hashed as "Maker / Model|6000x3000".
    std::snprintf(name, sizeof name, "%016llx.json",
                  static_cast<unsigned long long>(nameHash(camera + "|" + std::to_string(width) +
                                                           "x" + std::to_string(height))));
    return folder + "/" + name;
}

std::optional<CameraProfile> loadLensFit(const std::string& path, int width, int height) {
    CameraProfile profile;
    std::string error;
    // An empty path, meaning no cache folder, or a file that does not load gives nothing; the
    // error text is dropped.
    if (path.empty() || !loadCameraProfile(path, profile, error)) return std::nullopt;
    if (!profile.layout) {
        // A profile without a layout fits only a 2:1 frame: 6000×3000 is accepted, 4000×3000 is
        // not.
        if (width != 2 * height) return std::nullopt;
        profile.layout = defaultLayout(LayoutKind::SideBySide, width, height);
    }
    return profile;
}

void storeLensFit(const std::string& path, const CameraProfile& fit) {
    makeFolders(folderOf(path));
    CameraProfile kept = fit;
    // Dropping the halves layout leaves the file to match what loadLensFit rebuilds for the frame
    // size.
    if (kept.layout && kept.layout->isHalves()) kept.layout.reset();
    const std::string json = cameraProfileJson(kept);
    writeFileAtomically(path, std::vector<std::uint8_t>(json.begin(), json.end()), true);
}

}  // namespace bisphere::jobs
