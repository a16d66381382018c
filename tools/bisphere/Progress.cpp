#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace bisphere::cli {

namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(int total) : _total(total), _bar(total > 1 && ::isatty(STDERR_FILENO)) {
    if (_bar) drawBar();
}

Progress::~Progress() {
    if (_bar) std::fputc('\n', stderr);
}

void Progress::clearBar() {
    if (_bar) std::fputs("\r\033[K", stderr);
}

void Progress::drawBar() {
    const int filled = _total > 0 ? kBarWidth * _done / _total : kBarWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    std::fprintf(stderr, "\r[%s] %d/%d %s", bar.c_str(), _done, _total, _current.c_str());
    std::fflush(stderr);
}

void Progress::message(const std::string& line) {
    clearBar();
    std::fflush(stderr);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (_bar) drawBar();
}

void Progress::error(const std::string& line) {
    clearBar();
    std::fprintf(stderr, "%s\n", line.c_str());
    if (_bar) drawBar();
    std::fflush(stderr);
}

void Progress::advance(const std::string& name) {
    ++_done;
    _current = name;
    if (_bar) {
        clearBar();
        drawBar();
    }
}

}  // namespace bisphere::cli
