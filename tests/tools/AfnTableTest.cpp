// Lens tables written from the lens model: layout, encoding and the grid's
// meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "lens/AfnTable.h"

namespace bisphere {
namespace {

std::uint32_t recordWord(const std::vector<std::uint8_t>& table, int column, int row, int word) {
    const std::size_t at =
        8 + (static_cast<std::size_t>(row) * kAfnColumns + column) * 8 + word * 4;
    return std::uint32_t{table[at]} << 24 | std::uint32_t{table[at + 1]} << 16 |
           std::uint32_t{table[at + 2]} << 8 | table[at + 3];
}

TEST(AfnWriterTest, HeaderAndSizeAreThoseOfAVersion2Table) {
    const auto table = makeAfnTable(LensModel(LensId::A, LensParams{}));
    ASSERT_EQ(table.size(), 114928u);
    const std::vector<std::uint8_t> header(table.begin(), table.begin() + 8);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0xA8, 0x54, 0x20, 0x20, 0x00, 0xA9, 0x00, 0x55}));
}

TEST(AfnWriterTest, OpticalAxisRowLandsOnTheSquareCentre) {
    // Lens A's axis is the intermediate image's first row, lens B's its last.
    // The square's centre is 1458 table units, 1458 * 256 in fixed point.
    for (LensId id : {LensId::A, LensId::B}) {
        const auto table = makeAfnTable(LensModel(id, LensParams{}));
        const int row = id == LensId::A ? 0 : kAfnRows - 1;
        for (int column : {0, 42, 100, 168}) {
            EXPECT_EQ(recordWord(table, column, row, 0), 1458u * 256) << column;
            EXPECT_EQ(recordWord(table, column, row, 1), 1458u * 256) << column;
        }
    }
}

TEST(AfnWriterTest, MiddleRowIsTheCircleNinetyDegreesOffAxis) {
    const LensModel lens(LensId::B, LensParams{});
    const AfnGrid grid = decodeAfnTable(makeAfnTable(lens).data(), kAfnTableSize);
    for (int column = 0; column < kAfnColumns; column += 7) {
        const SquarePoint s = grid.at(column, 42);
        EXPECT_NEAR(std::hypot(s.x - 0.5, s.y - 0.5), 0.5 * 90 / 95, 1e-6) << column;
    }
}

TEST(AfnWriterTest, DecodedTableMatchesTheModelToTheFixedPointStep) {
    LensParams params;
    params.projection = Projection::Equisolid;
    params.fovDegrees = 200;
    params.centerX = 0.49;
    params.yawDegrees = 2;
    params.rollDegrees = -3;
    const LensModel lens(LensId::A, params);
    const AfnGrid grid = decodeAfnTable(makeAfnTable(lens).data(), kAfnTableSize);
    ASSERT_EQ(grid.columns, 169);
    ASSERT_EQ(grid.rows, 85);
    const double step = 0.5 / 256 / 2880;     // half a fixed-point step, in square fractions
    for (int row = 0; row <= 44; row += 2) {  // inside the square
        for (int column = 0; column < kAfnColumns; column += 5) {
            const SquarePoint want =
                lens.project(directionAtIntermediate(column / 168.0, row / 84.0));
            EXPECT_NEAR(grid.at(column, row).x, want.x, step + 1e-12);
            EXPECT_NEAR(grid.at(column, row).y, want.y, step + 1e-12);
        }
    }
}

TEST(AfnWriterTest, PositionsLeftOfTheEncodableRangeClampToZero) {
    // A circle centred far outside the square puts most points below zero
    // table units; they must clamp, not wrap round to huge values.
    LensParams params;
    params.centerX = -1.0;
    const auto table = makeAfnTable(LensModel(LensId::A, params));
    for (int column = 0; column < kAfnColumns; column += 11) {
        EXPECT_EQ(recordWord(table, column, 0, 0), 0u);
        EXPECT_LT(recordWord(table, column, 30, 0), 1458u * 256);
    }
}

// What the decoder refuses is the library's one acceptance rule: its table
// of cases is in the library's AFN table test.

}  // namespace
}  // namespace bisphere
