// Pictures in the layouts the tool must accept or refuse, encoded in memory
// with libpng and libjpeg directly (the tool's own encoders write 8-bit RGB
// only): grey, grey with alpha, RGBA, 16-bit and palette PNGs; grey, RGB,
// CMYK and progressive JPEGs; and headers that claim a huge picture.
#pragma once

#include <png.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pictures {

using Bytes = std::vector<std::uint8_t>;

// Sample value of channel c at (x, y): smooth ramps, distinct per channel,
// that do not wrap inside 64 x 32 pixels (so lossy coding stays close).
inline std::uint8_t sample(int x, int y, int c) {
    return static_cast<std::uint8_t>((x * 2 + y * 2 + c * 20) & 0xFF);
}

// A PNG through libpng's simplified writer. `format` is a PNG_FORMAT_* value:
// PNG_FORMAT_GRAY, _GA, _RGB, _RGBA, with PNG_FORMAT_FLAG_LINEAR for 16-bit
// samples or PNG_FORMAT_FLAG_COLORMAP for a palette. `alpha` is the value of
// every alpha sample (0 to 255).
inline Bytes png(int width, int height, png_uint_32 format, int alpha = 255) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format & ~PNG_FORMAT_FLAG_COLORMAP;
    const int channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
    const bool wide = (format & PNG_FORMAT_FLAG_LINEAR) != 0;
    const bool hasAlpha = (format & PNG_FORMAT_FLAG_ALPHA) != 0;
    std::vector<std::uint16_t> wideSamples;
    Bytes samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v = hasAlpha && c == channels - 1 ? alpha : sample(x, y, c);
                if (wide)
                    wideSamples.push_back(static_cast<std::uint16_t>(v * 257));
                else
                    samples.push_back(static_cast<std::uint8_t>(v));
            }
    const void* buffer = wide ? static_cast<const void*>(wideSamples.data()) : samples.data();
    Bytes colormap;
    if (format & PNG_FORMAT_FLAG_COLORMAP) {
        // A palette of 8 grey levels; each pixel picks one.
        image.format = PNG_FORMAT_RGB_COLORMAP;
        image.colormap_entries = 8;
        for (int i = 0; i < 8; ++i)
            for (int c = 0; c < 3; ++c) colormap.push_back(static_cast<std::uint8_t>(i * 36));
        samples.clear();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) samples.push_back(sample(x, y, 0) >> 5);
        buffer = samples.data();
    }
    png_alloc_size_t size = 0;
    const void* map = colormap.empty() ? nullptr : colormap.data();
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, buffer, 0, map))
        throw std::runtime_error(std::string("png: ") + image.message);
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, buffer, 0, map))
        throw std::runtime_error(std::string("png: ") + image.message);
    bytes.resize(size);
    return bytes;
}

// A JPEG with `components` channels in `space` (JCS_GRAYSCALE 1, JCS_RGB 3,
// JCS_CMYK 4), baseline or progressive.
inline Bytes jpeg(int width, int height, J_COLOR_SPACE space, int components,
                  bool progressive = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // errors here are our own bugs: exit is fine
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                row[static_cast<std::size_t>(x) * components + c] = sample(x, y, c);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A 16-bit RGB PNG (no colour chunks) through libpng's full interface; sample
// (x, y, c) holds sample(x, y, c) * 257, so it reduces exactly to 8 bits.
inline Bytes png16(int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes bytes;
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 6);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                row[static_cast<std::size_t>(x) * 6 + c * 2] = sample(x, y, c);
                row[static_cast<std::size_t>(x) * 6 + c * 2 + 1] = sample(x, y, c);
            }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// What a CMYK JPEG written by jpeg(..., JCS_CMYK, 4) shows as RGB: libjpeg
// stores the samples as given, read as inverted (Adobe) CMYK.
inline std::array<int, 3> cmykAsRgb(int x, int y) {
    const int k = sample(x, y, 3);
    std::array<int, 3> rgb{};
    for (int c = 0; c < 3; ++c) rgb[c] = sample(x, y, c) * k / 255;
    return rgb;
}

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putBig32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// A small RGB PNG whose header (with a correct checksum) claims width x height.
inline Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes b = png(4, 2, PNG_FORMAT_RGB);
    // Signature (8), IHDR length (4), "IHDR" (4), width at 16, height at 20, CRC at 29.
    putBig32(b, 16, width);
    putBig32(b, 20, height);
    putBig32(b, 29, crc32(b.data() + 12, 17));
    return b;
}

// A small RGB JPEG whose frame header claims width x height (each below 65536).
inline Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
    Bytes b = jpeg(16, 8, JCS_RGB, 3);
    for (std::size_t i = 2; i + 8 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
            // FF C0, length (2), precision (1), height (2), width (2).
            b[i + 5] = static_cast<std::uint8_t>(height >> 8);
            b[i + 6] = static_cast<std::uint8_t>(height);
            b[i + 7] = static_cast<std::uint8_t>(width >> 8);
            b[i + 8] = static_cast<std::uint8_t>(width);
            return b;
        }
    }
    throw std::runtime_error("no frame header");
}

// Offsets of a JPEG's markers after the start of image, in order, up to and
// including the end of image; a scan's entropy-coded data is skipped.
inline std::vector<std::size_t> jpegMarkers(const Bytes& b) {
    std::vector<std::size_t> at;
    std::size_t i = 2;
    while (i + 2 <= b.size() && b[i] == 0xFF) {
        at.push_back(i);
        const int code = b[i + 1];
        if (code == 0xD9 || i + 4 > b.size()) break;
        i += 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
        if (code != 0xDA) continue;
        while (i + 1 < b.size() &&
               !(b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] < 0xD0 || b[i + 1] > 0xD7)))
            ++i;
    }
    return at;
}

// A grey progressive JPEG of `scans` scans: the DC scan, then one scan of all
// AC coefficients repeated. libjpeg takes every repeat as a valid first scan
// of the band, so this is how a small file makes the decoder go over the
// whole picture thousands of times. `flat` makes the picture one grey level,
// whose AC scans take a few bytes whatever the size.
inline Bytes jpegWithScans(int width, int height, int scans, bool flat = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_scan_info script[2] = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
    info.scan_info = script;
    info.num_scans = 2;
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < width; ++x)
            row[x] = flat ? 128 : sample(x, static_cast<int>(info.next_scanline), 0);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const Bytes once(out, out + size);
    std::free(out);

    // The AC scan runs from the marker after the first scan's data (its
    // Huffman table) to the end of image.
    const std::vector<std::size_t> markers = jpegMarkers(once);
    std::size_t first = 0;
    while (once[markers[first] + 1] != 0xDA) ++first;
    const std::size_t from = markers[first + 1], to = markers.back();
    Bytes b(once.begin(), once.begin() + static_cast<std::ptrdiff_t>(from));
    for (int i = 1; i < scans; ++i)
        b.insert(b.end(), once.begin() + static_cast<std::ptrdiff_t>(from),
                 once.begin() + static_cast<std::ptrdiff_t>(to));
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The JPEG with its JFIF marker (the first, as libjpeg writes it) claiming
// version major.minor.
inline Bytes withJfifVersion(Bytes b, int major, int minor) {
    if (b.size() < 20 || b[3] != 0xE0 || std::string(b.begin() + 6, b.begin() + 10) != "JFIF")
        throw std::runtime_error("no JFIF marker");
    b[11] = static_cast<std::uint8_t>(major);
    b[12] = static_cast<std::uint8_t>(minor);
    return b;
}

// The JPEG with an Adobe marker giving colour transform `transform` in place
// of its JFIF marker.
inline Bytes withAdobeTransform(const Bytes& b, int transform) {
    if (b.size() < 20 || b[3] != 0xE0) throw std::runtime_error("no JFIF marker");
    const std::size_t jfifEnd = 4 + (std::size_t{b[4]} << 8 | b[5]);
    if (jfifEnd > b.size()) throw std::runtime_error("JFIF marker longer than the file");
    const std::uint8_t adobe[] = {
        0xFF, 0xD8, 0xFF, 0xEE, 0, 14, 'A', 'd', 'o',
        'b',  'e',  0,    100,  0, 0,  0,   0,   static_cast<std::uint8_t>(transform)};
    // Sized once and copied into: GCC 12 at -O3 misreads an insert after the
    // short header as writing past it.
    Bytes out(sizeof adobe + (b.size() - jfifEnd));
    std::copy(std::begin(adobe), std::end(adobe), out.begin());
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(jfifEnd), b.end(),
              out.begin() + static_cast<std::ptrdiff_t>(sizeof adobe));
    return out;
}

}  // namespace pictures
