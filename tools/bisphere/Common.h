// Helpers shared by the bisphere commands: usage errors, sizes, paths and safe
// picture writes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/ImageIO.h"
#include "lens/Image.h"

namespace bisphere::cli {

constexpr const char* kForceHelp =
    "replace output files that already exist (without it, an existing output is an error)";

// A command line that cannot be carried out as given: exit code 2.
class UsageError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Refuses an empty value where a file name belongs.
CLI::Validator nonEmptyPath();

// Numbers checked before CLI11 converts them, with messages in words ("'abc'
// is not a number", "400 is out of range: 1 to 359"). A NaN or an infinity is
// no number here.
// Any finite number.
CLI::Validator finiteNumber();
// A number from `low` to `high`.
CLI::Validator numberFrom(double low, double high);
// A whole number in decimal digits from `low` to `high` (no upper bound when
// `high` is below `low`: "at least LOW").
CLI::Validator wholeNumberFrom(long long low, long long high = -1);

// Registers -q/--quiet: errors only.
void addQuietFlag(CLI::App& command, bool& quiet);

struct Size {
    int width = 0, height = 0;
};

// Largest side of a picture the tool writes: what a JPEG can hold.
constexpr int kMaxSide = 65500;

// "WIDTHxHEIGHT" in decimal digits, each side 1 to kMaxSide, at most
// kMaxDecodedPixels in all (so that the tool can read back what it writes).
// Throws UsageError otherwise.
Size parseSize(const std::string& text);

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

// All of standard input, at most `maxBytes` bytes; throws FileError otherwise.
std::vector<std::uint8_t> readStandardInput(std::size_t maxBytes);

// Before any work on an output: throws FileExistsError when `path` exists and
// `force` is not set, FileError when it is something no file is written over
// (a device, a FIFO; see checkDestination).
void refuseExisting(const std::string& path, bool force);

}  // namespace bisphere::cli
