// Reading and writing the tools' pictures: JPEG (libjpeg-turbo) and PNG
// (libpng), from and to memory and files. Decoding works on a block of memory so
// that any byte source (a file, a socket, a fuzzer) can feed it. Failures throw
// ImageError with one line saying what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lens/Image.h"

namespace bisphere {

class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ImageFormat { Jpeg, Png };

// By the file name's extension: .jpg, .jpeg or .png, in any letter case.
ImageFormat formatForPath(const std::string& path);

// Largest picture accepted by the decoders, in pixels.
constexpr std::size_t kMaxDecodedPixels = std::size_t{1} << 27;

// Decodes a JPEG or PNG picture, recognised by its first bytes, to RGB.
// Transparency is dropped (composited on black), 16-bit samples are reduced to
// 8 bits, grey becomes RGB. A truncated or damaged picture is an error.
Image decodeImage(const std::uint8_t* data, std::size_t size);

// Baseline JPEG at the given quality (1..100), 4:2:0 chroma.
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality = 92);
std::vector<std::uint8_t> encodePng(const Image& image);
std::vector<std::uint8_t> encodeImage(const Image& image, ImageFormat format);

// Whole file contents; throws ImageError naming the file.
std::vector<std::uint8_t> readFile(const std::string& path);

// Reads and decodes a picture file; the error names the file.
Image readImage(const std::string& path);

}  // namespace bisphere
