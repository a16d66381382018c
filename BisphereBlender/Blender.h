// Bisphere: dual-fisheye frame to equirectangular panorama, on the CPU or through OpenGL.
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
//
// Two engines serve this interface. create() (or create(ENGINE_GL)) makes the
// OpenGL stitcher described above. create(ENGINE_CPU) makes the CPU engine,
// which needs no OpenGL context at all and differs only where noted below:
//   - any frame twice as wide as high with an even height from 32 to 4096
//     (64x32 to 8192x4096) is accepted, not just 1920x960 and 1280x640;
//   - the lens meshes, the seam blend and the tilt of the GL passes are folded
//     into one map, built by outputSize (or by the first frame after the tables
//     or the direction change), and each frame is a single bilinear
//     resampling: the same geometry, a little sharper, never bit-identical;
//   - it runs its own worker threads (setThreadCount; by default one per core)
//     and can be called from any one thread at a time: a call made while
//     another thread is inside a call on the same stitcher answers 10 and
//     changes nothing (several stitchers may run at once);
//   - outputSize runs no trial frame: it answers 0, 9, 10 (tables not loaded
//     yet; the size is kept) or 11 (no memory for the map);
//   - loadAfnTable answers 11 when a mesh cannot be allocated.
// Every code keeps its meaning and process checks in the same order.
//
// With the GL engine, the host may draw with the same context between calls. outputSize and
// process set, for their own length, the state they rely on and give the
// host's values back: pixel store row length, skip rows, skip pixels and
// alignment (pack and unpack), pixel pack and unpack buffer bindings, blend,
// scissor, face culling, depth, stencil, logic op, polygon smoothing,
// rasterizer discard, primitive restart, user clip planes, colour mask,
// polygon mode, clip control, sampler objects on units 0 and 1, and in a
// compatibility context alpha test, polygon stipple and pixel transfer. They
// discard GL errors the host left pending and answer 10 for one the call
// raises. What they leave changed is listed at process. The host must not
// leave transform feedback or conditional rendering active. Every call but
// loadAfnTable needs the stitcher's own context current on the calling thread:
// with none or another one, create answers null, setImageDirection, outputSize
// and process answer 10 without a GL call, and delete makes no GL call (the GL
// objects then go with their context). docs/library.md has the details.
#pragma once

#include <BisphereBlender/Export.h>
#include <BisphereBlender/Vector.h>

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
    // setOrientation, setBlendWidth: a value the engine cannot take; nothing
    // was changed. No other operation answers 12.
    RESULT_INVALID_ARGUMENT = 12,
};

namespace Bisphere {

// Which stitcher create() makes.
enum ENGINE : std::int32_t {
    // OpenGL passes on the calling thread's current context.
    ENGINE_GL = 0,
    // A precomputed map and one resampling pass on the CPU; no OpenGL.
    ENGINE_CPU = 1,
};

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

// How the two lenses' pictures are joined at the seam.
enum SEAM_MODE : std::int32_t {
    // Blended linearly across the seam (setBlendWidth): the default.
    SEAM_BLEND = 0,
    // CPU engine: before the blend, each lens's samples within 4 degrees of
    // the seam are moved half-way towards the other lens's picture of the
    // same thing, measured on every frame: near things, which the lenses see
    // from a few centimetres apart, are joined instead of doubled or cut.
    // Each frame is measured on its own (photos).
    SEAM_FLOW = 1,
    // As SEAM_FLOW, for the frames of one video in order: the moves follow
    // the earlier frames' smoothly, so that the seam does not flicker.
    SEAM_FLOW_VIDEO = 2,
};

// Where one lens's picture lies in a camera frame: the circle inscribed in
// the square its lens table is made for (the square a table's positions 18
// to 2898 span), in the frame's pixels. Positions are continuous: pixel
// (i, j) covers [i, i + 1) x [j, j + 1), so the left half of a 1920x960
// frame holds the circle centred at (480, 480) with radius 480. The circle may
// reach past the frame's edges (a camera whose frame clips its circles).
struct LensPlacement {
    float centerX = 0.0f;
    float centerY = 0.0f;
    float radius = 0.0f;
};

// A camera frame's size and where its two lenses' pictures lie in it: side
// by side in a 16:9 frame with black bars, stacked top and bottom, or any
// other placement. Lens A is the camera's front lens.
struct LensLayout {
    Vector2i frameSize;
    LensPlacement lensA, lensB;
};

// How one lens's light is corrected before the lenses are joined: the
// picture as if each of its pixels' linear-light channels (sRGB's curve
// undone) had been multiplied by gain[channel] times the radial factor at the
// pixel's distance from the centre. Hosts use it to match the two lenses'
// exposure and colour and to undo their light fall-off towards the rim in
// the stitch itself, with no pass of their own over the frame.
struct LensShading {
    // Red, green and blue.
    float gain[3] = {1.0f, 1.0f, 1.0f};
    // The radial factor: falloff[i] at i * radiusStep frame pixels from
    // (centerX, centerY), in the frame's continuous pixel positions (as
    // LensPlacement's), linear between entries and the last one beyond them.
    // None (1 everywhere) when falloffCount is 0.
    float centerX = 0.0f;
    float centerY = 0.0f;
    float radiusStep = 1.0f;
    float const* falloff = nullptr;
    int falloffCount = 0;
};

static_assert(sizeof(RESULT_CODE) == 4 && sizeof(IMAGE_COLOR_FORMAT) == 4 &&
                  sizeof(IMAGE_DIRECTION) == 4 && sizeof(ENGINE) == 4 && sizeof(SEAM_MODE) == 4,
              "the enumerations are 4 bytes");

class BISPHERE_EXPORT Blender {
  public:
    // A new stitcher, built with the calling thread's OpenGL context. It holds
    // compiled programs, one framebuffer and five 1x1 textures. Returns null
    // when its memory cannot be obtained or no context is current. Delete it
    // with the same context current.
    static Blender* create();

    // A new stitcher of the given engine: ENGINE_GL as create() above;
    // ENGINE_CPU needs no OpenGL context and makes no OpenGL call. Null for
    // another value or when memory cannot be obtained.
    static Blender* create(ENGINE engine);

    // Whether this build of the library has the engine: the CPU engine always;
    // the GL engine unless the library was built without OpenGL
    // (BISPHERE_WITH_GL=OFF), in which case create() and create(ENGINE_GL)
    // answer null.
    static bool supports(ENGINE engine);

    // Whether the engine takes frames (and panoramas) of this size: the GL
    // engine 1920x960 and 1280x640; the CPU engine any size twice as wide as
    // high with an even height from 32 to 4096. False for an engine this
    // build does not have. outputSize answers 9 for exactly the sizes this
    // answers false for.
    static bool supports(ENGINE engine, int width, int height);

    // Whether the engine takes frames of this size in a layout of their own
    // (setLensLayout): the CPU engine from 64 to 8192 pixels on each side;
    // the GL engine none.
    static bool supportsLayoutFrame(ENGINE engine, int width, int height);

    virtual ~Blender() {}

    // Declares frames stored bottom row first (1) or top row first (anything
    // else); a camera held upside down needs tables made for it. Accepted
    // while at least one lens has no mesh: 0. Once both tables are loaded: 7,
    // and nothing changes. Call it before loadAfnTable. Its programs are
    // rebuilt: 10 without the stitcher's context current, 11 when memory runs
    // out; nothing changes in either case.
    virtual RESULT_CODE setImageDirection(IMAGE_DIRECTION direction) = 0;

    // Lens A's table (right half of the frame), then lens B's (left half). Each
    // must be a version-2 table of exactly 114928 bytes with a grid of at least
    // 2 x 2 points that fits its record area. Answers 0 when both were accepted,
    // else 8; a refused lens is left without a mesh while the other one loads.
    // 11 when memory ran out building a mesh: that lens is left without one.
    // The tables may be released as soon as the call returns. No GL call.
    virtual RESULT_CODE loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                                     unsigned char const* tableB, unsigned long sizeB) = 0;

    // Chooses the output size (1920x960 or 1280x640) and format, and runs one
    // trial frame. Answers 9 for another size (nothing changes), else the trial
    // frame's code: 0; 10 when the tables are not loaded yet (the targets keep
    // the new size), without the stitcher's context current, or on a GL error;
    // 11 when memory runs out. Load the tables first.
    virtual RESULT_CODE outputSize(Vector2i const& size, IMAGE_COLOR_FORMAT format) = 0;

    // Turns one frame into the panorama. `in` and `out` hold size.x * size.y
    // pixels of 3 (RGB) or 4 (ARGB) bytes; they may be the same buffer. Checks,
    // in this order: size not 1920x960 or 1280x640: 9; null buffer: 10; no
    // outputSize yet: 10; size other than the chosen output size: 9 (nothing is
    // touched); the stitcher's context not current on the calling thread: 10
    // (nothing is touched); staging memory: 11; any failure in the passes (a
    // lens without a mesh, a GL error): 10, `out` unwritten; a GL error in the
    // read-back: 10. 0 on success. The first row of `out` is the zenith
    // (direction 0). No exception leaves it. The call (like outputSize) leaves
    // the stitcher's framebuffer bound, its tilt program current, the viewport
    // at the output size, texture unit 0 active with the stitcher's textures
    // bound on units 0 and 1, its vertex array bound and, after a frame that
    // uploaded a mesh, one of its vertex buffers on GL_ARRAY_BUFFER: a host
    // drawing with the same context rebinds its own.
    virtual RESULT_CODE process(unsigned char const* in, Vector2i const& size, unsigned char* out,
                                IMAGE_COLOR_FORMAT format) = 0;

    // The number of threads the CPU engine spreads a frame over, the calling
    // thread included: 0 (the default) or less means one per core; at most 256.
    // Answers 0, or 11 when the threads cannot be started (the engine then
    // works on the calling thread alone). The GL engine answers 0 and ignores
    // it. Threads are started at the first frame or here, and stopped by delete.
    virtual RESULT_CODE setThreadCount(int threads);

    // Turns the panorama. The arguments say how the camera was turned, in
    // degrees, applied in this order: roll about its forward axis (positive:
    // clockwise as seen from behind the camera, its top to the right), pitch
    // (positive: its front up), yaw (positive: its front to the right). The
    // stitcher undoes that turn: a frame taken with the camera pitched up by
    // 10 degrees gives a level panorama with setOrientation(0, 10, 0), and
    // setOrientation(30, 0, 0) puts what was 30 degrees to the left of the
    // camera's front at the panorama's centre. (0, 0, 0), the default, is the
    // panorama as before. Answers 0, or 12 for a value that is not finite.
    // Both engines; any time (the next frame uses it). No GL call.
    virtual RESULT_CODE setOrientation(float yawDegrees, float pitchDegrees, float rollDegrees);

    // The width of the seam blend, in degrees across the seam. CPU engine:
    // more than 0 and at most 30 (wider than the lenses' overlap, about 10
    // degrees for 190-degree lenses, blends in what a lens does not see);
    // default 1.8. The GL engine blends over 1.8 degrees and answers 12 for
    // any other width. Answers 0, or 12 with nothing changed.
    virtual RESULT_CODE setBlendWidth(float degrees);

    // How the lenses are joined at the seam (SEAM_MODE). The CPU engine takes
    // every mode: the move costs about a tenth of a frame's time. The GL
    // engine takes SEAM_BLEND only and answers 12 for the others. Answers 0,
    // or 12 with nothing changed. Any time; switching between SEAM_FLOW and
    // SEAM_FLOW_VIDEO, or to a new video, starts the following afresh.
    virtual RESULT_CODE setSeamMode(SEAM_MODE mode);

    // The frames' layout (CPU engine). By default (and after a null layout)
    // a frame has the panorama's size, with lens B in its left square half
    // and lens A in its right one. With a layout:
    //   - frames have the layout's size, from 64 to 8192 pixels on each side
    //     (odd sizes too), whatever the panorama's size: process's `size` is
    //     then the frame's size, and `out` holds the panorama of the size
    //     outputSize chose (any size supports() takes: 64x32 to 8192x4096);
    //   - each lens is sampled where its placement says;
    //   - where one panorama pixel spans several frame pixels (a 1920x960
    //     preview of a 5760x2880 frame), the frame is first averaged over
    //     blocks of 2x2 pixels or more, so that fine detail does not alias.
    // Answers 0, or 12 with nothing changed for a size out of range or a
    // placement that is not finite, has no positive radius, or lies more than
    // a frame's size outside the frame. The GL engine takes only a null
    // layout and answers 12 for any other. Any time; the next frame uses it.
    virtual RESULT_CODE setLensLayout(LensLayout const* layout);

    // Each lens's shading (LensShading), CPU engine; null for a lens leaves
    // it as it is, and two nulls (the default) turn shading off. Each gain and
    // each radial factor is taken up to about 5 (a factor of 2 on sRGB
    // codes). The correction is exact, but for rounding, for every
    // code whose linear value lies above sRGB's linear toe (codes above
    // about 10) and within a code or two below it; values past white are
    // white. Positions are the buffer's as process reads it (with
    // IMAGE_DIRECTION_VFLIP, its first row is the picture's bottom one).
    // Answers 0, 11 when memory runs out (nothing changed), or 12
    // with nothing changed for a gain or factor that is not finite and
    // positive, at most 1000, a radius step that is not finite and positive,
    // a centre that is not finite, or a count below 0 or above 65536 (or
    // above 0 without entries). The curve is copied. The GL engine takes only
    // two nulls and answers 12 otherwise. Any time; the next frame uses it.
    virtual RESULT_CODE setLensShading(LensShading const* lensA, LensShading const* lensB);

    // Convenience forms of the operations above.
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
