// The mesh of one lens, built from its AFN table: a grid of vertices over the
// lens's own equirectangular target (positions -1..1) whose texture
// coordinates point into the lens's half of the frame, and the triangle strip
// that covers it. The GL engine uploads and draws it; the CPU engine folds it
// into its map. Plain CPU data, no OpenGL.
#pragma once

#include <BisphereBlender/Vector.h>

#include <cstdint>
#include <vector>

#include "core/AfnTable.h"

namespace Bisphere {

struct LensMesh {
    // Columns and rows of the vertex grid.
    Vector2i gridSize{0, 0};
    // Row by row, gridSize.x per row.
    std::vector<VertexData> vertices;
    // One triangle strip, rows joined by degenerate triangles.
    std::vector<std::uint32_t> indices;
    // The index range of the rows around the horizontal middle (the seam band).
    std::uint64_t stitchBegin = 0;
    std::uint64_t stitchEnd = 0;

    bool empty() const { return indices.empty(); }
    void clear();
};

// 2944 space to the 960 space of one lens's square: p / 3 - (6, 6).
Vector2 afn2944to960(Vector2 p);

// The mesh of a table that passed AfnTable::status(), for lens A (right half
// of the frame) or lens B (left half), in single precision in a fixed order so
// that it comes out the same bit for bit on every build. std::bad_alloc is
// passed on.
void buildLensMesh(const AfnTable& table, bool lensA, LensMesh& mesh);

// Checks the table and builds its mesh into `mesh`, which is emptied first:
// false when the table is refused. When memory runs out the mesh is left
// empty and std::bad_alloc is passed on.
bool loadLensMesh(const void* data, unsigned long size, bool lensA, LensMesh& mesh);

}  // namespace Bisphere
