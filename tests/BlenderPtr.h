// Owns a stitcher of either engine and deletes it through its public interface.
#pragma once

#include <BisphereBlender/Blender.h>

#include <memory>

struct BlenderDeleter {
    void operator()(Bisphere::Blender* b) const { delete b; }
};
using BlenderPtr = std::unique_ptr<Bisphere::Blender, BlenderDeleter>;
