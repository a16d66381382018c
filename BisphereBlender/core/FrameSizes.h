// The frame sizes each engine takes; the library's one statement of them,
// which Blender::supports reports to hosts.
#pragma once

#include <BisphereBlender/Vector.h>

namespace Bisphere {

// The GL engine: 1920x960 or 1280x640.
inline bool glEngineTakes(const Vector2i& size) {
    return (size.x == 1920 && size.y == 960) || (size.x == 1280 && size.y == 640);
}

// The CPU engine: twice as wide as high, an even height from 32 to 4096
// (64x32 to 8192x4096).
inline bool cpuEngineTakes(const Vector2i& size) {
    return size.y >= 32 && size.y <= 4096 && size.y % 2 == 0 && size.x == 2 * size.y;
}

// The CPU engine's frames in a layout of their own: 64 to 8192 pixels on
// each side.
inline bool cpuEngineTakesLayoutFrame(const Vector2i& size) {
    return size.x >= 64 && size.x <= 8192 && size.y >= 64 && size.y <= 8192;
}

}  // namespace Bisphere
