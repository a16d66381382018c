// Text for messages that may carry bytes from outside (a file's name, a
// parser's excerpt of a file): every byte that is not part of valid UTF-8, and
// every control character, is written as "byte 0xFF", so that a message is
// always one line of text that a terminal, Python or GLib can show. Internal
// to the tools' libraries: not installed.
#pragma once

#include <cstdio>
#include <string>

namespace bisphere {

inline std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) {
        char name[16];
        std::snprintf(name, sizeof name, "byte 0x%02X", byte);
        out += name;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length of the sequence this byte starts, and the smallest code
        // point it may hold (longer forms of smaller ones are not UTF-8).
        std::size_t length = 0;
        unsigned long least = 0, point = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, least = 0x80, point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, least = 0x800, point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, least = 0x10000, point = c & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        valid =
            valid && point >= least && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            escape(c);
            ++i;
        }
    }
    return out;
}

}  // namespace bisphere
