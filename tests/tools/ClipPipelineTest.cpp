// The video room's clip reader and stitch pipeline on small clips made here
// from the turning test scene (256x128, a dozen frames at a variable rate, a
// sine tone as AAC): the cut and its timestamps, the sound routed with the
// frames, the frame on screen at a time, and every frame through both stages
// of the pipeline in order, with its time, to a file that decodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/VideoFiles.h"
#include "video/ClipReader.h"
#include "video/Demuxer.h"
#include "video/Encoder.h"
#include "video/Muxer.h"
#include "video/StitchPipeline.h"

namespace bisphere::video {
namespace {

const TurningScene& scene() {
    static const TurningScene turning(128, 6);
    return turning;
}

class ClipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bisphere-clip-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
        _times = test::writeClip(path("in.mp4"), scene());
    }
    void TearDown() override { std::system(("rm -rf '" + _folder + "'").c_str()); }

    std::string path(const std::string& name) const { return _folder + "/" + name; }
    // Each input frame's time in seconds.
    const std::vector<double>& times() const { return _times; }

    // The input frames whose times are in [from, to), at most `most` of them.
    std::vector<std::size_t> framesIn(double from, double to, std::size_t most = 99) const {
        std::vector<std::size_t> found;
        for (std::size_t k = 0; k < _times.size(); ++k)
            if (_times[k] >= from - 1e-9 && _times[k] < to - 1e-9 && found.size() < most)
                found.push_back(k);
        return found;
    }

  private:
    std::string _folder;
    std::vector<double> _times;
};

int soundStream(const Demuxer& demuxer) {
    for (int i = 0; i < demuxer.streamCount(); ++i)
        if (demuxer.stream(i)->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return i;
    throw std::runtime_error("no sound stream");
}

// ---- the clip reader ------------------------------------------------------------------

using ClipReaderTest = ClipTest;

// A cut with a start gives the frames from it, moved to start at 0; a frame
// count gives the first frames at their own times.
TEST_F(ClipReaderTest, CutGivesItsFramesMovedToStartAtZero) {
    ClipCut part;
    part.hasStart = true;
    part.start = 100000;
    part.length = 200000;
    ClipCut five;
    five.frames = 5;
    const std::vector<std::size_t> partFrames = framesIn(0.1, 0.3), fiveFrames = framesIn(0, 1e9, 5);
    ASSERT_EQ(partFrames.size(), 5u);
    for (const auto& [cut, expected] : {std::make_pair(part, partFrames),
                                        std::make_pair(five, fiveFrames)}) {
        SCOPED_TRACE(cut.hasStart ? "start and length" : "frame count");
        Demuxer demuxer(path("in.mp4"));
        ClipReader reader(demuxer, cut);
        const AVRational tb = reader.stream().time_base;
        const double shift = cut.hasStart ? times()[expected.front()] : 0.0;
        FramePtr frame = makeFrame();
        std::size_t n = 0;
        for (; reader.next(frame.get()); ++n) {
            ASSERT_LT(n, expected.size());
            const std::size_t k = expected[n];
            EXPECT_NEAR(seconds(frame->pts, tb), times()[k] - shift, 1e-4) << "frame " << n;
            EXPECT_GT(frame->pkt_duration, 0) << "frame " << n;
            EXPECT_NEAR(reader.videoTime(), times()[k] - shift, 1e-4);
        }
        EXPECT_EQ(n, expected.size());
    }
}

// The sound of the cut goes to the stream it is routed to: the input's
// packets, byte for byte, from the cut's first frame to the end of its last
// one, moved by the first frame's time.
TEST_F(ClipReaderTest, RoutedSoundFollowsTheCutsFrames) {
    ClipCut cut;
    cut.hasStart = true;
    cut.start = 100000;
    cut.length = 200000;
    double end = 0;
    {
        Demuxer demuxer(path("in.mp4"));
        ClipReader reader(demuxer, cut);
        Muxer muxer(path("sound.mp4"), containerFor("sound.mp4"), "sound.mp4");
        const int sound = soundStream(demuxer);
        reader.route(sound, muxer.addCopy(*demuxer.stream(sound))->index);
        muxer.writeHeader(demuxer.context());
        FramePtr frame = makeFrame();
        while (reader.next(frame.get())) reader.release(muxer, reader.videoTime());
        end = reader.videoEnd();
        reader.releaseRest(muxer);
        muxer.finish();
    }
    const std::vector<std::size_t> frames = framesIn(0.1, 0.3);
    const double shift = times()[frames.front()];
    // The last frame ends after its start, at the latest where the next begins.
    EXPECT_GT(end, times()[frames.back()] - shift + 1e-3);
    EXPECT_LT(end, times()[frames.back() + 1] - shift + 1e-4);
    const auto in = test::probe(path("in.mp4")).packetsOf(AVMEDIA_TYPE_AUDIO);
    const auto out = test::probe(path("sound.mp4")).packetsOf(AVMEDIA_TYPE_AUDIO);
    std::size_t at = 0;
    while (at < in.size() && in[at].pts < shift - 1e-9) ++at;
    std::size_t count = 0;
    while (at + count < in.size() && in[at + count].pts - shift < end - 1e-9) ++count;
    ASSERT_GT(count, 3u);
    ASSERT_EQ(out.size(), count);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].data, in[at + i].data) << "sound packet " << i;
        EXPECT_NEAR(out[i].pts, in[at + i].pts - shift, 1e-4) << "sound packet " << i;
    }
}

// The frame on screen at a time is the last one that starts at or before it.
TEST_F(ClipReaderTest, FrameAtIsTheFrameOnScreen) {
    struct Case {
        double at;
        ClipReader::Shown shown;
        std::size_t frame;
    };
    // Frame 6 is shown from 0.2167 s to 0.2833 s, frame 11 (the last) from
    // 0.4333 s to 0.45 s.
    for (const Case& c : {Case{0, ClipReader::Shown::Frame, 0},
                          Case{0.25, ClipReader::Shown::Frame, 6},
                          Case{0.44, ClipReader::Shown::Frame, 11},
                          Case{5, ClipReader::Shown::Earlier, 11}}) {
        SCOPED_TRACE(c.at);
        Demuxer demuxer(path("in.mp4"));
        ClipReader reader(demuxer);
        FramePtr frame = makeFrame();
        EXPECT_EQ(reader.frameAt(std::llround(c.at * 1e6), frame.get()), c.shown);
        EXPECT_NEAR(seconds(frame->pts, reader.stream().time_base) - demuxer.startTime() / 1e6,
                    times()[c.frame], 1e-4);
    }
}

// ---- the pipeline ---------------------------------------------------------------------

// in.mp4 into out.mp4 with its sound, set up as the tool sets up a run.
struct PipelineRun {
    Demuxer demuxer;
    ClipReader reader;
    FramePtr first = makeFrame();
    Muxer muxer;
    std::unique_ptr<VideoEncoder> encoder;
    int stream = -1;

    PipelineRun(const std::string& in, const std::string& out, const std::atomic<bool>* stop)
        : demuxer(in), reader(demuxer, {}, stop), muxer(out, containerFor(out), out) {
        if (!reader.next(first.get())) throw std::runtime_error("no first frame");
        EncoderSettings settings;
        settings.preset = "ultrafast";
        matchInput(settings, reader.stream(), *first, demuxer.frameRate(reader.stream().index));
        settings.globalHeader = muxer.wantsGlobalHeader();
        encoder = std::make_unique<VideoEncoder>(settings);
        stream = muxer.addEncoded(encoder->context(), settings.frameRate)->index;
        const int sound = soundStream(demuxer);
        reader.route(sound, muxer.addCopy(*demuxer.stream(sound))->index);
        muxer.writeHeader(demuxer.context());
    }
    std::int64_t through(StitchPipeline& pipeline, const StitchStages& stages,
                         const std::function<void()>& encoded = {}) {
        return pipeline.run(reader, *first, {muxer, *encoder, stream}, stages, encoded);
    }
};

using StitchPipelineTest = ClipTest;

// The negative of a picture: what the test's stitch makes of a frame.
Image negative(const Image& picture) {
    Image out = picture;
    for (std::uint8_t& v : out.rgb) v = static_cast<std::uint8_t>(255 - v);
    return out;
}

struct Seen {
    std::int64_t index;
    double seconds;
    std::thread::id thread;
};

// Every frame is prepared on another thread and stitched on the calling one,
// both in order with the frame's index and time, and what the preparation
// returned reaches the frame's stitch. The file has each frame's panorama at
// its time, and the sound.
TEST_F(StitchPipelineTest, EveryFrameGoesThroughBothStagesInOrderWithItsTime) {
    StitchPipeline pipeline;
    PipelineRun run(path("in.mp4"), path("out.mp4"), pipeline.readingStopped());
    std::vector<Seen> prepared, stitched;
    StitchStages stages;
    stages.prepare = [&](const VideoFrame& f) -> std::any {
        prepared.push_back({f.index, f.seconds, std::this_thread::get_id()});
        return f.index * 10;
    };
    stages.stitch = [&](const VideoFrame& f, const std::any& note, std::uint8_t* panorama) {
        EXPECT_EQ(std::any_cast<std::int64_t>(note), f.index * 10);
        stitched.push_back({f.index, f.seconds, std::this_thread::get_id()});
        const std::size_t bytes = static_cast<std::size_t>(f.width) * f.height * 3;
        for (std::size_t i = 0; i < bytes; ++i)
            panorama[i] = static_cast<std::uint8_t>(255 - f.rgb[i]);
    };
    std::int64_t reported = 0;
    EXPECT_EQ(run.through(pipeline, stages, [&] { ++reported; }), 12);
    run.muxer.finish();
    EXPECT_EQ(reported, 12);
    EXPECT_FALSE(pipeline.cancelled());

    ASSERT_EQ(prepared.size(), 12u);
    ASSERT_EQ(stitched.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(prepared[k].index, static_cast<std::int64_t>(k));
        EXPECT_NEAR(prepared[k].seconds, times()[k], 1e-4) << "frame " << k;
        EXPECT_NE(prepared[k].thread, std::this_thread::get_id()) << "frame " << k;
        EXPECT_EQ(stitched[k].index, static_cast<std::int64_t>(k));
        EXPECT_NEAR(stitched[k].seconds, times()[k], 1e-4) << "frame " << k;
        EXPECT_EQ(stitched[k].thread, std::this_thread::get_id()) << "frame " << k;
    }
    const auto in = test::decodeVideo(path("in.mp4")), out = test::decodeVideo(path("out.mp4"));
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_NEAR(out[k].seconds, times()[k], 1e-4) << "frame " << k;
        const double own = test::psnr(out[k].picture, negative(in[k].picture));
        EXPECT_GT(own, 30) << "frame " << k;
        for (std::size_t other : {k - 1, k + 1}) {
            if (other >= in.size()) continue;
            EXPECT_GT(own, test::psnr(out[k].picture, negative(in[other].picture)) + 3)
                << "frame " << k << " against " << other;
        }
    }
    EXPECT_EQ(test::probe(path("out.mp4")).packetsOf(AVMEDIA_TYPE_AUDIO).size(),
              test::probe(path("in.mp4")).packetsOf(AVMEDIA_TYPE_AUDIO).size());
}

// Told to read no further, the run finishes the frames it has read into a
// file that decodes; a stage that fails ends the run with its error; a run
// cancelled from outside ends without one.
TEST_F(StitchPipelineTest, StopsFailuresAndCancelsEndTheRunAsTold) {
    auto copy = [](const VideoFrame& f, const std::any&, std::uint8_t* panorama) {
        std::copy_n(f.rgb, static_cast<std::size_t>(f.width) * f.height * 3, panorama);
    };
    {
        StitchPipeline pipeline;
        PipelineRun run(path("in.mp4"), path("stopped.mp4"), pipeline.readingStopped());
        StitchStages stages;
        stages.prepare = [&](const VideoFrame& f) -> std::any {
            if (f.index == 3) pipeline.stopReading();
            return {};
        };
        stages.stitch = copy;
        const std::int64_t written = run.through(pipeline, stages);
        run.muxer.finish();
        EXPECT_GE(written, 4);
        EXPECT_LT(written, 12);
        EXPECT_FALSE(pipeline.cancelled());
        const auto frames = test::decodeVideo(path("stopped.mp4"));
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(written));
        for (std::size_t k = 0; k < frames.size(); ++k)
            EXPECT_NEAR(frames[k].seconds, times()[k], 1e-4) << "frame " << k;
    }
    {
        StitchPipeline pipeline;
        PipelineRun run(path("in.mp4"), path("failed.mp4"), pipeline.readingStopped());
        StitchStages stages;
        stages.stitch = [&](const VideoFrame& f, const std::any& note, std::uint8_t* panorama) {
            if (f.index == 3) throw std::runtime_error("no panorama of frame 3");
            copy(f, note, panorama);
        };
        try {
            run.through(pipeline, stages);
            ADD_FAILURE() << "the failure was not passed on";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no panorama of frame 3");
        }
        EXPECT_TRUE(pipeline.cancelled());
    }
    {
        StitchPipeline pipeline;
        PipelineRun run(path("in.mp4"), path("cancelled.mp4"), pipeline.readingStopped());
        StitchStages stages;
        stages.stitch = [&](const VideoFrame& f, const std::any& note, std::uint8_t* panorama) {
            if (f.index == 3) {
                pipeline.cancel();
                throw std::runtime_error("what a cancelled stage runs into");
            }
            copy(f, note, panorama);
        };
        EXPECT_LT(run.through(pipeline, stages), 12);
        EXPECT_TRUE(pipeline.cancelled());
    }
}

}  // namespace
}  // namespace bisphere::video
