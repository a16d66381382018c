// Frames and stitchers made for the tests.
#pragma once

#include <BisphereBlender/Blender.h>

#include <cstddef>
#include <vector>

#include "AfnFixtures.h"
#include "GLTestContext.h"

namespace frames {

// An RGB frame: red grows across each lens square, green down the frame, blue
// tells the lens (0 for B on the left, 255 for A on the right).
inline std::vector<unsigned char> gradient(int w, int h) {
    std::vector<unsigned char> f(static_cast<size_t>(w) * h * 3);
    const int half = w / 2;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* px = &f[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = static_cast<unsigned char>(255 * (x % half) / (half - 1));
            px[1] = static_cast<unsigned char>(255 * y / (h - 1));
            px[2] = x >= half ? 255 : 0;
        }
    }
    return f;
}

inline const std::vector<unsigned char>& identityTable() {
    static const std::vector<unsigned char> table = afn::identityTable();
    return table;
}

// A stitcher on the current context with the identity table on both lenses;
// null when either step fails.
inline BlenderPtr identityBlender() {
    BlenderPtr b(Bisphere::Blender::create());
    const std::vector<unsigned char>& t = identityTable();
    if (b && b->loadAfnTable(t.data(), t.size(), t.data(), t.size()) != RESULT_OK) b.reset();
    return b;
}

}  // namespace frames
