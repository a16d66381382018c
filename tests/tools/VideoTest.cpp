// The video library's parts that the tool's runs cannot pin down: the colour
// conversion's matrix and range, its vector code against the plain one, the
// queue between the threads, and the file that appears whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "imageio/AtomicFile.h"
#include "video/BoundedQueue.h"
#include "video/ColorConvert.h"
#include "video/YuvRgb.h"

namespace bisphere::video {
namespace {

struct Matrix {
    const char* name;
    AVColorSpace space;
    AVColorRange range;
    double kr, kb;  // the standard's weights
    bool full;
};

void PrintTo(const Matrix& m, std::ostream* os) {
    *os << m.name;
}

class Colours : public ::testing::TestWithParam<Matrix> {};

// Flat 16 x 16 patches, so that chroma subsampling changes nothing.
constexpr int kPatch = 16;
const std::uint8_t kColours[][3] = {{255, 255, 255}, {0, 0, 0},    {255, 0, 0},
                                    {0, 255, 0},     {0, 0, 255},  {128, 128, 128},
                                    {200, 120, 40},  {30, 90, 220}};
constexpr int kCount = sizeof kColours / sizeof kColours[0];

// Each colour goes to the YUV values the standard gives for it, and back
// through libswscale (reading the frame's own description) to itself.
TEST_P(Colours, MatchTheStandardAndComeBack) {
    const Matrix& m = GetParam();
    const int width = kPatch * kCount, height = kPatch;
    std::vector<std::uint8_t> rgb(rgbBufferSize(width, height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy(kColours[x / kPatch], kColours[x / kPatch] + 3, &rgb[3 * (y * width + x)]);

    ColorDescription color;
    color.matrix = m.space;
    color.range = m.range;
    FramePtr frame = makeFrame();
    FrameFromRgb(width, height, color).convert(rgb.data(), frame.get());
    EXPECT_EQ(frame->colorspace, m.space);
    EXPECT_EQ(frame->color_range, m.range);

    const double kg = 1 - m.kr - m.kb;
    const double luma = m.full ? 255 : 219, chroma = m.full ? 255 : 224, base = m.full ? 0 : 16;
    for (int i = 0; i < kCount; ++i) {
        const double r = kColours[i][0] / 255.0, g = kColours[i][1] / 255.0,
                     b = kColours[i][2] / 255.0;
        const double e = m.kr * r + kg * g + m.kb * b;
        const int x = i * kPatch + kPatch / 2, y = kPatch / 2;
        SCOPED_TRACE(i);
        EXPECT_NEAR(frame->data[0][y * frame->linesize[0] + x], base + luma * e, 1.0);
        EXPECT_NEAR(frame->data[1][y / 2 * frame->linesize[1] + x / 2],
                    128 + chroma * (b - e) / (2 * (1 - m.kb)), 1.0);
        EXPECT_NEAR(frame->data[2][y / 2 * frame->linesize[2] + x / 2],
                    128 + chroma * (r - e) / (2 * (1 - m.kr)), 1.0);
    }

    std::vector<std::uint8_t> back(rgb.size());
    RgbFromFrame().convert(*frame, back.data());
    for (int i = 0; i < kCount; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(back[3 * (kPatch / 2 * width + i * kPatch + kPatch / 2) + c],
                        kColours[i][c], 2)
                << "colour " << i << " channel " << c;
}

INSTANTIATE_TEST_SUITE_P(
    Video, Colours,
    ::testing::Values(
        Matrix{"bt601_limited", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 0.299, 0.114, false},
        Matrix{"unspecified_as_bt601", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, 0.299, 0.114,
               false},
        Matrix{"bt709_limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 0.2126, 0.0722, false},
        Matrix{"bt709_full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 0.2126, 0.0722, true},
        Matrix{"bt2020_limited", AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 0.2627, 0.0593, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The vector code gives the plain code's bytes both ways, also for sizes that
// leave a partial vector at the end of each row and a last single row.
TEST(YuvRgb, VectorCodeGivesThePlainCodesBytes) {
    std::mt19937 random(7);
    for (const auto& [width, height] : {std::pair{256, 128}, {203, 51}, {2, 1}, {1, 2}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        for (auto& v : rgb) v = static_cast<std::uint8_t>(random());
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full range" : "limited range");
            std::vector<std::uint8_t> a(width * height + 2 * cw * ch, 1), b(a.size(), 2);
            auto planes = [&](std::vector<std::uint8_t>& p) {
                return YuvPlanes{p.data(),
                                 p.data() + width * height,
                                 p.data() + width * height + cw * ch,
                                 width,
                                 cw,
                                 cw};
            };
            const YuvFactors in = yuvFactors(0.2126, 0.0722, full);
            rgbToYuv420(rgb.data(), width, height, 0, height, in, planes(a));
            rgbToYuv420Scalar(rgb.data(), width, height, 0, height, in, planes(b));
            EXPECT_EQ(a, b) << "to YUV";

            const YuvPlanes p = planes(a);
            const ConstYuvPlanes yuv{p.y, p.u, p.v, p.yStride, p.uStride, p.vStride};
            const RgbFactors out = rgbFactors(0.2126, 0.0722, full);
            std::vector<std::uint8_t> vector(rgb.size(), 1), plain(rgb.size(), 2);
            yuv420ToRgb(yuv, width, height, out, vector.data());
            yuv420ToRgbScalar(yuv, width, height, out, plain.data());
            EXPECT_EQ(vector, plain) << "to RGB";
        }
    }
}

// Smooth pictures come back from YUV within a level or two: no bias, and
// chroma interpolated rather than repeated.
TEST(YuvRgb, SmoothPicturesComeBack) {
    const int width = 96, height = 48;
    std::vector<std::uint8_t> rgb(rgbBufferSize(width, height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[3 * (y * width + x) + c] =
                    static_cast<std::uint8_t>(128 + 100 * std::sin(0.02 * (x + 2 * y) + 2 * c));
    ColorDescription color;
    color.matrix = AVCOL_SPC_BT709;
    FramePtr frame = makeFrame();
    FrameFromRgb(width, height, color).convert(rgb.data(), frame.get());
    std::vector<std::uint8_t> back(rgb.size());
    RgbFromFrame().convert(*frame, back.data());
    double sum = 0;
    int worst = 0;
    for (int i = 0; i < width * height * 3; ++i) {
        sum += back[i] - rgb[i];
        worst = std::max(worst, std::abs(back[i] - rgb[i]));
    }
    EXPECT_LT(std::abs(sum / (width * height * 3)), 0.2) << "mean difference";
    EXPECT_LE(worst, 4);
}

// Closing lets the consumer take what is queued; cancelling drops it and
// wakes a producer waiting for room.
TEST(BoundedQueue, CloseDrainsAndCancelWakesAProducer) {
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    queue.close();
    EXPECT_FALSE(queue.push(3));
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), std::nullopt);

    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.push(1));
    bool pushed = true;
    std::thread producer([&] { pushed = full.push(2); });  // waits for room
    full.cancel();
    producer.join();
    EXPECT_FALSE(pushed);
    EXPECT_EQ(full.pop(), std::nullopt);
}

// A pending file is invisible until committed, and gone if never committed.
TEST(PendingFile, AppearsOnlyWhenCommitted) {
    char pattern[] = "/tmp/bisphere-pending-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern, path = folder + "/out.mp4";
    std::string temporary;
    {
        PendingFile file(path);
        temporary = file.temporaryPath();
        pid_t writer = 0;
        EXPECT_TRUE(isTemporaryName(temporary.substr(folder.size() + 1).c_str(), writer))
            << temporary;
        EXPECT_EQ(writer, ::getpid());
        std::ofstream(temporary) << "partial";
    }
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0) << "temporary file left";
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    {
        PendingFile file(path);
        std::ofstream(file.temporaryPath()) << "whole";
        file.commit(false);
    }
    std::string text;
    std::ifstream(path) >> text;
    EXPECT_EQ(text, "whole");

    // An existing file stays unless replacing it is allowed.
    {
        PendingFile file(path);
        temporary = file.temporaryPath();
        std::ofstream(temporary) << "second";
        EXPECT_THROW(file.commit(false), FileExistsError);
    }
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0) << "temporary file left";
    std::ifstream(path) >> text;
    EXPECT_EQ(text, "whole");
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
}  // namespace bisphere::video
