/*
 * Lets the library share a GL context with its host. currentContext asks an already-loaded EGL or
 * GLX library which context is current. FrameState saves the host's values of fixed-function and
 * pixel state in its constructor, sets the GL defaults, and puts the saved values back in its
 * destructor. StateFeatures::probe runs first on the current context, and its result tells
 * FrameState which of that state exists there. FrameState keeps a reference to it, so the
 * StateFeatures must outlive the FrameState. The three tables list the state names and defaults
 * that FrameState walks, kept in step with its arrays by static_asserts.
 */
#include "GLTK/GLTKHostState.h"

#include <dlfcn.h>
#include <epoxy/gl.h>

namespace GLTK {

namespace {

// Calls `function` (no arguments, a pointer back) in `library` when the process
// has loaded that library; null otherwise. Loads nothing.
void* askLoaded(const char* library, const char* function) {
    // RTLD_NOLOAD yields a handle only for a library already in the process, and adds a reference
    // that the dlclose below gives back.
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* answer = nullptr;
    if (void* symbol = dlsym(handle, function)) {
        // The symbol is called as a function taking nothing and returning a pointer; a missing
        // symbol leaves the answer null.
        answer = reinterpret_cast<void* (*)()>(symbol)();
    }
    dlclose(handle);
    return answer;
}

// The capabilities that FrameState switches off. The entries after the first
// seven exist only on some contexts (see StateFeatures).
constexpr GLenum kCapabilityNames[] = {
    GL_BLEND,
    GL_SCISSOR_TEST,
    GL_CULL_FACE,
    GL_DEPTH_TEST,
    GL_STENCIL_TEST,
    GL_COLOR_LOGIC_OP,
    GL_POLYGON_SMOOTH,
    GL_RASTERIZER_DISCARD,
    GL_PRIMITIVE_RESTART,
    GL_PRIMITIVE_RESTART_FIXED_INDEX,
    GL_ALPHA_TEST,
    GL_POLYGON_STIPPLE,
};

// Decides by the enum at that index rather than by position, so reordering the table keeps the
// answers; every name not listed in the switch counts as present.
bool present(const StateFeatures& f, int capability) {
    switch (kCapabilityNames[capability]) {
        case GL_RASTERIZER_DISCARD:
            return f.rasterizerDiscard;
        case GL_PRIMITIVE_RESTART:
            return f.primitiveRestart;
        case GL_PRIMITIVE_RESTART_FIXED_INDEX:
            return f.fixedIndexRestart;
        case GL_ALPHA_TEST:
        case GL_POLYGON_STIPPLE:
            return f.legacy;
        default:
            return true;
    }
}

// Pixel store parameters and their initial values.
constexpr struct {
    GLenum name;
    GLint initial;
} kPixelStoreParameters[] = {
    {GL_PACK_ROW_LENGTH, 0},    {GL_PACK_SKIP_ROWS, 0},    {GL_PACK_SKIP_PIXELS, 0},
    {GL_PACK_ALIGNMENT, 4},     {GL_UNPACK_ROW_LENGTH, 0}, {GL_UNPACK_SKIP_ROWS, 0},
    {GL_UNPACK_SKIP_PIXELS, 0}, {GL_UNPACK_ALIGNMENT, 4},
};

// Pixel transfer parameters (compatibility contexts) and their initial values.
constexpr struct {
    GLenum name;
    GLfloat initial;
} kTransferParameters[] = {
    {GL_RED_SCALE, 1.0f},   {GL_GREEN_SCALE, 1.0f}, {GL_BLUE_SCALE, 1.0f},
    {GL_ALPHA_SCALE, 1.0f}, {GL_RED_BIAS, 0.0f},    {GL_GREEN_BIAS, 0.0f},
    {GL_BLUE_BIAS, 0.0f},   {GL_ALPHA_BIAS, 0.0f},  {GL_MAP_COLOR, 0.0f},
};

// These tie each table's length to the matching FrameState constant, so adding a name without
// growing the saved-value array fails to compile.
static_assert(sizeof kCapabilityNames / sizeof kCapabilityNames[0] == 12,
              "one saved value per capability (FrameState::kCapabilities)");
static_assert(sizeof kPixelStoreParameters / sizeof kPixelStoreParameters[0] == 8,
              "one saved value per pixel store parameter (FrameState::kPixelStores)");
static_assert(sizeof kTransferParameters / sizeof kTransferParameters[0] == 9,
              "one saved value per pixel transfer parameter (FrameState::kTransfers)");

}  // namespace

// EGL is asked first. When the process has loaded only libGL.so.1, the first two calls return null
// and the third answers. A library that is loaded but has no current context also returns null and
// passes the question on.
void* currentContext() {
    if (void* egl = askLoaded("libEGL.so.1", "eglGetCurrentContext")) return egl;
    if (void* glx = askLoaded("libGLX.so.0", "glXGetCurrentContext")) return glx;
    return askLoaded("libGL.so.1", "glXGetCurrentContext");
}

// Reading glGetError clears one flag per call. For example, flags GL_INVALID_ENUM then
// GL_INVALID_VALUE give two reads returning GL_INVALID_ENUM and a third read ending the loop.
unsigned clearErrors() {
    GLenum first = GL_NO_ERROR;
    // Bounded: a lost context may answer with an error every time.
    for (int i = 0; i < 16; ++i) {
        const GLenum error = glGetError();
        if (error == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = error;
    }
    return first;
}

StateFeatures StateFeatures::probe() {
    StateFeatures f;
    // libepoxy reports the version as ten times major plus minor, for example 33 for OpenGL 3.3.
    const int gl = epoxy_gl_version();
    GLint profile = 0;
    // GL_CONTEXT_PROFILE_MASK exists only from 3.2, so older contexts leave profile 0 and rely on
    // the other two tests.
    if (gl >= 32) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    f.legacy = gl < 31 || epoxy_has_gl_extension("GL_ARB_compatibility") ||
               (profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
    f.rasterizerDiscard = gl >= 30 || epoxy_has_gl_extension("GL_EXT_transform_feedback");
    f.primitiveRestart = gl >= 31;
    f.fixedIndexRestart = gl >= 43 || epoxy_has_gl_extension("GL_ARB_ES3_compatibility");
    f.samplerObjects = gl >= 33 || epoxy_has_gl_extension("GL_ARB_sampler_objects");
    f.clipControl = gl >= 45 || epoxy_has_gl_extension("GL_ARB_clip_control");
    GLint planes = 0;
    // Clamped to kMaxClipPlanes by the FrameState constructor, so a driver reporting more than 8
    // saves only the first 8.
    glGetIntegerv(GL_MAX_CLIP_DISTANCES, &planes);
    f.clipPlanes = planes;
    return f;
}

// For example, samplerUnits 4 is clamped to kMaxSamplerUnits, 2, so only units 0 and 1 are saved
// and cleared.
FrameState::FrameState(const StateFeatures& features, int samplerUnits)
    : _features(features),
      _samplerUnits(samplerUnits < kMaxSamplerUnits ? samplerUnits : kMaxSamplerUnits),
      _clipPlanes(features.clipPlanes < kMaxClipPlanes ? features.clipPlanes : kMaxClipPlanes) {
    // Each parameter is read before it is reset, so the destructor gets the host's value back.
    for (int i = 0; i < kPixelStores; ++i) {
        glGetIntegerv(kPixelStoreParameters[i].name, &_pixelStore[i]);
        glPixelStorei(kPixelStoreParameters[i].name, kPixelStoreParameters[i].initial);
    }
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &_packBuffer);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &_unpackBuffer);
    // With no pixel buffer bound, pointers passed to pixel uploads and read-backs address client
    // memory rather than buffer offsets.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    for (int i = 0; i < kCapabilities; ++i) {
        // An absent capability is never queried, which would raise an enum error, and is recorded
        // false, so the destructor never enables it.
        _capability[i] = present(_features, i) && glIsEnabled(kCapabilityNames[i]) == GL_TRUE;
        if (_capability[i]) glDisable(kCapabilityNames[i]);
    }
    for (int i = 0; i < _clipPlanes; ++i) {
        _clipPlane[i] = glIsEnabled(GL_CLIP_DISTANCE0 + i) == GL_TRUE;
        if (_clipPlane[i]) glDisable(GL_CLIP_DISTANCE0 + i);
    }

    GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (int i = 0; i < 4; ++i) _colorMask[i] = mask[i];
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    // A compatibility context answers front and back; a core one a single value.
    _polygonMode[0] = _polygonMode[1] = GL_FILL;
    // For example, a core context set to GL_LINE writes only _polygonMode[0]; copying it into [1]
    // lets the destructor restore it with a single front-and-back call.
    glGetIntegerv(GL_POLYGON_MODE, _polygonMode);
    if (!_features.legacy) _polygonMode[1] = _polygonMode[0];
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    if (_features.samplerObjects) {
        // The loop changes the active unit, so it is saved here and put back after the loop.
        GLint active = GL_TEXTURE0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        for (int unit = 0; unit < _samplerUnits; ++unit) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
            glGetIntegerv(GL_SAMPLER_BINDING, &_sampler[unit]);
            // glBindSampler takes the unit index itself, not GL_TEXTURE0 plus the index.
            if (_sampler[unit] != 0) glBindSampler(static_cast<GLuint>(unit), 0);
        }
        glActiveTexture(static_cast<GLenum>(active));
    }

    if (_features.clipControl) {
        glGetIntegerv(GL_CLIP_ORIGIN, &_clipOrigin);
        glGetIntegerv(GL_CLIP_DEPTH_MODE, &_clipDepthMode);
        glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    }

    if (_features.legacy) {
        for (int i = 0; i < kTransfers; ++i) {
            glGetFloatv(kTransferParameters[i].name, &_transfer[i]);
            // Only values that differ from the default are changed, so a host at the defaults
            // costs no glPixelTransferf call.
            if (_transfer[i] != kTransferParameters[i].initial) {
                glPixelTransferf(kTransferParameters[i].name, kTransferParameters[i].initial);
            }
        }
    }
}

// Restores in the reverse order of the constructor. The same context must be current, since every
// value goes back to whatever is current.
FrameState::~FrameState() {
    if (_features.legacy) {
        for (int i = 0; i < kTransfers; ++i) {
            if (_transfer[i] != kTransferParameters[i].initial) {
                glPixelTransferf(kTransferParameters[i].name, _transfer[i]);
            }
        }
    }

    if (_features.clipControl) {
        glClipControl(static_cast<GLenum>(_clipOrigin), static_cast<GLenum>(_clipDepthMode));
    }

    if (_features.samplerObjects) {
        for (int unit = 0; unit < _samplerUnits; ++unit) {
            // Units that had no sampler are left alone; a sampler bound in between on such a unit
            // stays bound.
            if (_sampler[unit] != 0) {
                glBindSampler(static_cast<GLuint>(unit), static_cast<GLuint>(_sampler[unit]));
            }
        }
    }

    // Equal modes take one GL_FRONT_AND_BACK call, the only face a core context accepts, and
    // separate faces are set only when they differ.
    if (_polygonMode[0] == _polygonMode[1]) {
        glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(_polygonMode[0]));
    } else {
        glPolygonMode(GL_FRONT, static_cast<GLenum>(_polygonMode[0]));
        glPolygonMode(GL_BACK, static_cast<GLenum>(_polygonMode[1]));
    }

    glColorMask(_colorMask[0], _colorMask[1], _colorMask[2], _colorMask[3]);

    for (int i = 0; i < _clipPlanes; ++i) {
        if (_clipPlane[i]) glEnable(GL_CLIP_DISTANCE0 + i);
    }
    for (int i = 0; i < kCapabilities; ++i) {
        if (_capability[i]) glEnable(kCapabilityNames[i]);
    }

    glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(_packBuffer));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(_unpackBuffer));
    for (int i = 0; i < kPixelStores; ++i) {
        glPixelStorei(kPixelStoreParameters[i].name, _pixelStore[i]);
    }
}

}  // namespace GLTK
