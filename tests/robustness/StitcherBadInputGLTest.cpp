// Bad input to every public operation of the stitcher, one row per case. Each
// row checks the answer the header promises and that the stitcher stays usable
// (or refuses the frame) without touching memory it was not given: buffers
// here are exactly as large as the call may use, so a sanitizer build catches
// any access past them. The same rows run against both engines: this file is
// built once per engine (BISPHERE_TEST_ENGINE), and the CPU engine's binary
// makes no OpenGL context at all.
#include <BisphereBlender/Blender.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "AfnFixtures.h"
#include "BlenderPtr.h"
#if BISPHERE_WITH_GL
#include "GLTestContext.h"
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT;
using Bisphere::IMAGE_COLOR_FORMAT_ARGB;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;
using Bisphere::IMAGE_DIRECTION;

constexpr unsigned long kTableSize = Bisphere::AfnTable::kTableSize;

#ifndef BISPHERE_TEST_ENGINE
#define BISPHERE_TEST_ENGINE ENGINE_GL
#endif
constexpr Bisphere::ENGINE kEngine = Bisphere::BISPHERE_TEST_ENGINE;

Bisphere::Blender* makeBlender() {
    return Bisphere::Blender::create(kEngine);
}

// The GL engine needs the shared context; the CPU engine needs none.
#if BISPHERE_WITH_GL
using EngineTest = std::conditional_t<kEngine == Bisphere::ENGINE_GL, GLTest, ::testing::Test>;
#else
using EngineTest = ::testing::Test;
#endif

// A heap block of exactly `bytes` bytes (so that reads past it are caught).
struct Block {
    explicit Block(size_t bytes) : size(bytes), data(new unsigned char[bytes == 0 ? 1 : bytes]) {}
    Block(const Bytes& from, size_t bytes) : Block(bytes) {
        std::memcpy(data.get(), from.data(), std::min(bytes, from.size()));
    }
    size_t size;
    std::unique_ptr<unsigned char[]> data;
};

// A frame with some structure, so that a stitched result is not uniform.
Bytes patternFrame(int w, int h, int bytesPerPixel) {
    Bytes f(static_cast<size_t>(w) * h * bytesPerPixel);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>((i * 7) ^ (i >> 11));
    return f;
}

class StitcherBadInput : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        blender.reset(makeBlender());
        ASSERT_NE(blender, nullptr);
    }
    void TearDown() override { blender.reset(); }

    RESULT_CODE loadGood() {
        return blender->loadAfnTable(good.data(), good.size(), good.data(), good.size());
    }
    // The panorama of the pattern frame at 1280x640 with the given direction and format.
    Bytes stitch(IMAGE_DIRECTION direction, IMAGE_COLOR_FORMAT format, int bytesPerPixel) {
        BlenderPtr b(makeBlender());
        EXPECT_EQ(b->setImageDirection(direction), RESULT_OK);
        EXPECT_EQ(b->loadAfnTable(good.data(), good.size(), good.data(), good.size()), RESULT_OK);
        EXPECT_EQ(b->outputSize(1280, 640, format), RESULT_OK);
        const Bytes in = patternFrame(1280, 640, bytesPerPixel);
        Block out(in.size());
        EXPECT_EQ(b->process(in.data(), 1280, 640, out.data.get(), format), RESULT_OK);
        return Bytes(out.data.get(), out.data.get() + out.size);
    }

    const Bytes good = afn::identityTable();
    BlenderPtr blender;
};

// ---- tables ------------------------------------------------------------------

struct TableCase {
    std::string name;
    std::function<Block()> make;
    bool accepted;
};

Block whole(const Bytes& t) {
    return Block(t, t.size());
}

Block gridTable(unsigned cols, unsigned rows) {
    return whole(afn::identityTable(cols, rows));
}

Block recordsAll(std::uint32_t x, std::uint32_t y) {
    Bytes t = afn::emptyTable(169, 85);
    for (size_t i = 0; i < 169 * 85; ++i) {
        afn::putBigEndian(t, 8 + 8 * i, x);
        afn::putBigEndian(t, 12 + 8 * i, y);
    }
    return whole(t);
}

Block randomBytes(bool withVersion, bool withGoodHeader) {
    std::mt19937 random(7);
    Bytes t(kTableSize);
    for (auto& b : t) b = static_cast<unsigned char>(random());
    if (withVersion) t[0] = 0xA8, t[1] = 0x54, t[2] = 0x20, t[3] = 0x20;
    if (withGoodHeader) t[4] = 0, t[5] = 169, t[6] = 0, t[7] = 85;
    return whole(t);
}

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

class TableRows : public StitcherBadInput, public ::testing::WithParamInterface<TableCase> {};

// Loaded as either lens, a refused table answers 8 and leaves that lens without
// a mesh (frames then answer 10, the output untouched) while the other lens
// loads; an accepted one, however odd its records, stitches frames.
TEST_P(TableRows, EitherLensAnswersAsPromised) {
    for (const bool asLensA : {true, false}) {
        SCOPED_TRACE(asLensA ? "as lens A" : "as lens B");
        blender.reset(makeBlender());
        Block table = GetParam().make();
        const unsigned char* data = GetParam().name == "null" ? nullptr : table.data.get();
        const RESULT_CODE code =
            asLensA ? blender->loadAfnTable(data, table.size, good.data(), good.size())
                    : blender->loadAfnTable(good.data(), good.size(), data, table.size);
        const bool accepted = GetParam().accepted;
        EXPECT_EQ(code, accepted ? RESULT_OK : RESULT_AFN_TABLE_ERROR);
        EXPECT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB),
                  accepted ? RESULT_OK : RESULT_PROCESS_ERROR);
        const Bytes in = patternFrame(1280, 640, 3);
        Bytes out(in.size(), 0xAB);
        EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
                  accepted ? RESULT_OK : RESULT_PROCESS_ERROR);
        if (!accepted) {
            EXPECT_EQ(out, Bytes(in.size(), 0xAB)) << "output written";
        }
        // Good tables loaded afterwards make the stitcher work again.
        EXPECT_EQ(loadGood(), RESULT_OK);
        EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
    }
}

const TableCase kTableCases[] = {
    {"null", [] { return gridTable(169, 85); }, false},
    {"zero_length", [] { return Block(afn::identityTable(), 0); }, false},
    {"header_only", [] { return Block(afn::identityTable(), 8); }, false},
    {"truncated_to_half", [] { return Block(afn::identityTable(), kTableSize / 2); }, false},
    {"one_byte_short", [] { return Block(afn::identityTable(), kTableSize - 1); }, false},
    {"one_byte_long", [] { return Block(afn::identityTable(), kTableSize + 1); }, false},
    {"twice_as_long", [] { return Block(afn::identityTable(), 2 * kTableSize); }, false},
    {"wrong_version",
     [] {
         Bytes t = afn::identityTable();
         t[3] = 0x21;
         return whole(t);
     },
     false},
    {"version_word_zeroed",
     [] {
         Bytes t = afn::identityTable();
         std::memset(t.data(), 0, 4);
         return whole(t);
     },
     false},
    {"random_bytes", [] { return randomBytes(false, false); }, false},
    {"random_after_version_word", [] { return randomBytes(true, false); }, false},
    {"grid_0x0", [] { return gridTable(0, 0); }, false},
    {"grid_1x85", [] { return whole(afn::emptyTable(1, 85)); }, false},
    {"grid_169x1", [] { return whole(afn::emptyTable(169, 1)); }, false},
    {"grid_65535x65535", [] { return whole(afn::emptyTable(65535, 65535)); }, false},
    {"grid_65535x2", [] { return whole(afn::emptyTable(65535, 2)); }, false},
    {"grid_one_record_too_many_2x7183", [] { return whole(afn::emptyTable(2, 7183)); }, false},
    {"grid_2x2", [] { return gridTable(2, 2); }, true},
    {"grid_2x7182", [] { return gridTable(2, 7182); }, true},
    {"grid_7182x2", [] { return gridTable(7182, 2); }, true},
    {"grid_fills_the_table_85x169", [] { return gridTable(85, 169); }, true},
    {"random_records", [] { return randomBytes(true, true); }, true},
    {"records_all_zero", [] { return recordsAll(0, 0); }, true},
    {"records_all_max", [] { return recordsAll(0xFFFFFFFFu, 0xFFFFFFFFu); }, true},
    {"records_top_bit", [] { return recordsAll(0x80000000u, 0x7FFFFFFFu); }, true},
};

INSTANTIATE_TEST_SUITE_P(Library, TableRows, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return info.param.name; });

// A length far beyond the block must be refused on the length alone, before
// any byte is read.
TEST_F(StitcherBadInput, TableLengthOfUnsignedLongMaxIsRefusedUnread) {
    Block small(16);
    EXPECT_EQ(blender->loadAfnTable(small.data.get(), ULONG_MAX, good.data(), good.size()),
              RESULT_AFN_TABLE_ERROR);
    EXPECT_EQ(blender->loadAfnTable(good.data(), good.size(), small.data.get(), ULONG_MAX),
              RESULT_AFN_TABLE_ERROR);
    EXPECT_EQ(blender->loadAfnTable(nullptr, 0, nullptr, 0), RESULT_AFN_TABLE_ERROR);
}

// ---- sizes -------------------------------------------------------------------

struct SizeCase {
    std::string name;
    int width, height;
    // The CPU engine takes every 2:1 size with an even height from 64x32 to
    // 8192x4096; its own tests cover those.
    bool cpuAccepts = false;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class SizeRows : public StitcherBadInput, public ::testing::WithParamInterface<SizeCase> {};

// Both outputSize and process answer 9 and change nothing; process touches
// neither buffer (they are 16 bytes here).
TEST_P(SizeRows, AnswerNineAndTouchNothing) {
    const SizeCase& c = GetParam();
    // The size query that hosts and the tool ask says the same as the engine.
    EXPECT_EQ(Bisphere::Blender::supports(kEngine, c.width, c.height),
              kEngine == Bisphere::ENGINE_CPU && c.cpuAccepts);
    EXPECT_TRUE(Bisphere::Blender::supports(kEngine, 1280, 640));
    if (kEngine == Bisphere::ENGINE_CPU && c.cpuAccepts) GTEST_SKIP() << "a CPU engine size";
    ASSERT_EQ(loadGood(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(blender->outputSize(c.width, c.height, IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    EXPECT_EQ(blender->outputSize(c.width, c.height, IMAGE_COLOR_FORMAT_ARGB),
              RESULT_UNSUPPORTED_SIZE);
    Block in(16), out(16);
    std::memset(out.data.get(), 0xAB, 16);
    for (auto format : {IMAGE_COLOR_FORMAT_RGB, IMAGE_COLOR_FORMAT_ARGB}) {
        EXPECT_EQ(blender->process(in.data.get(), c.width, c.height, out.data.get(), format),
                  RESULT_UNSUPPORTED_SIZE);
        EXPECT_EQ(blender->process(nullptr, c.width, c.height, nullptr, format),
                  RESULT_UNSUPPORTED_SIZE);
    }
    EXPECT_EQ(Bytes(out.data.get(), out.data.get() + 16), Bytes(16, 0xAB));
    // The earlier output size still holds.
    const Bytes frame = patternFrame(1280, 640, 3);
    Bytes pano(frame.size());
    EXPECT_EQ(blender->process(frame.data(), 1280, 640, pano.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
}

const SizeCase kSizeCases[] = {
    {"zero", 0, 0},
    {"negative", -1920, -960},
    {"width_zero", 0, 960},
    {"height_zero", 1920, 0},
    {"one_pixel", 1, 1},
    {"portrait_960x1920", 960, 1920},
    {"portrait_640x1280", 640, 1280},
    {"mixed_1920x640", 1920, 640},
    {"mixed_1280x960", 1280, 960},
    {"one_wider_1921x960", 1921, 960},
    {"one_higher_1920x961", 1920, 961},
    {"one_narrower_1279x640", 1279, 640},
    {"double_3840x1920", 3840, 1920, true},
    {"half_640x320", 640, 320, true},
    {"below_the_smallest_60x30", 60, 30},
    {"odd_height_66x33", 66, 33},
    {"above_the_largest_8196x4098", 8196, 4098},
    {"hd_1920x1080", 1920, 1080},
    {"int_max", INT_MAX, INT_MAX},
    {"int_min", INT_MIN, INT_MIN},
    {"overflowing_product", 65536, 32768},
};

INSTANTIATE_TEST_SUITE_P(Library, SizeRows, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return info.param.name; });

// ---- null pointers -----------------------------------------------------------

TEST_F(StitcherBadInput, NullBuffersAnswerTenAndWriteNothing) {
    ASSERT_EQ(loadGood(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    const Bytes in = patternFrame(1280, 640, 3);
    Bytes out(in.size(), 0xAB);
    EXPECT_EQ(blender->process(nullptr, 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_EQ(out, Bytes(in.size(), 0xAB));
    EXPECT_EQ(blender->process(in.data(), 1280, 640, nullptr, IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_EQ(blender->process(nullptr, 1280, 640, nullptr, IMAGE_COLOR_FORMAT_ARGB),
              RESULT_PROCESS_ERROR);
    EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
}

// ---- enumeration values outside the defined ones ------------------------------

struct EnumCase {
    std::string name;
    std::int32_t value;
};

const EnumCase kOutsideValues[] = {
    {"minus_one", -1}, {"two", 2}, {"seven", 7}, {"int_max", INT_MAX}, {"int_min", INT_MIN},
};

void PrintTo(const EnumCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectionRows : public StitcherBadInput, public ::testing::WithParamInterface<EnumCase> {};

// Any direction other than 1 is accepted and behaves as upright frames.
TEST_P(DirectionRows, BehaveAsUpright) {
    const auto direction = static_cast<IMAGE_DIRECTION>(GetParam().value);
    EXPECT_EQ(stitch(direction, IMAGE_COLOR_FORMAT_RGB, 3),
              stitch(Bisphere::IMAGE_DIRECTION_NORMAL, IMAGE_COLOR_FORMAT_RGB, 3));
    // And, once both tables are loaded, is refused like any other.
    ASSERT_EQ(loadGood(), RESULT_OK);
    EXPECT_EQ(blender->setImageDirection(direction), RESULT_DIRECTION_LOCKED);
}

INSTANTIATE_TEST_SUITE_P(Library, DirectionRows, ::testing::ValuesIn(kOutsideValues),
                         [](const auto& info) { return info.param.name; });

class FormatRows : public StitcherBadInput, public ::testing::WithParamInterface<EnumCase> {};

// process takes every format other than 1 as three bytes per pixel: with
// buffers of exactly 3 bytes per pixel it gives the RGB panorama. outputSize
// takes every format other than 0 as four bytes per pixel and answers 0.
TEST_P(FormatRows, ProcessReadsThreeBytesOutputSizeAcceptsFour) {
    const auto format = static_cast<IMAGE_COLOR_FORMAT>(GetParam().value);
    const Bytes rgb = stitch(Bisphere::IMAGE_DIRECTION_NORMAL, IMAGE_COLOR_FORMAT_RGB, 3);
    ASSERT_EQ(loadGood(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    const Bytes in = patternFrame(1280, 640, 3);
    Block out(in.size());
    ASSERT_EQ(blender->process(in.data(), 1280, 640, out.data.get(), format), RESULT_OK);
    EXPECT_EQ(Bytes(out.data.get(), out.data.get() + out.size), rgb);

    EXPECT_EQ(blender->outputSize(1280, 640, format), RESULT_OK);
    const Bytes argbIn = patternFrame(1280, 640, 4);
    Block argbOut(argbIn.size());
    EXPECT_EQ(
        blender->process(argbIn.data(), 1280, 640, argbOut.data.get(), IMAGE_COLOR_FORMAT_ARGB),
        RESULT_OK);
}

INSTANTIATE_TEST_SUITE_P(Library, FormatRows, ::testing::ValuesIn(kOutsideValues),
                         [](const auto& info) { return info.param.name; });

// ---- order of calls ------------------------------------------------------------

TEST_F(StitcherBadInput, CallsOutOfOrderAnswerTen) {
    const Bytes in = patternFrame(1280, 640, 3);
    Bytes out(in.size(), 0xAB);
    // No output size, no tables.
    EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    // Output size before the tables: the trial frame fails.
    EXPECT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR);
    EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_EQ(out, Bytes(in.size(), 0xAB));
    // Tables afterwards make it work without a new output size.
    ASSERT_EQ(loadGood(), RESULT_OK);
    EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    // A refused table then empties that lens again.
    EXPECT_EQ(blender->loadAfnTable(good.data(), 1, good.data(), good.size()),
              RESULT_AFN_TABLE_ERROR);
    EXPECT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
}

}  // namespace

namespace {

// ---- orientation, blend width and seam mode ----------------------------------------

// Values an engine cannot take answer 12 and change nothing: the panorama
// stays the default one.
TEST_F(StitcherBadInput, OrientationBlendWidthAndSeamModeRefuseWhatTheyCannotTake) {
    const Bytes expected = stitch(Bisphere::IMAGE_DIRECTION_NORMAL, IMAGE_COLOR_FORMAT_RGB, 3);
    ASSERT_EQ(loadGood(), RESULT_OK);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& angles : {std::array<float, 3>{nan, 0, 0}, std::array<float, 3>{0, inf, 0},
                               std::array<float, 3>{0, 0, -inf}}) {
        EXPECT_EQ(blender->setOrientation(angles[0], angles[1], angles[2]),
                  RESULT_INVALID_ARGUMENT);
    }
    // The CPU engine takes widths in (0, 30]; the GL engine only its own.
    const bool cpu = kEngine == Bisphere::ENGINE_CPU;
    for (const float width : {0.0f, -1.0f, nan, inf, 30.5f, 2.0f, 30.0f, 1.8f}) {
        const bool accepted = width == 1.8f || (cpu && width == 2.0f) || (cpu && width == 30.0f);
        EXPECT_EQ(blender->setBlendWidth(width), accepted ? RESULT_OK : RESULT_INVALID_ARGUMENT)
            << width;
    }
    // The flow seam is the CPU engine's; the blend is every engine's (and
    // stays set last).
    for (const int mode : {3, -1, 1, 2, 0}) {
        const bool accepted = mode == 0 || (cpu && (mode == 1 || mode == 2));
        EXPECT_EQ(blender->setSeamMode(static_cast<Bisphere::SEAM_MODE>(mode)),
                  accepted ? RESULT_OK : RESULT_INVALID_ARGUMENT)
            << mode;
    }
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    const Bytes in = patternFrame(1280, 640, 3);
    Bytes out(in.size());
    ASSERT_EQ(blender->process(in.data(), 1280, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    EXPECT_EQ(out, expected);
}

}  // namespace
