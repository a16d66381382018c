// The element's frames per second against the library's own time per frame,
// in one process: the test scene's dual-fisheye frame stitched by the tool's
// path (the frame copied, prepared as one of a video series, stitched by
// stitch::Stitcher on the CPU engine), then pushed through
//   appsrc ! bispherestitch ! fakesink
// as RGB and as I420 (the element converts with the project's kernel), and as
// I420 converted by GStreamer's own videoconvert on both sides of an RGB
// element. The runs alternate, so that a change of the machine's load reaches
// all; each figure is the median of the rounds.
//
//   bisphere_bench_gst PLUGIN_DIR [FRAMES [ROUNDS [SIZE...]]]
//
// SIZE is a frame height (the frames are twice as wide): 960 and 1920 by
// default.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lens/AfnTable.h"
#include "lens/LensModel.h"
#include "prepare/FramePreparer.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "stitch/Stitcher.h"
#include "video/YuvRgb.h"

namespace {

using namespace bisphere;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the vector by value so sorting leaves the caller's figures alone. With an even count it
// returns the upper of the two middle values: {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives 3. The
// vector must not be empty, which main's check that ROUNDS is at least 1 ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds per frame of the library's path over `frames` frames.
double libraryMs(const Image& frame, int frames) {
    // Both tables come from the default lens parameters, the same lenses main gives
    // synthesizeFrame, so the stitch maps the frame it was made for.
    const auto a = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto b = makeAfnTable(LensModel(LensId::B, LensParams{}));
    prepare::PrepareSettings p;
    p.tableA = a;
    p.tableB = b;
    p.series = prepare::FrameSeries::Video;
    prepare::FramePreparer preparer(p);
    stitch::Stitcher stitcher({a, "A"}, {b, "B"}, false, stitch::EngineChoice::Cpu);
    stitcher.startSeries(true);
    std::vector<std::uint8_t> work(frame.rgb.size()), panorama(frame.rgb.size());
    auto one = [&](int i) {
        // The copy is inside each timed step because the measured path, like the tool's, copies
        // the frame before preparing it; it also gives every frame the same untouched input.
        std::copy(frame.rgb.begin(), frame.rgb.end(), work.begin());
        // Frame i is stamped i / 30 seconds, a 30 fps series: frame 45 sits at 1.5 s.
        preparer.prepare({work.data(), frame.width, frame.height, i, i / 30.0, std::nullopt});
        stitcher.stitch(work.data(), frame.width, frame.height, panorama.data());
    };
    one(0);  // the map is built with the first frame
    const auto start = Clock::now();
    for (int i = 1; i <= frames; ++i) one(i);
    // Only frames 1 to frames are timed: 30 frames in 0.6 s give 20 ms per frame.
    return seconds(Clock::now() - start) * 1e3 / frames;
}

// One deleter for every GStreamer type held by Owned. An element is set to NULL state before its
// reference goes, so a running pipeline stops before it is released.
struct Release {
    void operator()(GstElement* e) const {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
    void operator()(GstBus* b) const { gst_object_unref(b); }
    void operator()(GstMessage* m) const { gst_message_unref(m); }
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

// Filled by the sink's handoff callback: the count of buffers that reached fakesink and the times
// of the first and the last.
struct Timing {
    int frames = 0;
    Clock::time_point first, last;
};

// Milliseconds per frame through the pipeline `middle`, fed `frames` + 1
// copies of `buffer` (the first unmeasured: it builds the map).
double pipelineMs(const std::string& middle, const std::string& caps, GstBuffer* buffer,
                  int frames) {
    GError* error = nullptr;
    // With block=true and max-buffers=2, push-buffer waits while two buffers are queued, so
    // feeding cannot run ahead of the element. sync=false lets fakesink take buffers as they come
    // rather than at their 30 fps timestamps, and signal-handoffs=true makes it emit handoff.
    Owned<GstElement> pipeline(
        gst_parse_launch(("appsrc name=src format=time block=true max-buffers=2 ! " + middle +
                          " ! fakesink name=sink sync=false signal-handoffs=true")
                             .c_str(),
                         &error));
    if (error) throw std::runtime_error(error->message);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    const Owned<GstCaps> srcCaps(gst_caps_from_string(caps.c_str()));
    // The caps set on appsrc tell downstream the buffers' format and size, since the raw buffers
    // carry neither.
    g_object_set(src, "caps", srcCaps.get(), nullptr);
    Timing timing;
    // The unary plus turns the capture-less lambda into a plain function pointer that G_CALLBACK
    // can cast; timing is passed as the user data.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer t) {
                         auto* timing = static_cast<Timing*>(t);
                         const auto now = Clock::now();
                         // The first handoff starts the span, so frame 0, the one that builds the
                         // map, is left out, and frames + 1 handoffs bound frames intervals.
                         if (timing->frames++ == 0) timing->first = now;
                         timing->last = now;
                     }),
                     &timing);
    // gst_bin_get_by_name returned an extra reference; the pipeline keeps its own, so the handler
    // stays connected.
    gst_object_unref(sink);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    for (int i = 0; i <= frames; ++i) {
        GstBuffer* copy = gst_buffer_copy(buffer);  // shares the memory
        // Timestamps advance by GST_SECOND / 30 in integer nanoseconds, 33,333,333 each, so frame
        // 30 sits at 999,999,990 ns.
        GST_BUFFER_PTS(copy) = i * (GST_SECOND / 30);
        GST_BUFFER_DURATION(copy) = GST_SECOND / 30;
        GstFlowReturn flow = GST_FLOW_OK;
        g_signal_emit_by_name(src, "push-buffer", copy, &flow);
        gst_buffer_unref(copy);
        // A refused push stops the feeding; then either the bus reports the error or the frame
        // count check below fails.
        if (flow != GST_FLOW_OK) break;
    }
    GstFlowReturn flow = GST_FLOW_OK;
    // End of stream lets the wait below return once every pushed buffer has gone through.
    g_signal_emit_by_name(src, "end-of-stream", &flow);
    gst_object_unref(src);
    const Owned<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Waits without a time limit for the first EOS or ERROR message, so an error is reported
    // before the frame count is checked.
    const Owned<GstMessage> end(gst_bus_timed_pop_filtered(
        bus.get(), GST_CLOCK_TIME_NONE,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(end.get(), &e, nullptr);
        const std::string text = e->message;
        g_error_free(e);
        throw std::runtime_error(middle + ": " + text);
    }
    // Every pushed buffer must reach the sink, since a shorter run would divide a smaller span by
    // the full count.
    if (timing.frames != frames + 1) throw std::runtime_error(middle + ": frames lost");
    // 31 handoffs over 0.62 s with frames = 30 give 20.67 ms per frame.
    return seconds(timing.last - timing.first) * 1e3 / frames;
}

// Allocates a buffer of the vector's size and copies the bytes in; the copies pushed in pipelineMs
// share this memory.
GstBuffer* bufferOf(const std::vector<std::uint8_t>& bytes) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(b, 0, bytes.data(), bytes.size());
    return b;
}

// caps("I420", 1920, 960) gives
// video/x-raw,format=I420,width=1920,height=960,framerate=30/1,colorimetry=bt709.
std::string caps(const char* format, int w, int h) {
    return "video/x-raw,format=" + std::string(format) + ",width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + ",framerate=30/1,colorimetry=bt709";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bisphere_bench_gst PLUGIN_DIR [FRAMES [ROUNDS [SIZE...]]]\n");
        return 2;
    }
    // Set before gst_init so that the registry scan finds bispherestitch in PLUGIN_DIR.
    g_setenv("GST_PLUGIN_PATH", argv[1], TRUE);
    gst_init(nullptr, nullptr);
    // atoi gives 0 for text that is not a number, which the check below rejects for FRAMES and
    // ROUNDS.
    const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<int> heights;
    for (int i = 4; i < argc; ++i) heights.push_back(std::atoi(argv[i]));
    if (heights.empty()) heights = {960, 1920};
    if (frames < 1 || rounds < 1) {
        std::fprintf(stderr, "error: FRAMES and ROUNDS must be at least 1\n");
        return 2;
    }
    try {
        std::printf("%-10s %-22s %10s %8s %10s\n", "size", "path", "ms/frame", "fps", "vs library");
        for (const int h : heights) {
            const int w = 2 * h;
            const Image frame =
                synthesizeFrame(LensModel(LensId::A, LensParams{}),
                                LensModel(LensId::B, LensParams{}), h, testScene, 1);
            // I420 is a full-size Y plane followed by quarter-size U and V planes. At 1920x960
            // that is 1,843,200 + 460,800 + 460,800 = 2,764,800 bytes, w * h * 3 / 2.
            std::vector<std::uint8_t> yuv(static_cast<std::size_t>(w) * h * 3 / 2);
            std::uint8_t* y = yuv.data();
            std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
            std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
            // Converts rows 0 to h, the whole frame, with the BT.709 luma weights 0.2126 and
            // 0.0722 to match the caps' colorimetry. The strides are w for Y and w / 2 for U and
            // V.
            video::rgbToYuv420(frame.rgb.data(), w, h, 0, h,
                               video::yuvFactors(0.2126, 0.0722, false),
                               {y, u, v, w, w / 2, w / 2});
            const Owned<GstBuffer> rgbBuffer(bufferOf(frame.rgb)), yuvBuffer(bufferOf(yuv));
            struct Path {
                const char* name;
                std::string middle, caps;
                GstBuffer* buffer;
                std::vector<double> ms;
            };
            // The third path pushes the same I420 buffer but has videoconvert turn it into RGB for
            // the element and back again, against the element's own conversion in the second path.
            std::vector<Path> paths = {
                {"element RGB", "bispherestitch", caps("RGB", w, h), rgbBuffer.get(), {}},
                {"element I420", "bispherestitch", caps("I420", w, h), yuvBuffer.get(), {}},
                {"videoconvert I420",
                 "videoconvert ! video/x-raw,format=RGB ! bispherestitch ! "
                 "videoconvert ! video/x-raw,format=I420",
                 caps("I420", w, h),
                 yuvBuffer.get(),
                 {}},
            };
            std::vector<double> library;
            // Each round measures the library and then each path in turn, so a change in the
            // machine's load falls on all of them.
            for (int r = 0; r < rounds; ++r) {
                library.push_back(libraryMs(frame, frames));
                for (Path& p : paths)
                    p.ms.push_back(pipelineMs(p.middle, p.caps, p.buffer, frames));
            }
            const double lib = median(library);
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            // fps is 1000 / ms: 20 ms per frame is 50.0 fps.
            std::printf("%-10s %-22s %10.2f %8.1f %10s\n", size.c_str(), "library (RGB)", lib,
                        1e3 / lib, "");
            for (const Path& p : paths) {
                const double ms = median(p.ms);
                char share[32];
                // The change against the library as a signed percentage: 22 ms against 20 ms
                // prints +10.0%.
                std::snprintf(share, sizeof share, "%+.1f%%", 100 * (ms - lib) / lib);
                std::printf("%-10s %-22s %10.2f %8.1f %10s\n", size.c_str(), p.name, ms, 1e3 / ms,
                            share);
            }
            // Flushed after each size so its rows appear before the next, slower size runs.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
