/*
 * Runs the stitch on three threads linked by two bounded queues. A decoding worker converts each
 * frame to RGB and runs the optional prepare stage. The calling thread stitches each picture into
 * a panorama, and an encoding worker converts panoramas to YUV, encodes them and writes the
 * packets to the muxer. Picture pools hand emptied buffers back to the stage before. The first
 * error, from any stage, is kept and cancels both queues so every stage stops, and run rethrows it
 * once all threads are joined, unless cancel was called.
 */
#include "StitchPipeline.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ColorConvert.h"
#include "lens/Image.h"

namespace bisphere::video {

FrameSizeChange::FrameSizeChange(int fromW, int fromH, int toW, int toH)
    : std::runtime_error("the frame size changes from " + sizeText(fromW, fromH) + " to " +
                         sizeText(toW, toH)),
      fromWidth(fromW),
      fromHeight(fromH),
      toWidth(toW),
      toHeight(toH) {}

// A picture on its way through the stages, with its timing in the video
// stream's time base and what its preparation gave for its stitch.
struct StitchPipeline::Picture {
    std::vector<std::uint8_t> rgb;
    std::int64_t pts = 0, duration = 0, index = 0;
    double seconds = 0, fileSeconds = 0;
    std::any prepared;

    VideoFrame view(int width, int height) {
        return {rgb.data(), width, height, index, seconds, fileSeconds};
    }
};

// Pictures that a stage is done with, for the stage before it to fill again.
class StitchPipeline::PicturePool {
  public:
    explicit PicturePool(std::size_t bytes) : _bytes(bytes) {}
    PicturePtr get() {
        {
            const std::lock_guard<std::mutex> hold(_lock);
            if (!_spare.empty()) {
                PicturePtr p = std::move(_spare.back());
                _spare.pop_back();
                return p;
            }
        }
        auto p = std::make_unique<Picture>();
        p->rgb.resize(_bytes);
        return p;
    }
    void put(PicturePtr p) {
        const std::lock_guard<std::mutex> hold(_lock);
        _spare.push_back(std::move(p));
    }

  private:
    const std::size_t _bytes;
    std::mutex _lock;
    std::vector<PicturePtr> _spare;
};

// Joins a thread when it goes, whatever happened meanwhile; what the thread
// throws fails the run.
class StitchPipeline::Worker {
  public:
    template <typename F>
    Worker(StitchPipeline& pipeline, F body)
        : _thread([&pipeline, body] {
              try {
                  body();
              } catch (...) {
                  pipeline.fail(std::current_exception());
              }
          }) {}
    // The bodies in run capture run's locals by reference, so joining in the destructor keeps them
    // alive until the thread ends, even when run leaves its block by an exception.
    ~Worker() { join(); }
    void join() {
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::thread _thread;
};

StitchPipeline::StitchPipeline(std::size_t queueFrames)
    : _decoded(queueFrames), _stitched(queueFrames) {}

StitchPipeline::~StitchPipeline() = default;

void StitchPipeline::stopReading() {
    _stopReading = true;
}

void StitchPipeline::cancel() {
    _cancelCalled = true;
    stopAll();
}

void StitchPipeline::stopAll() {
    _cancelled = true;
    _decoded.cancel();
    _stitched.cancel();
}

void StitchPipeline::fail(std::exception_ptr error) {
    {
        const std::lock_guard<std::mutex> hold(_lock);
        // Only the first error is kept. Errors raised after the stop has begun are dropped.
        if (!_failure) _failure = error;
    }
    stopAll();
}

std::int64_t StitchPipeline::run(ClipReader& reader, AVFrame& first, const PipelineOutput& output,
                                 const StitchStages& stages, const std::function<void()>& encoded) {
    const int w = first.width, h = first.height;
    const AVRational inputTime = reader.stream().time_base;
    const EncoderSettings& settings = output.encoder.settings();
    // The panoramas have the encoder's size, which need not be the frames'.
    PicturePool frames(rgbBufferSize(w, h)),
        panoramas(rgbBufferSize(settings.width, settings.height));
    std::int64_t written = 0;
    {
        Worker decoding(*this, [&] {
            RgbFromFrame toRgb;
            std::int64_t index = 0;
            // `first` comes in already decoded, so the loop converts it before reading the next
            // frame.
            do {
                if (_cancelled) return;
                // Every frame is checked against the first frame's size, because the pools'
                // buffers are sized for it.
                if (first.width != w || first.height != h)
                    throw FrameSizeChange(w, h, first.width, first.height);
                PicturePtr picture = frames.get();
                toRgb.convert(first, picture->rgb.data());
                picture->pts = first.pts;
                picture->duration = first.pkt_duration;
                picture->index = index++;
                picture->seconds = seconds(first.pts, inputTime);
                picture->fileSeconds = picture->seconds + reader.shiftSeconds();
                // Pictures come back from the pool with the previous frame's result in prepared,
                // so it is cleared.
                picture->prepared.reset();
                if (stages.prepare) picture->prepared = stages.prepare(picture->view(w, h));
                // push gives false once the queue is cancelled, and the decoder then stops.
                if (!_decoded.push(std::move(picture))) return;
                reader.release(output.muxer, reader.videoTime());
            } while (reader.next(&first));
            // The decoded queue is closed only after the rest is released, so the stitching loop
            // ends with the last picture.
            reader.releaseRest(output.muxer);
            _decoded.close();
        });
        Worker encoding(*this, [&] {
            FrameFromRgb toYuv(settings.width, settings.height, settings.color);
            FramePtr yuv = makeFrame();
            PacketPtr packet = makePacket();
            auto drain = [&] {
                while (output.encoder.receive(packet.get())) {
                    output.muxer.write(packet.get(), output.stream, settings.timeBase);
                    ++written;
                    if (encoded) encoded();
                }
            };
            while (std::optional<PicturePtr> panorama = _stitched.pop()) {
                toYuv.convert((*panorama)->rgb.data(), yuv.get());
                yuv->pts = (*panorama)->pts;
                output.encoder.send(yuv.get(), (*panorama)->duration);
                // The RGB is already converted into yuv, so the panorama goes back to the pool at
                // once.
                panoramas.put(std::move(*panorama));
                drain();
            }
            // After a cancel or a failure the encoder is not flushed.
            if (_cancelled) return;
            // A null frame flushes the encoder, and drain then writes the packets it still holds.
            output.encoder.send(nullptr, 0);
            drain();
        });
        try {
            while (std::optional<PicturePtr> picture = _decoded.pop()) {
                PicturePtr panorama = panoramas.get();
                stages.stitch((*picture)->view(w, h), (*picture)->prepared, panorama->rgb.data());
                panorama->pts = (*picture)->pts;
                panorama->duration = (*picture)->duration;
                frames.put(std::move(*picture));
                if (!_stitched.push(std::move(panorama))) break;
            }
            _stitched.close();
        } catch (...) {
            fail(std::current_exception());
        }
        // Both threads must end before _failure is read and before the pools and frames go out of
        // scope.
        decoding.join();
        encoding.join();
    }
    // An explicit cancel returns the count so far instead of rethrowing.
    if (!_cancelCalled) {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_failure) std::rethrow_exception(_failure);
    }
    // The count is of packets written, not of frames.
    return written;
}

}  // namespace bisphere::video
