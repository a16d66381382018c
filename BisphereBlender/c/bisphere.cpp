// The C interface over Bisphere::Blender: a handle is the stitcher itself
// behind an opaque type, and every call answers a result code.
#include "bisphere/bisphere.h"

#include <BisphereBlender/Blender.h>

#include <new>

// The handle owns its Blender and deletes it in the destructor. Copying is deleted so that no two
// handles delete the same stitcher. bisphere_destroy(null) is a delete of a null pointer and does
// nothing.
struct bisphere_stitcher {
    explicit bisphere_stitcher(Bisphere::Blender* b) : blender(b) {}
    ~bisphere_stitcher() { delete blender; }
    bisphere_stitcher(const bisphere_stitcher&) = delete;
    bisphere_stitcher& operator=(const bisphere_stitcher&) = delete;
    Bisphere::Blender* blender;
};

// The codes are checked to be the same numbers, so every call can return the Blender's RESULT_CODE
// as a bisphere_result without translation. Renumbering either side stops the build.
static_assert(BISPHERE_OK == RESULT_OK && BISPHERE_DIRECTION_LOCKED == RESULT_DIRECTION_LOCKED &&
                  BISPHERE_AFN_TABLE_ERROR == RESULT_AFN_TABLE_ERROR &&
                  BISPHERE_UNSUPPORTED_SIZE == RESULT_UNSUPPORTED_SIZE &&
                  BISPHERE_PROCESS_ERROR == RESULT_PROCESS_ERROR &&
                  BISPHERE_OUT_OF_MEMORY == RESULT_OUT_OF_MEMORY &&
                  BISPHERE_INVALID_ARGUMENT == RESULT_INVALID_ARGUMENT,
              "the C result codes are the library's");
static_assert(BISPHERE_ENGINE_GL == Bisphere::ENGINE_GL &&
                  BISPHERE_ENGINE_CPU == Bisphere::ENGINE_CPU &&
                  BISPHERE_FORMAT_RGB == Bisphere::IMAGE_COLOR_FORMAT_RGB &&
                  BISPHERE_FORMAT_ARGB == Bisphere::IMAGE_COLOR_FORMAT_ARGB &&
                  BISPHERE_DIRECTION_VFLIP == Bisphere::IMAGE_DIRECTION_VFLIP,
              "the C constants are the library's");

namespace {

// Guards every cast to Bisphere::ENGINE, so the C++ switch only ever sees declared enumerators.
bool knownEngine(int32_t engine) {
    return engine == BISPHERE_ENGINE_GL || engine == BISPHERE_ENGINE_CPU;
}

}  // namespace

extern "C" {

// An unknown engine answers null before the factory runs. If the wrapper itself cannot be
// allocated, the new stitcher is deleted so that it is not lost.
bisphere_stitcher* bisphere_create(int32_t engine) {
    if (!knownEngine(engine)) return nullptr;
    Bisphere::Blender* blender = Bisphere::Blender::create(static_cast<Bisphere::ENGINE>(engine));
    if (!blender) return nullptr;
    bisphere_stitcher* stitcher = new (std::nothrow) bisphere_stitcher(blender);
    if (!stitcher) delete blender;
    return stitcher;
}

void bisphere_destroy(bisphere_stitcher* stitcher) {
    delete stitcher;
}

// The bool result converts to the int 1 or 0.
int bisphere_supports_engine(int32_t engine) {
    return knownEngine(engine) &&
           Bisphere::Blender::supports(static_cast<Bisphere::ENGINE>(engine));
}

int bisphere_supports_size(int32_t engine, int width, int height) {
    return knownEngine(engine) &&
           Bisphere::Blender::supports(static_cast<Bisphere::ENGINE>(engine), width, height);
}

// The values the C++ enumerations hold: another number is never cast to one.
bool knownFormat(int32_t format) {
    return format == BISPHERE_FORMAT_RGB || format == BISPHERE_FORMAT_ARGB;
}

// Only 0 and 1 pass. The C++ interface treats every value other than 1 as 0, but here a value such
// as 2 answers 12 without reaching the stitcher.
bool knownDirection(int32_t direction) {
    return direction == BISPHERE_DIRECTION_NORMAL || direction == BISPHERE_DIRECTION_VFLIP;
}

// The null handle is checked first, so a null handle with a bad direction answers 10, not 12.
bisphere_result bisphere_set_image_direction(bisphere_stitcher* stitcher, int32_t direction) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    if (!knownDirection(direction)) return BISPHERE_INVALID_ARGUMENT;
    return stitcher->blender->setImageDirection(static_cast<Bisphere::IMAGE_DIRECTION>(direction));
}

// The sizes are passed on unchecked. Refusing a table of the wrong size or content is left to
// loadAfnTable, which answers 8.
bisphere_result bisphere_load_afn_tables(bisphere_stitcher* stitcher, const unsigned char* table_a,
                                         size_t size_a, const unsigned char* table_b,
                                         size_t size_b) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    return stitcher->blender->loadAfnTable(table_a, size_a, table_b, size_b);
}

// Only the format is checked here. An unsupported width or height reaches the engine, which
// answers 9.
bisphere_result bisphere_output_size(bisphere_stitcher* stitcher, int width, int height,
                                     int32_t format) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    if (!knownFormat(format)) return BISPHERE_INVALID_ARGUMENT;
    return stitcher->blender->outputSize(width, height,
                                         static_cast<Bisphere::IMAGE_COLOR_FORMAT>(format));
}

bisphere_result bisphere_process(bisphere_stitcher* stitcher, const unsigned char* in, int width,
                                 int height, unsigned char* out, int32_t format) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    if (!knownFormat(format)) return BISPHERE_INVALID_ARGUMENT;
    return stitcher->blender->process(in, width, height, out,
                                      static_cast<Bisphere::IMAGE_COLOR_FORMAT>(format));
}

bisphere_result bisphere_set_thread_count(bisphere_stitcher* stitcher, int threads) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    return stitcher->blender->setThreadCount(threads);
}

bisphere_result bisphere_set_orientation(bisphere_stitcher* stitcher, float yaw_degrees,
                                         float pitch_degrees, float roll_degrees) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    return stitcher->blender->setOrientation(yaw_degrees, pitch_degrees, roll_degrees);
}

bisphere_result bisphere_set_blend_width(bisphere_stitcher* stitcher, float degrees) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    return stitcher->blender->setBlendWidth(degrees);
}

// Refuses any number outside the three modes with 12 before casting, for the same reason as
// knownFormat.
bisphere_result bisphere_set_seam_mode(bisphere_stitcher* stitcher, int32_t mode) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    if (mode != BISPHERE_SEAM_BLEND && mode != BISPHERE_SEAM_FLOW &&
        mode != BISPHERE_SEAM_FLOW_VIDEO)
        return BISPHERE_INVALID_ARGUMENT;
    return stitcher->blender->setSeamMode(static_cast<Bisphere::SEAM_MODE>(mode));
}

// A frame_width of 0 clears the layout and ignores every other argument. Any other width builds a
// layout on the stack for the length of the call, and the engine judges its range and placements.
bisphere_result bisphere_set_lens_layout(bisphere_stitcher* stitcher, int32_t frame_width,
                                         int32_t frame_height, float ax, float ay, float ar,
                                         float bx, float by, float br) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    if (frame_width == 0) return stitcher->blender->setLensLayout(nullptr);
    const Bisphere::LensLayout layout{
        Bisphere::Vector2i(frame_width, frame_height), {ax, ay, ar}, {bx, by, br}};
    return stitcher->blender->setLensLayout(&layout);
}

bisphere_result bisphere_set_lens_shading(bisphere_stitcher* stitcher,
                                          const bisphere_lens_shading* lens_a,
                                          const bisphere_lens_shading* lens_b) {
    if (!stitcher) return BISPHERE_PROCESS_ERROR;
    // Copies field by field, because the C struct and LensShading have different names. The
    // falloff pointer is passed on as it is, pointing at the host's array.
    auto shading = [](const bisphere_lens_shading& c) {
        Bisphere::LensShading s;
        for (int k = 0; k < 3; ++k) s.gain[k] = c.gain[k];
        s.centerX = c.center_x;
        s.centerY = c.center_y;
        s.radiusStep = c.radius_step;
        s.falloff = c.falloff;
        s.falloffCount = c.falloff_count;
        return s;
    };
    // Both start at LensShading's defaults and are filled only for a lens the host gave. A null
    // lens stays null in the forwarded call, so "leave as is" and "two nulls turn shading off"
    // keep their meaning.
    Bisphere::LensShading a, b;
    if (lens_a) a = shading(*lens_a);
    if (lens_b) b = shading(*lens_b);
    return stitcher->blender->setLensShading(lens_a ? &a : nullptr, lens_b ? &b : nullptr);
}

// Every answer is a string literal, so it is never null and is never freed. Numbers 1 to 6, and
// any others that are not codes, fall to the default.
const char* bisphere_result_name(bisphere_result result) {
    switch (result) {
        case BISPHERE_OK:
            return "ok";
        case BISPHERE_DIRECTION_LOCKED:
            return "direction locked";
        case BISPHERE_AFN_TABLE_ERROR:
            return "lens table refused";
        case BISPHERE_UNSUPPORTED_SIZE:
            return "unsupported size";
        case BISPHERE_PROCESS_ERROR:
            return "process error";
        case BISPHERE_OUT_OF_MEMORY:
            return "out of memory";
        case BISPHERE_INVALID_ARGUMENT:
            return "invalid argument";
        default:
            return "unknown result";
    }
}

}  // extern "C"
