// The toolkit's diagnostics: wide formatted text on standard output.
#pragma once

namespace GLTK {
namespace Console {

// Formats like wprintf (`%ls` a wide string, `%x` lower-case hexadecimal) and
// writes the text to standard output as multibyte bytes of the current locale,
// then flushes. Writing bytes keeps the messages on standard output even when
// the stream has already been used for narrow output (glibc fixes a stream's
// orientation at its first use). Characters the locale cannot encode are
// written as '?'.
void out(const wchar_t* format, ...);

}  // namespace Console
}  // namespace GLTK
