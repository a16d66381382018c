#include "GLTK/GLTKwchar.h"

#include <algorithm>
#include <cstdlib>

namespace GLTK {
namespace wchar {

std::wstring mbs2wcs(const std::string& text) {
    // Every character takes at least one byte, so twice the byte length is
    // room enough; the cap cuts long logs to their first 2048 characters.
    const long long wanted = 2LL * static_cast<long long>(text.size());
    const int capacity = static_cast<int>(std::min<long long>(wanted, 2048));
    std::wstring wide(static_cast<size_t>(capacity), L'\0');
    if (capacity > 0) {
        // std::wstring keeps a terminating zero past its length, so a
        // conversion that fills the whole capacity is still terminated.
        std::mbstowcs(&wide[0], text.c_str(), static_cast<size_t>(capacity));
    }
    return wide;
}

}  // namespace wchar
}  // namespace GLTK
