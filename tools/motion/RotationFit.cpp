/*
 * Fits the rotation that turns one set of unit directions onto another. fitSubset sums the pairs'
 * 3x3 correlation, builds Horn's symmetric 4x4 matrix from it, and takes that matrix's leading
 * eigenvector (from leadingEigenvector) as the quaternion. fitRotation runs it on every pair.
 * fitRotationRobust runs it on random two-pair samples from a seeded generator, keeps the rotation
 * the most pairs agree with to within a chord limit, then refits on the agreeing pairs for up to
 * three rounds.
 */
#include "RotationFit.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace bisphere::motion {

namespace {

// The eigenvector of the largest eigenvalue of a symmetric 4x4 matrix
// (cyclic Jacobi rotations).
void leadingEigenvector(double a[4][4], double out[4]) {
    // v gathers the rotations, so its columns end as the eigenvectors while a is diagonalised in
    // place; the caller's matrix is overwritten.
    double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
        // Stops once the off-diagonal sum of squares is negligible, and otherwise after 50 sweeps.
        if (off < 1e-30) break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) continue;
                // t is the tangent of the angle that zeroes a[p][q]; taking the root of smaller
                // magnitude keeps |t| <= 1 and the rotation at most 45 degrees.
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t =
                    (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    // The diagonal now holds the eigenvalues; the column of the largest is the answer.
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (a[i][i] > a[best][best]) best = i;
    for (int k = 0; k < 4; ++k) out[k] = v[k][best];
}

Quat fitSubset(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
               const std::vector<std::size_t>& use) {
    // s[r][c] sums from_r * to_c over the chosen pairs.
    double s[3][3] = {};
    for (std::size_t i : use) {
        const double f[3] = {from[i].x, from[i].y, from[i].z};
        const double t[3] = {to[i].x, to[i].y, to[i].z};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s[r][c] += f[r] * t[c];
    }
    const double xx = s[0][0], xy = s[0][1], xz = s[0][2], yx = s[1][0], yy = s[1][1], yz = s[1][2],
                 zx = s[2][0], zy = s[2][1], zz = s[2][2];
    // Its leading eigenvector is the unit quaternion (w, x, y, z) maximising the sum of to[i] . R
    // from[i], which is the same as minimising the squared distances; q and -q give the same
    // rotation.
    double n[4][4] = {{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                      {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                      {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                      {xy - yx, zx + xz, yz + zy, -xx - yy + zz}};
    double q[4];
    leadingEigenvector(n, q);
    return normalized({q[0], q[1], q[2], q[3]});
}

}  // namespace

Quat fitRotation(const std::vector<Vec3>& from, const std::vector<Vec3>& to) {
    // Entries past the shorter vector's length are ignored.
    std::vector<std::size_t> all(std::min(from.size(), to.size()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (all.empty()) return {};
    return fitSubset(from, to, all);
}

RobustFit fitRotationRobust(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                            double tolerance, int iterations, unsigned seed) {
    const std::size_t n = std::min(from.size(), to.size());
    RobustFit best;
    // With fewer than two pairs there is nothing to sample: no pairs gives the identity, one pair
    // its own fit, and inliers is n either way.
    if (n < 2) {
        best.rotation = fitRotation(from, to);
        best.inliers = static_cast<int>(n);
        return best;
    }
    // The distance between two unit vectors an angle theta apart is 2 sin(theta / 2); a tolerance
    // of 0.02 radians gives a limit of about 0.02.
    const double limit = 2 * std::sin(tolerance / 2);  // chord of the angle
    auto agreeing = [&](const Quat& r) {
        std::vector<std::size_t> in;
        for (std::size_t i = 0; i < n; ++i)
            if (norm(rotate(r, from[i]) - to[i]) < limit) in.push_back(i);
        return in;
    };
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::vector<std::size_t> bestSet;
    for (int k = 0; k < iterations; ++k) {
        const std::size_t a = pick(random), b = pick(random);
        // A repeated index still uses up an iteration.
        if (a == b) continue;
        // Two pairs fix a rotation when their directions are apart.
        if (norm(cross(from[a], from[b])) < 0.05) continue;
        const std::vector<std::size_t> in = agreeing(fitSubset(from, to, {a, b}));
        // Only a strictly larger set replaces the best, so the first of equal sets is kept.
        if (in.size() > bestSet.size()) bestSet = in;
    }
    // No sample found two agreeing pairs: the plain fit on all pairs is returned with no inliers.
    if (bestSet.size() < 2) {
        best.rotation = fitRotation(from, to);
        best.inliers = 0;
        return best;
    }
    // Refined on its pairs, which may bring in more.
    for (int round = 0; round < 3; ++round) {
        best.rotation = fitSubset(from, to, bestSet);
        const std::vector<std::size_t> in = agreeing(best.rotation);
        // Stops when the refit gathers no more pairs; bestSet stays the set the last rotation was
        // fitted on.
        if (in.size() <= bestSet.size()) break;
        bestSet = in;
    }
    best.inliers = static_cast<int>(bestSet.size());
    return best;
}

}  // namespace bisphere::motion
