// The downhill simplex minimiser the lens calibration refines with: it reaches
// the minimum of smooth functions (a curved valley, and a bowl behind a flat
// wall like the calibration's cost outside its search range), and it keeps to
// its budget, returning the best point it evaluated. The phases' pieces run
// on several threads, each exactly once, and a failing piece's error reaches
// the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/InParallel.h"
#include "calibration/NelderMead.h"

namespace bisphere {
namespace {

using Vector = std::vector<double>;

struct MinimumCase {
    const char* name;
    std::function<double(const Vector&)> function;
    Vector start, steps, minimum;
};

double rosenbrock(const Vector& x) {
    return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
}

// A tilted, unevenly scaled bowl in four variables, minimum at (2, -1, 0.5, 3),
// below 2 everywhere, and 2 wherever a variable leaves [-6, 6].
double walledBowl(const Vector& x) {
    const Vector centre = {2, -1, 0.5, 3}, scale = {1, 4, 0.5, 2};
    double v = 0.1 * (x[0] - centre[0]) * (x[1] - centre[1]);
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (std::abs(x[k]) > 6) return 2;
        v += scale[k] * (x[k] - centre[k]) * (x[k] - centre[k]);
    }
    return -2 * std::expm1(-v / 50);
}

class NelderMeadMinimumTest : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(NelderMeadMinimumTest, ReachesTheMinimum) {
    const MinimumCase& c = GetParam();
    const SimplexMinimum m = nelderMead(c.function, c.start, c.steps, 5000, 1e-7);
    ASSERT_EQ(m.point.size(), c.minimum.size());
    for (std::size_t k = 0; k < c.minimum.size(); ++k)
        EXPECT_NEAR(m.point[k], c.minimum[k], 1e-3) << "variable " << k;
    EXPECT_EQ(m.value, c.function(m.point));
    EXPECT_LT(m.evaluations, 5000) << "stopped by its budget, not by converging";
}

INSTANTIATE_TEST_SUITE_P(
    Functions, NelderMeadMinimumTest,
    ::testing::Values(MinimumCase{"rosenbrock_valley", rosenbrock, {-1.2, 1}, {0.5, 0.5}, {1, 1}},
                      // Starting by the wall, the first simplex reaching past it.
                      MinimumCase{"bowl_behind_a_wall",
                                  walledBowl,
                                  {5.5, 5.5, -5.5, 5.5},
                                  {1, 1, 1, 1},
                                  {2, -1, 0.5, 3}}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) { return std::string(info.param.name); });

TEST(NelderMead, KeepsToItsBudgetAndReturnsTheBestPointItEvaluated) {
    for (int budget : {1, 10, 57}) {
        int calls = 0;
        double lowest = std::numeric_limits<double>::infinity();
        Vector lowestAt;
        auto counted = [&](const Vector& x) {
            ++calls;
            const double v = rosenbrock(x);
            if (v < lowest) {
                lowest = v;
                lowestAt = x;
            }
            return v;
        };
        const SimplexMinimum m = nelderMead(counted, {-1.2, 1}, {0.5, 0.5}, budget, 1e-12);
        EXPECT_EQ(m.evaluations, calls) << "budget " << budget;
        // The first simplex (3 points), then iterations of at most 4 calls.
        EXPECT_LE(calls, std::max(budget, 3) + 3) << "budget " << budget;
        EXPECT_GE(calls, std::min(budget, 3)) << "budget " << budget;
        EXPECT_EQ(m.value, lowest) << "budget " << budget;
        EXPECT_EQ(m.point, lowestAt) << "budget " << budget;
    }
}

TEST(InParallel, EveryPieceOnceAndTheFirstErrorPassedOn) {
    for (const std::size_t workers : {1u, 3u, 16u}) {
        std::vector<int> runs(100, 0);
        std::vector<std::size_t> by(100);
        calibration::inParallel(runs.size(), workers, [&](std::size_t i, std::size_t worker) {
            ++runs[i];
            by[i] = worker;
        });
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; }));
        EXPECT_LT(*std::max_element(by.begin(), by.end()), workers);
        EXPECT_THROW(calibration::inParallel(runs.size(), workers,
                                             [](std::size_t i, std::size_t) {
                                                 if (i == 7) throw std::runtime_error("piece 7");
                                             }),
                     std::runtime_error);
    }
}

}  // namespace
}  // namespace bisphere
