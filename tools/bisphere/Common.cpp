/*
 * Small command-line helpers: size parsing, path pieces, and picture writes that go through a
 * temporary file and refuse to replace an existing one without force.
 */
#include "Common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/PanoramaXmp.h"

namespace bisphere::cli {

Size parseSize(const std::string& text) {
    int w = 0, h = 0;
    char end = 0;
    // sscanf returns 3 when anything follows the height, so '640x480' passes and '640x480p' is
    // refused; non-positive sides are refused too.
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w <= 0 || h <= 0)
        throw std::invalid_argument("size '" + text + "' is not WIDTHxHEIGHT");
    return {w, h};
}

std::string absolute(const std::string& path) {
    // realpath allocates with malloc, hence free; it fails for a path that does not exist, which
    // then comes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

std::string stemOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A leading dot is not an extension: '.bashrc' stays whole, while 'b.tar.gz' gives 'b.tar'.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // 'x' gives '.', and '/x' gives '/'.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void writePicture(const std::string& path, const Image& image, bool panorama, bool force,
                  int quality) {
    const ImageFormat format = formatForPath(path);
    std::vector<std::uint8_t> bytes;
    if (format == ImageFormat::Jpeg) {
        bytes = encodeJpeg(image, quality);
        // Only JPEGs get the panorama XMP; any other format is written as PNG.
        if (panorama) bytes = addPanoramaXmp(bytes, image.width, image.height);
    } else {
        bytes = encodePng(image);
    }
    try {
        writeFileAtomically(path, bytes, force);
    } catch (const FileExistsError& e) {
        throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
    }
}

void refuseExisting(const std::string& path, bool force) {
    if (!force && ::access(path.c_str(), F_OK) == 0)
        throw FileExistsError("'" + path + "' already exists (use --force to replace it)");
}

}  // namespace bisphere::cli
