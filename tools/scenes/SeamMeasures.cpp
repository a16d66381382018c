/*
 * Measures that compare a stitched panorama with the true scene, plus a way to give a frame two
 * lenses' metering. The helper `window` summarises one row between two longitudes, wrapping past
 * the picture's edge. `seamStep` uses these summaries on both sides of the two seams, first in the
 * truth to find flat places and then in the panorama. `psnrAfterGain` makes two passes: one to fit
 * a per-channel gain and one to score the error after that gain. The two measures throw when the
 * pictures differ in size, and no state is shared between calls.
 */
#include "SeamMeasures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "prepare/ColorMatch.h"

namespace bisphere {

namespace {

// Summary of a run of pixels on one row: each channel's mean and the widest spread of any one
// channel.
struct Window {
    double mean[3] = {0, 0, 0};
    double spread = 0;  // largest channel range within the window
};

// Degrees map to columns at width / 360 per degree, with the start floored and the end ceiled and
// exclusive. For example, at width 3600 the range 86..88 becomes columns 860..879, which is 20
// pixels. An empty range gives means of 0 and a spread of 0, because hi - lo is then negative.
Window window(const Image& image, int y, double fromDegrees, double toDegrees) {
    const double perDegree = image.width / 360.0;
    const int x0 = static_cast<int>(std::floor(fromDegrees * perDegree));
    const int x1 = static_cast<int>(std::ceil(toDegrees * perDegree));
    Window w;
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    int n = 0;
    for (int x = x0; x < x1; ++x) {
        // Wraps negative and too-large columns into the picture: x = -3 at width 3600 gives -3 +
        // 3600 = 3597.
        const int wrapped = ((x % image.width) + image.width) % image.width;
        const std::uint8_t* p = image.pixel(wrapped, y);
        for (int c = 0; c < 3; ++c) {
            w.mean[c] += p[c];
            lo[c] = std::min<int>(lo[c], p[c]);
            hi[c] = std::max<int>(hi[c], p[c]);
        }
        ++n;
    }
    for (int c = 0; c < 3; ++c) {
        // max(n, 1) avoids dividing by zero when the range holds no columns.
        w.mean[c] /= std::max(n, 1);
        w.spread = std::max(w.spread, static_cast<double>(hi[c] - lo[c]));
    }
    return w;
}

}  // namespace

double seamStep(const Image& panorama, const Image& truth) {
    if (panorama.width != truth.width || panorama.height != truth.height)
        throw std::invalid_argument("pictures differ in size");
    // Serves both as the largest spread the truth may have inside a window and as the largest step
    // the truth may make across the seam.
    constexpr double kFlat = 6.0;  // levels of variation within a window
    double sum = 0;
    int count = 0;
    // Rows within 15 of the 180 degrees of latitude at each pole are skipped; at height 1800 that
    // is 150 rows at the top and 150 at the bottom.
    const int margin = static_cast<int>(panorama.height * 15.0 / 180.0);
    for (int y = margin; y < panorama.height - margin; ++y) {
        for (const double seam : {90.0, 270.0}) {
            const Window tl = window(truth, y, seam - 4, seam - 2);
            const Window tr = window(truth, y, seam + 2, seam + 4);
            // A place counts only if the truth is nearly uniform in both windows and nearly equal
            // across the seam.
            if (tl.spread > kFlat || tr.spread > kFlat) continue;
            bool flat = true;
            for (int c = 0; c < 3; ++c) flat = flat && std::abs(tl.mean[c] - tr.mean[c]) < kFlat;
            if (!flat) continue;
            const Window pl = window(panorama, y, seam - 4, seam - 2);
            const Window pr = window(panorama, y, seam + 2, seam + 4);
            for (int c = 0; c < 3; ++c) {
                // The panorama's step minus the truth's step, so an edge that is really in the
                // scene is not charged. Each channel is a separate sample, so every flat place
                // adds 3 to count.
                sum += std::abs((pl.mean[c] - pr.mean[c]) - (tl.mean[c] - tr.mean[c]));
                ++count;
            }
        }
    }
    return count == 0 ? -1.0 : sum / count;
}

double psnrAfterGain(const Image& panorama, const Image& truth) {
    if (panorama.width != truth.width || panorama.height != truth.height)
        throw std::invalid_argument("pictures differ in size");
    // Pass one accumulates sum(p*t) and sum(p*p) per channel. The gain g = sum(p*t) / sum(p*p)
    // minimises sum((g*p - t)^2); a panorama at half the truth everywhere gets g = 2.
    const std::size_t pixels = static_cast<std::size_t>(panorama.width) * panorama.height;
    double pt[3] = {0, 0, 0}, pp[3] = {0, 0, 0};
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const double p = panorama.rgb[3 * i + c], t = truth.rgb[3 * i + c];
            pt[c] += p * t;
            pp[c] += p * p;
        }
    double sum = 0;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            // A channel that is black throughout the panorama keeps gain 1 instead of dividing by
            // zero.
            const double gain = pp[c] > 0 ? pt[c] / pp[c] : 1.0;
            // The scaled value is clamped to the 8-bit range before the error is taken.
            const double p = std::clamp(panorama.rgb[3 * i + c] * gain, 0.0, 255.0);
            const double e = p - truth.rgb[3 * i + c];
            sum += e * e;
        }
    const double mse = sum / (3.0 * pixels);
    // Identical pictures would give an infinite PSNR, so they report 99 dB instead. An MSE of 1
    // gives 10 * log10(65025), about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

Image withLensGains(const Image& frame, const double gainA[3], const double gainB[3]) {
    Image out = frame;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            std::uint8_t* p = out.pixel(x, y);
            // Columns below width / 2 take gainB. At an odd width such as 5, columns 0 and 1 are B
            // and columns 2..4 are A.
            const double* gain = x < frame.width / 2 ? gainB : gainA;
            for (int c = 0; c < 3; ++c) {
                // The gain is applied in linear light and capped at 1 before re-encoding, so any
                // gain above 1 saturates bright pixels to white.
                const double v = linearToSrgb(std::min(1.0, srgbToLinear(p[c] / 255.0) * gain[c]));
                p[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
            }
        }
    return out;
}

}  // namespace bisphere
