#include "PictureLevel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace bisphere::motion {

namespace {

// The panorama is looked at no wider than this.
constexpr int kWidth = 1024;
// Rows within this latitude: nearer the poles the picture is stretched too
// far for its edges' directions to mean much.
constexpr double kMostLatitude = 70.0;
// An edge: a Sobel gradient of at least this (luma levels per pixel, times 8).
constexpr double kEdge = 48.0;
// The vote: up within kMostTilt degrees of the panorama's, in bins of kBin.
constexpr double kMostTilt = 40.0;
constexpr double kBin = 0.5;
// The edges agreeing with a direction: their great circles pass within this
// many degrees of it (first wide, then narrow).
constexpr double kWideAgreement = 2.0, kAgreement = 1.0;
// Too few vertical edges to tell (in pixels of the 1024-wide panorama), or
// all of them from one side (the second-largest spread of their normals
// below this share of the largest).
constexpr int kMinVerticals = 300;
constexpr double kMinSecondSpread = 0.05;
// The vote's best peaks tried, at least this many bins apart.
constexpr std::size_t kCandidates = 12;
constexpr int kPeakSeparation = 4;

Vec3 cross3(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The luma of the panorama averaged over f x f blocks.
std::vector<float> luma(const Image& p, int f, int& w, int& h) {
    w = p.width / f;
    h = p.height / f;
    std::vector<float> out(static_cast<std::size_t>(w) * h, 0.0f);
    for (int y = 0; y < h * f; ++y)
        for (int x = 0; x < w * f; ++x) {
            const std::uint8_t* q = p.pixel(x, y);
            out[static_cast<std::size_t>(y / f) * w + x / f] +=
                (0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2]) / static_cast<float>(f * f);
        }
    return out;
}

// The picture under a binomial blur (1 4 6 4 1, sigma about a pixel), wrapping
// around in azimuth: a stair-stepped edge then has the direction of its line,
// not of its steps.
std::vector<float> blurred(const std::vector<float>& in, int w, int h) {
    static constexpr float kTaps[5] = {1 / 16.0f, 4 / 16.0f, 6 / 16.0f, 4 / 16.0f, 1 / 16.0f};
    std::vector<float> across(in.size()), out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0;
            for (int k = -2; k <= 2; ++k)
                sum += kTaps[k + 2] * in[static_cast<std::size_t>(y) * w + (x + k + w) % w];
            across[static_cast<std::size_t>(y) * w + x] = sum;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0;
            for (int k = -2; k <= 2; ++k)
                sum += kTaps[k + 2] *
                       across[static_cast<std::size_t>(std::clamp(y + k, 0, h - 1)) * w + x];
            out[static_cast<std::size_t>(y) * w + x] = sum;
        }
    return out;
}

// The eigenvalues (ascending) and eigenvectors of a symmetric 3x3 matrix
// (Jacobi rotations).
void eigen(std::array<std::array<double, 3>, 3> a, std::array<double, 3>& values,
           std::array<Vec3, 3>& vectors) {
    std::array<std::array<double, 3>, 3> v{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        if (off < 1e-30) break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t =
                    (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    std::array<int, 3> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int i, int j) { return a[i][i] < a[j][j]; });
    for (int k = 0; k < 3; ++k) {
        const int i = order[static_cast<std::size_t>(k)];
        values[static_cast<std::size_t>(k)] = a[i][i];
        vectors[static_cast<std::size_t>(k)] = {v[0][i], v[1][i], v[2][i]};
    }
}

// The up fitted to the edges that agree with `start` (first loosely, then
// closely): the direction least present in their normals. Nothing when too
// few agree, or all from one side.
struct Fitted {
    Vec3 up;
    int verticals = 0;
};
std::optional<Fitted> fitUp(const std::vector<Vec3>& normals, Vec3 up) {
    std::array<double, 3> values{};
    Fitted fitted;
    for (const double agreement : {kWideAgreement, kAgreement, kAgreement / 2, kAgreement / 2}) {
        std::array<std::array<double, 3>, 3> m{};
        int count = 0;
        const double most = std::sin(radians(agreement));
        for (const Vec3& n : normals) {
            if (std::fabs(dot(n, up)) > most) continue;
            const double c[3] = {n.x, n.y, n.z};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) m[i][j] += c[i] * c[j];
            ++count;
        }
        fitted.verticals = count;
        if (count < kMinVerticals) return std::nullopt;
        std::array<Vec3, 3> vectors;
        eigen(m, values, vectors);
        up = vectors[0];
        if (up.y < 0) up = -1.0 * up;
    }
    // Vertical lines from one side only leave the up free to lean along them.
    if (!(values[1] > kMinSecondSpread * values[2])) return std::nullopt;
    fitted.up = up;
    return fitted;
}

// How many of the edges that are not vertical meet at two vanishing points
// on the horizon of `up` a quarter turn apart (each edge's great circle meets
// that horizon at one direction, taken modulo a half turn, in degrees).
double horizonScore(const std::vector<Vec3>& normals, Vec3 up) {
    const Vec3 e1 =
        bisphere::normalized(cross3(up, std::fabs(up.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 0, 1}));
    const Vec3 e2 = cross3(up, e1);
    std::array<double, 180> histogram{};
    const double vertical = std::sin(radians(kAgreement));
    for (const Vec3& n : normals) {
        if (std::fabs(dot(n, up)) <= vertical) continue;
        const Vec3 h = cross3(n, up);
        double phi = degrees(std::atan2(dot(h, e2), dot(h, e1)));
        phi = std::fmod(phi + 360.0, 180.0);
        histogram[static_cast<std::size_t>(phi) % 180] += 1;
    }
    double best = 0;
    for (int k = 0; k < 90; ++k) {
        auto around = [&](int c) {
            return histogram[static_cast<std::size_t>((c + 179) % 180)] +
                   histogram[static_cast<std::size_t>(c)] +
                   histogram[static_cast<std::size_t>((c + 1) % 180)];
        };
        best = std::max(best, around(k) + around(k + 90));
    }
    return best;
}

}  // namespace

std::optional<PictureUp> upFromPicture(const Image& panorama) {
    if (panorama.width < 64 || panorama.height < 32) return std::nullopt;
    const int f = std::max(1, (panorama.width + kWidth - 1) / kWidth);
    int w = 0, h = 0;
    const std::vector<float> plain = luma(panorama, f, w, h);
    const std::vector<float> y = blurred(plain, w, h);
    auto at = [&](int x, int row) {
        x = (x % w + w) % w;
        return y[static_cast<std::size_t>(row) * w + x];
    };
    auto direction = [&](double x, double row) { return directionAt({x / w, row / h}); };
    // Each edge pixel's great circle normal.
    std::vector<Vec3> normals;
    const int margin = static_cast<int>(std::ceil(h * (90 - kMostLatitude) / 180));
    for (int row = std::max(1, margin); row < std::min(h - 1, h - margin); ++row)
        for (int x = 0; x < w; ++x) {
            const double gx = (at(x + 1, row - 1) + 2 * at(x + 1, row) + at(x + 1, row + 1)) -
                              (at(x - 1, row - 1) + 2 * at(x - 1, row) + at(x - 1, row + 1));
            const double gy = (at(x - 1, row + 1) + 2 * at(x, row + 1) + at(x + 1, row + 1)) -
                              (at(x - 1, row - 1) + 2 * at(x, row - 1) + at(x + 1, row - 1));
            const double magnitude = std::hypot(gx, gy);
            if (magnitude < kEdge) continue;
            // Along the edge: across the gradient.
            const double ex = -gy / magnitude, ey = gx / magnitude;
            const double cx = x + 0.5, cy = row + 0.5;
            const Vec3 p = direction(cx, cy);
            const Vec3 ahead = direction(cx + 0.5 * ex, cy + 0.5 * ey);
            const Vec3 behind = direction(cx - 0.5 * ex, cy - 0.5 * ey);
            const Vec3 n = cross3(p, ahead - behind);
            const double length = norm(n);
            if (length > 1e-12) normals.push_back((1 / length) * n);
        }
    PictureUp found;
    found.edges = static_cast<int>(normals.size());
    // The vote: up = (tan a, 1, tan b) normalised, a and b within kMostTilt.
    const int bins = static_cast<int>(std::lround(2 * kMostTilt / kBin)) + 1;
    std::vector<float> votes(static_cast<std::size_t>(bins) * bins, 0.0f);
    auto angleOf = [&](int bin) { return radians(-kMostTilt + bin * kBin); };
    // The bins' tangents, and the tangents of the bounds between them: bin j
    // holds the angles whose tangent lies in [bound[j], bound[j + 1]).
    std::vector<double> tangent(static_cast<std::size_t>(bins)),
        bound(static_cast<std::size_t>(bins) + 1);
    for (int i = 0; i < bins; ++i) tangent[static_cast<std::size_t>(i)] = std::tan(angleOf(i));
    for (int i = 0; i <= bins; ++i)
        bound[static_cast<std::size_t>(i)] = std::tan(radians(-kMostTilt + (i - 0.5) * kBin));
    for (const Vec3& n : normals) {
        // n.x tan a + n.y + n.z tan b = 0, solved for the larger of n.x, n.z:
        // the other tangent is linear in this one, so its bin moves one way
        // only as this one's grows, and is followed step by step.
        const bool alongA = std::fabs(n.z) >= std::fabs(n.x);
        const double across = alongA ? n.z : n.x, along = alongA ? n.x : n.z;
        // The bins i whose line falls within the vote's: most edges (those
        // far from vertical) have none.
        int from = 0, to = bins;
        const double slope = -along / across, offset = -n.y / across;
        if (std::fabs(slope) > 1e-12) {
            double t0 = (bound.front() - offset) / slope, t1 = (bound.back() - offset) / slope;
            if (t0 > t1) std::swap(t0, t1);
            from = static_cast<int>(std::lower_bound(tangent.begin(), tangent.end(), t0) -
                                    tangent.begin());
            to = static_cast<int>(std::upper_bound(tangent.begin(), tangent.end(), t1) -
                                  tangent.begin());
        } else if (offset < bound.front() || offset >= bound.back()) {
            continue;
        }
        int j = -1;
        for (int i = from; i < to; ++i) {
            const double other = -(n.y + along * tangent[static_cast<std::size_t>(i)]) / across;
            if (j < 0)
                j = static_cast<int>(std::upper_bound(bound.begin(), bound.end(), other) -
                                     bound.begin()) -
                    1;
            while (j >= 0 && other < bound[static_cast<std::size_t>(j)]) --j;
            while (j < bins && other >= bound[static_cast<std::size_t>(j) + 1]) ++j;
            if (j < 0 || j >= bins) {
                // Below every bin: the search starts afresh at the next.
                j = -1;
                continue;
            }
            const int a = alongA ? i : j, b = alongA ? j : i;
            votes[static_cast<std::size_t>(a) * bins + b] += 1.0f;
        }
    }
    // The peaks of the votes (smoothed over 3 x 3 bins), best first, at
    // least kPeakSeparation bins apart.
    std::vector<std::pair<double, std::pair<int, int>>> peaks;
    for (int a = 1; a + 1 < bins; ++a)
        for (int b = 1; b + 1 < bins; ++b) {
            double sum = 0;
            for (int da = -1; da <= 1; ++da)
                for (int db = -1; db <= 1; ++db)
                    sum += votes[static_cast<std::size_t>(a + da) * bins + b + db];
            if (sum > 0) peaks.push_back({sum, {a, b}});
        }
    std::sort(peaks.begin(), peaks.end(),
              [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::pair<int, int>> candidates;
    for (const auto& peak : peaks) {
        const int a = peak.second.first, b = peak.second.second;
        const bool apart = std::all_of(candidates.begin(), candidates.end(), [&](const auto& c) {
            return std::max(std::abs(c.first - a), std::abs(c.second - b)) > kPeakSeparation;
        });
        if (apart) candidates.push_back(peak.second);
        if (candidates.size() == kCandidates) break;
    }
    // Each candidate fitted to the edges that agree with it, and scored as a
    // frame of a built world: its vertical edges, and the horizontal ones
    // that meet at two vanishing points a quarter turn apart on its horizon
    // (two long lines that cross gather many votes too, but leave the
    // horizon's lines scattered).
    double bestScore = -1;
    for (const auto& [a, b] : candidates) {
        const std::optional<Fitted> fitted = fitUp(
            normals, bisphere::normalized(Vec3{std::tan(angleOf(a)), 1.0, std::tan(angleOf(b))}));
        if (!fitted) continue;
        const double score = fitted->verticals + horizonScore(normals, fitted->up);
        if (score > bestScore) {
            bestScore = score;
            found.up = fitted->up;
            found.verticals = fitted->verticals;
        }
    }
    if (bestScore < 0) return std::nullopt;
    return found;
}

Quat levelling(const Vec3& up) {
    return between(bisphere::normalized(up), Vec3{0, 1, 0});
}

std::optional<int> levelPath(CameraPath& path, const std::vector<TimedUp>& ups) {
    const std::vector<double>& t = path.times;
    if (t.empty() || ups.size() < 2) return std::nullopt;
    // Each up in the path's world, at the frame nearest its time.
    std::vector<TimedUp> world;
    for (const TimedUp& u : ups) {
        const auto next = std::lower_bound(t.begin(), t.end(), u.time);
        std::size_t i = static_cast<std::size_t>(next - t.begin());
        if (i == t.size() || (i > 0 && u.time - t[i - 1] < *next - u.time)) --i;
        world.push_back({u.time, rotate(path.orientations[i], u.up)});
    }
    // The ones within kAgree degrees of their mean, the mean taken again
    // until they stay the same.
    constexpr double kAgree = 4.0;
    std::vector<char> agrees(world.size(), 1);
    for (int round = 0; round < 8; ++round) {
        Vec3 sum;
        for (std::size_t j = 0; j < world.size(); ++j)
            if (agrees[j]) sum = sum + world[j].up;
        if (norm(sum) < 1e-9) return std::nullopt;
        const Vec3 mean = (1.0 / norm(sum)) * sum;
        std::vector<char> next(world.size());
        for (std::size_t j = 0; j < world.size(); ++j)
            next[j] = degrees(std::acos(std::clamp(dot(mean, world[j].up), -1.0, 1.0))) <= kAgree;
        if (next == agrees) break;
        agrees = std::move(next);
    }
    const int agreeing = static_cast<int>(std::count(agrees.begin(), agrees.end(), 1));
    if (agreeing < 2 || 2 * agreeing < static_cast<int>(world.size())) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Weights relative to the nearest look's, so that none underflows.
        double nearest = INFINITY;
        for (std::size_t j = 0; j < world.size(); ++j)
            if (agrees[j]) nearest = std::min(nearest, std::fabs(world[j].time - t[i]));
        Vec3 sum;
        for (std::size_t j = 0; j < world.size(); ++j) {
            if (!agrees[j]) continue;
            const double d = std::fabs(world[j].time - t[i]);
            sum =
                sum + std::exp((nearest * nearest - d * d) / (2 * kLevelSeconds * kLevelSeconds)) *
                          world[j].up;
        }
        path.orientations[i] =
            normalized(levelling((1.0 / norm(sum)) * sum) * path.orientations[i]);
    }
    path.gravity = true;
    return agreeing;
}

}  // namespace bisphere::motion
