/*
 * Implements VideoProgress with one mutex guarding every counter and flag. Each frameDone call
 * counts a frame. On a terminal it redraws a single stderr line, at most every 200 ms. Elsewhere
 * it prints a stdout line each time another tenth is passed. message puts a record line on stdout
 * without leaving the progress line broken in the middle of it. finish takes the line away and
 * stops further drawing, and the destructor calls it so the line is never left behind. clockTime
 * turns seconds into the minutes or hours form used in the status.
 */
#include "VideoProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bisphere::cli {

namespace {
// The terminal line is redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(200);
}  // namespace

// Negative times clamp to 0 before rounding. Example: 65.4 rounds to 65, giving "1:05". 3723 is at
// least 3600, so it gives "1:02:03".
std::string clockTime(double seconds) {
    const long total = std::lround(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// Whether stderr is a terminal is decided once, here, and picks the drawing mode for the whole
// run.
VideoProgress::VideoProgress(std::int64_t total, bool quiet)
    : _total(total),
      _quiet(quiet),
      _terminal(::isatty(STDERR_FILENO)),
      _start(std::chrono::steady_clock::now()) {}

VideoProgress::~VideoProgress() {
    finish();
}

double VideoProgress::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

std::int64_t VideoProgress::done() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _done;
}

// Frames per second since construction. It is 0 while no time has passed, so it never divides by
// zero.
double VideoProgress::rate() const {
    const std::lock_guard<std::mutex> hold(_lock);
    const double t = elapsed();
    return t > 0 ? static_cast<double>(_done) / t : 0.0;
}

// Called only with _lock already held, by frameDone and message, so it reads _done without locking
// again. Example: 250 of 1000 frames after 10 s gives 25 fps, 25 % and an ETA of 750 / 25 = 30 s,
// shown as "0:30". The percentage is integer and capped at 100. The ETA shows "?" until a rate is
// known.
std::string VideoProgress::status() const {
    const double t = elapsed();
    const double fps = t > 0 ? static_cast<double>(_done) / t : 0.0;
    char text[160];
    if (_total > 0) {
        const double left =
            fps > 0 ? static_cast<double>(std::max<std::int64_t>(_total - _done, 0)) / fps : 0.0;
        std::snprintf(text, sizeof text, "%lld/%lld frames (%d %%), %.1f fps, %s elapsed, ETA %s",
                      static_cast<long long>(_done), static_cast<long long>(_total),
                      static_cast<int>(std::min<std::int64_t>(100, 100 * _done / _total)), fps,
                      clockTime(t).c_str(), fps > 0 ? clockTime(left).c_str() : "?");
    } else {
        std::snprintf(text, sizeof text, "%lld frames, %.1f fps, %s elapsed",
                      static_cast<long long>(_done), fps, clockTime(t).c_str());
    }
    return text;
}

// The carriage return plus erase-line sequence wipes the drawn line. Nothing is written when no
// line is shown.
void VideoProgress::clear() {
    if (_shown) std::fputs("\r\033[K", stderr);
    _shown = false;
}

// The frame is counted even when quiet or finished, so done() and rate() stay right. The redraw is
// skipped if the last one was under 200 ms ago, except when the frame is the last of a known
// total, so 1000/1000 is always drawn.
void VideoProgress::frameDone() {
    const std::lock_guard<std::mutex> hold(_lock);
    ++_done;
    if (_finished || _quiet) return;
    if (_terminal) {
        const auto now = std::chrono::steady_clock::now();
        if (_shown && now - _drawn < kRedraw && _done != _total) return;
        _drawn = now;
        std::fprintf(stderr, "\r\033[K%s", status().c_str());
        std::fflush(stderr);
        _shown = true;
        return;
    }
    // Elsewhere a plain line each time another tenth is done (every 300
    // frames when the total is unknown).
    const int tenths = _total > 0
                           ? static_cast<int>(std::min<std::int64_t>(10, 10 * _done / _total))
                           : static_cast<int>(_done / 300);
    // Example: a total of 1000 with 250 done gives 2 tenths. With no total, 900 frames give 3.
    // Only a rise prints, so each tenth is reported once.
    if (tenths > _tenthsReported) {
        _tenthsReported = tenths;
        std::printf("%s\n", status().c_str());
        std::fflush(stdout);
    }
}

// The progress line on stderr is cleared first so the record line on stdout does not land on top
// of it. It is then drawn again, without the erase sequence since clear already did it, unless
// finish has run.
void VideoProgress::message(const std::string& line) {
    const std::lock_guard<std::mutex> hold(_lock);
    if (_quiet) return;
    const bool wasShown = _shown;
    clear();
    std::fflush(stderr);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (wasShown && !_finished) {
        std::fprintf(stderr, "%s", status().c_str());
        std::fflush(stderr);
        _shown = true;
    }
}

// Repeated calls are harmless: the second finds nothing shown. Afterwards frameDone and message no
// longer draw the status.
void VideoProgress::finish() {
    const std::lock_guard<std::mutex> hold(_lock);
    clear();
    std::fflush(stderr);
    _finished = true;
}

}  // namespace bisphere::cli
