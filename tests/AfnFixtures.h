// Small AFN tables made in memory for the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/AfnTable.h"

namespace afn {

inline void putBigEndian(std::vector<unsigned char>& t, size_t at, std::uint32_t v) {
    t[at] = static_cast<unsigned char>(v >> 24);
    t[at + 1] = static_cast<unsigned char>(v >> 16);
    t[at + 2] = static_cast<unsigned char>(v >> 8);
    t[at + 3] = static_cast<unsigned char>(v);
}

// A version-2 table of the right length with the given header and zero records.
inline std::vector<unsigned char> emptyTable(unsigned cols, unsigned rows) {
    std::vector<unsigned char> t(Bisphere::AfnTable::kTableSize, 0);
    t[0] = 0xA8, t[1] = 0x54, t[2] = 0x20, t[3] = 0x20;
    t[4] = static_cast<unsigned char>(cols >> 8), t[5] = static_cast<unsigned char>(cols);
    t[6] = static_cast<unsigned char>(rows >> 8), t[7] = static_cast<unsigned char>(rows);
    return t;
}

// Record i = (x, y) in the 2944 space, rounded to the 1/256 fixed point.
inline void putRecord(std::vector<unsigned char>& t, size_t i, double x, double y) {
    putBigEndian(t, 8 + 8 * i, static_cast<std::uint32_t>(std::lround(x * 256.0)));
    putBigEndian(t, 8 + 8 * i + 4, static_cast<std::uint32_t>(std::lround(y * 256.0)));
}

// A grid whose point (c, r) samples the lens square at the fraction
// (c / (cols - 1), r / (rows - 1)): the square stretched over the whole target.
inline std::vector<unsigned char> identityTable(unsigned cols = 169, unsigned rows = 85) {
    std::vector<unsigned char> t = emptyTable(cols, rows);
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned c = 0; c < cols; ++c) {
            const double fx = static_cast<double>(c) / (cols - 1);
            const double fy = static_cast<double>(r) / (rows - 1);
            putRecord(t, r * cols + c, 18.0 + 2880.0 * fx, 18.0 + 2880.0 * fy);
        }
    }
    return t;
}

}  // namespace afn
