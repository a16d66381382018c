/*
 * Fills GLTKCapability from the current OpenGL context and reports it. load_capability reads the
 * version, renderer and vendor strings, then sets each entry-point flag from the context's GL
 * version as reported by epoxy. Three groups (vertex arrays, framebuffers and sync) may also come
 * from an ARB extension. test_capability reloads and requires every flag except the three sync
 * ones. The two dump methods print whatever was last loaded, so they show the defaults until
 * load_capability has run.
 */
#include "GLTK/GLTKCapability.h"

#include <epoxy/gl.h>

#include <cstdio>

namespace GLTK {

namespace {

// glGetString gives null without a current context or for an unknown name, and that becomes an
// empty string.
std::string glText(GLenum name) {
    const GLubyte* text = glGetString(name);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

const char* mark(bool present) {
    return present ? "OK" : "MISSING";
}

}  // namespace

void GLTKCapability::load_capability() {
    version = glText(GL_VERSION);
    const std::string renderer = glText(GL_RENDERER);
    const std::string vendor = glText(GL_VENDOR);
    // For example, renderer "R", vendor "V" and version "4.6" give "R V, version 4.6".
    driver = renderer + " " + vendor + ", version " + version;

    // Without a current context glGetString gives nothing, and nothing else is asked.
    const bool current = !version.empty();
    // epoxy_gl_version gives major × 10 + minor. A 2.1 context gives 21, so the 1.1, 1.3, 1.5 and
    // 2.0 groups are set, and vertex arrays and framebuffers depend on their ARB extensions.
    const int gl = current ? epoxy_gl_version() : 0;
    // The extension query is made only with a current context. Without one every flag stays false,
    // because gl is 0.
    auto ext = [current](const char* name) { return current && epoxy_has_gl_extension(name); };

    const bool v11 = gl >= 11;
    const bool v13 = gl >= 13;
    const bool v15 = gl >= 15;
    const bool v20 = gl >= 20;
    // Vertex arrays and framebuffer objects are core from 3.0, and sync objects from 3.2.
    const bool vao = gl >= 30 || ext("GL_ARB_vertex_array_object");
    const bool fbo = gl >= 30 || ext("GL_ARB_framebuffer_object");
    const bool sync = gl >= 32 || ext("GL_ARB_sync");

    // Each chained assignment gives every flag in its group the same value.
    has_glGenVertexArrays = has_glBindVertexArray = has_glDeleteVertexArrays = vao;
    has_glBindAttribLocation = has_glGetUniformLocation = has_glGetShaderiv =
        has_glGetShaderInfoLog = has_glGetProgramiv = has_glGetProgramInfoLog = has_glCreateShader =
            has_glShaderSource = has_glCompileShader = has_glDeleteShader = has_glLinkProgram =
                has_glCreateProgram = has_glAttachShader = has_glDeleteProgram = has_glUseProgram =
                    v20;
    // Buffer objects, including glMapBuffer and glUnmapBuffer, are counted from GL 1.5.
    has_glGenBuffers = has_glBindBuffer = has_glBufferData = has_glMapBuffer = has_glUnmapBuffer =
        v15;
    has_glEnableVertexAttribArray = has_glVertexAttribPointer = v20;
    has_glDrawElements = has_glViewport = has_glDeleteTextures = has_glBindTexture =
        has_glTexParameteri = has_glTexImage2D = has_glReadPixels = v11;
    has_glActiveTexture = v13;
    has_glDeleteFramebuffers = has_glGenFramebuffers = has_glBindFramebuffer =
        has_glCheckFramebufferStatus = has_glDeleteRenderbuffers = has_glFramebufferRenderbuffer =
            has_glGenRenderbuffers = has_glBindRenderbuffer = has_glRenderbufferStorage =
                has_glFramebufferTexture2D = has_glGetFramebufferAttachmentParameteriv = fbo;
    has_glFenceSync = has_glClientWaitSync = has_glDeleteSync = sync;

    GLint units = -1;
    // Without a context `units` keeps -1. Through the uint8 and int8 casts, -1 stays -1, counts 0
    // to 127 keep their value, and a count such as 200 becomes -56.
    if (current) glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &units);
    max_vertex_texture_image_units = static_cast<std::int8_t>(static_cast<std::uint8_t>(units));
}

// Runs load_capability first, so the answer always reflects the context current at the call.
// glFenceSync, glClientWaitSync and glDeleteSync are not part of the check.
bool GLTKCapability::test_capability() {
    load_capability();
    return has_glGenVertexArrays && has_glBindVertexArray && has_glDeleteVertexArrays &&
           has_glBindAttribLocation && has_glGetUniformLocation && has_glGetShaderiv &&
           has_glGetShaderInfoLog && has_glGetProgramiv && has_glGetProgramInfoLog &&
           has_glCreateShader && has_glShaderSource && has_glCompileShader && has_glDeleteShader &&
           has_glLinkProgram && has_glCreateProgram && has_glAttachShader && has_glDeleteProgram &&
           has_glUseProgram && has_glGenBuffers && has_glBindBuffer && has_glBufferData &&
           has_glEnableVertexAttribArray && has_glVertexAttribPointer && has_glDrawElements &&
           has_glDeleteFramebuffers && has_glGenFramebuffers && has_glBindFramebuffer &&
           has_glCheckFramebufferStatus && has_glDeleteRenderbuffers &&
           has_glFramebufferRenderbuffer && has_glViewport && has_glGenRenderbuffers &&
           has_glBindRenderbuffer && has_glRenderbufferStorage && has_glDeleteTextures &&
           has_glActiveTexture && has_glBindTexture && has_glTexParameteri && has_glTexImage2D &&
           has_glFramebufferTexture2D && has_glGetFramebufferAttachmentParameteriv &&
           has_glReadPixels && has_glMapBuffer && has_glUnmapBuffer;
}

void GLTKCapability::dump_summary(const std::string& prefix) const {
    std::printf("%s Driver: %s\n", prefix.c_str(), driver.c_str());
    std::printf("%sVersion: %s\n", prefix.c_str(), version.c_str());
}

// Lists the entry points in alphabetical order, then the buffer-map pair and the sync trio. Each
// line reads "<prefix><name>: OK" or "MISSING".
void GLTKCapability::dump_capability(const std::string& prefix) const {
    const struct {
        const char* name;
        bool present;
    } entries[] = {
        {"glActiveTexture", has_glActiveTexture},
        {"glAttachShader", has_glAttachShader},
        {"glBindAttribLocation", has_glBindAttribLocation},
        {"glBindBuffer", has_glBindBuffer},
        {"glBindFramebuffer", has_glBindFramebuffer},
        {"glBindRenderbuffer", has_glBindRenderbuffer},
        {"glBindTexture", has_glBindTexture},
        {"glBindVertexArray", has_glBindVertexArray},
        {"glBufferData", has_glBufferData},
        {"glCheckFramebufferStatus", has_glCheckFramebufferStatus},
        {"glCompileShader", has_glCompileShader},
        {"glCreateProgram", has_glCreateProgram},
        {"glCreateShader", has_glCreateShader},
        {"glDeleteFramebuffers", has_glDeleteFramebuffers},
        {"glDeleteProgram", has_glDeleteProgram},
        {"glDeleteRenderbuffers", has_glDeleteRenderbuffers},
        {"glDeleteShader", has_glDeleteShader},
        {"glDeleteTextures", has_glDeleteTextures},
        {"glDeleteVertexArrays", has_glDeleteVertexArrays},
        {"glDrawElements", has_glDrawElements},
        {"glEnableVertexAttribArray", has_glEnableVertexAttribArray},
        {"glFramebufferRenderbuffer", has_glFramebufferRenderbuffer},
        {"glFramebufferTexture2D", has_glFramebufferTexture2D},
        {"glGenBuffers", has_glGenBuffers},
        {"glGenFramebuffers", has_glGenFramebuffers},
        {"glGenRenderbuffers", has_glGenRenderbuffers},
        {"glGenVertexArrays", has_glGenVertexArrays},
        {"glGetFramebufferAttachmentParameteriv", has_glGetFramebufferAttachmentParameteriv},
        {"glGetProgramInfoLog", has_glGetProgramInfoLog},
        {"glGetProgramiv", has_glGetProgramiv},
        {"glGetShaderInfoLog", has_glGetShaderInfoLog},
        {"glGetShaderiv", has_glGetShaderiv},
        {"glGetUniformLocation", has_glGetUniformLocation},
        {"glLinkProgram", has_glLinkProgram},
        {"glReadPixels", has_glReadPixels},
        {"glRenderbufferStorage", has_glRenderbufferStorage},
        {"glShaderSource", has_glShaderSource},
        {"glTexImage2D", has_glTexImage2D},
        {"glTexParameteri", has_glTexParameteri},
        {"glUseProgram", has_glUseProgram},
        {"glVertexAttribPointer", has_glVertexAttribPointer},
        {"glViewport", has_glViewport},
        {"glMapBuffer", has_glMapBuffer},
        {"glUnmapBuffer", has_glUnmapBuffer},
        {"glClientWaitSync", has_glClientWaitSync},
        {"glDeleteSync", has_glDeleteSync},
        {"glFenceSync", has_glFenceSync},
    };
    for (const auto& entry : entries) {
        std::printf("%s%s: %s\n", prefix.c_str(), entry.name, mark(entry.present));
    }
    // Printed as an int, so an unloaded or context-less object shows -1.
    std::printf("%sGL_MAX_VERTEX_TEXTURE_IMAGE_UNITS: %d\n", prefix.c_str(),
                static_cast<int>(max_vertex_texture_image_units));
}

}  // namespace GLTK
