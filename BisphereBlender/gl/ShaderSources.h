// The stitcher's six GLSL sources (GLSL 1.10, no version line).
#pragma once

namespace Bisphere {
namespace shaders {

extern const char common_vert[];
extern const char vflip_vert[];
extern const char simple_frag[];
extern const char vflip_frag[];
extern const char stitch_frag[];
extern const char tilt_frag[];

}  // namespace shaders
}  // namespace Bisphere
