// A small ICC display profile for tests: the header and one tag (the white
// point), valid enough for libpng and Exiv2 to take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testicc {

// `space` is the profile's data colour space: "RGB ", "GRAY", "CMYK".
inline std::vector<std::uint8_t> profile(const char* space = "RGB ") {
    std::vector<std::uint8_t> icc(164, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) icc[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto putTag = [&](std::size_t at, const char* tag) { std::copy_n(tag, 4, icc.begin() + at); };
    put32(0, static_cast<std::uint32_t>(icc.size()));
    put32(8, 0x02100000);  // version 2.1
    putTag(12, "mntr");
    putTag(16, space);
    putTag(20, "XYZ ");
    putTag(36, "acsp");
    put32(68, 0x0000F6D6);  // D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    put32(128, 1);  // one tag: 'wtpt' at 144, 20 bytes
    putTag(132, "wtpt");
    put32(136, 144);
    put32(140, 20);
    putTag(144, "XYZ ");
    put32(152, 0x0000F6D6);
    put32(156, 0x00010000);
    put32(160, 0x0000D32D);
    return icc;
}

}  // namespace testicc
