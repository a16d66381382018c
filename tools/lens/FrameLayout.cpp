/*
 * Builds and adjusts the layouts that say where each lens's square lies in a frame. defaultLayout
 * places squares as large as their halves allow, and scaleLayout carries a measured layout to
 * another frame size. LayoutChoice::resolve picks between these, preferring a measured layout over
 * a kind, and swaps the lenses when asked. The name and describe helpers turn kinds and layouts
 * into message text.
 */
#include "FrameLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "Image.h"

namespace bisphere {

// The square's corner is the centre minus the radius and its side the diameter: centre (480, 540)
// with radius 480 gives left 0, top 60, side 960.
LensSquare squareAround(double centerX, double centerY, double radius) {
    return {centerX - radius, centerY - radius, 2 * radius};
}

const char* layoutKindName(LayoutKind kind) {
    return kind == LayoutKind::Stacked ? "stacked" : "side-by-side";
}

bool parseLayoutKind(const std::string& text, LayoutKind& kind) {
    if (text == "side-by-side") {
        kind = LayoutKind::SideBySide;
        return true;
    }
    if (text == "stacked") {
        kind = LayoutKind::Stacked;
        return true;
    }
    return false;
}

LayoutKind FrameLayout::kind() const {
    const double across = std::abs(a.centerX() - b.centerX());
    const double down = std::abs(a.centerY() - b.centerY());
    // Equal distances across and down, including coinciding centres, count as side by side.
    return down > across ? LayoutKind::Stacked : LayoutKind::SideBySide;
}

// Every square coordinate must equal the default side-by-side layout's exactly, so a layout that
// differs by any fraction of a pixel is not halves.
bool FrameLayout::isHalves() const {
    const FrameLayout halves = defaultLayout(LayoutKind::SideBySide, width, height);
    return width == 2 * height && a.left == halves.a.left && a.top == halves.a.top &&
           a.side == halves.a.side && b.left == halves.b.left && b.top == halves.b.top &&
           b.side == halves.b.side;
}

FrameLayout defaultLayout(LayoutKind kind, int width, int height) {
    FrameLayout layout;
    layout.width = width;
    layout.height = height;
    if (kind == LayoutKind::SideBySide) {
        // A 1920x1080 frame gives half 960 and side min(960, 1080) = 960, so lens B's circle is
        // centred at (480, 540) and lens A's at (1440, 540), both with radius 480.
        const double half = width / 2.0;
        const double side = std::min(half, double(height));
        layout.b = squareAround(half / 2, height / 2.0, side / 2);
        layout.a = squareAround(half + half / 2, height / 2.0, side / 2);
    } else {
        const double half = height / 2.0;
        const double side = std::min(half, double(width));
        layout.b = squareAround(width / 2.0, half / 2, side / 2);
        layout.a = squareAround(width / 2.0, half + half / 2, side / 2);
    }
    return layout;
}

bool scaleLayout(const FrameLayout& layout, int width, int height, FrameLayout& scaled) {
    if (layout.width <= 0 || layout.height <= 0 || width <= 0 || height <= 0) return false;
    const double sx = double(width) / layout.width;
    const double sy = double(height) / layout.height;
    // Centres scale per axis, but the side scales by the geometric mean of both factors so the
    // circle stays round. Going from 3840x1920 to 1920x960 gives sx = sy = s = 0.5.
    if (std::abs(sx / sy - 1.0) > 0.01) return false;
    const double s = std::sqrt(sx * sy);
    auto scale = [&](const LensSquare& q) {
        return squareAround(q.centerX() * sx, q.centerY() * sy, q.side / 2 * s);
    };
    scaled.width = width;
    scaled.height = height;
    scaled.a = scale(layout.a);
    scaled.b = scale(layout.b);
    return true;
}

int panoramaHeight(const FrameLayout& layout) {
    const double radius = std::max(layout.a.side, layout.b.side) / 2;
    // The radius is rounded before doubling so the height is even: sides 961 and 960 give radius
    // 480.5, rounded to 481, and a height of 962.
    const int height = 2 * static_cast<int>(std::lround(radius));
    return std::clamp(height, 32, 4096);
}

std::optional<FrameLayout> LayoutChoice::resolve(int width, int height) const {
    const std::string size = sizeText(width, height);
    std::optional<FrameLayout> found;
    if (layout) {
        FrameLayout scaled;
        if (!scaleLayout(*layout, width, height, scaled))
            throw std::invalid_argument("the camera's layout is for " +
                                        std::to_string(layout->width) + "x" +
                                        std::to_string(layout->height) +
                                        " frames, and this frame is " + size + ", another shape");
        found = scaled;
    } else if (kind) {
        found = defaultLayout(*kind, width, height);
    } else if (width == 2 * height) {
        // This returns before the swap below, so the caller must swap the 2:1 frame's halves
        // itself.
        return std::nullopt;
    } else {
        throw UnknownLayout(size +
                            " is not a 2:1 dual-fisheye frame with a lens in each half: say "
                            "where its lenses lie with a layout (side-by-side or stacked) or a "
                            "camera profile");
    }
    if (swapLenses) std::swap(found->a, found->b);
    return found;
}

std::string describeLayout(const FrameLayout& layout) {
    // snprintf cuts the text at 255 characters, so a very long description ends early instead of
    // overflowing the buffer.
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s %dx%d, lens A circle (%.1f, %.1f) radius %.1f, lens B circle (%.1f, %.1f) "
                  "radius %.1f",
                  layoutKindName(layout.kind()), layout.width, layout.height, layout.a.centerX(),
                  layout.a.centerY(), layout.a.side / 2, layout.b.centerX(), layout.b.centerY(),
                  layout.b.side / 2);
    return text;
}

}  // namespace bisphere
