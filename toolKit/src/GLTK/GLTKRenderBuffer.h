// Textures, render targets and the framebuffer through which every pass
// renders. Each object owns exactly one GL object name (0 meaning none) and
// deletes it once, in tearDown() or its destructor.
#pragma once

#include <GLTK/GLTKVector.h>

#include <cstdint>

namespace GLTK {

class BasicBuffer {
  public:
    BasicBuffer() = default;
    virtual void deleteBuffer() = 0;
    virtual ~BasicBuffer();

    BasicBuffer(const BasicBuffer&) = delete;
    BasicBuffer& operator=(const BasicBuffer&) = delete;

    std::uint32_t unit() const { return _unit; }
    std::uint32_t id() const { return _id; }

    // Deletes the GL object when there is one; safe to call any number of times.
    void tearDown();
    // Forgets the GL object without a GL call, for when its context is not
    // current; it goes with that context.
    void abandon() { _id = 0; }

  protected:
    std::uint32_t _unit = 0;
    std::uint32_t _id = 0;
};

// Something with a size that can be attached to the bound framebuffer.
class Renderable : public BasicBuffer {
  public:
    Renderable(std::uint32_t unit, const Vector2i& size);
    void deleteBuffer() override;
    ~Renderable() override;
    virtual void attach();

    Vector2i size() const { return _size; }
    // glViewport(0, 0, width, height).
    void viewPort();

  protected:
    Vector2i _size;
};

// A 2D texture on a fixed texture unit (GL_TEXTURE0 + index), with one filter
// for magnification and minification and its wrap modes; no mipmaps.
class Texture : public Renderable {
  public:
    Texture(std::uint32_t unit, const Vector2i& size, const void* pixels, std::uint32_t format,
            std::uint32_t type, std::uint32_t filter, std::uint32_t wrapS, std::uint32_t wrapT);
    void deleteBuffer() override;
    ~Texture() override;

    // (Re)defines the image; the texture name stays the same across loads.
    // Null pixels allocate the image without contents. Leaves the unit active
    // with no texture bound on it.
    void load(const Vector2i& size, const void* pixels, std::uint32_t format, std::uint32_t type);
    void load(const Vector2i& size, const void* pixels, std::uint32_t internalFormat,
              std::uint32_t format, std::uint32_t type);
    // Binds the texture on its unit, leaving that unit active.
    void bind();
    // Attaches the texture (level 0) to the bound framebuffer.
    void attach(std::uint32_t attachment);
    void attach() override;

  private:
    std::uint32_t _filter;
    std::uint32_t _wrapS;
    std::uint32_t _wrapT;
};

class FrameBuffer : public BasicBuffer {
  public:
    FrameBuffer();
    void deleteBuffer() override;
    ~FrameBuffer() override;

    // Binds this framebuffer; it stays bound until another one is.
    void attach();
    // Whether the bound framebuffer is complete; when it is not, prints
    // "Failed to make complete framebuffer object for <name>: <status in hex>".
    bool checkFrameStatus(const wchar_t* name);
    static bool checkFrameStatus0(const wchar_t* name);
};

}  // namespace GLTK
