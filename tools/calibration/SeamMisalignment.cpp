// The seam misalignment that calibrate reports: small patches of the band
// around the seam, each of lens A's matched in lens B's view, with the default
// lenses and with the fitted ones over one set of patches.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "CalibrationInternal.h"

namespace bisphere::calibration {

namespace {

// A fit stands only when at least this many of the patches, and this share of
// them, find their match in the other lens under it.
constexpr int kMinMatchedPatches = 3;
constexpr double kMinMatchedShare = 0.25;
// The fit is kept only when neither seam gets worse than with the default
// lens model by more than this many degrees (median displacement).
constexpr double kSeamTolerance = 0.25;
// ... and only when it lowers the median displacement over all patches by
// more than this many degrees: a fit that only moves the lenses within the
// noise of the measure is no reason to leave the default.
constexpr double kMinImprovement = 0.05;

struct Patch {
    int i0 = 0, j0 = 0, width = 0, height = 0;
};

// Zero-mean normalised correlation of a patch of view a with the same patch of
// view b shifted by (di, dj), over the samples both views cover; NaN when they
// cover less than 60% of the patch together.
double patchCorrelation(const LensView& a, const LensView& b, const Strip& s, const Patch& p,
                        int di, int dj) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int j = 0; j < p.height; ++j) {
        const int ja = p.j0 + j, jb = ja + dj;
        if (jb < 0 || jb >= s.rows) continue;
        for (int i = 0; i < p.width; ++i) {
            const int ia = (p.i0 + i) % s.width, ib = ((ia + di) % s.width + s.width) % s.width;
            const std::size_t ka = static_cast<std::size_t>(ja) * s.width + ia;
            const std::size_t kb = static_cast<std::size_t>(jb) * s.width + ib;
            if (a.weight[ka] < 0.5f || b.weight[kb] < 0.5f) continue;
            const double va = a.value[ka], vb = b.value[kb];
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
            ++n;
        }
    }
    if (n < 0.6 * p.width * p.height) return nan;
    const double ma = sa / n, mb = sb / n;
    const double va = saa / n - ma * ma, vb = sbb / n - mb * mb;
    if (va <= 0 || vb <= 0) return nan;
    return (sab / n - ma * mb) / std::sqrt(va * vb);
}

// The shift of b within `reach` samples that matches the patch best, refined
// to a fraction of a sample by a parabola through the peak and its
// neighbours. False when nothing correlates well or the best is on the border
// of the search.
bool bestShift(const LensView& a, const LensView& b, const Strip& s, const Patch& p, int reach,
               double& si, double& sj) {
    double peak = -2;
    int bi = 0, bj = 0;
    for (int dj = -reach; dj <= reach; ++dj) {
        for (int di = -reach; di <= reach; ++di) {
            const double c = patchCorrelation(a, b, s, p, di, dj);
            if (c > peak) {
                peak = c;
                bi = di;
                bj = dj;
            }
        }
    }
    if (peak < 0.5 || std::abs(bi) == reach || std::abs(bj) == reach) return false;
    auto vertex = [](double m, double z, double p) {
        const double d = m - 2 * z + p;
        return std::isfinite(d) && d < 0 ? std::clamp(0.5 * (m - p) / d, -0.5, 0.5) : 0.0;
    };
    si = bi + vertex(patchCorrelation(a, b, s, p, bi - 1, bj), peak,
                     patchCorrelation(a, b, s, p, bi + 1, bj));
    sj = bj + vertex(patchCorrelation(a, b, s, p, bi, bj - 1), peak,
                     patchCorrelation(a, b, s, p, bi, bj + 1));
    return true;
}

// Spread (standard deviation) of a view over the part of a patch it covers;
// `cover` is that part's share.
double spreadOf(const LensView& v, const Strip& s, const Patch& p, double& cover) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int j = p.j0; j < p.j0 + p.height; ++j) {
        for (int i = p.i0; i < p.i0 + p.width; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * s.width + (i % s.width);
            if (v.weight[k] < 0.5f) continue;
            sum += v.value[k];
            sum2 += double(v.value[k]) * v.value[k];
            ++n;
        }
    }
    cover = double(n) / (double(p.width) * p.height);
    if (n == 0) return 0;
    return std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n)));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * (v.size() - 1) + 0.5);
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

// Median of displacements over the matched ones.
void seamFigures(const std::vector<double>& shifts, double pixelsPerDegree, Misalignment::Seam& r) {
    std::vector<double> matched;
    for (double d : shifts)
        if (std::isfinite(d)) matched.push_back(d);
    r.patches = static_cast<int>(shifts.size());
    r.matched = static_cast<int>(matched.size());
    r.medianDegrees = percentile(matched, 0.5);
    r.medianPixels = r.medianDegrees * pixelsPerDegree;
}

// The misalignment of several models over one set of patches: the patches of
// the band `band` radians either side of 90 degrees from lens A's axis (on a
// level at most 640 pixels high, about 256 samples each) that every model
// covers and that show detail in both lenses under every model. Each lens A
// patch is matched in lens B's view within 12 samples either way.
std::vector<Misalignment> misalignments(const Pyramid& pyramid, const std::vector<LensPair>& models,
                                        double band, double lowestLatitude, double pixelsPerDegree,
                                        std::vector<SeamShifts>& seamShifts) {
    const int level = levelAtMost(pyramid, 640);
    const double side = pyramid.sideAt(level);
    constexpr int kReach = 12;
    // Sampled at about the last model's scale at its rim.
    const LensPair& scale = models.back();
    const double halfFov = radians(0.5 * (scale.a.fovDegrees + scale.b.fovDegrees)) / 2;
    // The radii in fractions of the pyramid's side (for squares of one side,
    // exactly their mean).
    const double meanRadius = 0.5 * (scale.a.radius * (pyramid.layout.a.side / pyramid.side) +
                                     scale.b.radius * (pyramid.layout.b.side / pyramid.side));
    const double perRadian = meanRadius * side / halfFov;
    // Within the band, where both lenses' views reach: short of each rim by
    // the margin the views leave out (in a band a few degrees wide, patches
    // that reach past it are half covered, and a shift that covers more of
    // them looks like a match).
    const double radiusPixels = meanRadius * side;
    const double margin = (kRimMarginOfRadius * radiusPixels + kRimMarginPixels) / perRadian;
    const double reach = std::max(band - margin, 0.5 * band);
    const int bandRows = std::max(1, static_cast<int>(2 * reach * perRadian));
    // Rows of patches about 16 samples high, as many as fill the band best.
    const int patchRows = std::max(1, (bandRows + 8) / 16);
    const int patchHeight = std::clamp(bandRows / patchRows, 6, 16);
    const int patchWidth = std::max(16, 256 / patchHeight);
    const int columns = std::max(8, static_cast<int>(2 * kPi * perRadian / patchWidth));
    const int rows = patchRows * patchHeight + 2 * kReach;
    const double dTheta = 1 / perRadian;
    const Strip strip = makeStrip(columns * patchWidth, rows,
                                  kPi / 2 - (patchRows * patchHeight / 2.0 + kReach - 0.5) * dTheta,
                                  dTheta, lowestLatitude);
    std::vector<Misalignment> results(models.size());
    std::vector<std::vector<double>> shifts(models.size());
    seamShifts.assign(models.size(), {});
    std::vector<LensView> viewsA(models.size()), viewsB(models.size());
    for (const auto& frame : pyramid.levels) {
        for (std::size_t m = 0; m < models.size(); ++m) {
            viewLens(LensModel(LensId::A, models[m].a), frame[level],
                     pyramid.squareAt(LensId::A, level), strip, viewsA[m]);
            viewLens(LensModel(LensId::B, models[m].b), frame[level],
                     pyramid.squareAt(LensId::B, level), strip, viewsB[m]);
        }
        for (int pj = 0; pj < patchRows; ++pj) {
            for (int pi = 0; pi < columns; ++pi) {
                const Patch p{pi * patchWidth, kReach + pj * patchHeight, patchWidth, patchHeight};
                bool usable = true;
                for (std::size_t m = 0; m < models.size() && usable; ++m) {
                    double coverA, coverB;
                    const double spreadA = spreadOf(viewsA[m], strip, p, coverA);
                    const double spreadB = spreadOf(viewsB[m], strip, p, coverB);
                    usable = coverA >= 0.75 && coverB >= 0.75 &&
                             std::min(spreadA, spreadB) >= kDetailSpread;
                }
                if (!usable) continue;
                const double theta = strip.theta0 + (p.j0 + p.height / 2.0) * dTheta;
                // Azimuth 0 is the camera's right side, pi its left one.
                const double phi = (p.i0 + p.width / 2.0) * strip.dPhi;
                const int seam = std::cos(phi) >= 0 ? 0 : 1;
                for (std::size_t m = 0; m < models.size(); ++m) {
                    ++results[m].patches;
                    double si, sj;
                    if (!bestShift(viewsA[m], viewsB[m], strip, p, kReach, si, sj)) {
                        seamShifts[m][seam].push_back(std::numeric_limits<double>::infinity());
                        continue;
                    }
                    ++results[m].matched;
                    shifts[m].push_back(
                        degrees(std::hypot(si * strip.dPhi * std::sin(theta), sj * dTheta)));
                    seamShifts[m][seam].push_back(shifts[m].back());
                }
            }
        }
    }
    for (std::size_t m = 0; m < models.size(); ++m) {
        Misalignment& r = results[m];
        r.bandDegrees = degrees(patchRows * patchHeight / 2.0 * dTheta);
        r.medianDegrees = percentile(shifts[m], 0.5);
        r.p90Degrees = percentile(shifts[m], 0.9);
        r.medianPixels = r.medianDegrees * pixelsPerDegree;
        r.p90Pixels = r.p90Degrees * pixelsPerDegree;
        seamFigures(seamShifts[m][0], pixelsPerDegree, r.right);
        seamFigures(seamShifts[m][1], pixelsPerDegree, r.left);
    }
    return results;
}

// The median displacement over all patches, those without a match counting
// as beyond the search's reach (infinite): a model under which more patches
// match is not made to look worse by the hard ones it matches.
double medianOverAll(std::vector<double> shifts) {
    return shifts.empty() ? 0 : percentile(std::move(shifts), 0.5);
}

}  // namespace

std::string whyFitNotBetter(const SeamShifts& before, const SeamShifts& after) {
    auto all = [](const SeamShifts& s) {
        std::vector<double> v = s[0];
        v.insert(v.end(), s[1].begin(), s[1].end());
        return v;
    };
    const double b = medianOverAll(all(before)), a = medianOverAll(all(after));
    char text[200];
    auto figure = [](double d) {
        char t[40];
        if (std::isfinite(d))
            std::snprintf(t, sizeof t, "median %.2f degrees", d);
        else
            std::snprintf(t, sizeof t, "over half of the patches unmatched");
        return std::string(t);
    };
    bool better;
    if (std::isfinite(a) || std::isfinite(b)) {
        better = a < b - kMinImprovement;
    } else {
        // Fewer than half of the patches match under either: the model that
        // matches more of them is the better one.
        auto matched = [](const std::vector<double>& v) {
            return std::count_if(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
        };
        better = matched(all(after)) > matched(all(before));
    }
    if (!better) {
        std::snprintf(text, sizeof text,
                      "the fitted lenses do not align the seams better (%s, %s with the "
                      "default lens model)",
                      figure(a).c_str(), figure(b).c_str());
        return text;
    }
    static const char* const kSeamNames[2] = {"right", "left"};
    for (int seam = 0; seam < 2; ++seam) {
        if (after[seam].empty()) continue;
        const double sb = medianOverAll(before[seam]), sa = medianOverAll(after[seam]);
        if (!std::isfinite(sb) || sa <= sb + kSeamTolerance) continue;
        std::snprintf(text, sizeof text,
                      "the fitted lenses make the seam on the camera's %s side worse (%s, "
                      "%s with the default lens model)",
                      kSeamNames[seam], figure(sa).c_str(), figure(sb).c_str());
        return text;
    }
    return {};
}

namespace {

// Pixels of the frame per degree of view at the rim of a lens of the model.
double pixelsPerDegreeAtRim(const LensParams& p, double side) {
    const LensModel lens(LensId::A, p);
    const double theta = kPi / 2;
    const double dr = lens.radiusForAngle(theta + 1e-4) - lens.radiusForAngle(theta - 1e-4);
    return dr / 2e-4 * side * kPi / 180;
}

}  // namespace

bool measureSeamMisalignment(const Pyramid& pyramid, const CalibrationOptions& options,
                             CalibrationResult& result) {
    const LensParams defaults;
    const double perDegree = pixelsPerDegreeAtRim(result.lensA, pyramid.layout.a.side);
    // Both over the same band around the seam: the narrower of the two
    // models' overlaps.
    const double band = std::max(
        radians(1.0), radians(std::min(defaults.fovDegrees, result.lensA.fovDegrees) / 2 - 90));
    std::vector<SeamShifts> seamShifts;
    const auto figures =
        misalignments(pyramid, {{defaults, defaults}, {result.lensA, result.lensB}}, band,
                      radians(options.lowestLatitudeDegrees), perDegree, seamShifts);
    CalibrationReport& report = result.report;
    report.before = figures[0];
    report.after = figures[1];
    report.fittedA = result.lensA;
    report.fittedB = result.lensB;
    const Misalignment& after = report.after;
    if (after.matched >= kMinMatchedPatches && after.matched >= kMinMatchedShare * after.patches) {
        report.whyDefaultKept = whyFitNotBetter(seamShifts[0], seamShifts[1]);
        report.defaultKept = !report.whyDefaultKept.empty();
        if (report.defaultKept) result.lensA = result.lensB = defaults;
        return true;
    }
    result.status = CalibrationStatus::TooLittleTexture;
    char text[300];
    if (after.patches == 0)
        std::snprintf(text, sizeof text,
                      "too little detail near the seam to check the fit: no patch within %.1f "
                      "degrees of it has detail in both lenses; calibrate on a larger frame or "
                      "one with more detail around the camera's sides",
                      after.bandDegrees);
    else
        std::snprintf(text, sizeof text,
                      "the lenses do not show one scene where they overlap: %d of the %d patches "
                      "with detail within %.1f degrees of the seam match under the fitted model "
                      "(at least %d, and a quarter, needed); calibrate on frames of one camera "
                      "with detail around its sides",
                      after.matched, after.patches, after.bandDegrees, kMinMatchedPatches);
    result.message = text;
    return false;
}

Misalignment measureLenses(const Pyramid& pyramid, const CalibrationOptions& options,
                           const LensParams& a, const LensParams& b) {
    // The band a fit's report measures: the narrower of the default model's
    // overlap and these lenses'.
    const double band =
        std::max(radians(1.0), radians(std::min(LensParams{}.fovDegrees, a.fovDegrees) / 2 - 90));
    // Over the patches the default model covers too, as a fit's report
    // counts them: the figures of a fit and of a kept one compare.
    const LensParams defaults;
    std::vector<SeamShifts> seamShifts;
    return misalignments(pyramid, {{defaults, defaults}, {a, b}}, band,
                         radians(options.lowestLatitudeDegrees),
                         pixelsPerDegreeAtRim(a, pyramid.layout.a.side), seamShifts)
        .back();
}

}  // namespace bisphere::calibration
