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
    auto binOf = [&](double angle) {
        return static_cast<int>(std::lround((degrees(angle) + kMostTilt) / kBin));
    };
    for (const Vec3& n : normals) {
        // n.x tan a + n.y + n.z tan b = 0, solved for the larger of n.x, n.z.
        const bool alongA = std::fabs(n.z) >= std::fabs(n.x);
        for (int i = 0; i < bins; ++i) {
            const double t = std::tan(angleOf(i));
            const double other =
                alongA ? std::atan(-(n.y + n.x * t) / n.z) : std::atan(-(n.y + n.z * t) / n.x);
            const int j = binOf(other);
            if (j < 0 || j >= bins) continue;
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

}  // namespace bisphere::motion
