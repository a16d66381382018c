// Writes the seed corpora of the fuzz targets from our own table generator and
// image encoders:  MakeSeeds <corpus folder>
// creates <folder>/FuzzAfnTable and, when the image library is built,
// <folder>/FuzzImageInput. The committed corpora were made with it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AfnFixtures.h"

#ifdef BISPHERE_SEEDS_WITH_TOOLS
#include "PictureMakers.h"
#include "imageio/ImageIO.h"
#include "lens/AfnTable.h"
#include "lens/LensModel.h"
#include "support/IccProfile.h"
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// Any mkdir failure, an existing folder included, is ignored here; a folder that cannot be made
// shows up as the write failure checked below, which throws with the path.
void writeSeed(const std::string& folder, const std::string& name, const Bytes& bytes) {
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The input of the fuzz target's second pass: the table without its version word.
Bytes framedBody(const Bytes& table, std::size_t records) {
    // Keeps bytes 4 up to the end of the last record, so only the version word is dropped. A 2x2
    // grid has 4 records, which gives bytes 4 to 40 (36 bytes); the fuzz target puts them back at
    // offset 4 after its own version word.
    return Bytes(table.begin() + 4, table.begin() + 8 + 8 * static_cast<long>(records));
}

void tableSeeds(const std::string& folder) {
    const Bytes identity = afn::identityTable();
    writeSeed(folder, "identity-169x85", identity);
    // The first 4096 bytes of the full table, so one seed reaches the code with a table cut short.
    Bytes cut(identity.begin(), identity.begin() + 4096);
    writeSeed(folder, "identity-truncated", cut);
    // Small grids, written as the body that follows the version word.
    writeSeed(folder, "body-2x2", framedBody(afn::identityTable(2, 2), 4));
    writeSeed(folder, "body-5x3", framedBody(afn::identityTable(5, 3), 15));
    writeSeed(folder, "body-13x7", framedBody(afn::identityTable(13, 7), 91));
    // For record i of a 3x3 grid, the first word at 8+8i is 0x80000000 for even i and 0xFFFFFFFF
    // for odd i, and the second word at 12+8i is the bitwise complement of the first.
    Bytes extreme = afn::emptyTable(3, 3);
    for (std::size_t i = 0; i < 9; ++i) {
        const std::uint32_t v = i % 2 ? 0xFFFFFFFFu : 0x80000000u;
        afn::putBigEndian(extreme, 8 + 8 * i, v);
        afn::putBigEndian(extreme, 12 + 8 * i, ~v);
    }
    writeSeed(folder, "body-3x3-extreme", framedBody(extreme, 9));
#ifdef BISPHERE_SEEDS_WITH_TOOLS
    // Built only with the tools: a table made from the lens model with default parameters.
    writeSeed(
        folder, "model-lens-a",
        bisphere::makeAfnTable(bisphere::LensModel(bisphere::LensId::A, bisphere::LensParams{})));
#endif
}

#ifdef BISPHERE_SEEDS_WITH_TOOLS
bisphere::Image gradient(int w, int h) {
    bisphere::Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            // Red ramps from 0 to 255 across the image and green from top to bottom. The guard
            // keeps a one-pixel side from dividing by zero; for w=16, x=15 gives 15*255/15=255.
            p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
        }
    return image;
}

// A little-endian EXIF block with make, model and orientation in IFD 0.
Bytes exifBlock() {
    // The byte order, the value 42, IFD 0 at offset 8, then a count of 3 entries.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    // An 8-byte header, a 2-byte count, three 12-byte entries and the 4-byte next link, so the
    // strings start at offset 50.
    const std::uint32_t text = 8 + 2 + 3 * 12 + 4;  // values after the IFD
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
        // Tag and type take two little-endian bytes each, and count and value four each, so each
        // entry is 12 bytes.
        for (const std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}})
            b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
        for (const std::uint32_t v : {count, value})
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    entry(0x010F, 2, 6, text);        // Make "Maker"
    entry(0x0110, 2, 9, text + 6);    // Model "Dual 360"
    entry(0x0112, 3, 1, 6);           // Orientation 6
    b.insert(b.end(), {0, 0, 0, 0});  // no next IFD
    // Each string keeps its terminating zero, so Make counts 6 bytes and Model, at text+6, counts
    // 9.
    for (const char* value : {"Maker", "Dual 360"})
        b.insert(b.end(), value, value + std::strlen(value) + 1);
    return b;
}

void imageSeeds(const std::string& folder) {
    bisphere::PictureMetadata metadata;
    // The first two seeds carry this EXIF block and a test ICC profile, so the fuzz target's
    // metadata reading and rewriting gets input.
    metadata.exif = exifBlock();
    metadata.icc = testicc::profile();
    writeSeed(folder, "metadata-16x8.jpg", bisphere::encodeJpeg(gradient(16, 8), 80, metadata));
    writeSeed(folder, "metadata-16x8.png", bisphere::encodePng(gradient(16, 8), metadata));
    writeSeed(folder, "scans-101-16x8.jpg", pictures::jpegWithScans(16, 8, 101));
    writeSeed(folder, "gradient-32x16.jpg", bisphere::encodeJpeg(gradient(32, 16), 80));
    writeSeed(folder, "gradient-32x16.png", bisphere::encodePng(gradient(32, 16)));
    writeSeed(folder, "gradient-17x9.jpg", bisphere::encodeJpeg(gradient(17, 9), 50));
    writeSeed(folder, "gradient-8x8.png", bisphere::encodePng(gradient(8, 8)));
    writeSeed(folder, "pixel-1x1.png", bisphere::encodePng(gradient(1, 1)));
    writeSeed(folder, "pixel-1x1.jpg", bisphere::encodeJpeg(gradient(1, 1), 90));
    // Layouts the tool's encoders do not write.
    writeSeed(folder, "grey-16x8.png", pictures::png(16, 8, PNG_FORMAT_GRAY));
    writeSeed(folder, "grey-alpha-8x4.png", pictures::png(8, 4, PNG_FORMAT_GA, 128));
    writeSeed(folder, "rgba-8x4.png", pictures::png(8, 4, PNG_FORMAT_RGBA, 64));
    writeSeed(folder, "rgb16-8x4.png", pictures::png(8, 4, PNG_FORMAT_LINEAR_RGB));
    writeSeed(folder, "palette-8x4.png", pictures::png(8, 4, PNG_FORMAT_RGB_COLORMAP));
    writeSeed(folder, "rgb16-chunkless-8x4.png", pictures::png16(8, 4));
    writeSeed(folder, "grey-16x8.jpg", pictures::jpeg(16, 8, JCS_GRAYSCALE, 1));
    writeSeed(folder, "cmyk-16x8.jpg", pictures::jpeg(16, 8, JCS_CMYK, 4));
    writeSeed(folder, "progressive-16x8.jpg", pictures::jpeg(16, 8, JCS_RGB, 3, true));
    // Headers claiming 1048576x524288 and 65000x32500 pixels, both 2:1.
    writeSeed(folder, "claims-huge.png", pictures::pngClaiming(1u << 20, 1u << 19));
    writeSeed(folder, "claims-huge.jpg", pictures::jpegClaiming(65000, 32500));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        // Exit 2 for wrong usage, 1 for any std::exception while writing, and 0 when every seed is
        // written.
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    try {
        const std::string root = argv[1];
        ::mkdir(root.c_str(), 0755);
        tableSeeds(root + "/FuzzAfnTable");
#ifdef BISPHERE_SEEDS_WITH_TOOLS
        imageSeeds(root + "/FuzzImageInput");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
