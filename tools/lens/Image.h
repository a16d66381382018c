// An 8-bit RGB picture held in memory: the currency of the tools.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bisphere {

struct Image {
    int width = 0;
    int height = 0;
    // width * height pixels of 3 bytes (red, green, blue), first row first.
    std::vector<std::uint8_t> rgb;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgb(static_cast<std::size_t>(w) * h * 3) {}

    std::uint8_t* pixel(int x, int y) {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
    const std::uint8_t* pixel(int x, int y) const {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
};

// A size as messages give it: "1920x960".
inline std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The picture upside down: its rows in the opposite order.
inline Image flippedRows(const Image& image) {
    Image out(image.width, image.height);
    const std::size_t row = static_cast<std::size_t>(image.width) * 3;
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixel(0, y), row, out.pixel(0, image.height - 1 - y));
    return out;
}

// Swaps the left and right halves of every row (a frame whose front lens is
// in its left half, as the stitcher swaps it); an odd width's middle column
// stays.
inline void swapHalves(Image& image) {
    const std::size_t half = static_cast<std::size_t>(image.width / 2) * 3;
    const std::size_t right = static_cast<std::size_t>(image.width - image.width / 2) * 3;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.pixel(0, y);
        std::swap_ranges(row, row + half, row + right);
    }
}

}  // namespace bisphere
