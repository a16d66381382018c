// The checks of a command line's values, with messages in words, and the
// usage errors they raise: shared by the tool's commands and by the stitch
// options a cluster's workers read.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "stitch/Settings.h"

namespace bisphere::jobs {

constexpr const char* kForceHelp =
    "replace output files that already exist (without it, an existing output is an error)";

// A command line that cannot be carried out as given: exit code 2.
class UsageError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Refuses an empty value where a file name belongs.
CLI::Validator nonEmptyPath();

// Numbers checked before CLI11 converts them, with messages in words ("'abc'
// is not a number", "400 is out of range: 1 to 359"). A NaN or an infinity is
// no number here.
// Any finite number.
CLI::Validator finiteNumber();
// A number from `low` to `high`.
CLI::Validator numberFrom(double low, double high);
// A whole number in decimal digits from `low` to `high` (no upper bound when
// `high` is below `low`: "at least LOW").
CLI::Validator wholeNumberFrom(long long low, long long high = -1);

// The tool's words for the stitch settings in messages: "--engine",
// "--engine cpu".
stitch::SettingWords cliWords();

// Registers -q/--quiet: errors only.
void addQuietFlag(CLI::App& command, bool& quiet);

struct Size {
    int width = 0, height = 0;
};

// Largest side of a picture the tool writes: what a JPEG can hold.
constexpr int kMaxSide = 65500;

// "WIDTHxHEIGHT" in decimal digits, each side 1 to kMaxSide, at most
// kMaxDecodedPixels in all (so that the tool can read back what it writes).
// Throws UsageError otherwise.
Size parseSize(const std::string& text);

}  // namespace bisphere::jobs
