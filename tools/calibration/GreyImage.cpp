/*
 * Makes the single-channel pictures the calibration measures on: greyOf weights each RGB triple
 * into luminance, and halved averages 2 × 2 blocks, which repeated calls chain into a pyramid.
 */
#include "GreyImage.h"

namespace bisphere {

GreyImage greyOf(const Image& image) {
    GreyImage grey(image.width, image.height);
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = image.rgb.data() + 3 * i;
        grey.values[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    }
    return grey;
}

GreyImage halved(const GreyImage& image) {
    // Integer division sizes the result: 7 × 5 becomes 3 × 2, reading only columns 0–5 and rows
    // 0–3.
    GreyImage out(image.width / 2, image.height / 2);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.at(x, y) = 0.25f * (image.at(2 * x, 2 * y) + image.at(2 * x + 1, 2 * y) +
                                    image.at(2 * x, 2 * y + 1) + image.at(2 * x + 1, 2 * y + 1));
    return out;
}

}  // namespace bisphere
