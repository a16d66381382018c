// Reports a batch of files: a bar redrawn in place on a terminal, or one plain
// line per file elsewhere, and a closing count of panoramas and failures.
#pragma once

#include <string>

namespace bisphere::cli {

class Progress {
  public:
    // `total` files; the bar is drawn only on a terminal, for more than one
    // and when `bar` allows (a video draws a line of its own). `quiet` shows
    // errors only. With `messagesToStderr` (standard output carries the
    // panorama), the messages go to standard error too.
    Progress(int total, bool quiet, bool bar = true, bool messagesToStderr = false);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A line for the record (on standard output unless told otherwise), kept
    // above the bar.
    void message(const std::string& line);
    // An error line on standard error, kept above the bar.
    void error(const std::string& line);
    // Work starts on the named file.
    void start(const std::string& name);
    // The file is done: a panorama written, or a failure.
    void finish(bool succeeded);
    // The file is passed over: its panorama is there already.
    void skip();
    // For more than one file: the bar gives way to one line, "done: N
    // panoramas, M failed" ("done: N panoramas, K skipped, M failed" when
    // some were skipped).
    void summary();

    int failures() const { return _failed; }

  private:
    void clearBar();
    void drawBar();

    int _total;
    int _done = 0;
    int _failed = 0;
    int _skipped = 0;
    bool _quiet;
    bool _bar;
    bool _messagesToStderr;
    std::string _current;
};

}  // namespace bisphere::cli
