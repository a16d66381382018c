// The lens model fitted to a frame whose seams the default model misaligns:
// what every face does when it is given no lens settings and asked for the
// automatic choice. Real cameras' lenses are rarely the default model (a
// field of view of 190 degrees, the circles inscribed in the squares, lens B
// exactly behind lens A); where the two lenses see the same things more than
// half a degree apart, things at the seams show twice.
//
// A frame is first measured under the default model (patch matching around
// the seams, a small part of a fit's cost). Where that is good enough, or
// nothing near the seams can be measured, the default stays. Otherwise a fit
// made earlier for frames of the same size is measured in turn and reused
// when it aligns this frame, and only then is the lens model fitted to the
// frame (calibrateLenses). The fits are kept for the frames that follow, so a
// batch of one camera is fitted once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "lens/LensModel.h"
#include "stitch/LensTables.h"

namespace bisphere::stitch {

// Seams misaligned by more than this under the default lens model (median,
// degrees) get the lens model fitted.
constexpr double kFitAboveDegrees = 0.5;

// What was chosen for one frame.
struct LensChoice {
    enum class Outcome {
        Default,    // the default model aligns the seams, or they cannot be measured
        Reused,     // an earlier fit aligns them
        Fitted,     // a new fit
        NotFitted,  // the default misaligns them and no fit does better
    };
    Outcome outcome = Outcome::Default;
    // The seam misalignment (median, degrees) under the default model (90
    // when no patch matched under it) and under the lenses chosen.
    double before = 0, after = 0;
    // The fit in use (Reused, Fitted), as an index of LensFits.
    int fit = -1;
    // NotFitted: why, in a few words.
    std::string why;
};

class LensFits {
  public:
    struct Fit {
        FrameLayout layout;  // the squares the lenses are fractions of
        LensParams a, b;     // the fit, in those squares
        LensTables tables;   // as the stitcher takes them
        std::string from;    // what it was fitted to, as lines say it: "'a.jpg'"
    };

    // The lenses for `frame` (upright, as the stitcher reads it), called
    // `name` in what a later frame reports. Never throws but for lack of
    // memory.
    // With `swapLenses` (the front lens in the frame's left half), a 2:1
    // frame's halves are swapped first, as the stitcher swaps them; frames of
    // another shape then keep the default model.
    LensChoice choose(const Image& frame, const std::string& name, bool swapLenses = false);
    // The same for frames of one camera and size together (a clip's frames
    // spread over it): measured and fitted on all of them.
    LensChoice choose(const std::vector<Image>& frames, const std::string& name,
                      bool swapLenses = false);

    const Fit& operator[](int index) const { return _fits[static_cast<std::size_t>(index)]; }
    int size() const { return static_cast<int>(_fits.size()); }

    // A fit of lenses in the squares of `layout`, with its tables.
    static Fit fitOf(const FrameLayout& layout, const LensParams& a, const LensParams& b,
                     const std::string& from);

    // A fit made elsewhere (a camera's fit kept from an earlier run), tried
    // like the fits made here.
    void adopt(Fit fit) { _fits.push_back(std::move(fit)); }

    // The choice in a line that follows a frame's name: "the default lens
    // model misaligns the seams by 4.14 degrees: fitted the lens model to the
    // photo (equidistant, field of view 205.1 degrees; seams 0.49 degrees)".
    // Empty for Outcome::Default. `frame` names what was fitted ("the photo",
    // "the first frame").
    std::string describe(const LensChoice& choice, const std::string& frame) const;

  private:
    std::vector<Fit> _fits;
};

}  // namespace bisphere::stitch
