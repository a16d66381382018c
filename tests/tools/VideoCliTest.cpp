// bisphere stitch on videos, as a user runs it, on small dual-fisheye clips
// made here from the turning test scene (256x128, a dozen frames at a
// variable rate, a sine tone as AAC): what the output keeps of the input,
// what it adds, the parts and stills taken out of it, the inputs and outputs
// it refuses, and the runs a signal stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "lens/CameraProfile.h"
#include "scenes/SeamMeasures.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "support/VideoFiles.h"
#include "video/Av.h"
#include "video/Demuxer.h"

namespace bisphere {
namespace {

using test::ClipOptions;
using test::MediaInfo;
using toolrun::lineCount;
using toolrun::Outcome;

constexpr int kHeight = 128;
constexpr double kDegreesPerFrame = 6;
// Smallest PSNR of a decoded output frame against its true panorama: two
// lossy encodings at 256x128 and the stitch give about 26 dB; a frame taken
// one step too early or late (6 degrees) gives under 20.
constexpr double kMinPsnr = 24;

const TurningScene& scene() {
    static const TurningScene turning(kHeight, kDegreesPerFrame);
    return turning;
}

const Image& truth(int frame) {
    static std::map<int, Image> truths;
    auto found = truths.find(frame);
    if (found == truths.end()) found = truths.emplace(frame, scene().truth(frame)).first;
    return found->second;
}

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class VideoCli : public toolrun::ToolRunner {
  protected:
    std::vector<double> clip(const std::string& name, const ClipOptions& options = {}) const {
        return test::writeClip(path(name), scene(), options);
    }

    void expectOneLineRefusal(const Outcome& run, const std::string& reason) const {
        EXPECT_NE(run.exitCode, 0);
        EXPECT_LT(run.exitCode, 128) << "ended by a signal\n" << run.err;
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind("bisphere: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(reason), std::string::npos)
            << "expected '" << reason << "' in: " << run.err;
    }
};

// Each decoded frame is the true panorama of input frame `first + k`.
void expectFramesOfTheScene(const std::vector<test::DecodedFrame>& frames, int first) {
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double quality = test::psnr(frames[k].picture, truth(first + static_cast<int>(k)));
        EXPECT_GE(quality, kMinPsnr) << "output frame " << k;
    }
}

// The output's sound packets are the input's, byte for byte, from the one
// at `shift` seconds on, moved by `shift`.
void expectSoundCopied(const MediaInfo& in, const MediaInfo& out, double shift) {
    const auto inSound = in.packetsOf(AVMEDIA_TYPE_AUDIO);
    const auto outSound = out.packetsOf(AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(outSound.empty());
    std::size_t at = 0;
    while (at < inSound.size() && std::abs(inSound[at].pts - shift - outSound[0].pts) > 1e-4) ++at;
    ASSERT_LT(at, inSound.size()) << "the first sound packet is not one of the input's";
    ASSERT_LE(at + outSound.size(), inSound.size());
    for (std::size_t i = 0; i < outSound.size(); ++i) {
        EXPECT_EQ(outSound[i].data, inSound[at + i].data) << "sound packet " << i;
        EXPECT_NEAR(outSound[i].pts, inSound[at + i].pts - shift, 1e-4) << "sound packet " << i;
    }
}

// ---- what a stitched video keeps and gains ------------------------------------------

struct Container {
    std::string name, input, output, options;
    AVColorSpace matrix;
    AVColorRange range;
    bool rotation;  // the input has a display rotation, and the output keeps it
    AVCodecID codec;
};

void PrintTo(const Container& c, std::ostream* os) {
    *os << c.name;
}

class Containers : public VideoCli, public ::testing::WithParamInterface<Container> {};

TEST_P(Containers, KeepFramesTimesSoundAndColourAndGainTheSphericalMetadata) {
    const Container& c = GetParam();
    ClipOptions options;
    options.color.matrix = c.matrix;
    options.color.range = c.range;
    if (c.rotation) options.rotation = 90;
    clip(c.input, options);

    const Outcome run = bisphere("stitch " + c.input + " -o " + c.output + " " + c.options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\n12/"), std::string::npos) << "progress lines\n" << run.out;
    EXPECT_NE(run.out.find("video: " + path(c.output) + " (256x128"), std::string::npos) << run.out;
    EXPECT_EQ(entries(), (std::vector<std::string>{c.input, c.output}));

    const MediaInfo in = test::probe(path(c.input)), out = test::probe(path(c.output));
    const test::StreamInfo* video = out.first(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec, c.codec);
    if (c.codec == AV_CODEC_ID_HEVC) {
        EXPECT_EQ(video->codecTag, MKTAG('h', 'v', 'c', '1'));
    }
    EXPECT_EQ(video->width, 256);
    EXPECT_EQ(video->height, 128);
    // FFmpeg's H.264 decoder gives full-range streams as yuvj420p.
    EXPECT_EQ(video->format,
              c.range == AVCOL_RANGE_JPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P);
    EXPECT_EQ(video->matrix, c.matrix);
    EXPECT_EQ(video->range, c.range);
    EXPECT_EQ(video->projection, AV_SPHERICAL_EQUIRECTANGULAR);
    EXPECT_EQ(video->stereo, AV_STEREO3D_2D);
    if (c.rotation) {
        ASSERT_TRUE(in.first(AVMEDIA_TYPE_VIDEO)->rotation.has_value());
        EXPECT_EQ(video->rotation, in.first(AVMEDIA_TYPE_VIDEO)->rotation);
    }

    const auto inFrames = test::decodeVideo(path(c.input));
    const auto outFrames = test::decodeVideo(path(c.output));
    ASSERT_EQ(outFrames.size(), inFrames.size());
    for (std::size_t k = 0; k < outFrames.size(); ++k)
        EXPECT_NEAR(outFrames[k].seconds, inFrames[k].seconds, 1e-4) << "frame " << k;
    expectFramesOfTheScene(outFrames, 0);
    EXPECT_EQ(out.packetsOf(AVMEDIA_TYPE_AUDIO).size(), in.packetsOf(AVMEDIA_TYPE_AUDIO).size());
    expectSoundCopied(in, out, 0);

    // FFmpeg's own prober says so too, where it is installed.
    if (std::system("command -v ffprobe >/dev/null 2>&1") == 0) {
        const std::string listing = path("probe.txt");
        ASSERT_EQ(std::system(
                      ("ffprobe -v error -show_streams '" + path(c.output) + "' >'" + listing + "'")
                          .c_str()),
                  0);
        const std::string text = toolrun::slurp(listing);
        EXPECT_NE(text.find("side_data_type=Spherical Mapping\nprojection=equirectangular"),
                  std::string::npos)
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Video, Containers,
    ::testing::Values(Container{"mp4_bt709", "in.mp4", "out.mp4", "", AVCOL_SPC_BT709,
                                AVCOL_RANGE_MPEG, true, AV_CODEC_ID_H264},
                      Container{"mov_unspecified", "in.mov", "out.mov", "", AVCOL_SPC_UNSPECIFIED,
                                AVCOL_RANGE_UNSPECIFIED, true, AV_CODEC_ID_H264},
                      // FFmpeg's Matroska muxer writes no display rotation.
                      Container{"mkv_full_range", "in.mkv", "out.mkv", "", AVCOL_SPC_BT709,
                                AVCOL_RANGE_JPEG, false, AV_CODEC_ID_H264},
                      Container{"mp4_hevc", "in.mp4", "out.mp4",
                                "--codec hevc --preset ultrafast --crf 20", AVCOL_SPC_BT709,
                                AVCOL_RANGE_MPEG, false, AV_CODEC_ID_HEVC}),
    [](const auto& info) { return info.param.name; });

// ---- tag ---------------------------------------------------------------------------------

// A panorama video made elsewhere (here, a dual-fisheye clip standing in for
// it) gets the 360-degree metadata a stitched video carries: every packet
// copied as it is, nothing encoded again, the sound along. Refused: an output
// that is no video file, an existing output without --force, a file that is
// no video; nothing is left behind.
TEST_F(VideoCli, TagAddsTheSphericalMetadataByStreamCopy) {
    clip("plain.mp4");
    const Outcome run = bisphere("tag plain.mp4 -o tagged.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "video: " + path("tagged.mp4") +
                           " (equirectangular 360-degree metadata added, 2 streams copied)\n");
    const MediaInfo in = test::probe(path("plain.mp4")), out = test::probe(path("tagged.mp4"));
    ASSERT_NE(out.first(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_FALSE(in.first(AVMEDIA_TYPE_VIDEO)->projection.has_value());
    EXPECT_EQ(out.first(AVMEDIA_TYPE_VIDEO)->projection, AV_SPHERICAL_EQUIRECTANGULAR);
    EXPECT_EQ(out.first(AVMEDIA_TYPE_VIDEO)->stereo, AV_STEREO3D_2D);
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        const auto a = in.packetsOf(type), b = out.packetsOf(type);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k].data, b[k].data) << "packet " << k;
            EXPECT_NEAR(a[k].pts, b[k].pts, 1e-6) << "packet " << k;
        }
    }

    writeBytes(path("notes.txt"), {'h', 'i'});
    expectOneLineRefusal(bisphere("tag plain.mp4 -o tagged.txt"), "unknown output type");
    expectOneLineRefusal(bisphere("tag plain.mp4 -o tagged.mp4"), "--force");
    expectOneLineRefusal(bisphere("tag notes.txt -o notes.mp4"), "notes.txt");
    EXPECT_EQ(::access(path("tagged.txt").c_str(), F_OK), -1);
    EXPECT_EQ(::access(path("notes.mp4").c_str(), F_OK), -1);
}

// ---- parts of a video ----------------------------------------------------------------

struct Cut {
    std::string name, options;
    double start, length;  // the part of the input, seconds
    std::size_t maxFrames;
};

void PrintTo(const Cut& c, std::ostream* os) {
    *os << c.name;
}

class Cuts : public VideoCli, public ::testing::WithParamInterface<Cut> {};

// The frames of the part, nothing more or less, moved to start at 0 when the
// part has a start, with the sound of the same part.
TEST_P(Cuts, TakeThePartWithItsSound) {
    const Cut& c = GetParam();
    const std::vector<double> times = clip("in.mp4");
    const Outcome run = bisphere("stitch in.mp4 -o out.mp4 " + c.options);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<int> expected;
    for (std::size_t k = 0; k < times.size(); ++k)
        if (times[k] >= c.start - 1e-9 && times[k] < c.start + c.length - 1e-9 &&
            expected.size() < c.maxFrames)
            expected.push_back(static_cast<int>(k));
    const double shift = c.start > 0 ? times[expected.front()] : 0.0;
    const auto frames = test::decodeVideo(path("out.mp4"));
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_NEAR(frames[k].seconds, times[expected[k]] - shift, 1e-4) << "frame " << k;
    expectFramesOfTheScene(frames, expected.front());

    // The sound runs to the end of the last frame or of the part, whichever
    // comes first.
    const MediaInfo out = test::probe(path("out.mp4"));
    expectSoundCopied(test::probe(path("in.mp4")), out, shift);
    const auto sound = out.packetsOf(AVMEDIA_TYPE_AUDIO);
    const double end = std::min(times[expected.back() + 1], c.start + c.length) - shift;
    const double packet = 1024.0 / 48000;
    EXPECT_LT(sound.back().pts, end) << "sound past the end";
    EXPECT_GT(sound.back().pts + packet, end - packet) << "sound cut short";
}

INSTANTIATE_TEST_SUITE_P(Video, Cuts,
                         ::testing::Values(Cut{"frames", "--frames 5", 0, 1e9, 5},
                                           Cut{"start_and_duration", "--start 0.2 --duration 0.2",
                                               0.2, 0.2, 99},
                                           Cut{"start_as_clock_time",
                                               "--start 00:00:00.1 --duration 0.3", 0.1, 0.3, 99}),
                         [](const auto& info) { return info.param.name; });

// ---- a panorama out of a video -------------------------------------------------------

TEST_F(VideoCli, AtTakesThePanoramaOfTheFrameShownThen) {
    const std::vector<double> times = clip("in.mp4");
    // Frame 6 is shown from 0.2167 s to 0.2833 s.
    const Outcome run = bisphere("stitch in.mp4 -o frame.jpg --at 0.25");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("the frame at 0.217 s"), std::string::npos) << run.out;
    const Image panorama = readImage(path("frame.jpg"));
    EXPECT_GE(test::psnr(panorama, truth(6)), kMinPsnr);
    EXPECT_GT(test::psnr(panorama, truth(6)), test::psnr(panorama, truth(7)) + 6);
    EXPECT_GT(test::psnr(panorama, truth(6)), test::psnr(panorama, truth(5)) + 6);

    auto image = Exiv2::ImageFactory::open(path("frame.jpg"));
    image->readMetadata();
    const auto type = image->xmpData().findKey(Exiv2::XmpKey("Xmp.GPano.ProjectionType"));
    ASSERT_NE(type, image->xmpData().end());
    EXPECT_EQ(type->toString(), "equirectangular");

    expectOneLineRefusal(bisphere("stitch in.mp4 -o late.png --at 5"), "before --at 5");
    EXPECT_EQ(::access(path("late.png").c_str(), F_OK), -1);
}

// The panorama turned by `columns` to the right, round the back.
Image turned(const Image& panorama, int columns) {
    Image out(panorama.width, panorama.height);
    for (int y = 0; y < panorama.height; ++y)
        for (int x = 0; x < panorama.width; ++x)
            std::copy_n(panorama.pixel(x, y), 3,
                        out.pixel((x + columns + panorama.width) % panorama.width, y));
    return out;
}

// Each frame takes the photos' corrections: lens B metering brighter and
// warmer is matched to lens A at the seam, and --yaw turns the panorama.
TEST_F(VideoCli, FramesAreColourMatchedAndTurned) {
    static const double kSame[3] = {1, 1, 1}, kBrighterB[3] = {1.44, 1.25, 1.13};
    ClipOptions options;
    options.frames = 4;
    options.tone = false;
    clip("plain.mp4", options);
    options.alter = [](const Image& frame) { return withLensGains(frame, kSame, kBrighterB); };
    clip("metered.mp4", options);
    ASSERT_EQ(bisphere("stitch metered.mp4 -o matched.mp4").exitCode, 0);
    ASSERT_EQ(bisphere("stitch metered.mp4 -o unmatched.mp4 --no-color-match").exitCode, 0);
    ASSERT_EQ(bisphere("stitch plain.mp4 -o yaw.mp4 --yaw 90").exitCode, 0);
    const auto matched = test::decodeVideo(path("matched.mp4"));
    const auto unmatched = test::decodeVideo(path("unmatched.mp4"));
    const auto yaw = test::decodeVideo(path("yaw.mp4"));
    ASSERT_EQ(matched.size(), 4u);
    ASSERT_EQ(unmatched.size(), 4u);
    ASSERT_EQ(yaw.size(), 4u);
    const int quarter = kHeight / 2;
    for (int k = 0; k < 4; ++k) {
        const double before = seamStep(unmatched[k].picture, truth(k));
        const double after = seamStep(matched[k].picture, truth(k));
        EXPECT_GT(before, 4) << "frame " << k;
        EXPECT_LT(after, before / 3) << "frame " << k;
        // Turned right, what lay a quarter turn to the left comes to the middle.
        const double right = test::psnr(yaw[k].picture, turned(truth(k), quarter));
        EXPECT_GE(right, kMinPsnr) << "frame " << k;
        EXPECT_GT(right, test::psnr(yaw[k].picture, turned(truth(k), -quarter)) + 6)
            << "frame " << k;
    }
}

// ---- which streams are taken and kept ------------------------------------------------

// A cover picture and a small preview stream ahead of the 2:1 one: the 2:1
// stream is stitched, the run says which it took, and the cover it leaves
// out.
TEST_F(VideoCli, TheTwoToOneStreamIsTakenAfterACoverAndAPreview) {
    writeBytes(path("cover.png"), encodePng(Image(64, 64)));
    test::writeStill(path("preview.mp4"), Image(96, 54), 12);
    clip("main.mp4");
    test::remux({path("cover.png"), path("preview.mp4"), path("main.mp4")}, path("in.mp4"),
                [](AVStream& s) {
                    if (s.codecpar->codec_id == AV_CODEC_ID_PNG)
                        s.disposition |= AV_DISPOSITION_ATTACHED_PIC;
                });
    ASSERT_EQ(test::probe(path("in.mp4")).streams.size(), 4u);
    const Outcome run = bisphere("stitch in.mp4 -o out.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // MP4 readers list the cover last.
    EXPECT_NE(run.out.find("'in.mp4' has 2 video streams: stream 1 (256x128) is stitched"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("stream 3 (cover picture png) left out"), std::string::npos) << run.out;
    const auto frames = test::decodeVideo(path("out.mp4"));
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(frames[0].picture.width, 256);
    expectFramesOfTheScene(frames, 0);
}

struct Kept {
    std::string name, input, output;
};

void PrintTo(const Kept& k, std::ostream* os) {
    *os << k.name;
}

class KeptFromTheInput : public VideoCli, public ::testing::WithParamInterface<Kept> {};

// A limited ("tv") range stated by the container alone, with no matrix, and
// the languages of the streams survive the stitch.
TEST_P(KeptFromTheInput, RangeAndLanguage) {
    const Kept& k = GetParam();
    ClipOptions options;
    options.color.range = AVCOL_RANGE_MPEG;
    options.frames = 4;
    clip("plain.mkv", options);
    test::remux({path("plain.mkv")}, path(k.input), [](AVStream& s) {
        s.codecpar->color_range = AVCOL_RANGE_MPEG;
        av_dict_set(&s.metadata, "language",
                    s.codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "eng" : "fra", 0);
    });
    const MediaInfo in = test::probe(path(k.input));
    // An MP4 file states no range without a matrix: only the language there.
    const bool range = in.container != "mov,mp4,m4a,3gp,3g2,mj2";
    if (range) {
        ASSERT_EQ(in.first(AVMEDIA_TYPE_VIDEO)->range, AVCOL_RANGE_MPEG);
    }
    ASSERT_EQ(in.first(AVMEDIA_TYPE_AUDIO)->language, "eng");

    const Outcome run = bisphere("stitch " + k.input + " -o " + k.output);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const MediaInfo out = test::probe(path(k.output));
    ASSERT_NE(out.first(AVMEDIA_TYPE_AUDIO), nullptr);
    if (range) {
        EXPECT_EQ(out.first(AVMEDIA_TYPE_VIDEO)->range, AVCOL_RANGE_MPEG);
    }
    EXPECT_EQ(out.first(AVMEDIA_TYPE_AUDIO)->language, "eng");
    EXPECT_EQ(out.first(AVMEDIA_TYPE_VIDEO)->language, "fra");
}

INSTANTIATE_TEST_SUITE_P(Video, KeptFromTheInput,
                         ::testing::Values(Kept{"mkv_to_mp4", "in.mkv", "out.mp4"},
                                           Kept{"mkv_to_mkv", "in.mkv", "out.mkv"},
                                           Kept{"mp4_to_mkv", "in.mp4", "out.mkv"},
                                           Kept{"mp4_to_mp4", "in.mp4", "out.mp4"}),
                         [](const auto& info) { return info.param.name; });

// Two MPEG-TS files joined end to end, as cameras and recorders split them:
// the timestamps restart, and the run carries on from where the first part
// ended, with every frame and sound packet in order.
TEST_F(VideoCli, RestartingTimestampsOfMpegTsContinue) {
    clip("part.mp4");
    test::remux({path("part.mp4")}, path("part.ts"));
    std::vector<std::uint8_t> joined = bytesOf(path("part.ts"));
    const std::vector<std::uint8_t> part = joined;
    joined.insert(joined.end(), part.begin(), part.end());
    writeBytes(path("in.ts"), joined);

    const Outcome run = bisphere("stitch in.ts -o out.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto frames = test::decodeVideo(path("out.mp4"));
    ASSERT_EQ(frames.size(), 24u);
    for (std::size_t k = 1; k < frames.size(); ++k)
        EXPECT_GT(frames[k].seconds, frames[k - 1].seconds) << "frame " << k;
    const auto sound = test::probe(path("out.mp4")).packetsOf(AVMEDIA_TYPE_AUDIO);
    EXPECT_GE(sound.size(),
              2 * test::probe(path("part.ts")).packetsOf(AVMEDIA_TYPE_AUDIO).size() - 2);
    for (std::size_t k = 1; k < sound.size(); ++k)
        EXPECT_GT(sound[k].pts, sound[k - 1].pts) << "sound packet " << k;
}

// ---- calibration on a video ------------------------------------------------------------

// calibrate takes frames spread over a video, and stitch --auto-calibrate
// calibrates on them before stitching: the fit finds the lenses the clip was
// made with.
TEST_F(VideoCli, CalibrateAndAutoCalibrateTakeVideos) {
    static const TurningScene larger(240, kDegreesPerFrame);
    ClipOptions options;
    options.frames = 16;
    options.variableRate = false;
    test::writeClip(path("clip.mp4"), larger, options);

    Outcome run = bisphere("calibrate clip.mp4 -o cam.json --frames 4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("camera profile: " + path("cam.json")), std::string::npos) << run.out;
    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("cam.json"), profile, error)) << error;
    EXPECT_NEAR(profile.lensA.fovDegrees, LensParams().fovDegrees, 1.0);
    EXPECT_NEAR(profile.lensB.fovDegrees, LensParams().fovDegrees, 1.0);

    run = bisphere("stitch clip.mp4 --auto-calibrate -o out.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("'clip.mp4': calibrated"), std::string::npos) << run.out;
    EXPECT_EQ(test::decodeVideo(path("out.mp4")).size(), 16u);
}

// With no lens settings, a clip whose seams the default model misaligns is
// stitched with the lens model fitted to frames spread over it.
TEST_F(VideoCli, DefaultStitchFitsTheLensesOfAClipTheDefaultModelMisaligns) {
    LensParams wide;
    wide.fovDegrees = 200;
    static const Image frame = synthesizeFrame(LensModel(LensId::A, wide),
                                               LensModel(LensId::B, wide), 240, detailedScene, 2);
    ClipOptions options;
    options.frames = 4;
    options.variableRate = false;
    options.alter = [](const Image&) { return frame; };
    test::writeClip(path("wide.mp4"), scene(), options);
    Outcome run = bisphere("stitch wide.mp4 -o auto.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("'wide.mp4': the default lens model misaligns the seams by"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("fitted the lens model to frames of the clip (equidistant, field of "
                           "view 200"),
              std::string::npos)
        << run.out;
    run = bisphere("stitch wide.mp4 -o ideal.mp4 --lens ideal");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("lens model"), std::string::npos) << run.out;
}

// ---- inputs refused ------------------------------------------------------------------

struct Refusal {
    std::string name, file;
    std::function<void(const std::string&)> make;  // null: no file
    std::string reason;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class VideoRefusals : public VideoCli, public ::testing::WithParamInterface<Refusal> {};

// The first `fraction` of the file.
void cut(const std::string& path, double fraction) {
    std::vector<std::uint8_t> bytes = bytesOf(path);
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    writeBytes(path, bytes);
}

TEST_P(VideoRefusals, OneLineNoOutput) {
    const Refusal& r = GetParam();
    if (r.make) r.make(path(r.file));
    const std::vector<std::string> before = entries();
    expectOneLineRefusal(bisphere("stitch " + r.file + " -o out.mp4"), r.reason);
    EXPECT_EQ(entries(), before) << "files appeared or vanished";
}

ClipOptions indexLast() {
    ClipOptions options;
    options.indexFirst = false;
    return options;
}

const Refusal kRefusals[] = {
    {"missing", "missing.mp4", nullptr, "No such file"},
    {"empty", "empty.mp4", [](const std::string& p) { writeBytes(p, {}); }, "cannot read"},
    {"text", "notes.mp4", [](const std::string& p) { std::ofstream(p) << "not a video\n"; },
     "Invalid data found when processing input"},
    {"sound_only", "sound.m4a",
     [](const std::string& p) {
         test::writeClip(p + ".mp4", scene());
         test::writeSoundOnly(p + ".mp4", p);
         std::remove((p + ".mp4").c_str());
     },
     "has no video stream"},
    {"four_by_three", "tv.mp4", [](const std::string& p) { test::writeStill(p, Image(96, 72), 3); },
     "96x72 is not a 2:1 dual-fisheye frame"},
    {"odd_size", "odd.mkv", [](const std::string& p) { test::writeStill(p, Image(40, 20), 3); },
     "from 64x32 to 8192x4096"},
    {"truncated_mp4_index_first", "cut.mp4",
     [](const std::string& p) {
         test::writeClip(p, scene());
         cut(p, 0.6);
     },
     "is cut short"},
    {"truncated_mp4_index_last", "cut.mp4",
     [](const std::string& p) {
         test::writeClip(p, scene(), indexLast());
         cut(p, 0.6);
     },
     "cannot read 'cut.mp4'"},
    // The MP4 sample description states 16384x8192 (the stream is 256x128):
    // refused from the header, before any frame is decoded to probe it.
    {"header_claims_16384x8192", "huge.mp4",
     [](const std::string& p) {
         test::writeClip(p, scene());
         std::vector<std::uint8_t> bytes = bytesOf(p);
         // The sample entry in the sample description (the file type box
         // also names avc1, as a brand).
         const char stsd[] = "stsd", tag[] = "avc1";
         const auto box = std::search(std::search(bytes.begin(), bytes.end(), stsd, stsd + 4),
                                      bytes.end(), tag, tag + 4);
         ASSERT_NE(box, bytes.end());
         const std::size_t at = static_cast<std::size_t>(box - bytes.begin()) + 28;
         const std::uint8_t size[4] = {0x40, 0x00, 0x20, 0x00};  // 16384, 8192
         std::copy(size, size + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
         writeBytes(p, bytes);
     },
     "'huge.mp4' is 16384x8192 by its header, larger than any engine stitches"},
    {"truncated_mkv", "cut.mkv",
     [](const std::string& p) {
         ClipOptions options;
         options.frames = 30;
         test::writeClip(p, scene(), options);
         cut(p, 0.6);
     },
     "ends early"},
};

INSTANTIATE_TEST_SUITE_P(Video, VideoRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// A damaged packet in the middle: the decoder refuses it and goes on, the
// output has every other frame at its time, and the damage is reported in one
// line.
TEST_F(VideoCli, DamagedPacketIsReportedAndDecodingGoesOn) {
    ClipOptions options;
    options.tone = false;
    const std::vector<double> times = clip("in.mp4", options);
    std::int64_t at = -1;
    {
        video::Demuxer in(path("in.mp4"));
        video::PacketPtr packet = video::makePacket();
        for (int k = 0; k <= 5 && in.read(packet.get()); ++k) at = packet->pos;
    }
    ASSERT_GT(at, 0);
    // The sixth packet's first NAL unit claims a size past the packet's end.
    std::vector<std::uint8_t> bytes = bytesOf(path("in.mp4"));
    std::fill_n(bytes.begin() + at, 4, 0xFF);
    writeBytes(path("in.mp4"), bytes);

    const Outcome run = bisphere("stitch in.mp4 -o out.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err,
              "bisphere: 'in.mp4': 1 damaged frame (1 left out); decoding went on past it\n");
    const auto frames = test::decodeVideo(path("out.mp4"));
    EXPECT_EQ(frames.size(), times.size() - 1);
    for (const auto& frame : frames)
        EXPECT_NE(std::find_if(times.begin(), times.end(),
                               [&](double t) { return std::abs(t - frame.seconds) < 1e-4; }),
                  times.end())
            << frame.seconds;
}

// The file offset of packet `index` (in file order) of stream `stream`.
std::int64_t packetPosition(const std::string& file, int stream, int index) {
    video::Demuxer in(file);
    video::PacketPtr packet = video::makePacket();
    int seen = 0;
    while (in.read(packet.get()))
        if (packet->stream_index == stream && seen++ == index) return packet->pos;
    return -1;
}

struct Damage {
    std::string name;
    std::vector<int> packets;  // video packets whose first NAL unit is broken
    int exitCode;
    std::string err;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class Damages : public VideoCli, public ::testing::WithParamInterface<Damage> {};

// Up to a tenth of the frames damaged, the run goes on and says so; past it,
// the run fails with nothing written.
TEST_P(Damages, AreReportedOrRefusedPastATenth) {
    const Damage& d = GetParam();
    ClipOptions options;
    options.tone = false;
    clip("in.mp4", options);
    std::vector<std::uint8_t> bytes = bytesOf(path("in.mp4"));
    for (int k : d.packets) {
        const std::int64_t at = packetPosition(path("in.mp4"), 0, k);
        ASSERT_GT(at, 0);
        std::fill_n(bytes.begin() + at, 4, 0xFF);
    }
    writeBytes(path("in.mp4"), bytes);
    const Outcome run = bisphere("stitch in.mp4 -o out.mp4");
    EXPECT_EQ(run.exitCode, d.exitCode) << run.err;
    EXPECT_EQ(run.err, d.err);
    EXPECT_EQ(entries().size(), d.exitCode == 0 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Video, Damages,
    ::testing::Values(
        Damage{"one_of_twelve",
               {5},
               0,
               "bisphere: 'in.mp4': 1 damaged frame (1 left out); decoding went on past it\n"},
        Damage{"two_of_twelve",
               {5, 8},
               1,
               "bisphere: 'in.mp4': 2 damaged frames (2 left out) of 12, more than 10 %\n"}),
    [](const auto& info) { return info.param.name; });

// The sample table of the first track (the video) of an MP4 with its index
// first: `entries` sample sizes from `keep` on are set to 0, or the sample
// count is cut to `keep`.
void shortenVideoTrack(const std::string& file, int keep, bool zeroSizes) {
    std::vector<std::uint8_t> bytes = bytesOf(file);
    const char tag[] = "stsz";
    const auto box = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    ASSERT_NE(box, bytes.end());
    const std::size_t at = static_cast<std::size_t>(box - bytes.begin()) + 4;
    auto word = [&](std::size_t i) {
        return std::uint32_t(bytes[i]) << 24 | std::uint32_t(bytes[i + 1]) << 16 |
               std::uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
    };
    ASSERT_EQ(word(at + 4), 0u) << "samples of one size";
    const std::uint32_t count = word(at + 8);
    ASSERT_GT(count, static_cast<std::uint32_t>(keep));
    if (zeroSizes) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 12 + 4 * keep),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 12 + 4 * count), 0);
    } else {
        for (int b = 0; b < 4; ++b)
            bytes[at + 8 + b] = static_cast<std::uint8_t>(keep >> (24 - 8 * b));
    }
    writeBytes(file, bytes);
}

struct ShortTrack {
    std::string name;
    bool zeroSizes;
    std::string options;
    std::vector<std::string> left;
};

void PrintTo(const ShortTrack& s, std::ostream* os) {
    *os << s.name;
}

class ShortTracks : public VideoCli, public ::testing::WithParamInterface<ShortTrack> {};

// A video track that stops after 5 of its 60 frames while the sound runs on
// fails in one line saying how much is missing; --keep-partial keeps the
// frames written.
TEST_P(ShortTracks, FailSayingWhatIsMissing) {
    const ShortTrack& s = GetParam();
    ClipOptions options;
    options.frames = 60;
    options.variableRate = false;
    clip("in.mp4", options);
    shortenVideoTrack(path("in.mp4"), 5, s.zeroSizes);
    const Outcome run = bisphere("stitch in.mp4 -o out.mp4 " + s.options);
    expectOneLineRefusal(run, "'in.mp4': the video ends after 5 of 60 frames (");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(entries(), s.left);
    if (!s.options.empty()) {
        EXPECT_EQ(test::decodeVideo(path("out.mp4")).size(), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Video, ShortTracks,
    ::testing::Values(ShortTrack{"sample_sizes_of_0", true, "", {"in.mp4"}},
                      ShortTrack{"sample_count_too_small", false, "", {"in.mp4"}},
                      ShortTrack{
                          "kept_with_keep_partial", true, "--keep-partial", {"in.mp4", "out.mp4"}}),
    [](const auto& info) { return info.param.name; });

// ---- outputs --------------------------------------------------------------------------

TEST_F(VideoCli, OutputsThatCannotBeWrittenLeaveNothing) {
    clip("in.mp4");
    expectOneLineRefusal(bisphere("stitch in.mp4 -o /proc/out.mp4"), "cannot write");
    expectOneLineRefusal(bisphere("stitch in.mp4 -o no/such/folder/out.mp4"), "cannot write");
    // A full disk, as the file size limit stops the writes part way.
    expectOneLineRefusal(bisphere("stitch in.mp4 -o out.mp4", "ulimit -f 8;"), "File too large");
    expectOneLineRefusal(bisphere("stitch in.mp4 -o out.avi"), "unknown output type");
    EXPECT_EQ(entries(), std::vector<std::string>{"in.mp4"});

    ASSERT_EQ(bisphere("stitch in.mp4 -o out.mp4").exitCode, 0);
    const auto first = bytesOf(path("out.mp4"));
    expectOneLineRefusal(bisphere("stitch in.mp4 -o out.mp4 --frames 3"), "--force");
    EXPECT_EQ(bytesOf(path("out.mp4")), first);
    ASSERT_EQ(bisphere("stitch in.mp4 -o out.mp4 --frames 3 --force").exitCode, 0);
    EXPECT_EQ(test::decodeVideo(path("out.mp4")).size(), 3u);

    // A FIFO is no file to replace, even with --force.
    ASSERT_EQ(::mkfifo(path("fifo.mp4").c_str(), 0644), 0);
    expectOneLineRefusal(bisphere("stitch in.mp4 -o fifo.mp4 --frames 3 --force", "timeout 120"),
                         "not a regular file");
    struct stat fifo {};
    ASSERT_EQ(::lstat(path("fifo.mp4").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << "the FIFO was replaced";

    // An input that is a link to the output would be lost: a usage error.
    const auto kept = bytesOf(path("out.mp4"));
    ASSERT_EQ(::symlink("out.mp4", path("link.mp4").c_str()), 0);
    const Outcome linked = bisphere("stitch link.mp4 -o out.mp4 --frames 3 --force");
    EXPECT_EQ(linked.exitCode, 2) << linked.err;
    EXPECT_NE(linked.err.find("would replace the input 'link.mp4'"), std::string::npos)
        << linked.err;
    EXPECT_EQ(bytesOf(path("out.mp4")), kept);
    EXPECT_EQ(entries(), (std::vector<std::string>{"fifo.mp4", "in.mp4", "link.mp4", "out.mp4"}));
}

TEST_F(VideoCli, OptionsOutOfPlaceAreUsageErrors) {
    clip("in.mp4");
    for (const char* options :
         {"--crf 60", "--bitrate fast", "--bitrate 8M --crf 20", "--codec vp9", "--preset quick",
          "--start soon", "--at 1", "--at 1 --frames 2 -o still.jpg",
          // Encoder and cut options do nothing for a picture taken with --at.
          "--crf 20 -o still.jpg", "--keep-partial -o still.jpg"}) {
        const std::string command =
            std::string("stitch in.mp4 ") + options +
            (std::string(options).find("-o ") == std::string::npos ? " -o out.mp4" : "");
        const Outcome run = bisphere(command);
        EXPECT_EQ(run.exitCode, 2) << options << ": " << run.err;
        EXPECT_EQ(lineCount(run.err), 1) << options << ": " << run.err;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"in.mp4"});
}

// ---- runs stopped by a signal --------------------------------------------------------

struct Stop {
    std::string name;
    int signal;  // what ends the run: the exit code is 128 + this
    bool keepPartial;
    // The run's output pipe is closed rather than the signal sent: its next
    // write meets no reader.
    bool closePipe = false;
};

void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.name;
}

class Stops : public VideoCli, public ::testing::WithParamInterface<Stop> {};

// Stopped part way, by any signal that would end it or by a reader that goes
// away, a run leaves no file, or with --keep-partial a playable file of the
// frames done, with its 360 metadata; either way no temporary file, and the
// exit code of the signal.
TEST_P(Stops, LeaveNothingOrAPlayableFile) {
    const Stop& s = GetParam();
    ClipOptions options;
    options.frames = 240;
    options.variableRate = false;
    clip("in.mp4", options);

    std::vector<std::string> arguments = {BISPHERE_CLI, "stitch",   "in.mp4",  "-o",
                                          "out.mp4",    "--preset", "veryslow"};
    if (s.keepPartial) arguments.push_back("--keep-partial");
    // Stop the run once it reports its first tenth done.
    std::string seen;
    // With the pipe closed, the errors go to it too: the progress then stays
    // on standard output even where standard error is a terminal.
    const int status =
        interruptWhenSeen(arguments, " %)", s.closePipe ? 0 : s.signal, s.closePipe, seen);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 128 + s.signal) << seen;

    if (!s.keepPartial) {
        EXPECT_EQ(entries(), std::vector<std::string>{"in.mp4"}) << seen;
        return;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.mp4", "out.mp4"})) << seen;
    EXPECT_NE(seen.find("stopped early by"), std::string::npos) << seen;
    const auto frames = test::decodeVideo(path("out.mp4"));
    EXPECT_GT(frames.size(), 0u);
    EXPECT_LT(frames.size(), 240u) << "the run was not stopped part way";
    for (std::size_t k = 0; k < frames.size(); ++k)
        EXPECT_NEAR(frames[k].seconds, k / 30.0, 1e-4) << "frame " << k;
    const MediaInfo out = test::probe(path("out.mp4"));
    EXPECT_EQ(out.first(AVMEDIA_TYPE_VIDEO)->projection, AV_SPHERICAL_EQUIRECTANGULAR);
    expectSoundCopied(test::probe(path("in.mp4")), out, 0);
}

INSTANTIATE_TEST_SUITE_P(Video, Stops,
                         ::testing::Values(Stop{"interrupt", SIGINT, false},
                                           Stop{"terminate_keeping_the_frames_done", SIGTERM, true},
                                           Stop{"quit", SIGQUIT, false},
                                           Stop{"broken_pipe_signal", SIGPIPE, false},
                                           Stop{"user_signal", SIGUSR1, false},
                                           Stop{"alarm", SIGALRM, false},
                                           Stop{"reader_gone", SIGPIPE, false, true}),
                         [](const auto& info) { return info.param.name; });

// A run killed outright cannot clean up: its temporary file stays, under the
// name that carries its process id, until the next run into the folder finds
// that process gone and removes it.
TEST_F(VideoCli, KilledRunsTemporaryFileIsRemovedByTheNextRun) {
    ClipOptions options;
    options.frames = 240;
    options.variableRate = false;
    clip("in.mp4", options);
    std::string seen;
    const int status = interruptWhenSeen(
        {BISPHERE_CLI, "stitch", "in.mp4", "-o", "out.mp4", "--preset", "veryslow"}, " %)", SIGKILL,
        false, seen);
    ASSERT_TRUE(WIFSIGNALED(status)) << seen;
    const std::vector<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u);
    pid_t writer = 0;
    EXPECT_TRUE(isTemporaryName(left[0].c_str(), writer)) << left[0];
    EXPECT_EQ(left[1], "in.mp4");

    const Outcome next = bisphere("stitch in.mp4 -o next.mp4 --frames 3");
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.mp4", "next.mp4"}));
}

}  // namespace
}  // namespace bisphere
