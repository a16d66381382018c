/*
 * Wraps one GL program object. loadShaders compiles both stages, lets a caller fix attribute
 * locations, links, then lets a caller record uniform locations into the name map that the uniform
 * setters read. The shader objects live only during the load, while the program keeps the linked
 * code. tearDown, the destructor and a reload all release the program and clear the map, and every
 * GL call assumes the owning context is current.
 */
#include "GLTK/GLTKProgram.h"

#include <epoxy/gl.h>

#include <vector>

#include "GLTK/GLTKConsole.h"
#include "GLTK/GLTKRenderBuffer.h"
#include "GLTK/GLTKwchar.h"

namespace GLTK {

void gltkGenVertexArrays(int n, unsigned int* arrays) {
    glGenVertexArrays(n, arrays);
}
void gltkBindVertexArray(unsigned int array) {
    glBindVertexArray(array);
}
void gltkDeleteVertexArrays(int n, const unsigned int* arrays) {
    glDeleteVertexArrays(n, arrays);
}

void Program::AttributeBinder::bind(const char* name, std::uint32_t location) const {
    glBindAttribLocation(_program, location, name);
}

void Program::UniformBinder::bind(const char* name) {
    const GLint location = glGetUniformLocation(_program, name);
    // A name the link dropped gets location -1, stored as 4294967295; it turns back into -1 at
    // upload, where GL ignores the call.
    _uniforms.emplace(name, static_cast<std::uint32_t>(location));
}

Program::~Program() {
    // A destructor must not let an exception escape, so any exception from tearDown is swallowed
    // here.
    try {
        tearDown();
    } catch (...) {
    }
}

void Program::tearDown() {
    if (_id != 0) {
        // A current program would outlive its deletion until the host binds
        // another one; release it now.
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        if (static_cast<GLuint>(current) == _id) glUseProgram(0);
        glDeleteProgram(_id);
    }
    _id = 0;
    _uniforms.clear();
}

void Program::loadShaders(const char* vertexSource, const char* fragmentSource,
                          AttributeCallable attributes, UniformCallable uniforms) {
    // A reload must not leak the previous program object; the uniform map is
    // rebuilt for the new one.
    tearDown();
    _id = glCreateProgram();
    GLuint vertex = 0;
    GLuint fragment = 0;
    // Undoes a partial load: deletes whichever shaders were made and the program, and empties the
    // object.
    auto abandon = [&]() {
        if (vertex != 0) glDeleteShader(vertex);
        if (fragment != 0) glDeleteShader(fragment);
        glDeleteProgram(_id);
        _id = 0;
        _uniforms.clear();
    };
    try {
        if (vertexSource == nullptr || fragmentSource == nullptr) {
            abandon();
            return;
        }
        vertex = complieShader(GL_VERTEX_SHADER, vertexSource);
        fragment = complieShader(GL_FRAGMENT_SHADER, fragmentSource);
        if (vertex == 0 || fragment == 0) {
            // The failing stage has printed its log; nothing is linked.
            abandon();
            return;
        }
        glAttachShader(_id, vertex);
        glAttachShader(_id, fragment);

        // Attribute locations must be bound before the link, because glBindAttribLocation only
        // takes effect when the program is linked.
        AttributeBinder attributeBinder(_id);
        attributes(attributeBinder);

        if (!linkShader()) {
            abandon();
            return;
        }

        // Uniform locations exist only after a successful link, so the uniform callable runs here.
        UniformBinder uniformBinder(_id, _uniforms);
        uniforms(uniformBinder);
    } catch (...) {
        abandon();
        throw;
    }

    // Reached only with both shaders compiled and the program linked; the linked program no longer
    // needs them, so they are detached and deleted.
    glDetachShader(_id, vertex);
    glDeleteShader(vertex);
    glDetachShader(_id, fragment);
    glDeleteShader(fragment);
}

Program& Program::attach() {
    if (_id != 0) glUseProgram(_id);
    return *this;
}

void Program::uniform(const char* name, Texture& texture) {
    const std::uint32_t location = _uniforms[name];
    // The sampler takes the unit's index, not the enum: a texture on GL_TEXTURE2 gives 2.
    glUniform1i(static_cast<GLint>(location), static_cast<GLint>(texture.unit() - GL_TEXTURE0));
    texture.bind();
}

void Program::uniform(const char* name, const Matrix3x3& matrix, std::uint8_t transpose) {
    float values[9];
    // toUploadOrder fills the nine floats GL reads; transpose is passed to GL unchanged.
    matrix.toUploadOrder(values);
    const std::uint32_t location = _uniforms[name];
    glUniformMatrix3fv(static_cast<GLint>(location), 1, transpose, values);
}

std::uint32_t Program::complieShader(std::uint32_t type, const char* source) const {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    // A nonzero status means compiled. On failure the log is printed and the shader deleted, so
    // the caller sees 0 and owns nothing. If printing throws, the shader is deleted before the
    // exception goes on.
    if (status != 0) return shader;
    try {
        const std::wstring log = wchar::mbs2wcs(getShaderLog(shader));
        Console::out(L"Program complie failed:\n%ls\n", log.c_str());
    } catch (...) {
        glDeleteShader(shader);
        throw;
    }
    glDeleteShader(shader);
    return 0;
}

bool Program::linkShader() const {
    glLinkProgram(_id);
    GLint status = 0;
    glGetProgramiv(_id, GL_LINK_STATUS, &status);
    // On failure only the log is printed; the program object is left for the caller to release.
    if (status != 0) return true;
    const std::wstring log = wchar::mbs2wcs(getProgramLog());
    Console::out(L"Program link failed:\n%ls\n", log.c_str());
    return false;
}

namespace {

template <typename GetLength, typename GetLog>
std::string readInfoLog(GetLength getLength, GetLog getLog) {
    GLint length = 0;
    getLength(&length);
    // The reported length counts the terminating zero. The extra zero byte keeps the buffer
    // terminated even if the driver writes none, and the string stops at the first zero.
    if (length <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    GLsizei written = length;
    getLog(length, &written, buffer.data());
    return std::string(buffer.data());
}

}  // namespace

std::string Program::getShaderLog(std::uint32_t shader) const {
    return readInfoLog([&](GLint* length) { glGetShaderiv(shader, GL_INFO_LOG_LENGTH, length); },
                       [&](GLint capacity, GLsizei* written, char* buffer) {
                           glGetShaderInfoLog(shader, capacity, written, buffer);
                       });
}

std::string Program::getProgramLog() const {
    return readInfoLog([&](GLint* length) { glGetProgramiv(_id, GL_INFO_LOG_LENGTH, length); },
                       [&](GLint capacity, GLsizei* written, char* buffer) {
                           glGetProgramInfoLog(_id, capacity, written, buffer);
                       });
}

}  // namespace GLTK
