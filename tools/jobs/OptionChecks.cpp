/*
 * Shared command-line checks and parsing. It holds CLI11 validators that return an empty string to
 * accept a value and a message to refuse it, and number parsing that requires the whole text to be
 * a finite number. It also adds the --quiet flag and parses WIDTHxHEIGHT sizes bounded per side
 * and in total pixels.
 */
#include "jobs/OptionChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "imageio/ImageIO.h"

namespace bisphere::jobs {

stitch::SettingWords cliWords() {
    // Writes a setting as its command-line option: "--" plus its name, alone or followed by a
    // space and a value.
    return {[](stitch::Setting s) { return std::string("--") + stitch::settingName(s); },
            [](stitch::Setting s, const std::string& value) {
                return std::string("--") + stitch::settingName(s) + " " + value;
            }};
}

CLI::Validator nonEmptyPath() {
    return CLI::Validator(
        [](std::string& value) { return value.empty() ? "an empty file name" : std::string(); },
        "");
}

namespace {

// A number as people write it: 1, 359, 0.1.
std::string plain(double value) {
    // Default stream formatting, so 0.05 prints as 0.05 and 60.0 as 60.
    std::ostringstream text;
    text << value;
    return text.str();
}

// The whole text as a finite number, or false.
bool parseNumber(const std::string& text, double& value) {
    // strtod would skip leading blanks, so they are refused here. Trailing text fails the end
    // check, and the ERANGE and isfinite checks refuse overflow and the inf and nan that strtod
    // accepts.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

}  // namespace

CLI::Validator finiteNumber() {
    return CLI::Validator(
        [](std::string& text) {
            double value = 0;
            return parseNumber(text, value) ? std::string() : "'" + text + "' is not a number";
        },
        "");
}

CLI::Validator numberFrom(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& text) {
            double value = 0;
            if (!parseNumber(text, value)) return "'" + text + "' is not a number";
            if (value < low || value > high)
                return text + " is out of range: " + plain(low) + " to " + plain(high);
            return std::string();
        },
        "from " + plain(low) + " to " + plain(high));
}

CLI::Validator wholeNumberFrom(long long low, long long high) {
    // A high below low means no upper bound: wholeNumberFrom(1, 0) accepts any value of at least
    // 1.
    const std::string range = high < low ? "at least " + std::to_string(low)
                                         : std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) {
            // An optional sign, then digits only; an empty text has its terminating null at [0],
            // so it too is refused as not a whole number.
            const std::size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
            if (text.size() == digits ||
                text.find_first_not_of("0123456789", digits) != std::string::npos)
                return "'" + text + "' is not a whole number (" + range + ")";
            errno = 0;
            const long long value = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == ERANGE || value < low || (high >= low && value > high))
                return text + " is out of range: " + range;
            // In plain decimal, which CLI11 reads as it is (not "010" as octal).
            text = std::to_string(value);
            return std::string();
        },
        high < low ? range : "from " + range);
}

void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("-q,--quiet", quiet, "print errors only");
}

namespace {

// One side: 1 to kMaxSide in decimal digits, nothing else.
bool parseSide(const std::string& digits, int& side) {
    // At most five digits reach std::stoi, so the conversion cannot overflow an int.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    side = std::stoi(digits);
    return side >= 1 && side <= kMaxSide;
}

}  // namespace

Size parseSize(const std::string& text) {
    // The text is split at the first 'x', so "12x34x5" fails on its height "34x5".
    const auto x = text.find('x');
    Size size;
    if (x == std::string::npos || !parseSide(text.substr(0, x), size.width) ||
        !parseSide(text.substr(x + 1), size.height))
        throw UsageError("size '" + text + "' is not WIDTHxHEIGHT with sides of 1 to " +
                         std::to_string(kMaxSide) + " pixels");
    // Multiplied as size_t so the product of two large sides does not overflow int.
    if (std::size_t(size.width) * std::size_t(size.height) > kMaxDecodedPixels)
        throw UsageError("size '" + text + "' is more than " + std::to_string(kMaxDecodedPixels) +
                         " pixels");
    return size;
}

}  // namespace bisphere::jobs
