// The stitcher's frame, stage by stage, for timing each stage on its own.
//
// It is built from the same toolkit objects, programs and lens meshes as the
// stitcher and draws the same passes in the same order, but ends every stage
// with glFinish, so that the time of a stage includes the GPU work it queued
// (software renderers such as llvmpipe rasterize only when the commands are
// flushed). The stitcher itself waits on one fence after the lens passes, the
// seam and the tilt, so the sum of the stages is a little more than a frame.
#pragma once

#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKDrawable.h>
#include <GLTK/GLTKMatrix.h>
#include <GLTK/GLTKProgram.h>
#include <GLTK/GLTKRenderBuffer.h>

#include <cstdint>
#include <vector>

#include "CameraAfnDraw.h"

namespace bench {

class StagedPipeline {
  public:
    // Needs a current GL context. Loads both tables and sizes the targets.
    StagedPipeline(const std::vector<std::uint8_t>& tableA, const std::vector<std::uint8_t>& tableB,
                   GLTK::Vector2i size, Bisphere::IMAGE_COLOR_FORMAT format);

    StagedPipeline(const StagedPipeline&) = delete;
    StagedPipeline& operator=(const StagedPipeline&) = delete;

    // The caller's frame copied into a staging buffer of this call (ARGB turned
    // into RGBA) and uploaded into the input texture.
    void stageAndUpload(const std::uint8_t* in);
    // Lens A's mesh warps the input into render texture A.
    void lensA();
    // Lens B's mesh warps the input into render texture B.
    void lensB();
    // The two lens images joined along the seam into the stitch texture.
    void seam();
    // The joined sphere turned by the tilt into the output texture.
    void tilt();
    // The output texture read into `out` (RGBA turned back into ARGB).
    void readBack(std::uint8_t* out);

  private:
    GLTK::Vector2i _size;
    bool _argb;
    CameraAfnDraw _cameraA;
    CameraAfnDraw _cameraB;
    GLTK::FrameBuffer _frameBuffer;
    GLTK::Texture _inputTexture;
    GLTK::Texture _renderTextureA;
    GLTK::Texture _renderTextureB;
    GLTK::Texture _stitchTexture;
    GLTK::Texture _outputTexture;
    GLTK::Program _simpleProgram;
    GLTK::Program _stitchProgram;
    GLTK::Program _tiltProgram;
    GLTK::Drawable::Panel _panel;
    GLTK::Matrix3x3 _tilt;
};

}  // namespace bench
