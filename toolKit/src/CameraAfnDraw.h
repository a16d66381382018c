// The drawable of one fisheye lens: a triangle-strip mesh built from the lens's
// AFN calibration table.
//
// An AFN table is exactly 114928 bytes: the version word A8 54 20 20, the
// column and row counts (big-endian 16-bit), then up to 14365 records of two
// big-endian 32-bit fixed-point values with 8 fraction bits, X then Y, the
// lens-image position of each grid point in the 2944 pixel space (18 to 2898
// spans the lens's square of the frame). Grid point (c, r) is record r * cols + c.
#pragma once

#include <GLTK/GLTKDrawable.h>
#include <GLTK/GLTKVector.h>

#include <cstdint>

class CameraAfnDraw : public GLTK::Drawable::Base {
  public:
    static constexpr unsigned long kTableSize = 114928;
    static constexpr unsigned long kHeaderSize = 8;
    static constexpr unsigned long kRecordSize = 8;
    static constexpr unsigned long kRecordCount = (kTableSize - kHeaderSize) / kRecordSize;

    // Read-only view of one table. Reads are bounded by the table's length:
    // a record outside it decodes as (0, 0), a header outside it as 0.
    class AfnTable {
      public:
        AfnTable(const void* data, unsigned long size)
            : _data(static_cast<const unsigned char*>(data)), _size(size) {}
        int verts_cols() const;
        int verts_rows() const;
        GLTK::Vector2 vertex(unsigned long i) const;
        // Whether the grid has at least 2 x 2 points and all its records lie in the table.
        bool gridFits() const;

      private:
        const unsigned char* _data;
        std::uint64_t _size;
    };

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
        static GLTK::Vector2 afn2944to960(GLTK::Vector2 p);
    };

    CameraAfnDraw();
    ~CameraAfnDraw() override;

    // 2 for a 114928-byte block that starts with the version-2 word, else 0
    // (also for a null pointer).
    static int checkTableVersion(const void* data, unsigned long size);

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
