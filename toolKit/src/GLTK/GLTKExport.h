// Symbol visibility of the shared library. Everything is hidden by default;
// only declarations marked GLTK_EXPORT belong to the public interface.
#pragma once

#if defined(BISPHERE_BUILDING_LIBRARY)
#define GLTK_EXPORT __attribute__((visibility("default")))
#else
#define GLTK_EXPORT
#endif
