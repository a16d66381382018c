/* Bisphere's C interface: the stitcher of <BisphereBlender/Blender.h> behind an
   opaque handle, for hosts that bind through a C foreign-function interface
   (Rust, Go, C#, Swift, Python's ctypes) or are written in C. No exception
   leaves a call: every operation answers one of the library's result codes,
   with the meanings <BisphereBlender/Blender.h> gives them.

     bisphere_stitcher* s = bisphere_create(BISPHERE_ENGINE_CPU);
     bisphere_load_afn_tables(s, tableA, 114928, tableB, 114928);
     bisphere_output_size(s, 1920, 960, BISPHERE_FORMAT_RGB);
     bisphere_process(s, frame, 1920, 960, panorama, BISPHERE_FORMAT_RGB);
     bisphere_destroy(s);

   A null handle answers BISPHERE_PROCESS_ERROR. The GL engine needs an OpenGL
   context current on the calling thread from create to destroy, as the C++
   interface does. */
#ifndef BISPHERE_BISPHERE_H
#define BISPHERE_BISPHERE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(BISPHERE_BUILDING_LIBRARY)
#define BISPHERE_C_EXPORT __attribute__((visibility("default")))
#else
#define BISPHERE_C_EXPORT
#endif

/* Result codes, the same numbers as RESULT_CODE. */
typedef int32_t bisphere_result;
#define BISPHERE_OK 0
#define BISPHERE_DIRECTION_LOCKED 7
#define BISPHERE_AFN_TABLE_ERROR 8
#define BISPHERE_UNSUPPORTED_SIZE 9
#define BISPHERE_PROCESS_ERROR 10
#define BISPHERE_OUT_OF_MEMORY 11
#define BISPHERE_INVALID_ARGUMENT 12

/* Engines (Bisphere::ENGINE). */
#define BISPHERE_ENGINE_GL 0
#define BISPHERE_ENGINE_CPU 1

/* Pixel formats (IMAGE_COLOR_FORMAT): 3 bytes R, G, B, or 4 bytes A, R, G, B. */
#define BISPHERE_FORMAT_RGB 0
#define BISPHERE_FORMAT_ARGB 1

/* Image directions (IMAGE_DIRECTION). */
#define BISPHERE_DIRECTION_NORMAL 0
#define BISPHERE_DIRECTION_VFLIP 1

/* Seam modes (Bisphere::SEAM_MODE). */
#define BISPHERE_SEAM_BLEND 0
#define BISPHERE_SEAM_FLOW 1
#define BISPHERE_SEAM_FLOW_VIDEO 2

/* The size of one lens table. */
#define BISPHERE_AFN_TABLE_SIZE 114928

typedef struct bisphere_stitcher bisphere_stitcher;

/* A new stitcher of the engine, or null for an unknown engine, one this build
   does not have, no current OpenGL context (GL engine) or no memory. */
BISPHERE_C_EXPORT bisphere_stitcher* bisphere_create(int32_t engine);

/* Releases the stitcher; null is ignored. */
BISPHERE_C_EXPORT void bisphere_destroy(bisphere_stitcher* stitcher);

/* 1 when this build has the engine, else 0. */
BISPHERE_C_EXPORT int bisphere_supports_engine(int32_t engine);

/* 1 when the engine takes frames of this size, else 0. */
BISPHERE_C_EXPORT int bisphere_supports_size(int32_t engine, int width, int height);

/* BISPHERE_DIRECTION_NORMAL or BISPHERE_DIRECTION_VFLIP; another value is
   BISPHERE_INVALID_ARGUMENT. */
BISPHERE_C_EXPORT bisphere_result bisphere_set_image_direction(bisphere_stitcher* stitcher,
                                                               int32_t direction);

/* Lens A's table (right half of the frame), then lens B's (left half). */
BISPHERE_C_EXPORT bisphere_result bisphere_load_afn_tables(bisphere_stitcher* stitcher,
                                                           const unsigned char* table_a,
                                                           size_t size_a,
                                                           const unsigned char* table_b,
                                                           size_t size_b);

/* A pixel format other than BISPHERE_FORMAT_RGB and BISPHERE_FORMAT_ARGB is
   BISPHERE_INVALID_ARGUMENT, here and in bisphere_process. */
BISPHERE_C_EXPORT bisphere_result bisphere_output_size(bisphere_stitcher* stitcher, int width,
                                                       int height, int32_t format);

/* One frame into its panorama; `in` and `out` may be the same buffer. */
BISPHERE_C_EXPORT bisphere_result bisphere_process(bisphere_stitcher* stitcher,
                                                   const unsigned char* in, int width, int height,
                                                   unsigned char* out, int32_t format);

/* CPU engine: threads per frame, the calling one included (0: one per core). */
BISPHERE_C_EXPORT bisphere_result bisphere_set_thread_count(bisphere_stitcher* stitcher,
                                                            int threads);

/* How the camera was turned, in degrees (Blender::setOrientation). */
BISPHERE_C_EXPORT bisphere_result bisphere_set_orientation(bisphere_stitcher* stitcher,
                                                           float yaw_degrees, float pitch_degrees,
                                                           float roll_degrees);

/* The seam blend's width in degrees (Blender::setBlendWidth). */
BISPHERE_C_EXPORT bisphere_result bisphere_set_blend_width(bisphere_stitcher* stitcher,
                                                           float degrees);

/* How the lenses are joined at the seam (Blender::setSeamMode). */
BISPHERE_C_EXPORT bisphere_result bisphere_set_seam_mode(bisphere_stitcher* stitcher, int32_t mode);

/* The frames' layout (CPU engine; Blender::setLensLayout): frames of
   frame_width x frame_height pixels (64 to 8192 each), lens A's and lens B's
   picture the circle inscribed in its table's square, centred at (ax, ay)
   and (bx, by) with radii ar and br, in frame pixels (pixel (i, j) covers
   [i, i + 1) x [j, j + 1)). bisphere_process's width and height are then the
   frame's, and the panorama has bisphere_output_size's size. A frame_width of
   0 goes back to frames the panorama's size with the lenses in its square
   halves. 0, or 12 with nothing changed. */
BISPHERE_C_EXPORT bisphere_result bisphere_set_lens_layout(bisphere_stitcher* stitcher,
                                                           int32_t frame_width,
                                                           int32_t frame_height, float ax, float ay,
                                                           float ar, float bx, float by, float br);

/* One lens's shading (Blender's LensShading): the picture as if each
   pixel's linear-light channels were multiplied by gain[channel] (red,
   green, blue) times the radial factor falloff[i] at i * radius_step frame
   pixels from (center_x, center_y), linear between entries, the last one
   beyond them; no radial factor when falloff_count is 0. */
typedef struct bisphere_lens_shading {
    float gain[3];
    float center_x, center_y, radius_step;
    const float* falloff;
    int32_t falloff_count;
} bisphere_lens_shading;

/* Each lens's shading (CPU engine; Blender::setLensShading): null for a lens
   leaves it as it is, two nulls turn shading off. 0, 11, or 12 with nothing
   changed. */
BISPHERE_C_EXPORT bisphere_result bisphere_set_lens_shading(bisphere_stitcher* stitcher,
                                                            const bisphere_lens_shading* lens_a,
                                                            const bisphere_lens_shading* lens_b);

/* A short English name of a result code ("ok", "unsupported size", ...), or
   "unknown result" for a number that is none; never null, never to be freed. */
BISPHERE_C_EXPORT const char* bisphere_result_name(bisphere_result result);

#ifdef __cplusplus
}
#endif

#endif
