/*
 * Base keeps a vertex list and an index list and turns them into GL objects only when drawing.
 * drawElements calls prepareDraw, which creates the vertex array object and the buffer on first
 * use through bindBuffer, or re-uploads after invalidateUpload, then binds the array. It then
 * draws with indices read straight from client memory. tearDown deletes the objects and empties
 * both lists, while abandon drops the names without GL. Panel just fills the lists with a
 * four-vertex quad.
 */
#include "GLTK/GLTKDrawable.h"

#include <epoxy/gl.h>

#include <cstddef>

#include "GLTK/GLTKProgram.h"

namespace GLTK {
namespace Drawable {

namespace {
// Attribute offsets are passed as byte counts cast to a pointer, as glVertexAttribPointer expects
// while a buffer is bound to GL_ARRAY_BUFFER.
const void* attributeOffset(std::size_t bytes) {
    return reinterpret_cast<const void*>(bytes);
}
}  // namespace

Base::Base() : _mode(GL_TRIANGLE_STRIP), _vao(0), _vbo(0) {}

// A destructor must not throw, so anything tearDown raises is swallowed; this needs the context
// current if GL objects exist.
Base::~Base() {
    try {
        tearDown();
    } catch (...) {
    }
}

void Base::bindBuffer() {
    const VertexData& first = _vertices.at(0);  // throws on an empty list, before any GL call
    gltkGenVertexArrays(1, &_vao);
    gltkBindVertexArray(_vao);
    glGenBuffers(1, &_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    // The byte size is count times sizeof(VertexData); with the header's stride of 32, the Panel's
    // four vertices upload 128 bytes.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_vertices.size() * sizeof(VertexData)),
                 &first, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(VertexData), attributeOffset(0));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(VertexData),
                          attributeOffset(offsetof(VertexData, texcoord)));
    // Unbinding leaves the recorded attribute layout untouched by any later buffer or attribute
    // calls made elsewhere.
    gltkBindVertexArray(0);
    _uploadStale = false;
}

void Base::prepareDraw() {
    if (_vao == 0) {
        bindBuffer();
    } else if (_uploadStale) {
        const VertexData& first = _vertices.at(0);
        glBindBuffer(GL_ARRAY_BUFFER, _vbo);
        // glBufferData reallocates, so a list that grew or shrank since the last upload gets a
        // buffer of its new size.
        glBufferData(GL_ARRAY_BUFFER,
                     static_cast<GLsizeiptr>(_vertices.size() * sizeof(VertexData)), &first,
                     GL_STATIC_DRAW);
        _uploadStale = false;
    }
    // The array stays bound after drawElements returns; callers that share the context see it
    // bound.
    gltkBindVertexArray(_vao);
}

void Base::drawElements() {
    prepareDraw();
    // at(0) throws on an empty index list, but prepareDraw has already run, so the upload and
    // binding happen first.
    const std::uint32_t* first = &_indices.at(0);
    glDrawElements(_mode, static_cast<GLsizei>(_indices.size()), GL_UNSIGNED_INT, first);
}

// The buffer is deleted only inside the _vao check because bindBuffer creates both together.
void Base::tearDown() {
    if (_vao != 0) {
        gltkDeleteVertexArrays(1, &_vao);
        glDeleteBuffers(1, &_vbo);
    }
    _vao = 0;
    _vbo = 0;
    _vertices.clear();
    _indices.clear();
    _uploadStale = false;
}

Panel::Panel() {
    _mode = GL_TRIANGLE_FAN;
    _vertices.emplace_back(-1.0f, -1.0f, 0.0f, 0.0f, 0.0f);
    _vertices.emplace_back(1.0f, -1.0f, 0.0f, 1.0f, 0.0f);
    _vertices.emplace_back(1.0f, 1.0f, 0.0f, 1.0f, 1.0f);
    _vertices.emplace_back(-1.0f, 1.0f, 0.0f, 0.0f, 1.0f);
    _indices = {0, 1, 2, 3};
}

Panel::~Panel() = default;

}  // namespace Drawable
}  // namespace GLTK
