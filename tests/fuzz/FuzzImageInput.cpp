// Fuzzes the tool's image input on arbitrary bytes: decoding a JPEG or PNG
// picture from memory; reading the photo's metadata and writing it into a JPEG
// and a PNG, as `bisphere stitch` does with the panorama; then the frame rules:
// a frame must be 2:1, and 2:1 frames other than 1920x960 and 1280x640 are
// scaled to the nearer of the two. Every refusal must be an ImageError;
// anything else escaping, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imageio/ImageIO.h"
#include "imageio/PhotoMetadata.h"
#include "imageio/Scale.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "image invariant broken: %s\n", what);
        std::abort();
    }
}

void checkImage(const bisphere::Image& image) {
    require(image.width > 0 && image.height > 0, "decoded picture has pixels");
    require(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) <=
                bisphere::kMaxDecodedPixels,
            "decoded picture within the pixel limit");
    require(image.rgb.size() ==
                static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3,
            "one RGB triple per pixel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A block of exactly the input's length, so that reads past its end are caught.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);

    bisphere::Image frame;
    try {
        frame = bisphere::decodeImage(bytes.get(), size);
    } catch (const bisphere::ImageError&) {
        return 0;
    }
    checkImage(frame);
    try {
        const bisphere::PictureMetadata metadata = bisphere::readPhotoMetadata(bytes.get(), size);
        const bisphere::Image tiny(2, 1);
        bisphere::encodeJpeg(tiny, 90, metadata);
        bisphere::encodePng(tiny, metadata);
    } catch (const bisphere::ImageError&) {
    }
    if (frame.width != 2 * frame.height) return 0;  // refused: not a dual-fisheye frame
    if (frame.width == 1920 || frame.width == 1280) return 0;
    const int width = std::abs(frame.width - 1920) <= std::abs(frame.width - 1280) ? 1920 : 1280;
    try {
        const bisphere::Image scaled = bisphere::scaleImage(frame, width, width / 2);
        require(scaled.width == width && scaled.height == width / 2, "scaled to the target size");
        checkImage(scaled);
    } catch (const bisphere::ImageError&) {
    }
    return 0;
}
