/*
 * Resamples a packed RGB24 picture to a new size with libswscale's Lanczos filter in a single
 * sws_scale call. The pixels are copied into a padded source buffer and scaled into a padded
 * target buffer, and only the unpadded part is copied back. The context is held by a unique_ptr,
 * so it is freed on every exit, including each throw.
 */
#include "Scale.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>
#include <vector>

#include "ImageIO.h"

namespace bisphere {

namespace {

struct SwsContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// libswscale's vector code may read and write a little past the end of a row.
constexpr std::size_t kPadding = 64;

}  // namespace

Image scaleImage(const Image& image, int width, int height) {
    if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0)
        throw ImageError("cannot scale an empty picture");
    std::unique_ptr<SwsContext, SwsContextDeleter> context(
        sws_getContext(image.width, image.height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_RGB24,
                       SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                       nullptr, nullptr, nullptr));
    if (!context) throw ImageError("cannot set up picture scaling");

    // The padded copy gives the library room to read past the last row without leaving the
    // vector's memory.
    std::vector<std::uint8_t> source(image.rgb.size() + kPadding);
    std::memcpy(source.data(), image.rgb.data(), image.rgb.size());
    Image scaled(width, height);
    std::vector<std::uint8_t> target(scaled.rgb.size() + kPadding);

    const std::uint8_t* const sourcePlanes[4] = {source.data(), nullptr, nullptr, nullptr};
    // Rows are packed with no gap, so a row's stride is three bytes per pixel; a 1000-pixel-wide
    // picture has a stride of 3000.
    const int sourceStrides[4] = {image.width * 3, 0, 0, 0};
    std::uint8_t* const targetPlanes[4] = {target.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {width * 3, 0, 0, 0};
    // sws_scale returns the number of output rows it wrote, so anything other than the full target
    // height counts as a failure.
    if (sws_scale(context.get(), sourcePlanes, sourceStrides, 0, image.height, targetPlanes,
                  targetStrides) != height)
        throw ImageError("picture scaling failed");
    // Only width × height × 3 bytes are copied back, which leaves out the padding.
    std::memcpy(scaled.rgb.data(), target.data(), scaled.rgb.size());
    return scaled;
}

}  // namespace bisphere
