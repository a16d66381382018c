// Lens meshes are built by the core on the CPU; these tests need no GL context.
#include <gtest/gtest.h>

#include <vector>

#include "AfnFixtures.h"
#include "core/LensMesh.h"

namespace {

using Table = std::vector<unsigned char>;

// A lens mesh loaded the way each engine loads it: as lens A (right half of
// the frame) or as lens B (left half).
struct Mesh : Bisphere::LensMesh {
    // Passes true to loadLensMesh, which the tests below show puts texture x in 0.5 to 1, lens A's
    // half; load passes false and keeps texture x in 0 to 0.5, lens B's half. Both write into this
    // mesh.
    bool load2(const void* data, unsigned long size) {
        return Bisphere::loadLensMesh(data, size, true, *this);
    }
    bool load(const void* data, unsigned long size) {
        return Bisphere::loadLensMesh(data, size, false, *this);
    }
};

// 2 x 2 grid with the lens square's corners: (18, 18), (2898, 18), (18, 2898), (2898, 2898).
Table cornerTable() {
    // Records go in row-major order with x fastest: record 1 becomes the vertex at position (1,
    // -1) and record 2 the one at (-1, 1), as the first test checks.
    Table t = afn::emptyTable(2, 2);
    afn::putRecord(t, 0, 18, 18);
    afn::putRecord(t, 1, 2898, 18);
    afn::putRecord(t, 2, 18, 2898);
    afn::putRecord(t, 3, 2898, 2898);
    return t;
}

// Compares exactly, with no tolerance, and requires z to be 0 on every vertex checked.
void expectVertex(const Bisphere::VertexData& v, float x, float y, float u, float vv) {
    EXPECT_EQ(v.position.x, x);
    EXPECT_EQ(v.position.y, y);
    EXPECT_EQ(v.position.z, 0.0f);
    EXPECT_EQ(v.texcoord.x, u);
    EXPECT_EQ(v.texcoord.y, vv);
}

TEST(LensMesh, CornerGridMapsTheSquareOntoEachHalf) {
    const Table t = cornerTable();
    Mesh b, a;
    ASSERT_TRUE(b.load(t.data(), t.size()));
    ASSERT_TRUE(a.load2(t.data(), t.size()));
    ASSERT_EQ(b.vertices.size(), 4u);
    expectVertex(b.vertices[0], -1, -1, 0.0f, 0);
    expectVertex(b.vertices[1], 1, -1, 0.5f, 0);
    expectVertex(b.vertices[2], -1, 1, 0.0f, 1);
    expectVertex(b.vertices[3], 1, 1, 0.5f, 1);
    expectVertex(a.vertices[0], -1, -1, 0.5f, 0);
    expectVertex(a.vertices[1], 1, -1, 1.0f, 0);
    expectVertex(a.vertices[2], -1, 1, 0.5f, 1);
    expectVertex(a.vertices[3], 1, 1, 1.0f, 1);
    // Six indices for one quad: the strip 2, 0, 3, 1 with its first and last index doubled, which
    // fits the (rows - 1) x (2 x cols + 2) counts of the grid cases below.
    EXPECT_EQ(b.indices, (std::vector<std::uint32_t>{2, 2, 0, 3, 1, 1}));
    EXPECT_EQ(b.gridSize.x, 2);
    EXPECT_EQ(b.gridSize.y, 2);
}

TEST(LensMesh, CentreOfTheSquareIsTheCentreOfEachHalf) {
    Table t = afn::emptyTable(2, 2);
    // 1458 lies midway between 18 and 2898, so (1458 - 18) / 2880 = 0.5 of the square on each
    // axis; lens B maps that to x = 0.25, and lens A adds 0.5 to give 0.75.
    for (int i = 0; i < 4; ++i) afn::putRecord(t, i, 1458, 1458);
    Mesh a, b;
    ASSERT_TRUE(a.load2(t.data(), t.size()));
    ASSERT_TRUE(b.load(t.data(), t.size()));
    EXPECT_EQ(a.vertices[0].texcoord.x, 0.75f);
    EXPECT_EQ(a.vertices[0].texcoord.y, 0.5f);
    EXPECT_EQ(b.vertices[0].texcoord.x, 0.25f);
    EXPECT_EQ(b.vertices[0].texcoord.y, 0.5f);
}

// Expected sizes for a cols x rows table: vertices = cols x rows, and indices = (rows - 1) x (2 x
// cols + 2), e.g. 169 x 85 gives 14365 and 84 x 340 = 28560. The stitch bounds count indices, here
// 35 and 47 row bands of 340.
struct GridCase {
    unsigned cols, rows;
    size_t vertices, indices;
    std::uint64_t stitchBegin, stitchEnd;
};

void PrintTo(const GridCase& c, std::ostream* os) {
    *os << c.cols << " x " << c.rows;
}

class LensGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(LensGrid, HasTheStripAndBandOfItsSize) {
    const GridCase& c = GetParam();
    // No record is set with putRecord, so the test checks only what the grid size decides.
    const Table t = afn::emptyTable(c.cols, c.rows);
    Mesh d;
    ASSERT_TRUE(d.load(t.data(), t.size()));
    EXPECT_EQ(d.vertices.size(), c.vertices);
    EXPECT_EQ(d.indices.size(), c.indices);
    EXPECT_EQ(d.stitchBegin, c.stitchBegin);
    EXPECT_EQ(d.stitchEnd, c.stitchEnd);
    // Rows run from y = -1 to +1 and columns from x = -1 to +1.
    EXPECT_EQ(d.vertices.front().position.x, -1.0f);
    EXPECT_EQ(d.vertices.front().position.y, -1.0f);
    EXPECT_EQ(d.vertices.back().position.x, 1.0f);
    EXPECT_EQ(d.vertices.back().position.y, 1.0f);
}

// 2 x 3 never sets the band's start, which stays 0.
INSTANTIATE_TEST_SUITE_P(AfnGrids, LensGrid,
                         ::testing::Values(GridCase{2, 2, 4, 6, 0, 0}, GridCase{2, 3, 6, 12, 0, 6},
                                           GridCase{2, 4, 8, 18, 0, 6},
                                           GridCase{169, 85, 14365, 28560, 11900, 15980}),
                         [](const auto& info) {
                             // Names each case by its grid, such as 169x85, instead of a running
                             // number.
                             return std::to_string(info.param.cols) + "x" +
                                    std::to_string(info.param.rows);
                         });

TEST(LensMesh, LensAIsLensBShiftedByHalfAFrame) {
    const Table t = afn::identityTable();
    Mesh a, b;
    ASSERT_TRUE(a.load2(t.data(), t.size()));
    ASSERT_TRUE(b.load(t.data(), t.size()));
    // Both lenses share one index list and the same positions; only texture x moves, by exactly
    // 0.5, from lens B's half to lens A's.
    EXPECT_EQ(a.indices, b.indices);
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    for (size_t i = 0; i < a.vertices.size(); ++i) {
        const auto& va = a.vertices[i];
        const auto& vb = b.vertices[i];
        ASSERT_EQ(va.position.x, vb.position.x);
        ASSERT_EQ(va.position.y, vb.position.y);
        ASSERT_EQ(va.texcoord.y, vb.texcoord.y);
        ASSERT_EQ(va.texcoord.x, vb.texcoord.x + 0.5f) << "vertex " << i;
    }
}

TEST(LensMesh, EdgeRecordsLandOnTheSquaresEdges) {
    Table t = afn::emptyTable(2, 2);
    // Record 0 sits on the square's top-left corner and record 1 on its bottom-right, so they land
    // on the edges of each half: 0 and 0.5 for lens B, 0.5 and 1 for lens A.
    afn::putRecord(t, 0, 18, 18);
    afn::putRecord(t, 1, 2898, 2898);
    Mesh a, b;
    ASSERT_TRUE(a.load2(t.data(), t.size()));
    ASSERT_TRUE(b.load(t.data(), t.size()));
    EXPECT_EQ(a.vertices[0].texcoord.x, 0.5f);
    EXPECT_EQ(b.vertices[0].texcoord.x, 0.0f);
    EXPECT_EQ(a.vertices[1].texcoord.x, 1.0f);
    EXPECT_EQ(b.vertices[1].texcoord.x, 0.5f);
    EXPECT_EQ(b.vertices[0].texcoord.y, 0.0f);
    EXPECT_EQ(b.vertices[1].texcoord.y, 1.0f);
}

struct RefusedCase {
    const char* name;
    Table table;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTable : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTable, LeavesBothListsEmpty) {
    const Table good = afn::identityTable();
    Mesh a;
    // The good load fills lens A's lists first, so the refusal must clear them rather than merely
    // leave them unfilled.
    ASSERT_TRUE(a.load2(good.data(), good.size()));
    const Table& bad = GetParam().table;
    EXPECT_FALSE(a.load2(bad.data(), bad.size()));
    EXPECT_TRUE(a.indices.empty());
    EXPECT_TRUE(a.vertices.empty());
    Mesh b;
    EXPECT_FALSE(b.load(bad.data(), bad.size()));
    EXPECT_TRUE(b.indices.empty());
}

// Overwrites only byte 0, which the case using it treats as the version.
Table withVersion(Table t, unsigned char first) {
    t[0] = first;
    return t;
}

// 169 x 85 loads in the grid tests while 170 x 85 is refused here, so the grid must fit the
// records the table holds.
INSTANTIATE_TEST_SUITE_P(
    AfnTables, RefusedTable,
    ::testing::Values(RefusedCase{"wrongVersion", withVersion(afn::emptyTable(169, 85), 0x20)},
                      RefusedCase{"tooShort", Table(114927, 0)},
                      RefusedCase{"oneColumn", afn::emptyTable(1, 85)},
                      RefusedCase{"oneRow", afn::emptyTable(169, 1)},
                      RefusedCase{"noColumns", afn::emptyTable(0, 85)},
                      RefusedCase{"gridLargerThanRecords", afn::emptyTable(170, 85)},
                      RefusedCase{"hugeGrid", afn::emptyTable(0xFFFF, 0xFFFF)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LensMesh, NullTableIsRefused) {
    Mesh a;
    EXPECT_FALSE(a.load2(nullptr, Bisphere::AfnTable::kTableSize));
    EXPECT_TRUE(a.indices.empty());
}

TEST(LensMesh, ExtremeRecordValuesStayFinite) {
    Table t = afn::emptyTable(2, 2);
    // Sets bytes 8 to 39 to 0xFF so the fields stored there take their largest raw values; the
    // load must still succeed with finite texture coordinates.
    for (size_t i = 8; i < 8 + 4 * 8; ++i) t[i] = 0xFF;
    Mesh a;
    ASSERT_TRUE(a.load2(t.data(), t.size()));
    for (const auto& v : a.vertices) {
        EXPECT_TRUE(std::isfinite(v.texcoord.x));
        EXPECT_TRUE(std::isfinite(v.texcoord.y));
    }
}

}  // namespace
