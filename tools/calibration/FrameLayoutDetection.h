// Where a camera puts its two lenses' pictures: both image circles found
// anywhere in frames of any size, and the frames redrawn in the 2:1 layout of
// square halves for what measures in that layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "GreyImage.h"
#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "lens/LensModel.h"

namespace bisphere {

// The two image circles of the frames (all of one size, 64 to 8192 pixels a
// side): side by side or stacked, between black bars or cut by the frame's
// edges, of equal or different radii. Lens B is the left (or the top) one;
// each lens's square is the bounding square of its circle (squareAround).
// False, with the reason in `why` (a few words), when the frames do not show
// two lit circles on a dark surround.
bool detectFrameLayout(const std::vector<const GreyImage*>& frames, FrameLayout& layout,
                       std::string& why);

// The layout whose squares are those around the lenses' image circles (`a`
// and `b` relative to `layout`'s squares): what a camera profile records.
FrameLayout circleLayout(const FrameLayout& layout, const LensParams& a, const LensParams& b);

// The frame redrawn as a 2:1 frame `height` pixels high whose halves are the
// layout's squares (lens B left, lens A right), bilinear, black off the
// frame: a lens model relative to its square stays the same.
Image frameInHalves(const Image& frame, const FrameLayout& layout, int height);

// measureFalloff (ColorMatch.h) of frames of any layout: the halves of a 2:1
// frame as they are, other layouts redrawn in halves as high as the larger
// square (at most `maxHeight`).
std::optional<double> measureLayoutFalloff(const std::vector<Image>& frames,
                                           const FrameLayout& layout, const LensParams& a,
                                           const LensParams& b, int maxHeight = 2880);

}  // namespace bisphere
