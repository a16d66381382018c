#include "ShaderSources.h"

namespace Bisphere {
namespace shaders {

// clang-format off

// Passes position and texture coordinate through; v_pos_y is the clip-space y.
const char common_vert[] =
    "attribute vec4 position; attribute vec2 texcoord; varying vec2 v_texcoord; varying float v_pos_y; void main() { gl_Position = position; v_texcoord = texcoord; v_pos_y = position.y; }";

// As common_vert, with the geometry mirrored top to bottom.
const char vflip_vert[] =
    "\nattribute vec4 position;\nattribute vec2 texcoord;\nvarying vec2 v_texcoord;\nvarying float v_pos_y;\nconst mat4 vflip = mat4(1.0,  0.0, 0.0, 0.0,\n\t\t\t\t\t\t0.0, -1.0, 0.0, 0.0,\n\t\t\t\t\t\t0.0,  0.0, 1.0, 0.0,\n\t\t\t\t\t\t0.0,  0.0, 0.0, 1.0);\n\nvoid main() {\n\tgl_Position = position * vflip;\n\tv_texcoord = texcoord;\n\tv_pos_y = position.y;\n}\n";

// Plain lookup: the lens passes.
const char simple_frag[] =
    "varying vec2 v_texcoord; varying float v_pos_y; uniform sampler2D texture; void main() { gl_FragColor = texture2D(texture, v_texcoord); }";

// Lookup with the vertical coordinate mirrored: lens passes of upside-down frames.
const char vflip_frag[] =
    "varying vec2 v_texcoord; varying float v_pos_y; uniform sampler2D texture; void main() { gl_FragColor = texture2D(texture, vec2(v_texcoord.x, 1.0 - v_texcoord.y)); }";

// Seam: lens A below the middle row, lens B above it, a linear blend across
// one hundredth of the height; alpha forced to 1.
const char stitch_frag[] =
    "varying vec2 v_texcoord; varying float v_pos_y; uniform sampler2D textureA; uniform sampler2D textureB; void main() { vec4 colA = texture2D(textureA, v_texcoord); vec4 colB = texture2D(textureB, v_texcoord); colA.a = 1.0; colB.a = 1.0; float alpha = 0.5 - (v_pos_y / 0.02); if (alpha <= 0.0) { alpha = 0.0; } else if (alpha >= 1.0) { alpha = 1.0; } alpha = 1.0 - alpha; gl_FragColor = colA*(1.0 - alpha) + colB*alpha; }";

// Tilt: re-projects the joined sphere through the "tilt" rotation.
const char tilt_frag[] =
    "varying vec2 v_texcoord; varying float v_pos_y; uniform sampler2D texture; uniform mat3 tilt; const float M_PI = 3.14159265358979; const float M_PI2 = M_PI / 2.0; const float M_2PI = M_PI*2.0; void main() { float theta0 = M_PI2 - M_PI * v_texcoord.y; float phi0 = M_2PI * v_texcoord.x; float cosTheta = cos(theta0); vec3 p = tilt * vec3(cosTheta * cos(phi0), sin(theta0), cosTheta * sin(phi0)); if (p.y > 1.0) p.y = 1.0; if (p.y < -1.0) p.y = -1.0; float theta = asin(p.y); float phi = atan(p.z, p.x); vec2 q = vec2(mod(phi / M_2PI, 1.0), 0.5 - theta / M_PI); gl_FragColor = texture2D(texture, q); }";

// clang-format on

static_assert(sizeof(common_vert) - 1 == 182, "common_vert length");
static_assert(sizeof(vflip_vert) - 1 == 323, "vflip_vert length");
static_assert(sizeof(simple_frag) - 1 == 137, "simple_frag length");
static_assert(sizeof(vflip_frag) - 1 == 165, "vflip_frag length");
static_assert(sizeof(stitch_frag) - 1 == 419, "stitch_frag length");
static_assert(sizeof(tilt_frag) - 1 == 599, "tilt_frag length");

}  // namespace shaders
}  // namespace Bisphere
