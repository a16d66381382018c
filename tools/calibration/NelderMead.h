// The downhill simplex method (Nelder and Mead): minimises a function of a few
// variables without derivatives, which suits costs measured on pictures, where
// a derivative would be mostly noise. Internal to the lens library.
#pragma once

#include <functional>
#include <vector>

namespace bisphere {

struct SimplexMinimum {
    // The best vertex of the last simplex and its value.
    std::vector<double> point;
    double value = 0;
    // How often the function was called.
    int evaluations = 0;
};

// Minimises `function` from `start`, the first simplex reaching `steps` (none
// of them 0) along each axis. It stops once every vertex lies within
// `tolerance` steps of the best one along every axis, or once it has called
// the function `maxEvaluations` times: the first simplex and the iteration
// under way may take it past that by up to one more than the number of
// variables.
SimplexMinimum nelderMead(const std::function<double(const std::vector<double>&)>& function,
                          const std::vector<double>& start, const std::vector<double>& steps,
                          int maxEvaluations, double tolerance);

}  // namespace bisphere
