// A GLSL program built from a vertex and a fragment source, with attribute
// locations fixed before the link and uniform locations looked up after it.
#pragma once

#include <GLTK/GLTKMatrix.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace GLTK {

class Texture;

// The core vertex-array entry points, reached only through these.
void gltkGenVertexArrays(int n, unsigned int* arrays);
void gltkBindVertexArray(unsigned int array);
void gltkDeleteVertexArrays(int n, const unsigned int* arrays);

class Program {
  public:
    // Given to the attribute callable during a load; fixes attribute locations.
    class AttributeBinder {
      public:
        explicit AttributeBinder(std::uint32_t program) : _program(program) {}
        void bind(const char* name, std::uint32_t location) const;

      private:
        std::uint32_t _program;
    };

    // Given to the uniform callable after a successful link; records locations.
    class UniformBinder {
      public:
        UniformBinder(std::uint32_t program, std::map<std::string, std::uint32_t>& uniforms)
            : _program(program), _uniforms(uniforms) {}
        // Looks the name up; a name already recorded keeps its location.
        void bind(const char* name);

      private:
        std::uint32_t _program;
        std::map<std::string, std::uint32_t>& _uniforms;
    };

    using AttributeCallable = std::function<void(AttributeBinder&)>;
    using UniformCallable = std::function<void(UniformBinder&)>;

    Program() = default;
    virtual ~Program();

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Builds the program. Any program this object held is released first. A
    // stage that fails to compile, or a failed link, prints the driver's log on
    // standard output and leaves the object empty (id 0). Empty callables throw
    // std::bad_function_call. An exception (a callable's, or std::bad_alloc)
    // leaves the object empty too, with no shader or program object behind,
    // and is passed on.
    void loadShaders(const char* vertexSource, const char* fragmentSource,
                     AttributeCallable attributes, UniformCallable uniforms);

    // Makes the program current; with no program it makes no GL call.
    Program& attach();
    // Sets a sampler uniform to the texture's unit index and binds the texture
    // there. The program must be current. An unknown name is entered with location 0.
    void uniform(const char* name, Texture& texture);
    // Sets a mat3 uniform from the matrix's rows; transpose 1 makes the
    // shader's matrix equal the matrix as written.
    void uniform(const char* name, const Matrix3x3& matrix, std::uint8_t transpose);

    void tearDown();
    // Forgets the program without a GL call, for when its context is not
    // current; it goes with that context.
    void abandon() {
        _id = 0;
        _uniforms.clear();
    }
    // Exchanges the programs (and uniform locations) of the two objects.
    void swap(Program& other) noexcept {
        std::swap(_id, other._id);
        _uniforms.swap(other._uniforms);
    }

    std::uint32_t id() const { return _id; }
    const std::map<std::string, std::uint32_t>& uniforms() const { return _uniforms; }

    std::uint32_t complieShader(std::uint32_t type, const char* source) const;
    bool linkShader() const;
    std::string getShaderLog(std::uint32_t shader) const;
    std::string getProgramLog() const;

  private:
    std::uint32_t _id = 0;
    std::map<std::string, std::uint32_t> _uniforms;
};

}  // namespace GLTK
