// Reports a batch of files: a bar redrawn in place on a terminal, or one plain
// line per file elsewhere.
#pragma once

#include <string>

namespace bisphere::cli {

class Progress {
  public:
    // `total` files; the bar is drawn only on a terminal and for more than one.
    explicit Progress(int total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A line for the record (on standard output), kept above the bar.
    void message(const std::string& line);
    // An error line on standard error, kept above the bar.
    void error(const std::string& line);
    // One more file is done.
    void advance(const std::string& name);

  private:
    void clearBar();
    void drawBar();

    int _total;
    int _done = 0;
    bool _bar;
    std::string _current;
};

}  // namespace bisphere::cli
