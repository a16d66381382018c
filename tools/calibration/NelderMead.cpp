/*
 * Minimises a function of several variables with the Nelder–Mead simplex. It builds n + 1 vertices
 * from the start and per-coordinate steps, then repeatedly sorts them by value and replaces the
 * worst by reflection, expansion or contraction through the centroid of the others, shrinking all
 * towards the best when none helps. It returns the best vertex, its value and the number of
 * evaluations.
 */
#include "NelderMead.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace bisphere {

SimplexMinimum nelderMead(const std::function<double(const std::vector<double>&)>& function,
                          const std::vector<double>& start, const std::vector<double>& steps,
                          int maxEvaluations, double tolerance) {
    using Vector = std::vector<double>;
    int evaluations = 0;
    auto f = [&](const Vector& x) {
        ++evaluations;
        return function(x);
    };
    const std::size_t n = start.size();
    std::vector<Vector> simplex(n + 1, start);
    std::vector<double> values(n + 1);
    // Start (1, 1) with steps (0.1, 0.2) gives vertices (1, 1), (1.1, 1) and (1, 1.2), costing n +
    // 1 evaluations at once.
    for (std::size_t i = 0; i < n; ++i) simplex[i + 1][i] += steps[i];
    for (std::size_t i = 0; i <= n; ++i) values[i] = f(simplex[i]);
    std::vector<std::size_t> order(n + 1);
    // The budget is checked only here, so the last iteration can overshoot maxEvaluations by its
    // own evaluations, up to n + 2 when it shrinks.
    while (evaluations < maxEvaluations) {
        for (std::size_t i = 0; i <= n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
        const std::size_t lo = order[0], hi = order[n], second = order[n - 1];
        // Converged when every vertex is within `tolerance` steps of the best.
        double extent = 0;
        for (std::size_t i = 0; i <= n; ++i)
            for (std::size_t k = 0; k < n; ++k)
                extent = std::max(extent, std::abs(simplex[i][k] - simplex[lo][k]) / steps[k]);
        if (extent < tolerance) break;
        Vector centroid(n, 0.0);
        for (std::size_t i = 0; i <= n; ++i)
            if (i != hi)
                for (std::size_t k = 0; k < n; ++k) centroid[k] += simplex[i][k] / n;
        // The point at t along the line from the centroid through the worst
        // vertex (t = -1 reflects it, -2 expands, +-0.5 contracts).
        auto along = [&](double t) {
            Vector p(n);
            for (std::size_t k = 0; k < n; ++k)
                p[k] = centroid[k] + t * (simplex[hi][k] - centroid[k]);
            return p;
        };
        auto replaceWorst = [&](const Vector& p, double v) {
            simplex[hi] = p;
            values[hi] = v;
        };
        const Vector reflected = along(-1);
        const double fr = f(reflected);
        if (fr < values[lo]) {
            const Vector expanded = along(-2);
            const double fe = f(expanded);
            if (fe < fr)
                replaceWorst(expanded, fe);
            else
                replaceWorst(reflected, fr);
        } else if (fr < values[second]) {
            replaceWorst(reflected, fr);
        } else {
            // Contracts outside, towards the reflected point, when it beat the worst vertex;
            // otherwise inside, towards the worst.
            const Vector contracted = along(fr < values[hi] ? -0.5 : 0.5);
            const double fc = f(contracted);
            if (fc < std::min(fr, values[hi])) {
                replaceWorst(contracted, fc);
            } else {
                // Shrink every vertex towards the best one.
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == lo) continue;
                    for (std::size_t k = 0; k < n; ++k)
                        simplex[i][k] = simplex[lo][k] + 0.5 * (simplex[i][k] - simplex[lo][k]);
                    values[i] = f(simplex[i]);
                }
            }
        }
    }
    // Searches the values again, since the last step may have changed them after the sort.
    const std::size_t lo =
        static_cast<std::size_t>(std::min_element(values.begin(), values.end()) - values.begin());
    return {simplex[lo], values[lo], evaluations};
}

}  // namespace bisphere
