#include <gtest/gtest.h>

#include <vector>

#include "AfnFixtures.h"
#include "CameraAfnDraw.h"

namespace {

using Table = std::vector<unsigned char>;

struct VersionCase {
    const char* name;
    size_t length;
    unsigned char b0, b1, b2, b3;
    int expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class TableVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TableVersion, AcceptsOnlyTheExactLengthAndVersionWord) {
    const VersionCase& c = GetParam();
    Table t(c.length, 0);
    if (c.length >= 4) {
        t[0] = c.b0, t[1] = c.b1, t[2] = c.b2, t[3] = c.b3;
    }
    EXPECT_EQ(CameraAfnDraw::checkTableVersion(t.data(), t.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    AfnTable, TableVersion,
    ::testing::Values(VersionCase{"version2", 114928, 0xA8, 0x54, 0x20, 0x20, 2},
                      VersionCase{"bigEndianWord", 114928, 0x20, 0x20, 0x54, 0xA8, 0},
                      VersionCase{"oneByteShort", 114927, 0xA8, 0x54, 0x20, 0x20, 0},
                      VersionCase{"oneByteLong", 114929, 0xA8, 0x54, 0x20, 0x20, 0},
                      VersionCase{"empty", 0, 0, 0, 0, 0, 0},
                      VersionCase{"zeroWord", 114928, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AfnTable, NullPointerIsRefused) {
    EXPECT_EQ(CameraAfnDraw::checkTableVersion(nullptr, 114928), 0);
    const CameraAfnDraw::AfnTable view(nullptr, 114928);
    EXPECT_EQ(view.verts_cols(), 0);
    EXPECT_EQ(view.vertex(0).x, 0.0f);
    EXPECT_FALSE(view.gridFits());
}

TEST(AfnTable, HeaderGivesColumnsAndRows) {
    Table t = afn::emptyTable(169, 85);
    const CameraAfnDraw::AfnTable view(t.data(), t.size());
    EXPECT_EQ(t[4], 0x00);
    EXPECT_EQ(t[5], 0xA9);
    EXPECT_EQ(t[6], 0x00);
    EXPECT_EQ(t[7], 0x55);
    EXPECT_EQ(view.verts_cols(), 169);
    EXPECT_EQ(view.verts_rows(), 85);
    EXPECT_TRUE(view.gridFits());
    EXPECT_EQ(169 * 85, static_cast<int>(CameraAfnDraw::kRecordCount));
}

struct DecodeCase {
    unsigned char bytes[4];
    float value;
};

TEST(AfnTable, DecodesBigEndianFixedPoint) {
    const DecodeCase cases[] = {{{0x00, 0x00, 0x01, 0x00}, 1.0f},
                                {{0x00, 0x0B, 0x80, 0x00}, 2944.0f},
                                {{0x00, 0x05, 0xB2, 0x00}, 1458.0f},
                                {{0x00, 0x00, 0x00, 0x80}, 0.5f},
                                {{0xFF, 0xFF, 0xFF, 0xFF}, 16777216.0f}};
    for (const DecodeCase& c : cases) {
        Table t = afn::emptyTable(169, 85);
        for (int k = 0; k < 4; ++k) {
            t[8 + k] = c.bytes[k];      // X of record 0
            t[8 + 4 + k] = c.bytes[k];  // Y of record 0
        }
        const CameraAfnDraw::AfnTable view(t.data(), t.size());
        EXPECT_EQ(view.vertex(0).x, c.value);
        EXPECT_EQ(view.vertex(0).y, c.value);
    }
}

TEST(AfnTable, GridPointColumn3Row2IsRecord341AtOffset2736) {
    Table t = afn::emptyTable(169, 85);
    const size_t record = 2 * 169 + 3;
    ASSERT_EQ(record, 341u);
    ASSERT_EQ(8 + 8 * record, 2736u);
    afn::putRecord(t, record, 100.0f, 200.0f);
    const CameraAfnDraw::AfnTable view(t.data(), t.size());
    EXPECT_EQ(t[2736 + 2], 0x64);  // 100 * 256 = 0x6400
    EXPECT_EQ(view.vertex(341).x, 100.0f);
    EXPECT_EQ(view.vertex(341).y, 200.0f);
    EXPECT_EQ(view.vertex(340).x, 0.0f);
}

TEST(AfnTable, ReadsStayInsideTheBlock) {
    // A header claiming 65535 x 65535 points and a block far shorter than its grid.
    Table t = afn::emptyTable(0xFFFF, 0xFFFF);
    afn::putRecord(t, CameraAfnDraw::kRecordCount - 1, 7.0f, 9.0f);
    const CameraAfnDraw::AfnTable view(t.data(), t.size());
    EXPECT_FALSE(view.gridFits());
    EXPECT_EQ(view.vertex(CameraAfnDraw::kRecordCount - 1).x, 7.0f);
    EXPECT_EQ(view.vertex(CameraAfnDraw::kRecordCount).x, 0.0f);
    EXPECT_EQ(view.vertex(~0ul).y, 0.0f);
    const CameraAfnDraw::AfnTable shortView(t.data(), 5);
    EXPECT_EQ(shortView.verts_cols(), 0);
    EXPECT_EQ(shortView.verts_rows(), 0);
    EXPECT_EQ(shortView.vertex(0).x, 0.0f);
}

}  // namespace
