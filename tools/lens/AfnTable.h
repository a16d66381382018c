// Lens calibration tables in the stitcher's version-2 layout.
//
// A table is 114928 bytes: the bytes A8 54 20 20, the column and row counts as
// big-endian 16-bit numbers, then one 8-byte record per grid point, row by row.
// A record holds the X and Y position in the lens image as big-endian unsigned
// 32-bit numbers with 8 fraction bits, in units where the lens's square spans
// 18 to 2898 (so X = 2880 * x + 18 for a square fraction x).
//
// Grid point (column c, row r) of a 169 x 85 table stands for the point
// (c / 168, r / 84) of the lens's intermediate equirectangular image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LensModel.h"

namespace bisphere {

constexpr std::size_t kAfnTableSize = 114928;
constexpr int kAfnColumns = 169;
constexpr int kAfnRows = 85;

// Table position of a square fraction, and back.
inline double afnFromSquare(double f) {
    return 2880.0 * f + 18.0;
}
inline double squareFromAfn(double a) {
    return (a - 18.0) / 2880.0;
}

// The table for one lens of the model.
std::vector<std::uint8_t> makeAfnTable(const LensModel& lens);

// A decoded table: grid size and the positions (in square fractions) of every
// grid point, row by row.
struct AfnGrid {
    int columns = 0;
    int rows = 0;
    std::vector<SquarePoint> points;

    const SquarePoint& at(int column, int row) const {
        return points[static_cast<std::size_t>(row) * columns + column];
    }
};

// The square point at (s, t) of the lens's own equirectangular image (both
// 0..1, clamped), bilinear between the grid points around it.
SquarePoint interpolate(const AfnGrid& grid, double s, double t);

// Decodes a table. Throws std::runtime_error with a reason when the block is
// not a version-2 table of the right size or its grid does not fit.
AfnGrid decodeAfnTable(const std::uint8_t* data, std::size_t size);

}  // namespace bisphere
