// Indexed meshes drawn with one glDrawElements whose indices come from client
// memory. The vertices are uploaded lazily, on the first draw, into one vertex
// buffer recorded in one vertex array object: location 0 the position (3
// floats at byte 0), location 1 the texture coordinate (2 floats at byte 16),
// stride 32.
#pragma once

#include <GLTK/GLTKVector.h>

#include <cstdint>
#include <vector>

namespace GLTK {
namespace Drawable {

class Base {
  public:
    Base();
    virtual ~Base();
    // Draws the whole index list. Throws std::out_of_range, drawing nothing,
    // when the vertex or index list is empty.
    virtual void drawElements();

    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Deletes the GL objects (if any) and empties both lists.
    void tearDown();
    // Forgets the GL objects without a GL call, for when their context is not
    // current; they go with that context.
    void abandon() {
        _vao = 0;
        _vbo = 0;
    }

    std::uint32_t mode() const { return _mode; }
    std::uint32_t vao() const { return _vao; }
    std::uint32_t vbo() const { return _vbo; }
    const std::vector<VertexData>& vertices() const { return _vertices; }
    const std::vector<std::uint32_t>& indices() const { return _indices; }

  protected:
    // Creates the vertex array object and the vertex buffer and uploads the
    // vertex list. Checks the list first, so an empty one creates nothing.
    void bindBuffer();
    // Uploads (first draw) or re-uploads (after invalidateUpload) as needed and
    // binds the vertex array object.
    void prepareDraw();
    // The vertex list has changed: the next draw copies it to the GPU again.
    void invalidateUpload() { _uploadStale = true; }

    std::uint32_t _mode;
    std::uint32_t _vao;
    std::uint32_t _vbo;
    std::vector<VertexData> _vertices;
    std::vector<std::uint32_t> _indices;

  private:
    bool _uploadStale = false;
};

// A full-viewport quad drawn as a triangle fan, texture coordinate (0, 0) at
// the lower left corner and (1, 1) at the upper right.
class Panel : public Base {
  public:
    Panel();
    ~Panel() override;
};

}  // namespace Drawable
}  // namespace GLTK
