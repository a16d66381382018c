// Helpers shared by the bisphere commands: sizes, paths and safe picture writes.
#pragma once

#include <string>

#include "lens/Image.h"

namespace bisphere::cli {

constexpr const char* kForceHelp =
    "replace output files that already exist (without it, an existing output is an error)";

struct Size {
    int width = 0, height = 0;
};

// "WIDTHxHEIGHT"; throws std::invalid_argument otherwise.
Size parseSize(const std::string& text);

// The absolute path where it can be resolved, else `path` itself.
std::string absolute(const std::string& path);
// The file name without folder and extension.
std::string stemOf(const std::string& path);
// The folder part of a path ("." when there is none).
std::string folderOf(const std::string& path);

// Encodes and writes a picture safely (temporary file, then rename).
// Equirectangular JPEGs get the panorama metadata.
void writePicture(const std::string& path, const Image& image, bool panorama, bool force,
                  int quality = 92);

// Throws FileExistsError when `path` exists and `force` is not set.
void refuseExisting(const std::string& path, bool force);

}  // namespace bisphere::cli
