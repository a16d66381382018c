/*
 * Draws a batch's progress on standard error as one line that each update redraws in place: a
 * carriage return, then an erase-to-end-of-line sequence, then the bar. Messages and errors clear
 * the bar, print their line and redraw the bar below it. The done, failed and skipped counters
 * feed both the bar and the closing summary. A skip counts as a successful finish, so the
 * panoramas written are done minus failed minus skipped.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "lens/Printable.h"

namespace bisphere::cli {

namespace {

constexpr int kBarWidth = 30;

// Columns of the terminal on standard error (80 when it does not say).
std::size_t terminalColumns() {
    winsize size{};
    // The ioctl fails when standard error is no terminal, and a terminal may report zero columns;
    // both cases fall back to 80.
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// The line cut to fit in `columns` columns without wrapping (a wrapped bar
// could not be redrawn in place), never inside a UTF-8 sequence. Bytes are
// counted as columns, which is never fewer than the text takes.
std::string fitted(std::string line, std::size_t columns) {
    if (line.size() < columns) return line;
    // Keeps at most columns-1 bytes so the last column stays free and the cursor cannot wrap. The
    // loop backs up over continuation bytes (10xxxxxx), so the cut lands on the first byte of a
    // sequence, and that byte is dropped too. Example: 10 columns and a 12-byte ASCII line give 9
    // bytes.
    std::size_t end = columns > 1 ? columns - 1 : 0;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
    return line;
}

}  // namespace

Progress::Progress(int total, bool quiet, bool bar, bool messagesToStderr)
    : _total(total),
      _quiet(quiet),
      _bar(bar && !quiet && total > 1 && ::isatty(STDERR_FILENO)),
      _messagesToStderr(messagesToStderr) {
    if (_bar) drawBar();
}

Progress::~Progress() {
    if (_bar) std::fputc('\n', stderr);
}

void Progress::clearBar() {
    if (_bar) std::fputs("\r\033[K", stderr);
}

void Progress::drawBar() {
    // Integer division rounds down. Example: 7 of 20 done gives 30*7/20 = 10 '#' followed by 20
    // '.'.
    const int filled = _total > 0 ? kBarWidth * _done / _total : kBarWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    std::string line = "[" + bar + "] " + std::to_string(_done) + "/" + std::to_string(_total);
    if (_failed > 0) line += " (" + std::to_string(_failed) + " failed)";
    if (!_current.empty()) line += " " + _current;
    std::fprintf(stderr, "\r\033[K%s", fitted(line, terminalColumns()).c_str());
    std::fflush(stderr);
}

void Progress::message(const std::string& line) {
    if (_quiet) return;
    clearBar();
    // The bar was erased on standard error; flushing it before writing to standard output keeps
    // the two streams in order when both reach one terminal.
    std::fflush(stderr);
    std::FILE* to = _messagesToStderr ? stderr : stdout;
    std::fprintf(to, "%s\n", printable(line).c_str());
    std::fflush(to);
    if (_bar) drawBar();
}

void Progress::error(const std::string& line) {
    clearBar();
    std::fprintf(stderr, "%s\n", printable(line).c_str());
    if (_bar) drawBar();
    std::fflush(stderr);
}

void Progress::start(const std::string& name) {
    _current = name;
    if (_bar) drawBar();
}

void Progress::finish(bool succeeded) {
    ++_done;
    if (!succeeded) ++_failed;
    _current.clear();
    if (_bar) drawBar();
}

void Progress::skip() {
    ++_skipped;
    finish(true);
}

void Progress::summary() {
    // Single-file and quiet runs print no summary. Clearing _bar stops message() from redrawing
    // the bar and the destructor from adding a newline.
    if (_total < 2 || _quiet) return;
    clearBar();
    _bar = false;
    // Skips went through finish(true), so they are taken out of the done count here along with the
    // failures.
    const int written = _done - _failed - _skipped;
    std::string line =
        "done: " + std::to_string(written) + (written == 1 ? " panorama" : " panoramas");
    if (_skipped > 0) line += ", " + std::to_string(_skipped) + " skipped";
    // The failed count is shown when there were skips even if it is zero, so the skipped figure
    // never stands alone.
    if (_failed > 0 || _skipped > 0) line += ", " + std::to_string(_failed) + " failed";
    message(line);
}

}  // namespace bisphere::cli
