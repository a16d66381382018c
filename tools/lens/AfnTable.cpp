/*
 * Builds, decodes and samples the stitcher's version-2 lens tables. makeAfnTable walks the 169 x
 * 85 grid row by row. For each grid point it projects the point's direction through the lens model
 * and writes the square position, in table units, as big-endian fixed point after the header.
 * decodeAfnTable goes the other way through the core library's reader and undoes the unit and
 * fixed-point steps into an AfnGrid of square fractions. interpolate samples that grid bilinearly.
 */
#include "AfnTable.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/AfnTable.h"

namespace bisphere {

namespace {

// These are the four leading bytes that mark a version-2 table; the library reader reports
// WrongVersion for a block that does not start with them.
constexpr std::uint8_t kVersion2[4] = {0xA8, 0x54, 0x20, 0x20};

// Most significant byte first, so 0x01020304 is written as 01 02 03 04.
void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Fixed point with 8 fraction bits, rounded to nearest and clamped into the
// unsigned 32-bit range.
std::uint32_t toFixed(double value) {
    // For example, table position 18.5 scales to 4736 and 2898 scales to 741888.
    const double scaled = std::round(value * 256.0);
    // The negated test also sends NaN to 0, together with zero and negative values.
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(scaled);
}

}  // namespace

std::vector<std::uint8_t> makeAfnTable(const LensModel& lens) {
    std::vector<std::uint8_t> table(kAfnTableSize, 0);
    std::copy(std::begin(kVersion2), std::end(kVersion2), table.begin());
    // Each count is written as two big-endian bytes, so 169 becomes 0x00, 0xA9.
    table[4] = static_cast<std::uint8_t>(kAfnColumns >> 8);
    table[5] = static_cast<std::uint8_t>(kAfnColumns & 0xFF);
    table[6] = static_cast<std::uint8_t>(kAfnRows >> 8);
    table[7] = static_cast<std::uint8_t>(kAfnRows & 0xFF);

    // The inner loop advances one record per column, so points are stored row by row, matching
    // AfnGrid::at's row * columns + column.
    std::uint8_t* record = table.data() + Bisphere::AfnTable::kHeaderSize;
    for (int row = 0; row < kAfnRows; ++row) {
        for (int column = 0; column < kAfnColumns;
             ++column, record += Bisphere::AfnTable::kRecordSize) {
            // Column c and row r stand for (c / 168, r / 84), so column 84, row 42 is the centre
            // (0.5, 0.5).
            const Vec3 d = directionAtIntermediate(static_cast<double>(column) / (kAfnColumns - 1),
                                                   static_cast<double>(row) / (kAfnRows - 1));
            const SquarePoint s = lens.project(d);
            putBigEndian32(record, toFixed(afnFromSquare(s.x)));
            putBigEndian32(record + 4, toFixed(afnFromSquare(s.y)));
        }
    }
    return table;
}

AfnGrid decodeAfnTable(const std::uint8_t* data, std::size_t size) {
    // The library's own reader: what it accepts is what the engines accept.
    const Bisphere::AfnTable table(data, static_cast<unsigned long>(size));
    switch (table.status()) {
        case Bisphere::AfnTableStatus::Ok:
            break;
        case Bisphere::AfnTableStatus::WrongSize:
            throw std::runtime_error("a lens table must be " + std::to_string(kAfnTableSize) +
                                     " bytes, not " + std::to_string(data ? size : 0));
        case Bisphere::AfnTableStatus::WrongVersion:
            throw std::runtime_error("not a version-2 lens table (wrong first bytes)");
        case Bisphere::AfnTableStatus::GridDoesNotFit:
            throw std::runtime_error("lens table grid " + std::to_string(table.verts_cols()) +
                                     " x " + std::to_string(table.verts_rows()) +
                                     " does not fit a table");
    }
    AfnGrid grid;
    grid.columns = table.verts_cols();
    grid.rows = table.verts_rows();
    // The count comes from the grid size the table itself declares, not from kAfnColumns and
    // kAfnRows.
    const unsigned long count = static_cast<unsigned long>(grid.columns) * grid.rows;
    grid.points.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
        grid.points.push_back(
            {squareFromAfn(table.fixedX(i) / 256.0), squareFromAfn(table.fixedY(i) / 256.0)});
    return grid;
}

SquarePoint interpolate(const AfnGrid& grid, double s, double t) {
    const double gx = std::clamp(s, 0.0, 1.0) * (grid.columns - 1);
    const double gy = std::clamp(t, 0.0, 1.0) * (grid.rows - 1);
    // Capping at columns - 2 keeps x0 + 1 inside the grid at s = 1: with 169 columns, gx = 168
    // gives x0 = 167 and fx = 1, which is exactly the last column. This needs at least two columns
    // and two rows.
    const int x0 = std::min(static_cast<int>(gx), grid.columns - 2);
    const int y0 = std::min(static_cast<int>(gy), grid.rows - 2);
    const double fx = gx - x0, fy = gy - y0;
    const SquarePoint& p00 = grid.at(x0, y0);
    const SquarePoint& p10 = grid.at(x0 + 1, y0);
    const SquarePoint& p01 = grid.at(x0, y0 + 1);
    const SquarePoint& p11 = grid.at(x0 + 1, y0 + 1);
    auto mix = [](double a, double b, double f) { return a + f * (b - a); };
    // The corner points are blended along x within each row first, then the two rows are blended
    // by fy.
    return {mix(mix(p00.x, p10.x, fx), mix(p01.x, p11.x, fx), fy),
            mix(mix(p00.y, p10.y, fx), mix(p01.y, p11.y, fx), fy)};
}

}  // namespace bisphere
