// The files a run writes: paths as users read them, folders made and checked
// before any work, pictures encoded with their metadata and written safely
// (temporary file, then rename), and the standard streams of a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/ImageIO.h"
#include "lens/Image.h"

namespace bisphere {

// The absolute path where it can be resolved, else `path` itself.
std::string absolute(const std::string& path);
// The file name without folder and extension.
std::string stemOf(const std::string& path);
// The folder part of a path ("." when there is none).
std::string folderOf(const std::string& path);

// Creates a folder and any missing parents; throws FileError when it cannot.
void makeFolders(const std::string& path);
// Throws FileError when the folder of `path` does not exist or its name is
// longer than the folder takes: checked before any work, so that nothing is
// stitched for nothing.
void checkWritable(const std::string& path);

// Encodes a picture with the given metadata; panoramas also get the
// photo-sphere (GPano) XMP, unless the metadata holds theirs already.
std::vector<std::uint8_t> encodePicture(ImageFormat format, const Image& image, bool panorama,
                                        int quality = 92, const PictureMetadata& metadata = {});

// Encodes and writes a picture safely (temporary file, then rename), as
// encodePicture makes it.
void writePicture(const std::string& path, const Image& image, bool panorama, bool force,
                  int quality = 92, const PictureMetadata& metadata = {});

// All of `bytes` to standard output; throws FileError when it cannot.
void writeStandardOutput(const std::vector<std::uint8_t>& bytes);

// Whether the first bytes of a stream are what the reader takes.
using HeadCheck = std::function<bool(const std::uint8_t* head, std::size_t size)>;
// The bytes of standard input that `headIsGood` is shown first.
constexpr std::size_t kStandardInputHead = 16;

// All of standard input, at most `maxBytes` bytes; throws FileError otherwise.
// With `headIsGood`, the first kStandardInputHead bytes (or fewer, at the
// end) are read and shown to it first, and only those are returned when it
// refuses them.
std::vector<std::uint8_t> readStandardInput(std::size_t maxBytes, const HeadCheck& headIsGood = {});

// Before any work on an output: throws FileExistsError when `path` exists and
// `force` is not set, FileError when it is something no file is written over
// (a device, a FIFO; see checkDestination).
void refuseExisting(const std::string& path, bool force);

}  // namespace bisphere
