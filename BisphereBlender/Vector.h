// The library's small value types: integer sizes, float vectors and the
// 32-byte interleaved vertex record that is also the GPU vertex format. They
// hold no OpenGL type; the GL toolkit knows them under its own names
// (GLTK::Vector2i and so on, in <GLTK/GLTKVector.h>).
#pragma once

namespace Bisphere {

// Two signed 32-bit integers: a width and height, or a column and row count.
struct Vector2i {
    int x = 0;
    int y = 0;

    Vector2i() = default;
    Vector2i(int x_, int y_) : x(x_), y(y_) {}
};

struct Vector2 {
    float x = 0.0f;
    float y = 0.0f;

    Vector2() = default;
    Vector2(float x_, float y_) : x(x_), y(y_) {}

    // IEEE-754 division; dividing by zero yields infinities or NaN.
    Vector2 operator/(float s) const { return Vector2(x / s, y / s); }
    Vector2 operator-(const Vector2& o) const { return Vector2(x - o.x, y - o.y); }
};

// Three floats held as one 16-byte aligned four-lane vector; the fourth lane
// is always 0. A Vector3 therefore occupies 16 bytes.
struct alignas(16) Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;

    Vector3() = default;
    Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_), w(0.0f) {}
};

// One vertex: position (bytes 0-15, fourth lane 0), texture coordinate
// (bytes 16-23), zero padding (bytes 24-31). Uploaded to the GPU unchanged.
struct alignas(16) VertexData {
    Vector3 position;
    Vector2 texcoord;
    float padding[2] = {0.0f, 0.0f};

    VertexData() = default;
    VertexData(float px, float py, float pz, float u, float v) {
        position = Vector3(px, py, pz);
        texcoord = Vector2(u, v);
    }
};

static_assert(sizeof(Vector2i) == 8, "Vector2i is two 32-bit integers");
static_assert(sizeof(Vector2) == 8, "Vector2 is two floats");
static_assert(sizeof(Vector3) == 16, "Vector3 is a 16-byte four-lane vector");
static_assert(sizeof(VertexData) == 32, "the vertex record is 32 bytes");

}  // namespace Bisphere
