// The bisphere command as a user runs it: the example photo stitched into a
// tagged panorama, and every kind of bad input refused with one line on
// standard error, a non-zero exit and no output file left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

using toolrun::lineCount;
using toolrun::Outcome;
using toolrun::slurp;

class CliTest : public toolrun::ToolRunner {
  public:
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        writeFileAtomically(path(name), bytes, true);
    }

    static Image example() { return readImage(BISPHERE_EXAMPLE); }
};

TEST_F(CliTest, StitchesTheExampleIntoATaggedPanoramaAndSaysWhere) {
    const Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(path("pano.jpg")), std::string::npos) << run.out;

    const Image panorama = readImage(path("pano.jpg"));
    EXPECT_EQ(panorama.width, 1920);
    EXPECT_EQ(panorama.height, 960);

    auto image = Exiv2::ImageFactory::open(path("pano.jpg"));
    image->readMetadata();
    const Exiv2::XmpData& xmp = image->xmpData();
    const std::pair<const char*, const char*> fields[] = {
        {"Xmp.GPano.ProjectionType", "equirectangular"},
        {"Xmp.GPano.UsePanoramaViewer", "True"},
        {"Xmp.GPano.FullPanoWidthPixels", "1920"},
        {"Xmp.GPano.FullPanoHeightPixels", "960"},
        {"Xmp.GPano.CroppedAreaImageWidthPixels", "1920"},
        {"Xmp.GPano.CroppedAreaImageHeightPixels", "960"},
        {"Xmp.GPano.CroppedAreaLeftPixels", "0"},
        {"Xmp.GPano.CroppedAreaTopPixels", "0"},
        {"Xmp.GPano.StitchingSoftware", "Bisphere"},
    };
    for (const auto& [key, value] : fields) {
        const auto it = xmp.findKey(Exiv2::XmpKey(key));
        ASSERT_NE(it, xmp.end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }
}

TEST_F(CliTest, Exiv2CommandShowsThePanoramaFields) {
    if (std::system("command -v exiv2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiv2 command";
    ASSERT_EQ(bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg").exitCode, 0);
    const std::string listing = path("xmp.txt");
    ASSERT_EQ(std::system(("exiv2 -pX '" + path("pano.jpg") + "' >'" + listing + "'").c_str()), 0);
    const std::string xmp = slurp(listing);
    for (const char* field :
         {"GPano:ProjectionType=\"equirectangular\"", "GPano:UsePanoramaViewer=\"True\"",
          "GPano:FullPanoWidthPixels=\"1920\"", "GPano:FullPanoHeightPixels=\"960\"",
          "GPano:CroppedAreaLeftPixels=\"0\"", "GPano:CroppedAreaTopPixels=\"0\"",
          "GPano:StitchingSoftware=\"Bisphere\""})
        EXPECT_NE(xmp.find(field), std::string::npos) << field << " missing from\n" << xmp;
}

TEST_F(CliTest, SynthRendersAFrameOfAPanoramaPicture) {
    Outcome run = bisphere("scene -o scene.png --size 640x320 --samples 2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("synth scene.png -o frame.png --size 640x320 --samples 2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image frame = readImage(path("frame.png"));
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 320);
    // 15 degrees above each square's centre: lens A sees the front's red
    // disc there, lens B the back's blue one.
    const std::uint8_t* front = frame.pixel(320 + 160, 160 - 25);
    const std::uint8_t* back = frame.pixel(160, 160 - 25);
    EXPECT_GT(front[0], 150);
    EXPECT_LT(front[2], 100);
    EXPECT_GT(back[2], 150);
    EXPECT_LT(back[0], 100);
}

TEST_F(CliTest, TablesFromMakeAfnGiveTheSamePanoramaAsTheBuiltInModel) {
    Outcome run = bisphere("make-afn --out-a a.afn --out-b b.afn");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path("a.afn")), makeAfnTable(LensModel(LensId::A, LensParams{})));
    EXPECT_EQ(readFile(path("b.afn")), makeAfnTable(LensModel(LensId::B, LensParams{})));

    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o model.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o tables.png --afn-a a.afn --afn-b b.afn");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path("model.png")), readFile(path("tables.png")));
}

// Frames are stitched at their own size; only sizes an engine cannot take are
// scaled, and the tool says so.
TEST_F(CliTest, StitchesEveryTwoToOneSizeAtItsOwnSize) {
    write("big.jpg", encodeJpeg(scaleImage(example(), 3840, 1920)));
    write("odd.png", encodePng(scaleImage(example(), 1002, 501)));
    Outcome run = bisphere("stitch big.jpg odd.png --out-dir .");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("scaling 3840x1920"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("scaling 1002x501 to 1000x500"), std::string::npos) << run.out;
    EXPECT_EQ(readImage(path("big-pano.jpg")).width, 3840);
    EXPECT_EQ(readImage(path("odd-pano.jpg")).width, 1000);

    // The GL engine takes two sizes: the others are scaled to the nearer one.
    write("small.png", encodePng(scaleImage(example(), 1000, 500)));
    ASSERT_EQ(::mkdir(path("gl").c_str(), 0755), 0);
    run = bisphere("stitch big.jpg small.png --out-dir gl --engine gl");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("scaling 3840x1920 to 1920x960"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("scaling 1000x500 to 1280x640"), std::string::npos) << run.out;
    EXPECT_EQ(readImage(path("gl/big-pano.jpg")).width, 1920);
    EXPECT_EQ(readImage(path("gl/small-pano.jpg")).width, 1280);
}

// Both engines give the same panorama of the example, to the resampling.
TEST_F(CliTest, EnginesAgreeOnTheExample) {
    for (const char* engine : {"gl", "cpu"}) {
        const Outcome run = bisphere(std::string("stitch '" BISPHERE_EXAMPLE "' -o ") + engine +
                                     ".png --engine " + engine);
        ASSERT_EQ(run.exitCode, 0) << engine << ": " << run.err;
    }
    const Image gl = readImage(path("gl.png")), cpu = readImage(path("cpu.png"));
    EXPECT_GE(test::psnrAwayFromSeams(gl, cpu, 0.0), 35.0);
}

TEST_F(CliTest, InfoSaysWhichEngineAutoPicks) {
    const Outcome run = bisphere("info");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("OpenGL: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--engine auto: the "), std::string::npos) << run.out;
}

TEST_F(CliTest, BatchGoesOnPastABadFileAndFailsAtTheEnd) {
    write("bad.jpg", std::vector<std::uint8_t>(50, 0));
    const Outcome run = bisphere("stitch bad.jpg '" BISPHERE_EXAMPLE "' --out-dir .");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("bad.jpg"), std::string::npos);
    // Not on a terminal: one plain line per panorama, no progress bar.
    EXPECT_EQ(run.out, "panorama: " + path("dual-fisheye-pano.jpg") + " (1920x960)\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.jpg", "dual-fisheye-pano.jpg"}));
}

Image flippedRows(const Image& image) {
    Image out(image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixel(0, y), image.width * 3, out.pixel(0, image.height - 1 - y));
    return out;
}

TEST_F(CliTest, FlipReadsTheFrameAndWritesThePanoramaBottomRowFirst) {
    write("flipped.png", encodePng(flippedRows(example())));
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o upright.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch flipped.png --flip -o flipped-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image upright = readImage(path("upright.png"));
    const Image flipped = flippedRows(readImage(path("flipped-pano.png")));
    double sum = 0;
    for (std::size_t i = 0; i < upright.rgb.size(); ++i)
        sum += std::abs(double(upright.rgb[i]) - double(flipped.rgb[i]));
    EXPECT_LT(sum / upright.rgb.size(), 1.0);
}

TEST_F(CliTest, ReplacesAnExistingOutputOnlyWithForce) {
    write("pano.jpg", {1, 2, 3});
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg");
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(path("pano.jpg")), (std::vector<std::uint8_t>{1, 2, 3}));
    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --force");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readImage(path("pano.jpg")).width, 1920);
    EXPECT_EQ(entries(), std::vector<std::string>{"pano.jpg"});
}

// One refused command: its arguments, the files it finds, and a word its
// error line must contain.
struct Refusal {
    const char* name;
    void (*prepare)(const CliTest&);
    const char* arguments;
    const char* reason;
    const char* prefix = "";
};

class CliRefusalTest : public CliTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CliRefusalTest, OneLineOnStderrNonZeroExitAndNoOutputFile) {
    const Refusal& r = GetParam();
    r.prepare(*this);
    const std::vector<std::string> before = entries();
    const Outcome run = bisphere(r.arguments, r.prefix);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_LT(run.exitCode, 128) << "ended by a signal";
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("bisphere: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    EXPECT_EQ(entries(), before) << "files appeared or vanished";
}

void nothing(const CliTest&) {}

void examplePieces(const CliTest& t) {
    auto bytes = readFile(BISPHERE_EXAMPLE);
    bytes.resize(bytes.size() / 3);
    t.write("truncated.jpg", bytes);
    t.write("text.jpg", {'h', 'e', 'l', 'l', 'o'});
    t.write("square.png", encodePng(scaleImage(readImage(BISPHERE_EXAMPLE), 300, 300)));
}

void tables(const CliTest& t) {
    const CliTest& test = t;
    test.write("a.afn", makeAfnTable(LensModel(LensId::A, LensParams{})));
    test.write("b.afn", makeAfnTable(LensModel(LensId::B, LensParams{})));
    auto swapped = makeAfnTable(LensModel(LensId::B, LensParams{}));
    std::swap(swapped[0], swapped[3]);
    test.write("wrong-version.afn", swapped);
    test.write("short.afn", std::vector<std::uint8_t>(1000, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRefusalTest,
    ::testing::Values(
        Refusal{"missing_input", nothing, "stitch nowhere.jpg -o pano.jpg", "nowhere.jpg"},
        Refusal{"input_is_afolder", nothing, "stitch . -o pano.jpg", "not a regular file"},
        Refusal{"not_a_picture", examplePieces, "stitch text.jpg -o pano.jpg", "not a JPEG or PNG"},
        Refusal{"truncated_jpeg", examplePieces, "stitch truncated.jpg -o pano.jpg",
                "corrupt JPEG"},
        Refusal{"not_two_to_one", examplePieces, "stitch square.png -o pano.jpg", "not a 2:1"},
        Refusal{"lens_b_table_refused", tables,
                "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --afn-a a.afn --afn-b wrong-version.afn",
                "lens B"},
        Refusal{"lens_a_table_refused", tables,
                "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --afn-a short.afn --afn-b b.afn",
                "lens A"},
        Refusal{"missing_table", tables,
                "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --afn-a a.afn --afn-b none.afn",
                "none.afn"},
        Refusal{"outputfolder_missing", nothing,
                "stitch '" BISPHERE_EXAMPLE "' -o missing/pano.jpg", "cannot write"},
        Refusal{"output_type_unknown", nothing, "stitch '" BISPHERE_EXAMPLE "' -o pano.tiff",
                "unknown picture type"},
        // A disk that fills up: the file size limit makes the write fail.
        Refusal{"output_does_not_fit", nothing, "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg",
                "File too large", "ulimit -f 100;"},
        Refusal{"usage_error", nothing, "stitch", "inputs"},
        Refusal{"impossible_lens", nothing, "make-afn --out-a a.afn --fov 400", "fov"},
        Refusal{"synth_not_two_to_one", nothing, "synth -o f.png --size 100x100", "twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
