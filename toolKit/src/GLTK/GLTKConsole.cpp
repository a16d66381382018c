/*
 * Prints printf-style wide-character text to stdout. `out` formats the arguments into a wide
 * string, narrows it to multibyte bytes in the current locale, then writes and flushes them in one
 * go.
 */
#include "GLTK/GLTKConsole.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace GLTK {
namespace Console {

namespace {

// Formats into a growing buffer; an empty result when the text cannot be formatted.
std::wstring format(const wchar_t* fmt, va_list args) {
    // vswprintf returns a negative value when the buffer is too small, so the buffer grows
    // fourfold: 1024, 4096, 16384, 65536, 262144, then 1048576 characters. After that it gives up.
    std::vector<wchar_t> buffer(1024);
    constexpr size_t kLimit = 1u << 20;
    for (;;) {
        va_list copy;
        // Each attempt consumes a va_list, so every try works on a fresh copy of `args`.
        va_copy(copy, args);
        const int n = std::vswprintf(buffer.data(), buffer.size(), fmt, copy);
        va_end(copy);
        if (n >= 0) return std::wstring(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= kLimit) return std::wstring();
        buffer.resize(buffer.size() * 4);
    }
}

std::string narrow(const std::wstring& wide) {
    std::string bytes;
    bytes.reserve(wide.size());
    std::mbstate_t state{};
    char unit[MB_LEN_MAX];
    for (wchar_t c : wide) {
        const size_t n = std::wcrtomb(unit, c, &state);
        // A character the locale cannot encode becomes '?', and the shift state is reset so later
        // characters convert from a clean state.
        if (n == static_cast<size_t>(-1)) {
            bytes.push_back('?');
            state = std::mbstate_t{};
        } else {
            bytes.append(unit, n);
        }
    }
    return bytes;
}

}  // namespace

void out(const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::wstring text = format(fmt, args);
    va_end(args);
    const std::string bytes = narrow(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace Console
}  // namespace GLTK
