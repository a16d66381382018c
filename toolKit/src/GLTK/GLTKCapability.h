// What the OpenGL driver behind the current context offers: its version, a
// one-line description, and whether each entry point the toolkit relies on is
// available (judged from the context's GL version and extensions).
#pragma once

#include <cstdint>
#include <string>

namespace GLTK {

class GLTKCapability {
  public:
    GLTKCapability() = default;

    // Fills every member from the current context. Without a current context
    // both texts are empty, every flag is clear and the unit count is -1.
    void load_capability();
    // Reloads, then answers whether every entry point the toolkit needs is there.
    bool test_capability();
    // " Driver: <renderer> <vendor>, version <version>" and "Version: <version>".
    void dump_summary(const std::string& prefix) const;
    // One "name: OK|MISSING" line per entry point, then the vertex texture unit count.
    void dump_capability(const std::string& prefix) const;

    std::string version;
    std::string driver;

    bool has_glGenVertexArrays = false;
    bool has_glBindVertexArray = false;
    bool has_glDeleteVertexArrays = false;
    bool has_glBindAttribLocation = false;
    bool has_glGetUniformLocation = false;
    bool has_glGetShaderiv = false;
    bool has_glGetShaderInfoLog = false;
    bool has_glGetProgramiv = false;
    bool has_glGetProgramInfoLog = false;
    bool has_glCreateShader = false;
    bool has_glShaderSource = false;
    bool has_glCompileShader = false;
    bool has_glDeleteShader = false;
    bool has_glLinkProgram = false;
    bool has_glCreateProgram = false;
    bool has_glAttachShader = false;
    bool has_glDeleteProgram = false;
    bool has_glUseProgram = false;
    bool has_glGenBuffers = false;
    bool has_glBindBuffer = false;
    bool has_glBufferData = false;
    bool has_glEnableVertexAttribArray = false;
    bool has_glVertexAttribPointer = false;
    bool has_glDrawElements = false;
    bool has_glDeleteFramebuffers = false;
    bool has_glGenFramebuffers = false;
    bool has_glBindFramebuffer = false;
    bool has_glCheckFramebufferStatus = false;
    bool has_glDeleteRenderbuffers = false;
    bool has_glFramebufferRenderbuffer = false;
    bool has_glViewport = false;
    bool has_glGenRenderbuffers = false;
    bool has_glBindRenderbuffer = false;
    bool has_glRenderbufferStorage = false;
    bool has_glDeleteTextures = false;
    bool has_glActiveTexture = false;
    bool has_glBindTexture = false;
    bool has_glTexParameteri = false;
    bool has_glTexImage2D = false;
    bool has_glFramebufferTexture2D = false;
    bool has_glGetFramebufferAttachmentParameteriv = false;
    bool has_glReadPixels = false;
    bool has_glMapBuffer = false;
    bool has_glUnmapBuffer = false;

    bool has_glFenceSync = false;
    bool has_glClientWaitSync = false;
    bool has_glDeleteSync = false;

    std::int8_t max_vertex_texture_image_units = -1;
};

}  // namespace GLTK
