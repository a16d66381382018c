// A steadied path through one noisy series (a heading, one axis of a turn):
// the path that keeps rests exactly at rest, pans as straight lines and eases
// between them, found as the L1-optimal camera path of Grundmann, Kwatra and
// Essa ("Auto-directed video stabilization with robust L1 optimal camera
// paths", CVPR 2011), with a corridor instead of a crop window and a refit that
// takes the L1 penalties' pull off the result.
//
// 1. The smooth path: minimise w1 |D p| + w2 |D^2 p| + w3 |D^3 p| (sums of
//    absolute first, second and third differences) plus how far p leaves a
//    corridor of +-3 shake widths about the series. L1 makes most differences
//    exactly zero: still stretches, straight pans, parabolic corners.
// 2. The refit: the pieces where |D^2 p| = 0 stay straight, and p is fitted
//    again to the series itself (least absolute deviations, corners still
//    paying w2 and w3), so that a pan's ends are where the camera went, not
//    where the penalties pulled them.
// 3. The rests: a straight piece whose slope is within three standard errors
//    of zero (or moves less than 0.1 over its length) is held still, and the
//    refit is done again.
//
// The weights scale with the time constant, in frames: w1 = 0.3 N,
// w2 = 0.03 N^2, w3 = 1e-4 N^3; they were tuned on rendered rest-pan-rest and
// steady-pan paths with 2 degrees of shake and judged on others.
#pragma once

#include <optional>
#include <vector>

namespace bisphere::motion {

// The steadied series, or nothing when a linear program could not be solved
// (the caller keeps its own smoother's). `reference` is a smooth path through
// the series (the caller's own smoother's), from which the shake's width is
// measured; `frames` is the time constant in frames (at least 1). Series of
// fewer than four values come back unchanged.
std::optional<std::vector<double>> l1Path(const std::vector<double>& series,
                                          const std::vector<double>& reference, double frames);

// The shake's width: the robust spread (1.4826 x median absolute deviation)
// of the series about `smooth`.
double shakeWidth(const std::vector<double>& series, const std::vector<double>& smooth);

}  // namespace bisphere::motion
