// AFN lens tables: the one reader of the format, for both engines and the
// lens tools.
//
// An AFN table is exactly 114928 bytes: the version word A8 54 20 20, the
// column and row counts (big-endian 16-bit), then up to 14365 records of two
// big-endian 32-bit fixed-point values with 8 fraction bits, X then Y, the
// lens-image position of each grid point in the 2944 pixel space (18 to 2898
// spans the lens's square of the frame). Grid point (c, r) is record r * cols + c.
#pragma once

#include <BisphereBlender/Vector.h>

#include <cstdint>

namespace Bisphere {

// Why a block is not a usable table, or Ok.
enum class AfnTableStatus {
    Ok,
    // Null, or not exactly 114928 bytes.
    WrongSize,
    // The first four bytes are not the version-2 word.
    WrongVersion,
    // A grid under 2 x 2 points, or more points than the record area holds.
    GridDoesNotFit,
};

// Read-only view of one table. Reads are bounded by the block's length: a
// record outside it decodes as (0, 0), a header outside it as 0.
class AfnTable {
  public:
    static constexpr unsigned long kTableSize = 114928;
    static constexpr unsigned long kHeaderSize = 8;
    static constexpr unsigned long kRecordSize = 8;
    static constexpr unsigned long kRecordCount = (kTableSize - kHeaderSize) / kRecordSize;

    AfnTable(const void* data, unsigned long size)
        : _data(static_cast<const unsigned char*>(data)), _size(size) {}

    // 2 for a 114928-byte block that starts with the version-2 word, else 0
    // (also for a null pointer).
    static int checkVersion(const void* data, unsigned long size);

    // The whole acceptance rule: size, version word, then the grid.
    AfnTableStatus status() const;

    int verts_cols() const;
    int verts_rows() const;
    // Whether the grid has at least 2 x 2 points and all its records lie in the table.
    bool gridFits() const;

    // Record i's fixed-point words (8 fraction bits), X then Y.
    std::uint32_t fixedX(unsigned long i) const { return word(i, 0); }
    std::uint32_t fixedY(unsigned long i) const { return word(i, 4); }
    // Record i in single precision, as the lens meshes use it.
    Vector2 vertex(unsigned long i) const;

  private:
    std::uint32_t word(unsigned long record, unsigned long offset) const;

    const unsigned char* _data;
    std::uint64_t _size;
};

}  // namespace Bisphere
