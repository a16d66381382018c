// Bisphere: dual-fisheye frame to equirectangular panorama on the GPU.
//
// A host uses one stitcher like this, every call on the thread whose OpenGL
// context is current (GLTKContext offers one), the same context from create()
// to delete:
//
//   1. make a context current;
//   2. Bisphere::Blender* b = Bisphere::Blender::create();   // null if out of memory
//   3. optionally b->setImageDirection(IMAGE_DIRECTION_VFLIP) for frames stored
//      bottom row first;
//   4. b->loadAfnTable(tableA, 114928, tableB, 114928);      // 0 or 8
//   5. b->outputSize(1920, 960, IMAGE_COLOR_FORMAT_RGB);     // 0, 9, 10 or 11
//   6. b->process(in, 1920, 960, out, IMAGE_COLOR_FORMAT_RGB) once per frame;
//   7. delete b.
//
// The camera frame holds lens B in its left square half and lens A in its right
// one. Frame and panorama have the same size, 1920x960 or 1280x640, and the
// same pixel format. Tables and buffers are only borrowed during a call.
#pragma once

#include <GLTK/GLTKExport.h>
#include <GLTK/GLTKVector.h>

#include <cstdint>

// Every public operation answers with one of these. No operation returns 1 to 6.
enum RESULT_CODE : std::int32_t {
    RESULT_OK = 0,
    // setImageDirection: both lens meshes exist; nothing was changed.
    RESULT_DIRECTION_LOCKED = 7,
    // loadAfnTable: at least one lens table was refused.
    RESULT_AFN_TABLE_ERROR = 8,
    // outputSize, process: the size is neither 1920x960 nor 1280x640, or (process)
    // the frame size differs from the size chosen by the last outputSize.
    RESULT_UNSUPPORTED_SIZE = 9,
    // process (and outputSize through its trial frame): a null buffer, no output
    // size chosen yet, a lens table missing, or any other failure in the frame.
    RESULT_PROCESS_ERROR = 10,
    // process (and outputSize): the staging copy of the frame could not be allocated.
    RESULT_OUT_OF_MEMORY = 11,
};

namespace Bisphere {

enum IMAGE_COLOR_FORMAT : std::int32_t {
    // 3 bytes per pixel: red, green, blue. Rows follow each other with no gap.
    IMAGE_COLOR_FORMAT_RGB = 0,
    // 4 bytes per pixel: alpha, red, green, blue. Output alpha is always 255.
    IMAGE_COLOR_FORMAT_ARGB = 1,
};

enum IMAGE_DIRECTION : std::int32_t {
    IMAGE_DIRECTION_NORMAL = 0,
    // Frames stored bottom row first: the input is read bottom row first and
    // the output is written bottom row first too. Every value other than 1
    // behaves as 0.
    IMAGE_DIRECTION_VFLIP = 1,
};

static_assert(sizeof(RESULT_CODE) == 4 && sizeof(IMAGE_COLOR_FORMAT) == 4 &&
                  sizeof(IMAGE_DIRECTION) == 4,
              "the enumerations are 4 bytes");

class GLTK_EXPORT Blender {
  public:
    // A new stitcher, built with the calling thread's OpenGL context. It holds
    // compiled programs, one framebuffer and five 1x1 textures. Returns null
    // when its memory cannot be obtained. Delete it with the same context current.
    static Blender* create();

    virtual ~Blender() {}

    // Declares frames stored bottom row first (1) or top row first (anything
    // else); a camera held upside down needs tables made for it. Accepted
    // while at least one lens has no mesh: 0. Once both tables are loaded: 7,
    // and nothing changes. Call it before loadAfnTable.
    virtual RESULT_CODE setImageDirection(IMAGE_DIRECTION direction) = 0;

    // Lens A's table (right half of the frame), then lens B's (left half). Each
    // must be a version-2 table of exactly 114928 bytes with a grid of at least
    // 2 x 2 points that fits its record area. Answers 0 when both were accepted,
    // else 8; a refused lens is left without a mesh while the other one loads.
    // The tables may be released as soon as the call returns.
    virtual RESULT_CODE loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                                     unsigned char const* tableB, unsigned long sizeB) = 0;

    // Chooses the output size (1920x960 or 1280x640) and format, and runs one
    // trial frame. Answers 9 for another size (nothing changes), else the trial
    // frame's code: 0; 10 when the tables are not loaded yet (the targets keep
    // the new size); 11 when memory runs out. Load the tables first.
    virtual RESULT_CODE outputSize(GLTK::Vector2i const& size, IMAGE_COLOR_FORMAT format) = 0;

    // Turns one frame into the panorama. `in` and `out` hold size.x * size.y
    // pixels of 3 (RGB) or 4 (ARGB) bytes; they may be the same buffer. Checks,
    // in this order: size not 1920x960 or 1280x640: 9; null buffer: 10; no
    // outputSize yet: 10; size other than the chosen output size: 9 (nothing is
    // touched); staging memory: 11; any failure in the passes (a lens without a
    // mesh): 10, `out` unwritten. 0 on success. The first row of `out` is the
    // zenith (direction 0). No exception leaves it. The call leaves the
    // stitcher's framebuffer bound, its tilt program current and the viewport
    // at the output size: a host drawing with the same context rebinds its own.
    virtual RESULT_CODE process(unsigned char const* in, GLTK::Vector2i const& size,
                                unsigned char* out, IMAGE_COLOR_FORMAT format) = 0;

    // Convenience forms of the two operations above.
    RESULT_CODE outputSize(int width, int height, IMAGE_COLOR_FORMAT format);
    RESULT_CODE process(unsigned char const* in, int width, int height, unsigned char* out,
                        IMAGE_COLOR_FORMAT format);

  protected:
    Blender() {}

  private:
    Blender(const Blender&) = delete;
    Blender& operator=(const Blender&) = delete;
};

}  // namespace Bisphere
