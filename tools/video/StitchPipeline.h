// The run of a video through the stitcher: decoding, stitching and encoding
// on three threads joined by queues of a few frames. The decoding thread
// reads the input, turns each frame into RGB, has the host prepare it, and
// copies the packets of the other streams to the output; the thread that runs
// the pipeline stitches (so a GL engine keeps its context on it); the encoding
// thread turns the panoramas back into YUV, encodes them and writes them.
// Memory stays bounded by the queues whatever the video's length. What a frame
// is prepared and stitched with is the host's: the pipeline knows no stitcher.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Av.h"
#include "BoundedQueue.h"
#include "ClipReader.h"
#include "Encoder.h"
#include "Muxer.h"

namespace bisphere::video {

// One decoded frame as packed RGB on its way through the pipeline.
struct VideoFrame {
    std::uint8_t* rgb;  // width * height pixels, 3 bytes each, rows packed
    int width, height;
    std::int64_t index;  // frames of the run before this one
    double seconds;      // presentation time in the output
    double fileSeconds;  // presentation time on the input file's timeline
};

// What the pipeline's host does with each frame.
struct StitchStages {
    // On the decoding thread, in presentation order, with every frame of the
    // run: prepares the frame in place. What it returns goes with the frame to
    // `stitch`. May be empty.
    std::function<std::any(const VideoFrame& frame)> prepare;
    // On the thread that runs the pipeline, in presentation order: the
    // panorama of the frame into `panorama` (the frame's size, packed RGB).
    std::function<void(const VideoFrame& frame, const std::any& prepared, std::uint8_t* panorama)>
        stitch;
};

// Where the panoramas go: encoded by `encoder` (whose settings give their
// timing and colours) into stream `stream` of `muxer`, whose header is
// written.
struct PipelineOutput {
    Muxer& muxer;
    VideoEncoder& encoder;
    int stream;
};

// A frame of another size than the run's first: the run cannot go on.
class FrameSizeChange : public std::runtime_error {
  public:
    FrameSizeChange(int fromWidth, int fromHeight, int toWidth, int toHeight);
    int fromWidth, fromHeight, toWidth, toHeight;
};

class StitchPipeline {
  public:
    // At most `queueFrames` frames wait between two stages.
    explicit StitchPipeline(std::size_t queueFrames = 2);
    ~StitchPipeline();
    StitchPipeline(const StitchPipeline&) = delete;
    StitchPipeline& operator=(const StitchPipeline&) = delete;

    // Set by stopReading(): the stop of the run's ClipReader.
    const std::atomic<bool>* readingStopped() const { return &_stopReading; }
    // Set by cancel() and by a failure: the stop of the run's Demuxer.
    const std::atomic<bool>* cancelledFlag() const { return &_cancelled; }

    // From any thread (a signal watch, say), before or during the run.
    // Read no further: the frames read are stitched, encoded and written.
    void stopReading();
    // Every stage stops at once; what was written is to be dropped.
    void cancel();
    // Whether the run was cancelled, by cancel() or by a failure.
    bool cancelled() const { return _cancelled.load(); }

    // Runs the stages once, from `first` (the reader's first frame, which the
    // caller has read) to the reader's end, and flushes the encoder; `encoded`
    // (may be empty) is called on the encoding thread for each panorama
    // written. Returns the panoramas written. Throws the first failure of a
    // stage (FrameSizeChange for a frame of another size than the first),
    // unless cancel() was called: the caller then ends the run its own way.
    // The muxer is left for the caller to finish.
    std::int64_t run(ClipReader& reader, AVFrame& first, const PipelineOutput& output,
                     const StitchStages& stages, const std::function<void()>& encoded = {});

  private:
    struct Picture;
    using PicturePtr = std::unique_ptr<Picture>;
    class PicturePool;
    class Worker;

    void fail(std::exception_ptr error);
    void stopAll();

    BoundedQueue<PicturePtr> _decoded, _stitched;
    std::atomic<bool> _stopReading{false}, _cancelled{false}, _cancelCalled{false};
    std::mutex _lock;
    std::exception_ptr _failure;
};

}  // namespace bisphere::video
