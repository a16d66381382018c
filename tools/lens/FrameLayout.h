// Where each lens's picture lies in a camera frame.
//
// A lens's picture is described by its square: the square, in the frame's
// pixels, whose inscribed circle a lens table (AfnTable.h) and the lens model
// (LensModel.h, positions as fractions of the square's side) are made for.
// Today's dual-fisheye frames are twice as wide as high with lens B in the
// left square half and lens A in the right one; other cameras put two circles
// side by side in a 16:9 frame with black bars, stack them top and bottom, or
// let the frame's edges cut them. A square may reach past the frame's edges.
//
// Frame positions are continuous: pixel (i, j) covers [i, i + 1) x [j, j + 1),
// so the centre of a W x H frame is (W / 2, H / 2).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace bisphere {

struct LensSquare {
    double left = 0, top = 0, side = 0;
    double centerX() const { return left + side / 2; }
    double centerY() const { return top + side / 2; }
};

// The square whose inscribed circle is the given one.
LensSquare squareAround(double centerX, double centerY, double radius);

enum class LayoutKind {
    SideBySide,  // lens B left, lens A right
    Stacked,     // lens B above, lens A below
};

// "side-by-side" or "stacked".
const char* layoutKindName(LayoutKind kind);
// Parses a name above; false for another text.
bool parseLayoutKind(const std::string& text, LayoutKind& kind);

struct FrameLayout {
    int width = 0, height = 0;
    LensSquare a, b;

    // Side by side when the centres lie further apart across than down.
    LayoutKind kind() const;
    // Each lens's square fills its half of a 2:1 frame (lens B left): the
    // layout the stitcher assumes when it is given none.
    bool isHalves() const;
};

// The layout of a `kind` frame whose two lenses each fill a square centred in
// their half of it (left and right, or top and bottom), as large as the half
// allows: a 2:1 side-by-side frame gives its square halves, a 16:9 one two
// circles between black bars.
FrameLayout defaultLayout(LayoutKind kind, int width, int height);

// The layout scaled to a frame of another size (the same camera's photo and
// video modes): false when the aspect ratios differ by more than 1 %.
bool scaleLayout(const FrameLayout& layout, int width, int height, FrameLayout& scaled);

// The height of the panorama that keeps about the lenses' resolution: twice
// the larger circle's radius, even, from 32 to 4096 (a 2:1 frame's own height
// for its halves).
int panoramaHeight(const FrameLayout& layout);

// A frame that is not 2:1 and whose lenses no layout or kind places: the
// host says what it takes to place them, in its own words.
class UnknownLayout : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// How a host says where the lenses lie in its frames: a layout measured for
// the camera (a profile's, a calibration's), a kind of layout whose circles
// fill their halves, or neither: frames twice as wide as high with lens B in
// the left half and lens A in the right one.
struct LayoutChoice {
    std::optional<FrameLayout> layout;
    std::optional<LayoutKind> kind;
    // The camera has lens A left (or on top): the squares change places.
    bool swapLenses = false;

    // The layout of a width x height frame (the measured one scaled to it,
    // or the kind's), its squares swapped with swapLenses. None for a 2:1
    // frame when neither a layout nor a kind was given: its halves, which
    // swapLenses swaps by moving the pixels. Throws UnknownLayout when the
    // frame is not 2:1 and neither was given, std::invalid_argument when the
    // measured layout's shape is not the frame's.
    std::optional<FrameLayout> resolve(int width, int height) const;
};

// "side-by-side 1920x1080, lens A circle (1440.0, 540.0) radius 480.0, lens B ..."
std::string describeLayout(const FrameLayout& layout);

}  // namespace bisphere
