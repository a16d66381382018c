// The drawable of one fisheye lens: the GL side of a lens mesh. The table is
// read and the mesh built by the library's core (core/AfnTable.h,
// core/LensMesh.h, no OpenGL); this class keeps the mesh in its lists,
// uploads it on the first draw and draws it.
#pragma once

#include <GLTK/GLTKDrawable.h>
#include <GLTK/GLTKVector.h>

#include <cstdint>

#include "core/AfnTable.h"
#include "core/LensMesh.h"

class CameraAfnDraw : public GLTK::Drawable::Base {
  public:
    static constexpr unsigned long kTableSize = Bisphere::AfnTable::kTableSize;
    static constexpr unsigned long kHeaderSize = Bisphere::AfnTable::kHeaderSize;
    static constexpr unsigned long kRecordSize = Bisphere::AfnTable::kRecordSize;
    static constexpr unsigned long kRecordCount = Bisphere::AfnTable::kRecordCount;

    // Read-only view of one table (core/AfnTable.h).
    using AfnTable = Bisphere::AfnTable;

    // Builds meshes from a table; the loading operations make one per load.
    class VertexBuilder {
      public:
        VertexBuilder(CameraAfnDraw& drawable, const void* data, unsigned long size)
            : _drawable(drawable), _data(data), _size(size) {}
        virtual bool load_camA() { return false; }
        virtual bool load_camB() { return false; }

      protected:
        ~VertexBuilder() = default;
        CameraAfnDraw& _drawable;
        const void* _data;
        std::uint64_t _size;
    };

    // The builder for tables in the 2944 pixel space.
    class Affine2944 final : public VertexBuilder {
      public:
        Affine2944(CameraAfnDraw& drawable, const void* data, unsigned long size)
            : VertexBuilder(drawable, data, size) {}
        bool load_camA() override { return load_cam(true); }
        bool load_camB() override { return load_cam(false); }
        bool load_cam(bool camA);
        // 2944 space to the 960 space of one lens's square: p / 3 - (6, 6).
        static GLTK::Vector2 afn2944to960(GLTK::Vector2 p) { return Bisphere::afn2944to960(p); }
    };

    CameraAfnDraw();
    ~CameraAfnDraw() override;

    // 2 for a 114928-byte block that starts with the version-2 word, else 0
    // (also for a null pointer).
    static int checkTableVersion(const void* data, unsigned long size) {
        return AfnTable::checkVersion(data, size);
    }

    // Load the table as lens A (right half of the frame) or lens B (left half).
    // Both lists are emptied first; false when the table is refused (wrong
    // length or version, null, a grid under 2 x 2 points or larger than the
    // record area). The next draw uploads the new vertices. When memory runs
    // out while the mesh is built, both lists are left empty and
    // std::bad_alloc is passed on.
    bool load2(const void* data, unsigned long size);
    bool load(const void* data, unsigned long size);

    const std::vector<std::uint32_t>& index() const { return _indices; }

    // Draws the rows around the horizontal middle of the mesh. Draws nothing
    // while no band is set; throws std::out_of_range, drawing nothing, when
    // the band lies outside the index list.
    virtual void drawElementsForStitch();

    GLTK::Vector2i gridSize() const { return _gridSize; }
    std::uint64_t stitchBegin() const { return _stitchBegin; }
    std::uint64_t stitchEnd() const { return _stitchEnd; }

  private:
    bool loadAs(bool camA, const void* data, unsigned long size);

    GLTK::Vector2i _gridSize{0, 0};
    std::uint64_t _stitchBegin = 0;
    std::uint64_t _stitchEnd = 0;
};
