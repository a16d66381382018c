// Reading and writing the tools' pictures: JPEG (libjpeg-turbo) and PNG
// (libpng), from and to memory and files. Decoding works on a block of memory so
// that any byte source (a file, a socket, a fuzzer) can feed it. Failures throw
// ImageError with one line saying what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// By the first bytes of a file: JPEG or PNG, or none of the two.
std::optional<ImageFormat> formatOfBytes(const std::uint8_t* data, std::size_t size);

// The file name's extension in lower case, without the dot; "" when it has none.
std::string lowerExtension(const std::string& path);

// Largest picture accepted by the decoders, in pixels.
constexpr std::size_t kMaxDecodedPixels = std::size_t{1} << 27;
// Largest picture file read, in bytes.
constexpr std::size_t kMaxPictureFileBytes = std::size_t{1} << 30;
// Most scans a JPEG may have. Each scan of a progressive JPEG makes the
// decoder go over the whole picture again, so a small file of thousands of
// nearly empty scans costs minutes; real encoders write about ten.
constexpr int kMaxJpegScans = 100;

// Metadata that goes into an encoded picture beside its pixels; empty parts
// are left out.
struct PictureMetadata {
    std::vector<std::uint8_t> exif;  // EXIF as a TIFF structure ("II*\0" or "MM\0*" first)
    std::vector<std::uint8_t> icc;   // ICC profile of an RGB colour space
    std::string xmp;                 // XMP packet
};

// Decodes a JPEG or PNG picture, recognised by its first bytes, to RGB.
// Transparency is dropped (composited on black), 16-bit samples are reduced to
// 8 bits, grey becomes RGB. A truncated or damaged picture is an error, and so
// is a JPEG of more than kMaxJpegScans scans; decoder warnings that do not
// touch the pixels (an unknown JFIF version or Adobe colour transform code,
// stray bytes between markers) are not. With `maxHeight` above 0, a JPEG
// taller than that is decoded at the least of 1/2, 1/4 or 1/8 of its size
// that fits it (or 1/8), for uses that need no full resolution; a PNG is
// decoded whole.
Image decodeImage(const std::uint8_t* data, std::size_t size, int maxHeight = 0);

// Baseline JPEG at the given quality (1..100), 4:2:0 chroma. The metadata goes
// into APP1 (EXIF, then XMP) and APP2 (ICC) markers; with EXIF the JFIF marker
// is left out, as cameras do.
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality = 92,
                                     const PictureMetadata& metadata = {});
// 8-bit RGB PNG; the metadata goes into eXIf, iCCP (else an sRGB chunk) and an
// iTXt chunk "XML:com.adobe.xmp".
std::vector<std::uint8_t> encodePng(const Image& image, const PictureMetadata& metadata = {});
std::vector<std::uint8_t> encodeImage(const Image& image, ImageFormat format);

// Whole contents of a regular file of at most `maxBytes` bytes; throws
// ImageError naming the file otherwise. A FIFO or device is refused without
// waiting on it or reading from it.
std::vector<std::uint8_t> readFile(const std::string& path,
                                   std::size_t maxBytes = kMaxPictureFileBytes);

// Decodes `bytes`, the contents of the file `path`; errors name the file.
Image decodeFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                 int maxHeight = 0);

// Reads and decodes a picture file; the error names the file.
Image readImage(const std::string& path, int maxHeight = 0);

}  // namespace bisphere
