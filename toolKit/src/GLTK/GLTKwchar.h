// Widening of byte text (driver info logs) for the diagnostics console.
#pragma once

#include <string>

namespace GLTK {
namespace wchar {

// Converts `text` under the current locale. The result holds at most 2048 wide
// characters and is padded with zero characters up to its capacity; use it as
// a zero-terminated string.
std::wstring mbs2wcs(const std::string& text);

}  // namespace wchar
}  // namespace GLTK
