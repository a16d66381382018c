// The bispherestitch element, loaded from the build tree's plugin file
// (GST_PLUGIN_PATH): its panoramas against the tool's own path
// (prepare::FramePreparer as a video series, then stitch::Stitcher) for the same
// frames and options, in every pixel format it takes; the sizes it takes and
// refuses; properties changed while playing; timestamps; renegotiation; and
// memory that stays flat over long runs and many state changes.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lens/AfnTable.h"
#include "lens/LensModel.h"
#include "prepare/FramePreparer.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "stitch/LensFits.h"
#include "stitch/Session.h"
#include "stitch/Stitcher.h"
#include "video/YuvRgb.h"

namespace {

using namespace bisphere;

struct Release {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
    void operator()(GstElement* e) const {
        if (GST_IS_PIPELINE(e)) gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
    void operator()(GstBus* b) const { gst_object_unref(b); }
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

class StitchElement : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_setenv("GST_PLUGIN_PATH", BISPHERE_GST_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", BISPHERE_GST_REGISTRY, TRUE);
        gst_init(nullptr, nullptr);
    }
};

// --- frames -------------------------------------------------------------------

// Frame k of a short video of the test scene: lens B's half darker than lens
// A's by a share that changes with k, so that colour matching has work to do.
std::vector<Image> video(int height, int frames) {
    const Image scene = synthesizeFrame(LensModel(LensId::A, LensParams{}),
                                        LensModel(LensId::B, LensParams{}), height, testScene, 1);
    std::vector<Image> out;
    for (int k = 0; k < frames; ++k) {
        Image f = scene;
        const double gain = 0.7 + 0.02 * k;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width / 2; ++x)
                for (int c = 0; c < 3; ++c)
                    f.pixel(x, y)[c] = static_cast<std::uint8_t>(f.pixel(x, y)[c] * gain);
        out.push_back(std::move(f));
    }
    return out;
}

GstVideoInfo infoOf(const char* format, int width, int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(format), width, height);
    return info;
}

const video::YuvFactors& yuvFactors() {
    static const video::YuvFactors factors = video::yuvFactors(0.299, 0.114, false);
    return factors;
}
const video::RgbFactors& rgbFactors() {
    static const video::RgbFactors factors = video::rgbFactors(0.299, 0.114, false);
    return factors;
}

// Byte offsets of red, green and blue in a 4-byte format.
std::vector<int> channels(GstVideoFormat format) {
    if (format == GST_VIDEO_FORMAT_xRGB) return {1, 2, 3};
    if (format == GST_VIDEO_FORMAT_BGRx) return {2, 1, 0};
    return {0, 1, 2};
}

// An RGB picture as a buffer of `format` (4:2:0 formats in BT.601, limited
// range, as the caps below say).
GstBuffer* bufferOf(const Image& rgb, const char* format) {
    GstVideoInfo info = infoOf(format, rgb.width, rgb.height);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    const GstVideoFormat f = GST_VIDEO_INFO_FORMAT(&info);
    auto* plane0 = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride0 = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int w = rgb.width, h = rgb.height;
    if (f == GST_VIDEO_FORMAT_RGB) {
        for (int y = 0; y < h; ++y) std::copy_n(rgb.pixel(0, y), w * 3, plane0 + stride0 * y);
    } else if (f == GST_VIDEO_FORMAT_I420 || f == GST_VIDEO_FORMAT_NV12) {
        std::vector<std::uint8_t> u(w / 2 * (h / 2)), v(u.size());
        video::rgbToYuv420(rgb.rgb.data(), w, h, 0, h, yuvFactors(),
                           {plane0, u.data(), v.data(), stride0, w / 2, w / 2});
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * (w / 2) + x;
                auto* p1 = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)) +
                           GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) * y;
                if (f == GST_VIDEO_FORMAT_NV12) {
                    p1[2 * x] = u[i];
                    p1[2 * x + 1] = v[i];
                } else {
                    auto* p2 = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)) +
                               GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2) * y;
                    p1[x] = u[i];
                    p2[x] = v[i];
                }
            }
    } else {
        const std::vector<int> c = channels(f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* o = plane0 + stride0 * y + 4 * x;
                o[6 - c[0] - c[1] - c[2]] = 255;
                for (int k = 0; k < 3; ++k) o[c[k]] = rgb.pixel(x, y)[k];
            }
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

// A buffer of `format` as RGB (4:2:0 formats through the project's kernel).
Image rgbOf(GstBuffer* buffer, const char* format, int width, int height) {
    GstVideoInfo info = infoOf(format, width, height);
    GstVideoFrame frame;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    const GstVideoFormat f = GST_VIDEO_INFO_FORMAT(&info);
    auto plane = [&](int i) {
        return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
    };
    auto stride = [&](int i) { return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i); };
    Image out(width, height);
    const int w = width, h = height;
    if (f == GST_VIDEO_FORMAT_RGB) {
        for (int y = 0; y < h; ++y) std::copy_n(plane(0) + stride(0) * y, w * 3, out.pixel(0, y));
    } else if (f == GST_VIDEO_FORMAT_I420) {
        video::yuv420ToRgb({plane(0), plane(1), plane(2), stride(0), stride(1), stride(2)}, w, h,
                           rgbFactors(), out.rgb.data());
    } else if (f == GST_VIDEO_FORMAT_NV12) {
        std::vector<std::uint8_t> u(w / 2 * (h / 2)), v(u.size());
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                u[static_cast<std::size_t>(y) * (w / 2) + x] = plane(1)[stride(1) * y + 2 * x];
                v[static_cast<std::size_t>(y) * (w / 2) + x] = plane(1)[stride(1) * y + 2 * x + 1];
            }
        video::yuv420ToRgb({plane(0), u.data(), v.data(), stride(0), w / 2, w / 2}, w, h,
                           rgbFactors(), out.rgb.data());
    } else {
        const std::vector<int> c = channels(f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k)
                    out.pixel(x, y)[k] = plane(0)[stride(0) * y + 4 * x + c[k]];
    }
    gst_video_frame_unmap(&frame);
    return out;
}

// A picture as the element sees it once it is in `format`.
Image through(const Image& rgb, const char* format) {
    const Owned<GstBuffer> buffer(bufferOf(rgb, format));
    return rgbOf(buffer.get(), format, rgb.width, rgb.height);
}

std::string capsOf(const char* format, int width, int height) {
    std::string caps = "video/x-raw,format=" + std::string(format) +
                       ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                       ",framerate=30/1";
    const std::string f = format;
    if (f == "I420" || f == "NV12") caps += ",colorimetry=bt601";
    return caps;
}

// --- the tool's path ------------------------------------------------------------

struct Options {
    double yaw = 0, pitch = 0, roll = 0, blend = 0;
    bool colorMatch = true, swapLenses = false;
    stitch::EngineChoice engine = stitch::EngineChoice::Cpu;
};

// The panoramas of a video's frames as `bisphere stitch` makes them: each
// frame prepared as one of a video series, then stitched by the tool's
// stitcher. `turns` changes the orientation before a frame.
std::vector<Image> toolPanoramas(
    const std::vector<Image>& frames, const Options& o,
    const std::function<std::optional<prepare::Orientation>(int)>& turns = nullptr) {
    const auto a = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto b = makeAfnTable(LensModel(LensId::B, LensParams{}));
    prepare::PrepareSettings p;
    p.swapHalves = o.swapLenses;
    p.colorMatch = o.colorMatch;
    if (o.colorMatch) {
        p.tableA = a;
        p.tableB = b;
    }
    p.orientation = {o.yaw, o.pitch, o.roll};
    p.series = prepare::FrameSeries::Video;
    // The CPU engine corrects the colours while it stitches; the GL engine's
    // frames come corrected.
    p.correctInStitcher = o.engine != stitch::EngineChoice::Gl;
    prepare::FramePreparer preparer(p);
    stitch::StitchSettings s;
    s.yaw = o.yaw;
    s.pitch = o.pitch;
    s.roll = o.roll;
    s.blendDegrees = o.blend;
    stitch::Stitcher stitcher({a, "A"}, {b, "B"}, false, o.engine, s);
    stitcher.startSeries(true);
    std::vector<Image> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (turns)
            if (const auto turn = turns(static_cast<int>(i)))
                stitcher.setOrientation(turn->yaw, turn->pitch, turn->roll);
        Image f = frames[i];
        const prepare::Prepared prepared =
            preparer.prepare({f.rgb.data(), f.width, f.height, static_cast<std::int64_t>(i),
                              i / 30.0, std::nullopt});
        stitcher.setShading(prepared.radii ? lensCorrections(prepared.gains, *prepared.radii)
                                           : std::nullopt);
        out.push_back(stitcher.stitch(f));
    }
    return out;
}

// --- the element ------------------------------------------------------------------

constexpr GstClockTime kFrame = GST_SECOND / 30;

Owned<GstHarness> harness(const std::string& properties, const std::string& in,
                          const std::string& out) {
    Owned<GstHarness> h(gst_harness_new_parse(("bispherestitch " + properties).c_str()));
    gst_harness_set_caps_str(h.get(), in.c_str(), out.c_str());
    return h;
}

// Pushes frame `index` (as `format`, timed as frame `index` of a 30 fps
// video) and takes the panorama that comes out for it, at once.
Owned<GstBuffer> pushPull(GstHarness* h, const Image& frame, const char* format, int index) {
    GstBuffer* in = bufferOf(frame, format);
    GST_BUFFER_PTS(in) = index * kFrame;
    GST_BUFFER_DURATION(in) = kFrame;
    GST_BUFFER_OFFSET(in) = index;
    EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    // No frame is held back: the panorama is there when the push returns.
    return Owned<GstBuffer>(gst_harness_try_pull(h));
}

void expectSame(const Image& got, const Image& want, const std::string& what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.rgb.size(); ++i) differ += got.rgb[i] != want.rgb[i];
    EXPECT_EQ(differ, 0u) << what << ": " << differ << " of " << got.rgb.size() << " bytes differ";
}

// --- pipelines -----------------------------------------------------------------------

// Runs a pipeline to its end: the first error's message, or nothing at the end
// of the stream. A run that ends neither way within two minutes fails.
std::optional<std::string> run(GstElement* pipeline) {
    const Owned<GstBus> bus(gst_element_get_bus(pipeline));
    const bool started =
        gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    const Owned<GstMessage> message(gst_bus_timed_pop_filtered(
        bus.get(), started ? 120 * GST_SECOND : 0,
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
    std::optional<std::string> result;
    if (!message) {
        if (started) ADD_FAILURE() << "the pipeline neither ended nor failed in two minutes";
        result = started ? "timed out" : "the pipeline does not start";
    } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message.get(), &error, nullptr);
        result = error->message;
        g_error_free(error);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return result;
}

Owned<GstElement> pipeline(const std::string& description, std::string* failure = nullptr) {
    GError* error = nullptr;
    Owned<GstElement> p(gst_parse_launch(description.c_str(), &error));
    if (error) {
        if (failure)
            *failure = error->message;
        else
            ADD_FAILURE() << description << ": " << error->message;
        g_error_free(error);
        return nullptr;
    }
    return p;
}

// Parses and runs a pipeline: the first error (a link refused while parsing
// too), or nothing at the end of the stream.
std::optional<std::string> run(const std::string& description) {
    std::string failure;
    const auto p = pipeline(description, &failure);
    if (!p) return failure;
    return run(p.get());
}

std::size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// --- tests ---------------------------------------------------------------------------

struct OptionCase {
    const char* name;
    const char* properties;
    Options options;
};

class SameAsTool : public StitchElement, public ::testing::WithParamInterface<OptionCase> {};

// Twelve frames: the colour matching's estimate on the first and the
// eleventh frame, followed in between.
TEST_P(SameAsTool, PanoramasEqualTheToolsForTheSameFramesAndOptions) {
    const OptionCase& c = GetParam();
    const std::vector<Image> frames = video(128, 12);
    const std::vector<Image> want = toolPanoramas(frames, c.options);
    const auto h = harness(c.properties, capsOf("RGB", 256, 128), capsOf("RGB", 256, 128));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Owned<GstBuffer> out = pushPull(h.get(), frames[i], "RGB", static_cast<int>(i));
        ASSERT_TRUE(out);
        expectSame(rgbOf(out.get(), "RGB", 256, 128), want[i], "frame " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Options, SameAsTool,
                         ::testing::Values(OptionCase{"defaults", "", Options{}},
                                           OptionCase{"turned_no_color_match",
                                                      "yaw=30 pitch=-10 roll=5 color-match=false",
                                                      Options{30, -10, 5, 0, false, false}},
                                           OptionCase{"swapped_wide_blend",
                                                      "swap-lenses=true blend=4 threads=1",
                                                      Options{0, 0, 0, 4, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* in;
    const char* out;
};

class Formats : public StitchElement, public ::testing::WithParamInterface<FormatCase> {};

// Each format in and out: the panorama of the frame as the element reads it
// (4:2:0 frames through the project's kernel), written in the output format.
TEST_P(Formats, PanoramaIsTheToolsInEveryFormat) {
    const FormatCase& c = GetParam();
    const std::vector<Image> frames = video(64, 2);
    std::vector<Image> seen;
    for (const Image& f : frames) seen.push_back(through(f, c.in));
    const std::vector<Image> want = toolPanoramas(seen, Options{});
    const auto h = harness("", capsOf(c.in, 128, 64), capsOf(c.out, 128, 64));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Owned<GstBuffer> out = pushPull(h.get(), frames[i], c.in, static_cast<int>(i));
        ASSERT_TRUE(out);
        expectSame(rgbOf(out.get(), c.out, 128, 64), through(want[i], c.out),
                   std::string(c.in) + " -> " + c.out + ", frame " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(InOut, Formats,
                         ::testing::Values(FormatCase{"RGB", "RGBx"}, FormatCase{"RGBx", "RGB"},
                                           FormatCase{"xRGB", "xRGB"}, FormatCase{"BGRx", "BGRx"},
                                           FormatCase{"I420", "I420"}, FormatCase{"NV12", "NV12"},
                                           FormatCase{"NV12", "RGB"}, FormatCase{"RGB", "I420"}),
                         [](const auto& info) {
                             return std::string(info.param.in) + "_to_" + info.param.out;
                         });

struct CapsCase {
    const char* name;
    const char* in;      // caps of the frames
    const char* out;     // caps asked of the panoramas
    const char* engine;  // the element's engine property
    const char* error;   // nullptr: taken; otherwise words of the error
};

class Caps : public StitchElement, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(Caps, SizesAndFormatsTakenOrRefusedWithTheReason) {
    const CapsCase& c = GetParam();
    const std::optional<std::string> error =
        run(std::string("videotestsrc num-buffers=2 ! ") + c.in +
            " ! bispherestitch engine=" + c.engine + " ! " + c.out + " ! fakesink");
    if (!c.error) {
        EXPECT_FALSE(error) << *error;
        return;
    }
    ASSERT_TRUE(error) << "taken";
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Caps,
    ::testing::Values(CapsCase{"rgb", "video/x-raw,format=RGB,width=128,height=64", "video/x-raw",
                               "cpu", nullptr},
                      CapsCase{"smallest", "video/x-raw,format=RGB,width=64,height=32",
                               "video/x-raw", "auto", nullptr},
                      CapsCase{"i420_to_bgrx", "video/x-raw,format=I420,width=128,height=64",
                               "video/x-raw,format=BGRx", "cpu", nullptr},
                      CapsCase{"rgbx_to_nv12", "video/x-raw,format=RGBx,width=128,height=64",
                               "video/x-raw,format=NV12", "cpu", nullptr},
                      CapsCase{"not_2_to_1", "video/x-raw,format=RGB,width=320,height=240",
                               "video/x-raw", "cpu", "not a 2:1 dual-fisheye frame"},
                      CapsCase{"odd_height", "video/x-raw,format=RGB,width=130,height=65",
                               "video/x-raw", "cpu", "even height"},
                      CapsCase{"too_small", "video/x-raw,format=RGB,width=60,height=30",
                               "video/x-raw", "cpu", "from 64x32"},
                      CapsCase{"other_panorama_size", "video/x-raw,format=RGB,width=128,height=64",
                               "video/x-raw,width=256,height=128", "cpu", nullptr},
                      CapsCase{"panorama_not_2_to_1", "video/x-raw,format=RGB,width=128,height=64",
                               "video/x-raw,width=200,height=64", "cpu",
                               "the panorama must be twice as wide as high"},
                      CapsCase{"side_by_side_16_9", "video/x-raw,format=RGB,width=256,height=144",
                               "video/x-raw", "cpu layout=side-by-side", nullptr},
                      CapsCase{"stacked", "video/x-raw,format=I420,width=128,height=256",
                               "video/x-raw,width=128,height=64", "auto layout=stacked", nullptr},
                      CapsCase{"layout_on_gl", "video/x-raw,format=RGB,width=256,height=144",
                               "video/x-raw", "gl layout=side-by-side", "engine=cpu"},
                      CapsCase{"gl_size", "video/x-raw,format=RGB,width=128,height=64",
                               "video/x-raw", "gl", "GL engine"},
                      CapsCase{"format_not_taken", "video/x-raw,format=YUY2,width=128,height=64",
                               "video/x-raw", "cpu", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct TableCase {
    const char* name;
    const char* properties;
    const char* error;
};

class TableFiles : public StitchElement, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableFiles, RefusedTablesStopThePipelineWithTheReason) {
    const TableCase& c = GetParam();
    const std::string dir = ::testing::TempDir();
    {
        const auto a = makeAfnTable(LensModel(LensId::A, LensParams{}));
        std::unique_ptr<FILE, int (*)(FILE*)> good(std::fopen((dir + "/good.afn").c_str(), "wb"),
                                                   std::fclose);
        std::fwrite(a.data(), 1, a.size(), good.get());
        std::unique_ptr<FILE, int (*)(FILE*)> bad(std::fopen((dir + "/short.afn").c_str(), "wb"),
                                                  std::fclose);
        std::fwrite(a.data(), 1, 100, bad.get());
        std::unique_ptr<FILE, int (*)(FILE*)> binary(
            std::fopen((dir + "/binary.json").c_str(), "wb"), std::fclose);
        std::fwrite("\xff\xfe{", 1, 3, binary.get());
    }
    std::string properties = c.properties;
    for (std::size_t at; (at = properties.find("DIR")) != std::string::npos;)
        properties.replace(at, 3, dir);
    const std::optional<std::string> error =
        run("videotestsrc num-buffers=1 ! video/x-raw,width=128,height=64 ! bispherestitch " +
            properties + " ! fakesink");
    ASSERT_TRUE(error) << "taken";
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TableFiles,
    ::testing::Values(
        TableCase{"short_table_b", "afn-a=DIR/good.afn afn-b=DIR/short.afn", "lens B's table"},
        TableCase{"missing_table", "afn-a=DIR/missing.afn afn-b=DIR/good.afn", "missing.afn"},
        TableCase{"one_table", "afn-a=DIR/good.afn", "afn-a and afn-b go together"},
        TableCase{"missing_profile", "camera=DIR/none.json", "none.json"},
        // Bytes that are not text are named, so the bus's message is text.
        TableCase{"binary_profile", "camera=DIR/binary.json", "byte 0xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// The orientation changes from the next frame on, as the tool's stitcher
// turns; another property makes the stitcher again, and the series starts
// afresh. Timestamps, durations and offsets go through.
TEST_F(StitchElement, PropertiesChangedWhilePlayingApplyFromTheNextFrame) {
    const std::vector<Image> frames = video(64, 5);
    const auto turns = [](int i) -> std::optional<prepare::Orientation> {
        if (i == 1) return prepare::Orientation{90, 0, 0};
        if (i == 2) return prepare::Orientation{90, 20, -10};
        return std::nullopt;
    };
    const std::vector<Image> want = toolPanoramas({frames.begin(), frames.begin() + 3},
                                                  Options{0, 0, 0, 0, false, false}, turns);
    const std::vector<Image> swapped =
        toolPanoramas({frames.begin() + 3, frames.end()}, Options{90, 20, -10, 0, false, true});

    const auto h = harness("color-match=false", capsOf("RGB", 128, 64), capsOf("RGB", 128, 64));
    GstElement* element = gst_harness_find_element(h.get(), "bispherestitch");
    ASSERT_TRUE(element);
    const Owned<GstElement> owned(element);
    for (int i = 0; i < 5; ++i) {
        if (i == 1) g_object_set(element, "yaw", 90.0, nullptr);
        if (i == 2) g_object_set(element, "pitch", 20.0, "roll", -10.0, nullptr);
        if (i == 3) g_object_set(element, "swap-lenses", TRUE, nullptr);
        const Owned<GstBuffer> out = pushPull(h.get(), frames[i], "RGB", i);
        ASSERT_TRUE(out) << "frame " << i;
        EXPECT_EQ(GST_BUFFER_PTS(out.get()), i * kFrame);
        EXPECT_EQ(GST_BUFFER_DURATION(out.get()), kFrame);
        EXPECT_EQ(GST_BUFFER_OFFSET(out.get()), static_cast<guint64>(i));
        expectSame(rgbOf(out.get(), "RGB", 128, 64), i < 3 ? want[i] : swapped[i - 3],
                   "frame " + std::to_string(i));
    }
}

// lens=auto: a stream whose first frame the default lens model misaligns is
// stitched with the lens model fitted to that frame, as the session library
// fits it; lens=ideal keeps the default model.
TEST_F(StitchElement, LensAutoFitsTheFirstFrameTheDefaultModelMisaligns) {
    LensParams wide;
    wide.fovDegrees = 200;
    const Image frame = synthesizeFrame(LensModel(LensId::A, wide), LensModel(LensId::B, wide), 240,
                                        detailedScene, 2);
    stitch::LensFits fits;
    const stitch::LensChoice choice = fits.choose(frame, "the first frame");
    ASSERT_EQ(choice.outcome, stitch::LensChoice::Outcome::Fitted);
    stitch::SessionSettings settings;
    settings.tables = fits[choice.fit].tables;
    settings.engine = stitch::EngineChoice::Cpu;
    settings.colorMatch = false;
    stitch::Session session(settings);
    session.stitcher().startSeries(true);
    Image want(480, 240);
    session.stitch(frame.rgb.data(), 480, 240, prepare::Prepared{}, want.rgb.data());

    for (const char* lens : {"auto", "ideal"}) {
        const auto h = harness(std::string("color-match=false lens=") + lens,
                               capsOf("RGB", 480, 240), capsOf("RGB", 480, 240));
        for (int i = 0; i < 2; ++i) {
            const Owned<GstBuffer> out = pushPull(h.get(), frame, "RGB", i);
            ASSERT_TRUE(out) << lens;
            const Image got = rgbOf(out.get(), "RGB", 480, 240);
            if (std::string(lens) == "auto")
                expectSame(got, want, "lens=auto, frame " + std::to_string(i));
            else
                EXPECT_NE(got.rgb, want.rgb) << "lens=ideal";
        }
    }
}

// New caps mid-stream: the panoramas take the new size, and the series starts
// afresh with it.
TEST_F(StitchElement, SizeChangeMidStreamRenegotiates) {
    const auto h = harness("", capsOf("RGB", 128, 64), "video/x-raw");
    const std::vector<Image> small = video(64, 2), large = video(128, 2);
    const std::vector<Image> wantSmall = toolPanoramas(small, Options{});
    const std::vector<Image> wantLarge = toolPanoramas(large, Options{});
    for (int i = 0; i < 2; ++i) {
        const Owned<GstBuffer> out = pushPull(h.get(), small[i], "RGB", i);
        ASSERT_TRUE(out);
        expectSame(rgbOf(out.get(), "RGB", 128, 64), wantSmall[i], "small");
    }
    gst_harness_set_src_caps_str(h.get(), capsOf("RGB", 256, 128).c_str());
    for (int i = 0; i < 2; ++i) {
        const Owned<GstBuffer> out = pushPull(h.get(), large[i], "RGB", 2 + i);
        ASSERT_TRUE(out);
        ASSERT_EQ(gst_buffer_get_size(out.get()), 256u * 128 * 3);
        expectSame(rgbOf(out.get(), "RGB", 256, 128), wantLarge[i], "large");
    }
}

// 500 frames: the output buffers come from a pool and nothing is kept per
// frame, so the process does not grow between the 50th frame and the last.
TEST_F(StitchElement, MemoryStaysFlatOverFiveHundredFrames) {
    const auto p = pipeline(
        "videotestsrc num-buffers=500 ! video/x-raw,format=I420,width=512,height=256 ! "
        "bispherestitch ! fakesink name=sink signal-handoffs=true");
    ASSERT_TRUE(p);
    struct Samples {
        int frames = 0;
        std::size_t at50 = 0, last = 0;
    } samples;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.get()), "sink");
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                         auto* s = static_cast<Samples*>(data);
                         if (++s->frames == 50) s->at50 = residentBytes();
                         s->last = residentBytes();
                     }),
                     &samples);
    gst_object_unref(sink);
    const std::optional<std::string> error = run(p.get());
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(samples.frames, 500);
    // A panorama is 192 KiB: keeping one per frame would add over 80 MiB.
    EXPECT_LT(samples.last, samples.at50 + 16u * 1024 * 1024)
        << samples.at50 << " bytes at the 50th frame, " << samples.last << " at the last";
}

// NULL -> PLAYING -> NULL a hundred times, a stitcher made and dropped each
// time: every run ends well and the process does not grow (two lens tables
// alone are 224 KiB a run).
TEST_F(StitchElement, HundredStateCyclesEndWellAndLeakNothing) {
    const auto p = pipeline(
        "videotestsrc num-buffers=2 ! video/x-raw,width=128,height=64 ! bispherestitch ! "
        "fakesink");
    ASSERT_TRUE(p);
    std::size_t at10 = 0;
    for (int i = 0; i < 100; ++i) {
        const std::optional<std::string> error = run(p.get());
        ASSERT_FALSE(error) << "run " << i << ": " << *error;
        if (i == 9) at10 = residentBytes();
    }
    EXPECT_LT(residentBytes(), at10 + 12u * 1024 * 1024);
}

// The GL engine, on the element's own thread and context, against the tool's
// stitcher on a context of its own: the same panoramas. Skipped where OpenGL
// is not built in or no context can be made.
TEST_F(StitchElement, GlEngineGivesTheToolsPanoramas) {
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL)) GTEST_SKIP() << "OpenGL not built in";
    if (!stitch::driverReport()) GTEST_SKIP() << "no OpenGL context here";
    const std::vector<Image> frames = video(640, 2);
    Options o;
    o.engine = stitch::EngineChoice::Gl;
    const std::vector<Image> want = toolPanoramas(frames, o);
    const auto h = harness("engine=gl", capsOf("RGB", 1280, 640), capsOf("RGB", 1280, 640));
    for (int i = 0; i < 2; ++i) {
        const Owned<GstBuffer> out = pushPull(h.get(), frames[i], "RGB", i);
        ASSERT_TRUE(out);
        expectSame(rgbOf(out.get(), "RGB", 1280, 640), want[i], "frame " + std::to_string(i));
    }
}

// What the GL engine cannot follow stops the pipeline, in the words of the
// element's properties.
TEST_F(StitchElement, GlEngineRefusalsNameTheProperty) {
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL)) GTEST_SKIP() << "OpenGL not built in";
    if (!stitch::driverReport()) GTEST_SKIP() << "no OpenGL context here";
    const std::pair<const char*, const char*> cases[] = {
        {"blend=3", "the blend property needs the CPU engine"},
        {"seam=flow", "seam=flow needs the CPU engine"},
    };
    for (const auto& [property, says] : cases) {
        const std::optional<std::string> error =
            run("videotestsrc num-buffers=1 ! video/x-raw,width=1280,height=640 ! "
                "bispherestitch engine=gl " +
                std::string(property) + " ! fakesink");
        ASSERT_TRUE(error) << property << ": taken";
        EXPECT_NE(error->find(says), std::string::npos) << *error;
    }
}

}  // namespace
