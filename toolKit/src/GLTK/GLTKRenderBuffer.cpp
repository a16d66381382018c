/*
 * Gives each GL object kind its own delete and attach. tearDown in the base calls the virtual
 * deleteBuffer, so every concrete destructor calls tearDown itself while its own override is in
 * force. Textures remember their unit, filter and wrap modes and reapply them on each load. A
 * framebuffer is bound through attach and then checked for completeness.
 */
#include "GLTK/GLTKRenderBuffer.h"

#include <epoxy/gl.h>

#include "GLTK/GLTKConsole.h"

namespace GLTK {

// ---- BasicBuffer

// Each concrete class's destructor releases its object while its own
// deleteBuffer() is in force; by the time this runs the name is 0.
BasicBuffer::~BasicBuffer() = default;

void BasicBuffer::tearDown() {
    if (_id != 0) deleteBuffer();
    _id = 0;
}

// ---- Renderable

Renderable::Renderable(std::uint32_t unit, const Vector2i& size) : _size(size) {
    // _unit belongs to the base class, so it is set in the body rather than the initializer list.
    _unit = unit;
}

Renderable::~Renderable() {
    try {
        tearDown();
    } catch (...) {
    }
}

void Renderable::deleteBuffer() {
    glDeleteRenderbuffers(1, &_id);
}

void Renderable::attach() {
    // For a render buffer the unit field serves as the framebuffer attachment point.
    if (_id != 0) glFramebufferRenderbuffer(GL_FRAMEBUFFER, _unit, GL_RENDERBUFFER, _id);
}

void Renderable::viewPort() {
    glViewport(0, 0, _size.x, _size.y);
}

// ---- Texture

Texture::Texture(std::uint32_t unit, const Vector2i& size, const void* pixels, std::uint32_t format,
                 std::uint32_t type, std::uint32_t filter, std::uint32_t wrapS, std::uint32_t wrapT)
    : Renderable(unit, size), _filter(filter), _wrapS(wrapS), _wrapT(wrapT) {
    load(size, pixels, format, type);
}

Texture::~Texture() {
    try {
        tearDown();
    } catch (...) {
    }
}

void Texture::deleteBuffer() {
    glDeleteTextures(1, &_id);
}

void Texture::load(const Vector2i& size, const void* pixels, std::uint32_t format,
                   std::uint32_t type) {
    // The pixel format doubles as the internal format.
    load(size, pixels, format, format, type);
}

void Texture::load(const Vector2i& size, const void* pixels, std::uint32_t internalFormat,
                   std::uint32_t format, std::uint32_t type) {
    _size = size;
    // Activating the texture's own unit first keeps the bind from replacing what another unit
    // holds.
    glActiveTexture(_unit);
    if (_id == 0) glGenTextures(1, &_id);
    glBindTexture(GL_TEXTURE_2D, _id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(_filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(_filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(_wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(_wrapT));
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.x, size.y, 0, format,
                 type, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void Texture::bind() {
    glActiveTexture(_unit);
    glBindTexture(GL_TEXTURE_2D, _id);
}

void Texture::attach(std::uint32_t attachment) {
    // Attaches to whatever framebuffer is bound, so the FrameBuffer must be attached first.
    if (_id != 0) glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, _id, 0);
}

void Texture::attach() {
    attach(GL_COLOR_ATTACHMENT0);
}

// ---- FrameBuffer

FrameBuffer::FrameBuffer() {
    // With GL_FRAMEBUFFER as the unit, attach binds both the draw and read targets. The name is
    // made at once, so a context must be current.
    _unit = GL_FRAMEBUFFER;
    glGenFramebuffers(1, &_id);
}

FrameBuffer::~FrameBuffer() {
    try {
        tearDown();
    } catch (...) {
    }
}

void FrameBuffer::deleteBuffer() {
    glDeleteFramebuffers(1, &_id);
}

void FrameBuffer::attach() {
    if (_id != 0) glBindFramebuffer(_unit, _id);
}

bool FrameBuffer::checkFrameStatus(const wchar_t* name) {
    return checkFrameStatus0(name);
}

bool FrameBuffer::checkFrameStatus0(const wchar_t* name) {
    // Queries the bound framebuffer, not necessarily this object's, so attach comes first.
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) return true;
    Console::out(L"Failed to make complete framebuffer object for %ls: %x\n", name,
                 static_cast<unsigned>(status));
    return false;
}

}  // namespace GLTK
