// What the library needs from a context it shares with its host: to know
// which context is current without calling into GL, and to draw with the state
// its passes rely on whatever the host left set.
#pragma once

namespace GLTK {

// The context current on the calling thread: its EGLContext, else its
// GLXContext, else null. EGL and GLX are asked only when the process has
// already loaded them, and no GL entry point is called, so this is safe with
// no context at all.
void* currentContext();

// Clears the GL error flag (errors left by earlier calls); returns the first
// error found, GL_NO_ERROR (0) when there was none.
unsigned clearErrors();

// The optional parts of the state below that the current context has, judged
// from its version and extensions. Probed once per context.
struct StateFeatures {
    bool legacy = false;             // compatibility state: alpha test, stipple, pixel transfer
    bool rasterizerDiscard = false;  // 3.0
    bool primitiveRestart = false;   // 3.1
    bool fixedIndexRestart = false;  // 4.3, ARB_ES3_compatibility
    bool samplerObjects = false;     // 3.3, ARB_sampler_objects
    bool clipControl = false;        // 4.5, ARB_clip_control
    int clipPlanes = 0;

    static StateFeatures probe();
};

// For its lifetime, the state that texture uploads, draws into framebuffer
// objects and read-backs of whole images rely on, set to the GL defaults:
//   - pixel store: pack and unpack row length, skip rows, skip pixels,
//     alignment 4; no pixel pack or unpack buffer bound;
//   - blend, scissor test, face culling, depth and stencil tests, colour logic
//     op, polygon smoothing, rasterizer discard, primitive restart (both
//     kinds) and the user clip planes off; colour writes on for all four
//     channels; polygons filled; clip origin lower left;
//   - no sampler object on texture units 0 to samplerUnits - 1;
//   - in a compatibility context, alpha test and polygon stipple off, and
//     pixel transfer with scale 1, bias 0 and no colour map.
// The destructor sets every one of them back to the value the host had.
// Bindings the caller makes in between (framebuffer, program, textures,
// vertex array, viewport, active texture unit) are not part of it.
class FrameState {
  public:
    FrameState(const StateFeatures& features, int samplerUnits);
    ~FrameState();

    FrameState(const FrameState&) = delete;
    FrameState& operator=(const FrameState&) = delete;

  private:
    static constexpr int kMaxSamplerUnits = 2;
    static constexpr int kMaxClipPlanes = 8;
    static constexpr int kPixelStores = 8;
    static constexpr int kCapabilities = 12;
    static constexpr int kTransfers = 9;

    const StateFeatures& _features;
    int _samplerUnits;
    int _clipPlanes;
    int _pixelStore[kPixelStores];
    int _packBuffer;
    int _unpackBuffer;
    bool _capability[kCapabilities];
    bool _clipPlane[kMaxClipPlanes];
    unsigned char _colorMask[4];
    int _polygonMode[2];
    int _sampler[kMaxSamplerUnits];
    int _clipOrigin;
    int _clipDepthMode;
    float _transfer[kTransfers];
};

}  // namespace GLTK
