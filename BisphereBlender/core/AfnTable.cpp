/*
 * Decodes a fixed-size lens table held in caller memory: status() checks the size, the version
 * word and the grid, in that order. The readers assemble big-endian values byte by byte, so the
 * host's byte order does not matter.
 */
#include "core/AfnTable.h"

#include <cstring>

namespace Bisphere {

int AfnTable::checkVersion(const void* data, unsigned long size) {
    static constexpr unsigned char fw20[4] = {0xA8, 0x54, 0x20, 0x20};
    if (size != kTableSize || data == nullptr) return 0;
    // Only the first four bytes are compared, and only after the size matches, so a short block is
    // never read.
    return std::memcmp(data, fw20, sizeof fw20) == 0 ? 2 : 0;
}

AfnTableStatus AfnTable::status() const {
    if (_data == nullptr || _size != kTableSize) return AfnTableStatus::WrongSize;
    if (checkVersion(_data, static_cast<unsigned long>(_size)) != 2)
        return AfnTableStatus::WrongVersion;
    return gridFits() ? AfnTableStatus::Ok : AfnTableStatus::GridDoesNotFit;
}

int AfnTable::verts_cols() const {
    if (_data == nullptr || _size < 6) return 0;
    // Bytes 4 and 5, high byte first: 0x01 0x00 reads as 256.
    return _data[4] * 256 + _data[5];
}

int AfnTable::verts_rows() const {
    if (_data == nullptr || _size < 8) return 0;
    return _data[6] * 256 + _data[7];
}

bool AfnTable::gridFits() const {
    const long long cols = verts_cols();
    const long long rows = verts_rows();
    if (cols < 2 || rows < 2 || _size < kHeaderSize) return false;
    // The counts are widened to 64 bits, so the product of two 16-bit counts cannot overflow. The
    // record area holds 14365 records, so a 65 x 221 grid fits exactly.
    return static_cast<unsigned long long>(cols * rows) <= (_size - kHeaderSize) / kRecordSize;
}

std::uint32_t AfnTable::word(unsigned long record, unsigned long offset) const {
    if (_data == nullptr || _size < kHeaderSize || record >= (_size - kHeaderSize) / kRecordSize)
        return 0;
    const unsigned char* p = _data + kHeaderSize + kRecordSize * record + offset;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

Vector2 AfnTable::vertex(unsigned long i) const {
    const float x = static_cast<float>(fixedX(i)) / 256.0f;
    const float y = static_cast<float>(fixedY(i)) / 256.0f;
    return Vector2(x, y);
}

}  // namespace Bisphere
