// Symbol visibility of the shared library. Everything is hidden by default;
// only declarations marked BISPHERE_EXPORT belong to the public interface.
#pragma once

#if defined(BISPHERE_BUILDING_LIBRARY)
#define BISPHERE_EXPORT __attribute__((visibility("default")))
#else
#define BISPHERE_EXPORT
#endif
