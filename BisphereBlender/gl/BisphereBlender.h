// The stitcher: two lens meshes, one framebuffer, an input texture, four render
// textures, three programs, a full-frame panel and the tilt rotation.
#pragma once

#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKDrawable.h>
#include <GLTK/GLTKHostState.h>
#include <GLTK/GLTKMatrix.h>
#include <GLTK/GLTKProgram.h>
#include <GLTK/GLTKRenderBuffer.h>

#include <cstddef>

#include "CameraAfnDraw.h"

class BisphereBlender : public Bisphere::Blender {
  public:
    // A stitcher on the context current on the calling thread; null when no
    // context is current or the stitcher cannot be built (memory).
    static BisphereBlender* createOnCurrentContext();

    BisphereBlender();
    // With its own context current, releases every GL object. With none, or
    // another one, current it makes no GL call: its objects stay in its own
    // context until that context is destroyed.
    ~BisphereBlender() override;

    // Storage aligned to 16 bytes; null (no construction) when it cannot be had.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;

    using Bisphere::Blender::outputSize;
    using Bisphere::Blender::process;

    RESULT_CODE setImageDirection(Bisphere::IMAGE_DIRECTION direction) override;
    RESULT_CODE loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                             unsigned char const* tableB, unsigned long sizeB) override;
    RESULT_CODE outputSize(GLTK::Vector2i const& size,
                           Bisphere::IMAGE_COLOR_FORMAT format) override;
    RESULT_CODE process(unsigned char const* in, GLTK::Vector2i const& size, unsigned char* out,
                        Bisphere::IMAGE_COLOR_FORMAT format) override;
    RESULT_CODE setOrientation(float yawDegrees, float pitchDegrees, float rollDegrees) override;
    RESULT_CODE setBlendWidth(float degrees) override;

    // Read access for tests and diagnostics.
    Bisphere::IMAGE_DIRECTION imageDirection() const { return _imageDirection; }
    const CameraAfnDraw& cameraA() const { return _cameraA; }
    const CameraAfnDraw& cameraB() const { return _cameraB; }
    const GLTK::FrameBuffer& frameBuffer() const { return _frameBuffer; }
    const GLTK::Texture& inputTexture() const { return _inputTexture; }
    const GLTK::Texture& outputTexture() const { return _outputTexture; }
    const GLTK::Texture& renderTextureA() const { return _renderTextureA; }
    const GLTK::Texture& renderTextureB() const { return _renderTextureB; }
    const GLTK::Texture& stitchTexture() const { return _stitchTexture; }
    const GLTK::Program& simpleProgram() const { return _simpleProgram; }
    const GLTK::Program& stitchProgram() const { return _stitchProgram; }
    const GLTK::Program& tiltProgram() const { return _tiltProgram; }
    const GLTK::Matrix3x3& tilt() const { return _tilt; }

    // The stages of one frame, in the order process() runs them, for measuring
    // them apart. They check nothing: process() is the checked entry.
    // The frame staged (ARGB turned to RGBA) and uploaded into the input
    // texture; throws RESULT_OUT_OF_MEMORY when the staging buffer cannot be had.
    void uploadFrame(unsigned char const* in, GLTK::Vector2i const& size,
                     Bisphere::IMAGE_COLOR_FORMAT format);
    // Lens A's mesh warps the frame into render texture A; lens B's into B.
    void lensPassA();
    void lensPassB();
    // Lens A below the middle row, lens B above it, into the stitch texture.
    void seamPass();
    // The joined sphere turned by the tilt into the output texture.
    void tiltPass();
    // The output texture read into `out` (RGBA turned back to ARGB).
    void readBack(unsigned char* out, Bisphere::IMAGE_COLOR_FORMAT format);

  private:
    // The four passes of one frame with the single fence, from _inputTexture
    // into _outputTexture.
    void process();
    // Binds the framebuffer with `texture` as its target and fits the viewport.
    void target(GLTK::Texture& texture);
    // Whether the context current on the calling thread is the one the
    // stitcher was built on; every GL call depends on it.
    bool onOwnContext() const;
    // Forgets every GL object without a GL call.
    void abandonGLObjects();

    Bisphere::IMAGE_DIRECTION _imageDirection;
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
    // The context the stitcher was built on, and what state that context has.
    void* _context = nullptr;
    GLTK::StateFeatures _stateFeatures;
};
