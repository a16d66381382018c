#include "CameraAfnDraw.h"

#include <epoxy/gl.h>

#include <cstring>
#include <stdexcept>

#include "GLTK/GLTKProgram.h"

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

// ---- AfnTable

int CameraAfnDraw::AfnTable::verts_cols() const {
    if (_data == nullptr || _size < 6) return 0;
    return _data[4] * 256 + _data[5];
}

int CameraAfnDraw::AfnTable::verts_rows() const {
    if (_data == nullptr || _size < 8) return 0;
    return _data[6] * 256 + _data[7];
}

GLTK::Vector2 CameraAfnDraw::AfnTable::vertex(unsigned long i) const {
    if (_data == nullptr || _size < kHeaderSize || i >= (_size - kHeaderSize) / kRecordSize) {
        return GLTK::Vector2(0.0f, 0.0f);
    }
    const unsigned char* record = _data + kHeaderSize + kRecordSize * i;
    const float x = static_cast<float>(bigEndian32(record)) / 256.0f;
    const float y = static_cast<float>(bigEndian32(record + 4)) / 256.0f;
    return GLTK::Vector2(x, y);
}

bool CameraAfnDraw::AfnTable::gridFits() const {
    const long long cols = verts_cols();
    const long long rows = verts_rows();
    if (cols < 2 || rows < 2 || _size < kHeaderSize) return false;
    return static_cast<unsigned long long>(cols * rows) <= (_size - kHeaderSize) / kRecordSize;
}

// ---- Affine2944

GLTK::Vector2 CameraAfnDraw::Affine2944::afn2944to960(GLTK::Vector2 p) {
    const GLTK::Vector2 offset =
        GLTK::Vector2(1458.0f, 1458.0f) / 3.0f - GLTK::Vector2(480.0f, 480.0f);
    return p / 3.0f - offset;
}

bool CameraAfnDraw::Affine2944::load_cam(bool camA) {
    // Single precision in the order written: the mesh must come out the same
    // bit for bit on every build.
    const AfnTable table(_data, static_cast<unsigned long>(_size));
    const int cols = table.verts_cols();
    const int rows = table.verts_rows();
    CameraAfnDraw& d = _drawable;
    d._gridSize = GLTK::Vector2i(cols, rows);
    d._stitchBegin = 0;
    d._stitchEnd = 0;

    const float W = static_cast<float>(cols) - 1.0f;
    const float H = static_cast<float>(rows) - 1.0f;
    const float colCount = static_cast<float>(cols);
    const float rowCount = static_cast<float>(rows);
    d._vertices.reserve(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    std::uint64_t i = 0;
    for (float row = 0.0f; row < rowCount; row += 1.0f) {
        for (float col = 0.0f; col < colCount; col += 1.0f) {
            const float x = (col + col) / W + (-1.0f);
            const float y = (row + row) / H + (-1.0f);
            const GLTK::Vector2 p = table.vertex(static_cast<unsigned long>(i));
            const GLTK::Vector2 q = afn2944to960(p) / 960.0f;
            float u = q.x / 2.0f;
            if (camA) u = u + 0.5f;
            const float v = q.y;
            d._vertices.emplace_back(x, y, 0.0f, u, v);
            i = i + 1;
        }
    }

    d._indices.reserve(static_cast<size_t>(rows - 1) * static_cast<size_t>(2 * cols + 2));
    for (int r = 0; r < rows - 1; ++r) {
        const double t = d._vertices[static_cast<size_t>((r + 1) * cols)].position.y;
        if (t < -0.125) d._stitchBegin = d._indices.size();
        d._indices.push_back(static_cast<std::uint32_t>((r + 1) * cols));
        for (int c = 0; c < cols; ++c) {
            d._indices.push_back(static_cast<std::uint32_t>(c + (r + 1) * cols));
            d._indices.push_back(static_cast<std::uint32_t>(c + r * cols));
        }
        d._indices.push_back(static_cast<std::uint32_t>((cols - 1) + r * cols));
        if (t < 0.125) d._stitchEnd = d._indices.size();
    }
    return true;
}

// ---- CameraAfnDraw

CameraAfnDraw::CameraAfnDraw() = default;

CameraAfnDraw::~CameraAfnDraw() = default;

int CameraAfnDraw::checkTableVersion(const void* data, unsigned long size) {
    static constexpr unsigned char fw20[4] = {0xA8, 0x54, 0x20, 0x20};
    if (size != kTableSize || data == nullptr) return 0;
    return std::memcmp(data, fw20, sizeof fw20) == 0 ? 2 : 0;
}

bool CameraAfnDraw::loadAs(bool camA, const void* data, unsigned long size) {
    _vertices.clear();
    _indices.clear();
    invalidateUpload();
    if (checkTableVersion(data, size) != 2) return false;
    if (!AfnTable(data, size).gridFits()) return false;
    Affine2944 builder(*this, data, size);
    try {
        return camA ? builder.load_camA() : builder.load_camB();
    } catch (...) {
        // Out of memory half-way: no half-built mesh stays behind.
        _vertices.clear();
        _indices.clear();
        _stitchBegin = 0;
        _stitchEnd = 0;
        throw;
    }
}

bool CameraAfnDraw::load2(const void* data, unsigned long size) {
    return loadAs(true, data, size);
}

bool CameraAfnDraw::load(const void* data, unsigned long size) {
    return loadAs(false, data, size);
}

void CameraAfnDraw::drawElementsForStitch() {
    if (_stitchEnd <= _stitchBegin) return;
    if (_stitchEnd > _indices.size()) throw std::out_of_range("stitch band outside the index list");
    prepareDraw();
    glDrawElements(_mode, static_cast<GLsizei>(_stitchEnd - _stitchBegin), GL_UNSIGNED_INT,
                   &_indices.at(static_cast<size_t>(_stitchBegin)));
}
