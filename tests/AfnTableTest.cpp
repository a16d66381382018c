/*
 * Checks that every reader of the AFN table format accepts and refuses the same blocks, and
 * decodes them the same way. Each TableCase builds a zeroed block of the given length with its
 * header copied in, then asks the AfnTable view for its status and checkVersion for its version;
 * when the lens tools are built, it also asks decodeAfnTable. The remaining tests cover the
 * header's column and row counts, the big-endian 1/256 fixed point, how a grid point maps to a
 * record and its offset, and refusal of null or short blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "AfnFixtures.h"
#include "core/AfnTable.h"
#if BISPHERE_HAVE_LENS
#include "lens/AfnTable.h"
#endif

namespace {

using Table = std::vector<unsigned char>;

// Every reader of the format answers from the one acceptance rule: the
// engines' check (version word and status) and the lens tools' decoder.
struct TableCase {
    const char* name;
    size_t length;
    // The leading header bytes; any bytes past them stay zero.
    std::vector<unsigned char> header;
    Bisphere::AfnTableStatus expected;
};

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

class TableAcceptance : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableAcceptance, FollowsTheOneRule) {
    const TableCase& c = GetParam();
    Table t(c.length, 0);
    // Copies only as much of the header as the block holds, so the zero-length "empty" case copies
    // nothing.
    std::copy(c.header.begin(), c.header.begin() + std::min(c.header.size(), c.length), t.begin());
    const Bisphere::AfnTable view(t.data(), t.size());
    EXPECT_EQ(view.status(), c.expected);
    // checkVersion answers 2 for a block of the right size with the version word, whether or not
    // the grid fits, and 0 for anything else.
    const bool versionOk = c.expected == Bisphere::AfnTableStatus::Ok ||
                           c.expected == Bisphere::AfnTableStatus::GridDoesNotFit;
    EXPECT_EQ(Bisphere::AfnTable::checkVersion(t.data(), t.size()), versionOk ? 2 : 0);
#if BISPHERE_HAVE_LENS
    if (c.expected == Bisphere::AfnTableStatus::Ok) {
        EXPECT_NO_THROW(bisphere::decodeAfnTable(t.data(), t.size()));
    } else {
        EXPECT_THROW(bisphere::decodeAfnTable(t.data(), t.size()), std::runtime_error);
    }
#endif
}

using Status = Bisphere::AfnTableStatus;
// The version word, then columns 169 and rows 85 as big-endian 16-bit numbers. That is 14365
// records, and 8 + 8 * 14365 = 114928 bytes, the one accepted length.
const std::vector<unsigned char> kGood = {0xA8, 0x54, 0x20, 0x20, 0, 169, 0, 85};

INSTANTIATE_TEST_SUITE_P(
    AfnTable, TableAcceptance,
    ::testing::Values(
        TableCase{"version2", 114928, kGood, Status::Ok},
        TableCase{"twoByTwo", 114928, {0xA8, 0x54, 0x20, 0x20, 0, 2, 0, 2}, Status::Ok},
        TableCase{
            "bigEndianWord", 114928, {0x20, 0x20, 0x54, 0xA8, 0, 169, 0, 85}, Status::WrongVersion},
        TableCase{"zeroWord", 114928, {0, 0, 0, 0, 0, 169, 0, 85}, Status::WrongVersion},
        TableCase{"oneByteShort", 114927, kGood, Status::WrongSize},
        TableCase{"oneByteLong", 114929, kGood, Status::WrongSize},
        TableCase{"empty", 0, {}, Status::WrongSize},
        TableCase{"gridTooLarge",
                  114928,
                  {0xA8, 0x54, 0x20, 0x20, 0, 170, 0, 85},
                  Status::GridDoesNotFit},
        TableCase{
            "singleColumn", 114928, {0xA8, 0x54, 0x20, 0x20, 0, 1, 0, 85}, Status::GridDoesNotFit},
        TableCase{"hugeGrid",
                  114928,
                  {0xA8, 0x54, 0x20, 0x20, 0xFF, 0xFF, 0xFF, 0xFF},
                  Status::GridDoesNotFit}),
    [](const auto& info) { return std::string(info.param.name); });

// A null block counts as the wrong size, and every accessor of its view answers zero.
TEST(AfnTable, NullPointerIsRefused) {
    EXPECT_EQ(Bisphere::AfnTable::checkVersion(nullptr, 114928), 0);
    EXPECT_EQ(Bisphere::AfnTable(nullptr, 114928).status(), Bisphere::AfnTableStatus::WrongSize);
    const Bisphere::AfnTable view(nullptr, 114928);
    EXPECT_EQ(view.verts_cols(), 0);
    EXPECT_EQ(view.vertex(0).x, 0.0f);
    EXPECT_FALSE(view.gridFits());
}

TEST(AfnTable, HeaderGivesColumnsAndRows) {
    Table t = afn::emptyTable(169, 85);
    const Bisphere::AfnTable view(t.data(), t.size());
    EXPECT_EQ(t[4], 0x00);
    EXPECT_EQ(t[5], 0xA9);
    EXPECT_EQ(t[6], 0x00);
    EXPECT_EQ(t[7], 0x55);
    EXPECT_EQ(view.verts_cols(), 169);
    EXPECT_EQ(view.verts_rows(), 85);
    EXPECT_TRUE(view.gridFits());
    // The record count is fixed by the block's size, whatever the header says.
    EXPECT_EQ(169 * 85, static_cast<int>(Bisphere::AfnTable::kRecordCount));
}

struct DecodeCase {
    unsigned char bytes[4];
    float value;
};

// A word is read as an unsigned big-endian integer divided by 256. For example, 0x000B8000 =
// 753664 gives 2944, and 0x0005B200 gives 1458. 0xFFFFFFFF / 256 = 16777215.996 rounds to 16777216
// in a float.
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
        const Bisphere::AfnTable view(t.data(), t.size());
        EXPECT_EQ(view.vertex(0).x, c.value);
        EXPECT_EQ(view.vertex(0).y, c.value);
    }
}

TEST(AfnTable, GridPointColumn3Row2IsRecord341AtOffset2736) {
    Table t = afn::emptyTable(169, 85);
    // Points are stored row after row, so point (c, r) is record r * cols + c.
    const size_t record = 2 * 169 + 3;
    ASSERT_EQ(record, 341u);
    ASSERT_EQ(8 + 8 * record, 2736u);
    afn::putRecord(t, record, 100.0f, 200.0f);
    const Bisphere::AfnTable view(t.data(), t.size());
    EXPECT_EQ(t[2736 + 2], 0x64);  // 100 * 256 = 0x6400
    EXPECT_EQ(view.vertex(341).x, 100.0f);
    EXPECT_EQ(view.vertex(341).y, 200.0f);
    // The neighbouring record stays zero, so only record 341 was written.
    EXPECT_EQ(view.vertex(340).x, 0.0f);
}

TEST(AfnTable, ReadsStayInsideTheBlock) {
    // A header claiming 65535 x 65535 points and a block far shorter than its grid.
    Table t = afn::emptyTable(0xFFFF, 0xFFFF);
    afn::putRecord(t, Bisphere::AfnTable::kRecordCount - 1, 7.0f, 9.0f);
    const Bisphere::AfnTable view(t.data(), t.size());
    EXPECT_FALSE(view.gridFits());
    // The last record inside the block is still readable even though the grid does not fit.
    // Indices at or past kRecordCount, up to the largest size_t, read as zero instead of past the
    // block.
    EXPECT_EQ(view.vertex(Bisphere::AfnTable::kRecordCount - 1).x, 7.0f);
    EXPECT_EQ(view.vertex(Bisphere::AfnTable::kRecordCount).x, 0.0f);
    EXPECT_EQ(view.vertex(~0ul).y, 0.0f);
    // Five bytes cannot hold the 8-byte header, so the counts read as zero.
    const Bisphere::AfnTable shortView(t.data(), 5);
    EXPECT_EQ(shortView.verts_cols(), 0);
    EXPECT_EQ(shortView.verts_rows(), 0);
    EXPECT_EQ(shortView.vertex(0).x, 0.0f);
}

}  // namespace
