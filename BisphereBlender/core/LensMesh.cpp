/*
 * Turns one lens's checked table into a drawable grid. loadLensMesh empties the mesh and runs the
 * table's status check before buildLensMesh fills the vertices row by row, one triangle strip over
 * them and the index range of the seam rows.
 */
#include "core/LensMesh.h"

#include <cstddef>

namespace Bisphere {

void LensMesh::clear() {
    gridSize = Vector2i(0, 0);
    vertices.clear();
    indices.clear();
    stitchBegin = 0;
    stitchEnd = 0;
}

Vector2 afn2944to960(Vector2 p) {
    // The offset is 486 - 480 = 6 on each axis, so 2944-space 18 lands on 0 and 2898 on 960.
    const Vector2 offset = Vector2(1458.0f, 1458.0f) / 3.0f - Vector2(480.0f, 480.0f);
    return p / 3.0f - offset;
}

void buildLensMesh(const AfnTable& table, bool lensA, LensMesh& mesh) {
    // Single precision in the order written: the mesh must come out the same
    // bit for bit on every build.
    const int cols = table.verts_cols();
    const int rows = table.verts_rows();
    mesh.clear();
    mesh.gridSize = Vector2i(cols, rows);

    const float W = static_cast<float>(cols) - 1.0f;
    const float H = static_cast<float>(rows) - 1.0f;
    const float colCount = static_cast<float>(cols);
    const float rowCount = static_cast<float>(rows);
    std::vector<VertexData>& vertices = mesh.vertices;
    vertices.reserve(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    std::uint64_t i = 0;
    for (float row = 0.0f; row < rowCount; row += 1.0f) {
        for (float col = 0.0f; col < colCount; col += 1.0f) {
            // Positions span -1 to 1: column 0 gives -1 and column cols - 1 gives 1.
            const float x = (col + col) / W + (-1.0f);
            const float y = (row + row) / H + (-1.0f);
            const Vector2 p = table.vertex(static_cast<unsigned long>(i));
            const Vector2 q = afn2944to960(p) / 960.0f;
            float u = q.x / 2.0f;
            // Halving puts lens B's u in 0..0.5; lens A is shifted into 0.5..1, the right half.
            if (lensA) u = u + 0.5f;
            const float v = q.y;
            vertices.emplace_back(x, y, 0.0f, u, v);
            i = i + 1;
        }
    }

    std::vector<std::uint32_t>& indices = mesh.indices;
    indices.reserve(static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(2 * cols + 2));
    for (int r = 0; r < rows - 1; ++r) {
        const double t = vertices[static_cast<std::size_t>((r + 1) * cols)].position.y;
        // t is the y of row r + 1. stitchBegin ends at the start of the last strip row whose lower
        // row lies below -0.125, and stitchEnd after the last strip row whose lower row lies below
        // 0.125.
        if (t < -0.125) mesh.stitchBegin = indices.size();
        indices.push_back(static_cast<std::uint32_t>((r + 1) * cols));
        for (int c = 0; c < cols; ++c) {
            indices.push_back(static_cast<std::uint32_t>(c + (r + 1) * cols));
            indices.push_back(static_cast<std::uint32_t>(c + r * cols));
        }
        // The first and last indices repeat a vertex, making the degenerate triangles that join
        // this row's strip to the next.
        indices.push_back(static_cast<std::uint32_t>((cols - 1) + r * cols));
        if (t < 0.125) mesh.stitchEnd = indices.size();
    }
}

bool loadLensMesh(const void* data, unsigned long size, bool lensA, LensMesh& mesh) {
    mesh.clear();
    const AfnTable table(data, size);
    if (table.status() != AfnTableStatus::Ok) return false;
    try {
        buildLensMesh(table, lensA, mesh);
    } catch (...) {
        // Out of memory half-way: no half-built mesh stays behind.
        mesh.clear();
        throw;
    }
    return true;
}

}  // namespace Bisphere
