// Picture coding, scaling, panorama metadata and safe file writing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <string>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/PanoramaXmp.h"
#include "imageio/PhotoMetadata.h"
#include "imageio/Scale.h"
#include "support/IccProfile.h"

namespace bisphere {
namespace {

// Red ramps from 0 to 255 across the image and green from 0 to 255 down it; blue is a smooth wave.
// Both sides must be at least 2, because they are divisors. For example, width 64 at x = 32 gives
// 255 * 32 / 63 = 129.
Image gradient(int width, int height) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(255 * x / (width - 1));
            p[1] = static_cast<std::uint8_t>(255 * y / (height - 1));
            // 128 ± 100 keeps blue between 28 and 228, within a byte. The cast truncates.
            p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.05));
        }
    return image;
}

// The largest absolute byte difference. b must hold at least as many bytes as a.
double maxDifference(const Image& a, const Image& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        worst = std::max(worst, std::abs(double(a.rgb[i]) - double(b.rgb[i])));
    return worst;
}

// A fresh, empty folder for one test, removed with what is left in it.
class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/bisphere-imageio-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place and creates the folder; the resulting
        // name is copied into _path.
        _path = ::mkdtemp(pattern);
    }
    // The path is quoted so the shell removes the whole folder, along with anything a test left in
    // it.
    ~TempFolder() { std::system(("rm -rf '" + _path + "'").c_str()); }
    const std::string& path() const { return _path; }
    // The names are returned in readdir order, without "." and "..". The tests compare them only
    // with single-name lists, so the order does not matter there.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(_path.c_str())) {
            while (dirent* e = ::readdir(dir))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(dir);
        }
        return names;
    }

  private:
    std::string _path;
};

TEST(ImageCodingTest, PngKeepsEveryPixelAndJpegStaysClose) {
    const Image original = gradient(64, 32);
    const auto png = encodePng(original);
    const Image fromPng = decodeImage(png.data(), png.size());
    ASSERT_EQ(fromPng.width, 64);
    ASSERT_EQ(fromPng.height, 32);
    EXPECT_EQ(fromPng.rgb, original.rgb);

    // Quality 95. JPEG is lossy, so only a maximum difference per byte is checked.
    const auto jpeg = encodeJpeg(original, 95);
    const Image fromJpeg = decodeImage(jpeg.data(), jpeg.size());
    ASSERT_EQ(fromJpeg.width, 64);
    ASSERT_EQ(fromJpeg.height, 32);
    EXPECT_LT(maxDifference(fromJpeg, original), 40);
}

// A height bound decodes a taller JPEG at the least reduction that fits it
// (an eighth at most), and a PNG whole.
TEST(ImageCodingTest, HeightBoundReducesJpegsOnly) {
    const Image original = gradient(128, 64);
    const auto jpeg = encodeJpeg(original, 95);
    // A maxHeight of 0 means no bound. 63 forces halving to 32, 20 forces a quarter (16), and 9 an
    // eighth (8). With 3, the result still stays at an eighth, 16x8, because no deeper reduction
    // is made.
    const struct {
        int maxHeight, width, height;
    } cases[] = {{0, 128, 64}, {64, 128, 64}, {63, 64, 32}, {32, 64, 32},
                 {20, 32, 16}, {9, 16, 8},    {3, 16, 8}};
    for (const auto& c : cases) {
        const Image image = decodeImage(jpeg.data(), jpeg.size(), c.maxHeight);
        EXPECT_EQ(image.width, c.width) << c.maxHeight;
        EXPECT_EQ(image.height, c.height) << c.maxHeight;
    }
    const auto png = encodePng(original);
    // The same bound of 9 leaves a PNG at its full 64 rows.
    EXPECT_EQ(decodeImage(png.data(), png.size(), 9).height, 64);
}

struct Damage {
    const char* name;
    ImageFormat format;
    // Applied to a good picture's bytes.
    void (*apply)(std::vector<std::uint8_t>&);
};

class DamagedPictureTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedPictureTest, IsAnErrorNotACrash) {
    // 256x128 makes the encoded data long enough for the scrambling and truncation below to hit
    // the picture data.
    auto bytes = encodeImage(gradient(256, 128), GetParam().format);
    GetParam().apply(bytes);
    EXPECT_THROW(decodeImage(bytes.data(), bytes.size()), ImageError);
}

INSTANTIATE_TEST_SUITE_P(
    ImageCoding, DamagedPictureTest,
    ::testing::Values(
        Damage{"empty", ImageFormat::Jpeg, [](auto& b) { b.clear(); }},
        Damage{"not_a_picture", ImageFormat::Png, [](auto& b) { b.assign(100, 'x'); }},
        Damage{"jpeg_truncated", ImageFormat::Jpeg, [](auto& b) { b.resize(b.size() / 2); }},
        Damage{"jpeg_header_only", ImageFormat::Jpeg, [](auto& b) { b.resize(20); }},
        Damage{"jpeg_scrambled_scan", ImageFormat::Jpeg,
               [](auto& b) {
                   // Overwrites every seventh byte with 0xFF from the middle of the file onwards,
                   // but leaves the last two bytes alone.
                   for (std::size_t i = b.size() / 2; i < b.size() - 2; i += 7) b[i] = 0xFF;
               }},
        Damage{"png_truncated", ImageFormat::Png, [](auto& b) { b.resize(b.size() / 2); }},
        Damage{"png_header_only", ImageFormat::Png, [](auto& b) { b.resize(16); }},
        Damage{"png_bad_checksum", ImageFormat::Png, [](auto& b) { b[b.size() / 2] ^= 0x55; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The extension is matched without regard to case, and only on the last path component. That is
// why "dir.png/b" has none and is refused.
TEST(ImageCodingTest, FormatFollowsTheExtension) {
    EXPECT_EQ(formatForPath("a/b.JPG"), ImageFormat::Jpeg);
    EXPECT_EQ(formatForPath("b.jpeg"), ImageFormat::Jpeg);
    EXPECT_EQ(formatForPath("x.y/b.Png"), ImageFormat::Png);
    EXPECT_THROW(formatForPath("b.tif"), ImageError);
    EXPECT_THROW(formatForPath("dir.png/b"), ImageError);
}

TEST(ImageCodingTest, MissingFileNamesTheFile) {
    try {
        readImage("/nonexistent/photo.jpg");
        FAIL() << "no error";
    } catch (const ImageError& e) {
        // The error's message must contain the path that could not be read.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/photo.jpg"), std::string::npos);
    }
}

TEST(ScaleTest, ResizesAndKeepsFlatAndSmoothContent) {
    Image flat(400, 200);
    for (std::size_t i = 0; i < flat.rgb.size(); i += 3) {
        flat.rgb[i] = 200;
        flat.rgb[i + 1] = 100;
        flat.rgb[i + 2] = 50;
    }
    const Image small = scaleImage(flat, 128, 64);
    ASSERT_EQ(small.width, 128);
    ASSERT_EQ(small.height, 64);
    // Scaling an image to its own size must change no byte by more than 1.
    EXPECT_LE(maxDifference(small, scaleImage(small, 128, 64)), 1);
    for (std::size_t i = 0; i < small.rgb.size(); i += 3) {
        ASSERT_NEAR(small.rgb[i], 200, 1);
        ASSERT_NEAR(small.rgb[i + 1], 100, 1);
        ASSERT_NEAR(small.rgb[i + 2], 50, 1);
    }
    // A smooth ramp halves in size and keeps its values.
    const Image ramp = gradient(512, 256);
    const Image half = scaleImage(ramp, 256, 128);
    // Output pixel 128 covers input pixels 256 and 257, so one of them is used as the reference
    // value. The tolerance of 3 allows for filtering.
    EXPECT_NEAR(half.pixel(128, 64)[0], ramp.pixel(257, 129)[0], 3);
    EXPECT_NEAR(half.pixel(128, 64)[1], ramp.pixel(257, 129)[1], 3);
}

TEST(PanoramaXmpTest, JpegAndPngCarryTheGPanoFieldsAndTheSamePixels) {
    const Image picture = gradient(200, 100);
    PictureMetadata metadata;
    // Metadata for a full panorama of the same 200x100 size, so the cropped area is the whole
    // picture with zero offsets.
    metadata.xmp = panoramaXmp(200, 100);
    for (const ImageFormat format : {ImageFormat::Jpeg, ImageFormat::Png}) {
        SCOPED_TRACE(format == ImageFormat::Jpeg ? "JPEG" : "PNG");
        const auto plain = encodeImage(picture, format);
        const auto tagged = format == ImageFormat::Jpeg ? encodeJpeg(picture, 92, metadata)
                                                        : encodePng(picture, metadata);

        // Exiv2 reads the tagged bytes straight from memory. Its size parameter is a long, hence
        // the cast.
        auto image = Exiv2::ImageFactory::open(tagged.data(), static_cast<long>(tagged.size()));
        image->readMetadata();
        Exiv2::XmpData& xmp = image->xmpData();
        const std::pair<const char*, const char*> expected[] = {
            {"Xmp.GPano.ProjectionType", "equirectangular"},
            {"Xmp.GPano.UsePanoramaViewer", "True"},
            {"Xmp.GPano.FullPanoWidthPixels", "200"},
            {"Xmp.GPano.FullPanoHeightPixels", "100"},
            {"Xmp.GPano.CroppedAreaImageWidthPixels", "200"},
            {"Xmp.GPano.CroppedAreaImageHeightPixels", "100"},
            {"Xmp.GPano.CroppedAreaLeftPixels", "0"},
            {"Xmp.GPano.CroppedAreaTopPixels", "0"},
            {"Xmp.GPano.StitchingSoftware", "Bisphere"},
        };
        for (const auto& [key, value] : expected) {
            auto it = xmp.findKey(Exiv2::XmpKey(key));
            ASSERT_NE(it, xmp.end()) << key;
            EXPECT_EQ(it->toString(), value) << key;
        }
        const Image a = decodeImage(plain.data(), plain.size());
        const Image b = decodeImage(tagged.data(), tagged.size());
        // Adding metadata must not change the decoded pixels.
        EXPECT_EQ(a.rgb, b.rgb);
    }
}

// Every picture is decoded to RGB, so only a profile of RGB still describes it.
TEST(PhotoMetadataTest, KeepsOnlyAnRgbProfileAndRefusesWhatIsNotAPicture) {
    const Image picture = gradient(64, 32);
    // ICC colour-space signatures are four characters long, so "RGB " carries a trailing space.
    for (const char* space : {"RGB ", "GRAY", "CMYK"}) {
        PictureMetadata metadata;
        metadata.icc = testicc::profile(space);
        const auto jpeg = encodeJpeg(picture, 92, metadata);
        const PictureMetadata read = readPhotoMetadata(jpeg.data(), jpeg.size());
        // Only the RGB profile comes back; a GRAY or CMYK profile is read as empty.
        EXPECT_EQ(read.icc,
                  std::string(space) == "RGB " ? metadata.icc : std::vector<std::uint8_t>{})
            << space;
    }
    const std::vector<std::uint8_t> junk(64, 7);
    // 64 bytes that form no picture must throw rather than return empty metadata.
    EXPECT_THROW(readPhotoMetadata(junk.data(), junk.size()), ImageError);
}

TEST(AtomicFileTest, WritesRefusesToReplaceUnlessAllowedAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const std::string path = folder.path() + "/out.bin";
    writeFileAtomically(path, {1, 2, 3}, false);
    EXPECT_EQ(readFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
    // Without permission to replace, an existing file makes the write throw, and the old contents
    // stay.
    EXPECT_THROW(writeFileAtomically(path, {4}, false), FileExistsError);
    EXPECT_EQ(readFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
    writeFileAtomically(path, {5, 6}, true);
    EXPECT_EQ(readFile(path), (std::vector<std::uint8_t>{5, 6}));
    // After three writes, only the target is in the folder, so no temporary file was left behind.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.bin"});
}

TEST(AtomicFileTest, FailureLeavesNothingBehind) {
    TempFolder folder;
    // The parent folder does not exist, so the write fails even though replacing is allowed.
    EXPECT_THROW(writeFileAtomically(folder.path() + "/missing/out.bin", {1}, true), FileError);
    ASSERT_EQ(::mkdir((folder.path() + "/taken").c_str(), 0755), 0);
    // A folder where the file should go cannot be replaced by it.
    EXPECT_THROW(writeFileAtomically(folder.path() + "/taken", {1}, true), FileError);
    // Both failed writes left nothing behind apart from the folder the test made itself.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace bisphere
