// Fuzzes the lens-table path on the CPU: the version check, the bounded table
// view, and both loads with the mesh they build.
//
// Each input is used twice:
//   1. as it stands, at its own length, in a heap block of exactly that size, so
//      any read past the end is caught;
//   2. laid into a well-formed block (version word, then the input from byte 4 on,
//      zero-padded or cut to the table size), so that short inputs still reach the
//      grid check and the mesh builder with arbitrary grid sizes and records.
// After every accepted load the mesh must be consistent with its grid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CameraAfnDraw.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "mesh invariant broken: %s\n", what);
        std::abort();
    }
}

void checkMesh(const CameraAfnDraw& draw, const CameraAfnDraw::AfnTable& table) {
    const int cols = table.verts_cols();
    const int rows = table.verts_rows();
    require(draw.gridSize().x == cols && draw.gridSize().y == rows, "grid size");
    const std::size_t points = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    require(draw.vertices().size() == points, "one vertex per grid point");
    require(draw.indices().size() ==
                static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(2 * cols + 2),
            "index count");
    for (std::uint32_t i : draw.indices()) require(i < points, "index inside the vertex list");
    require(draw.stitchBegin() <= draw.stitchEnd(), "stitch band ordered");
    require(draw.stitchEnd() <= draw.indices().size(), "stitch band inside the index list");
    for (const GLTK::VertexData& v : draw.vertices()) {
        require(v.position.x >= -1.0f && v.position.x <= 1.0f, "x in clip space");
        require(v.position.y >= -1.0f && v.position.y <= 1.0f, "y in clip space");
    }
}

void exercise(const unsigned char* data, unsigned long size) {
    const CameraAfnDraw::AfnTable table(data, size);
    (void)table.verts_cols();
    (void)table.verts_rows();
    const bool fits = table.gridFits();
    const unsigned long probe[] = {0, 1, CameraAfnDraw::kRecordCount - 1,
                                   CameraAfnDraw::kRecordCount, ~0ul};
    for (unsigned long i : probe) (void)table.vertex(i);

    const bool accepted = CameraAfnDraw::checkTableVersion(data, size) == 2 && fits;
    CameraAfnDraw lensA;
    const bool loadedA = lensA.load2(data, size);
    require(loadedA == accepted, "load2 accepts exactly the valid tables");
    if (loadedA) checkMesh(lensA, table);

    CameraAfnDraw lensB;
    const bool loadedB = lensB.load(data, size);
    require(loadedB == accepted, "load accepts exactly the valid tables");
    if (loadedB) checkMesh(lensB, table);

    // A refused table after an accepted one leaves the drawable empty.
    if (loadedA) {
        require(!lensA.load2(data, size == 0 ? 1 : size - 1), "shorter table refused");
        require(lensA.vertices().empty() && lensA.indices().empty(), "refused load empties");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // The input at its own length; a zero-length block still has a valid address.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[size == 0 ? 1 : size]);
        if (size != 0) std::memcpy(exact.get(), data, size);
        exercise(exact.get(), static_cast<unsigned long>(size));
    }
    {
        const std::size_t n = CameraAfnDraw::kTableSize;
        std::unique_ptr<unsigned char[]> framed(new unsigned char[n]());
        const unsigned char version[4] = {0xA8, 0x54, 0x20, 0x20};
        std::memcpy(framed.get(), version, sizeof version);
        const std::size_t body = size < n - 4 ? size : n - 4;
        if (body != 0) std::memcpy(framed.get() + 4, data, body);
        exercise(framed.get(), static_cast<unsigned long>(n));
    }
    exercise(nullptr, static_cast<unsigned long>(size));
    return 0;
}
