// The library's stitcher with the headless OpenGL context it runs in.
#pragma once

#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lens/Image.h"

namespace bisphere::cli {

class StitchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The headless context, or StitchError when there is none.
std::unique_ptr<GLTKContext> makeContext();

// One line about the driver behind the current context.
std::string driverReport();

// A lens table with the name it came from, for messages.
struct LensTable {
    std::vector<std::uint8_t> bytes;
    std::string source;
};

class Stitcher {
  public:
    // Creates the context and the stitcher and loads both tables. `upsideDown`
    // selects the library's vertical-flip mode. Throws StitchError, naming the
    // lens when the library refuses a table.
    Stitcher(const LensTable& lensA, const LensTable& lensB, bool upsideDown);

    // The panorama of a frame of a supported size (1920x960 or 1280x640).
    Image stitch(const Image& frame);

  private:
    struct BlenderDeleter {
        void operator()(Bisphere::Blender* blender) const { delete blender; }
    };
    // Declared first: the stitcher must go before its context.
    std::unique_ptr<GLTKContext> _context;
    std::unique_ptr<Bisphere::Blender, BlenderDeleter> _blender;
    int _width = 0, _height = 0;
};

}  // namespace bisphere::cli
