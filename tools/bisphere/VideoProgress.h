// Reports the frames of a video as they are done: a line redrawn in place on a
// terminal (frames done of total, frames per second, time elapsed, time
// left), one plain line per tenth of the total elsewhere. Safe to use from
// several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace bisphere::cli {

class VideoProgress {
  public:
    // `total` frames expected, 0 when unknown. `quiet` shows nothing.
    explicit VideoProgress(std::int64_t total, bool quiet = false);
    ~VideoProgress();
    VideoProgress(const VideoProgress&) = delete;
    VideoProgress& operator=(const VideoProgress&) = delete;

    // One more frame is done.
    void frameDone();
    // A line for the record (on standard output), kept above the progress line.
    void message(const std::string& line);
    // Takes the progress line off the terminal for good.
    void finish();

    std::int64_t done() const;
    // Frames per second so far.
    double rate() const;

  private:
    double elapsed() const;
    std::string status() const;
    void clear();

    mutable std::mutex _lock;
    const std::int64_t _total;
    const bool _quiet;
    const bool _terminal;
    const std::chrono::steady_clock::time_point _start;
    std::chrono::steady_clock::time_point _drawn;
    std::int64_t _done = 0;
    int _tenthsReported = 0;
    bool _shown = false, _finished = false;
};

// "1:05" or "1:02:03".
std::string clockTime(double seconds);

}  // namespace bisphere::cli
