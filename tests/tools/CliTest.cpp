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
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "support/IccProfile.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

using toolrun::lineCount;
using toolrun::Outcome;
using toolrun::slurp;

// Fixture for running the built tool. toolrun::ToolRunner supplies bisphere(), path(), entries()
// and folder, which the tests use to run a command and to look at the test's folder.
class CliTest : public toolrun::ToolRunner {
  public:
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        // Each test's inputs are written through writeFileAtomically at path(name), inside the
        // test's folder.
        writeFileAtomically(path(name), bytes, true);
    }

    // Reads the example photo from disk on every call. The scaled, flipped and swapped frames
    // below are all made from it.
    static Image example() { return readImage(BISPHERE_EXAMPLE); }
};

TEST_F(CliTest, StitchesTheExampleIntoATaggedPanoramaAndSaysWhere) {
    // The example is quoted because BISPHERE_EXAMPLE is a path that may hold spaces. Its stitched
    // panorama is 1920x960, the example frame's own size.
    const Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // On success the tool prints the output's full path on standard output, and nothing on
    // standard error.
    EXPECT_NE(run.out.find(path("pano.jpg")), std::string::npos) << run.out;

    const Image panorama = readImage(path("pano.jpg"));
    EXPECT_EQ(panorama.width, 1920);
    EXPECT_EQ(panorama.height, 960);

    auto image = Exiv2::ImageFactory::open(path("pano.jpg"));
    image->readMetadata();
    const Exiv2::XmpData& xmp = image->xmpData();
    // The GPano fields every panorama of the example must carry. The cropped area equals the full
    // panorama at 0,0, which means nothing is cropped.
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
        // ASSERT inside the loop ends the test at the first missing key, before it->toString()
        // would read past the end.
        ASSERT_NE(it, xmp.end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }
}

TEST_F(CliTest, Exiv2CommandShowsThePanoramaFields) {
    // `command -v` is the POSIX shell's test for a command on the PATH; the test is skipped where
    // exiv2 is not installed.
    if (std::system("command -v exiv2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiv2 command";
    ASSERT_EQ(bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg").exitCode, 0);
    const std::string listing = path("xmp.txt");
    // `exiv2 -pX` prints the raw XMP packet, so the fields are checked as attributes in the
    // packet's text rather than through the library.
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
    // The first run writes a 640x320 scene panorama, which the second run renders into a dual-lens
    // frame of the same size.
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

// With fall-off the frame darkens towards the rims; the true panorama, the
// frame's size, knows nothing of lenses.
TEST_F(CliTest, SynthWritesTheTruePanoramaBesideTheFrame) {
    // --truth writes the panorama the frame was rendered from, beside the frame, with nothing of
    // the lenses in it.
    Outcome run = bisphere(
        "synth -o plain.png --truth truth.png --size 320x160 --samples 1 --scene detailed");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Only the fall-off differs from the first run, so the two frames can be compared pixel for
    // pixel. The single line of output is the frame's.
    run = bisphere("synth -o dark.png --size 320x160 --samples 1 --scene detailed --falloff 0.8");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lineCount(run.out), 1) << run.out;
    const Image truth = readImage(path("truth.png"));
    EXPECT_EQ(truth.width, 320);
    EXPECT_EQ(truth.height, 160);
    const Image plain = readImage(path("plain.png")), dark = readImage(path("dark.png"));
    // The centre of lens A's circle keeps its light, its rim loses some.
    auto sum = [](const Image& image, int x, int y) {
        const std::uint8_t* p = image.pixel(x, y);
        return p[0] + p[1] + p[2];
    };
    // Lens A's circle in a 320x160 frame is centred at (240, 80). Its centre must keep exactly the
    // light of the run without fall-off.
    EXPECT_EQ(sum(dark, 240, 80), sum(plain, 240, 80));
    // 77 pixels right of lens A's centre is 3 short of its 80-pixel radius. There, fall-off 0.8
    // must take away more than a fifth of the light.
    EXPECT_LT(sum(dark, 240 + 77, 80), sum(plain, 240 + 77, 80) * 0.8);

    // The room, from a rig placed by hand.
    run = bisphere(
        "synth -o room.png --truth room-truth.png --size 320x160 --samples 1 --scene "
        "room --baseline 0.05 --position=-1,1.2,0.5");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readImage(path("room-truth.png")).width, 320);
}

// Prepare step for refusals that need an existing file: a blank 4x2 PNG named t.png.
void existingTruth(const CliTest& t) {
    t.write("t.png", encodePng(Image(4, 2)));
}

TEST_F(CliTest, TablesFromMakeAfnGiveTheSamePanoramaAsTheBuiltInModel) {
    Outcome run = bisphere("make-afn --out-a a.afn --out-b b.afn");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // make-afn with no lens options must write tables byte for byte equal to makeAfnTable for
    // default lens parameters.
    EXPECT_EQ(readFile(path("a.afn")), makeAfnTable(LensModel(LensId::A, LensParams{})));
    EXPECT_EQ(readFile(path("b.afn")), makeAfnTable(LensModel(LensId::B, LensParams{})));

    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o model.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o tables.png --afn-a a.afn --afn-b b.afn");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Stitching with those tables must give the same PNG bytes as stitching with the built-in
    // model.
    EXPECT_EQ(readFile(path("model.png")), readFile(path("tables.png")));
}

// Frames are stitched at their own size; only sizes an engine cannot take are
// scaled, and the tool says so.
TEST_F(CliTest, StitchesEveryTwoToOneSizeAtItsOwnSize) {
    // 3840x1920 is taken as it is. 1002 is no multiple of 4, which panorama widths must be (see
    // the --width usage error), so 1002x501 becomes 1000x500: still 2:1.
    write("big.jpg", encodeJpeg(scaleImage(example(), 3840, 1920)));
    write("odd.png", encodePng(scaleImage(example(), 1002, 501)));
    // With --out-dir, each input's panorama is named <stem>-pano.jpg in that folder.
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
    // The GL engine's two sizes are 1920x960 and 1280x640. 3840 goes down to 1920. 1000 goes up to
    // 1280, which is 280 away, rather than down to 1920, which is 920 away.
    EXPECT_NE(run.out.find("scaling 3840x1920 to 1920x960"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("scaling 1000x500 to 1280x640"), std::string::npos) << run.out;
    EXPECT_EQ(readImage(path("gl/big-pano.jpg")).width, 1920);
    EXPECT_EQ(readImage(path("gl/small-pano.jpg")).width, 1280);
}

// Both engines give the same panorama of the example, to the resampling.
TEST_F(CliTest, EnginesAgreeOnTheExample) {
    for (const char* engine : {"gl", "cpu"}) {
        // The output is named after the engine, giving gl.png and cpu.png.
        const Outcome run = bisphere(std::string("stitch '" BISPHERE_EXAMPLE "' -o ") + engine +
                                     ".png --engine " + engine);
        ASSERT_EQ(run.exitCode, 0) << engine << ": " << run.err;
    }
    const Image gl = readImage(path("gl.png")), cpu = readImage(path("cpu.png"));
    // Margin 0.0 passed to psnrAwayFromSeams; at least 35 dB is required.
    EXPECT_GE(test::psnrAwayFromSeams(gl, cpu, 0.0), 35.0);
}

TEST_F(CliTest, InfoSaysWhichEngineAutoPicks) {
    const Outcome run = bisphere("info");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // `info` must say the OpenGL state and which engine "--engine auto" picks; only the prefixes
    // are checked.
    EXPECT_NE(run.out.find("OpenGL: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--engine auto: the "), std::string::npos) << run.out;
}

// A frame taken with the camera pitched up by 10 degrees.
Image pitchedFrame(int height) {
    // Turns each camera direction by 10 degrees in the x-y plane. The camera's front (-1, 0, 0)
    // becomes (-cos 10°, sin 10°, 0), so the scene is seen from a camera tilted up.
    const double t = radians(10);
    // World from camera: the front (-1, 0, 0) turned towards up (0, 1, 0).
    const auto world = [&](const Vec3& d) {
        return Vec3{d.x * std::cos(t) + d.y * std::sin(t), -d.x * std::sin(t) + d.y * std::cos(t),
                    d.z};
    };
    // Both lenses keep their default parameters, so only the tilt is unknown to a stitch without
    // --pitch or --level.
    return synthesizeFrame(
        LensModel(LensId::A, LensParams{}), LensModel(LensId::B, LensParams{}), height,
        [&](const Vec3& d) { return testScene(world(d)); }, 2);
}

// --pitch levels a pitched camera's panorama; --level does it with the pose
// in the photo's XMP, and for a photo without one by its picture's vertical
// lines (the scene's meridians), saying so.
TEST_F(CliTest, PitchAndLevelGiveTheLevelScene) {
    write("pitched.png", encodePng(pitchedFrame(320)));
    {
        auto image = Exiv2::ImageFactory::open(path("pitched.png"));
        image->readMetadata();
        image->xmpData()["Xmp.GPano.PosePitchDegrees"] = "10.0";
        image->writeMetadata();
    }
    // The same frame, without a pose, for levelling by the picture's lines.
    write("plain.png", encodePng(pitchedFrame(320)));
    // The level scene at the panoramas' 640x320. Comparisons skip a margin of 12.0 around the
    // seams.
    const Image truth = renderPanorama(640, 320, testScene, 2);
    auto psnr = [&](const char* name) {
        return test::psnrAwayFromSeams(readImage(path(name)), truth, 12.0);
    };
    ASSERT_EQ(bisphere("stitch plain.png -o as-is.png").exitCode, 0);
    // --pitch 10 undoes the frame's 10-degree tilt by hand.
    ASSERT_EQ(bisphere("stitch plain.png -o pitched-back.png --pitch 10").exitCode, 0);
    // One batch holds both inputs: pitched.png is levelled by its XMP pose, plain.png by its
    // lines, with a notice for the latter.
    const Outcome level = bisphere("stitch pitched.png plain.png --out-dir level --level");
    ASSERT_EQ(level.exitCode, 0) << level.err;
    EXPECT_NE(level.out.find("'plain.png': no camera pose in its metadata; levelled by the "
                             "picture's vertical lines (tilted "),
              std::string::npos)
        << level.out;
    EXPECT_LT(psnr("as-is.png"), 25.0);
    EXPECT_GT(psnr("pitched-back.png"), 35.0);
    // The batch writes JPEG by default, hence the lower floor than the PNG run above.
    EXPECT_GT(psnr("level/pitched-pano.jpg"), 30.0);  // JPEG
    // Much nearer level (13.6 dB as it is, 16.2 levelled: at 640x320 the
    // scene's few lines leave a degree or two; PictureLevelTest measures the
    // angle itself on a room).
    EXPECT_GT(psnr("level/plain-pano.jpg"), psnr("as-is.png") + 2.0);
}

TEST_F(CliTest, PictureOptionsThatCannotWorkAreUsageErrors) {
    // Each option set conflicts with itself or with the photo: --level with --pitch, and --blend
    // outside 0.1 to 30. Each must be a usage error naming the option.
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"--level --pitch 3", "--pitch"},
        {"--blend 0", "--blend"},
        {"--blend 45", "--blend"},
    };
    for (const auto& c : cases) {
        const Outcome run =
            bisphere(std::string("stitch '" BISPHERE_EXAMPLE "' -o x.jpg ") + c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
    }
    // The GL engine keeps its own blend.
    const Outcome gl = bisphere("stitch '" BISPHERE_EXAMPLE "' -o x.jpg --engine gl --blend 5");
    // A GL run with --blend is refused with exit 1, not 2, naming the CPU engine.
    EXPECT_EQ(gl.exitCode, 1);
    EXPECT_NE(gl.err.find("CPU engine"), std::string::npos) << gl.err;
    // No case may leave a file in the test's folder, not even a partial x.jpg.
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Command lines a new user might type: each is refused with exit code 2 and
// one line that says what is wrong in words, with nothing written.
TEST_F(CliTest, UsageErrorsSayWhatIsWrongInOneLine) {
    // The trailing space lets each case append its options to a stitch of the example.
    const std::string photo = "stitch '" BISPHERE_EXAMPLE "' -o x.jpg ";
    // Several cases concern numbers: "nan" and "inf" are not numbers to the tool, a width past 32
    // bits is named as typed, and options meant for video output or video input are refused on a
    // photo.
    const struct {
        std::string arguments;
        int exitCode;
        const char* says;
    } cases[] = {
        {"stich x.jpg", 2, "stitch, make-afn, calibrate, synth, scene, info"},
        {photo + "--fov abc", 2, "--fov: 'abc' is not a number"},
        {photo + "--fov 400", 2, "--fov is 400; it must be at least 90 and below 360 degrees"},
        {photo + "--fov nan", 2, "'nan' is not a number"},
        {photo + "--blend 45", 2, "45 is out of range: 0.1 to 30"},
        {photo + "--quality 0x10", 2, "'0x10' is not a whole number (1 to 100)"},
        {"scene -o s.png --samples 17", 2, "17 is out of range: 1 to 16"},
        {photo + "--yaw nan", 2, "--yaw: 'nan' is not a number"},
        {photo + "--pitch inf", 2, "--pitch: 'inf' is not a number"},
        {photo + "--roll -inf", 2, "--roll: '-inf' is not a number"},
        {photo + "--yaw 400", 2, "--yaw: 400 is out of range: -360 to 360"},
        {photo + "--width 99999999999", 2,
         "'99999999999' is not a panorama width: a multiple of 4 from 64 to 8192"},
        {photo + "--frames 0", 2, "0 is out of range: at least 1"},
        {photo + "--crf 20", 2, "--crf is for a video output"},
        {photo + "--codec hevc", 2, "--codec is for a video output"},
        {photo + "--preset fast", 2, "--preset is for a video output"},
        {photo + "--bitrate 8M", 2, "--bitrate is for a video output"},
        {photo + "--start 3", 2, "--start is for a video output"},
        {photo + "--duration 3", 2, "--duration is for a video output"},
        {photo + "--frames 3", 2, "--frames is for a video output"},
        {photo + "--keep-partial", 2, "--keep-partial is for a video output"},
        {photo + "--at 3", 2, "--at picks a frame of a video input"},
        {photo + "--skip-existing --force", 2, "excludes --skip-existing"},
        // "-" is one photo through a pipe (standard input is empty here).
        {"stitch - a.jpg -o x.jpg", 2, "'-' reads one photo from standard input"},
        {"stitch - --out-dir out", 2, "not --out-dir"},
        {"stitch -", 2, "name its panorama with -o"},
        {"stitch - -o x.mp4", 2, "must be .jpg or .png"},
        {"stitch clip.mp4 -o -", 2, "'clip.mp4' is a video"},
        {"stitch a.jpg b.jpg -o -", 2, "give one input"},
        {"stitch - -o x.jpg", 2, "standard input holds no JPEG or PNG photo"},
    };
    for (const auto& c : cases) {
        const Outcome run = bisphere(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        // Every refusal is exactly one line on standard error.
        EXPECT_EQ(lineCount(run.err), 1) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        // Numbers must be printed as the user typed them, not as std::to_string formats a double
        // ("400.000000"), so no case's error may contain "000000".
        EXPECT_EQ(run.err.find("000000"), std::string::npos) << c.arguments << ": " << run.err;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(CliTest, BatchGoesOnPastABadFileAndFailsAtTheEnd) {
    // 50 zero bytes have a .jpg name but no picture inside; the batch must go on to the example
    // and then exit 1.
    write("bad.jpg", std::vector<std::uint8_t>(50, 0));
    const Outcome run = bisphere("stitch bad.jpg '" BISPHERE_EXAMPLE "' --out-dir .");
    // Exit 1 even though one panorama was written: the batch fails at its end for the one bad
    // file.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("bad.jpg"), std::string::npos);
    // Not on a terminal: one plain line per panorama, no progress bar, and
    // the count of both at the end.
    EXPECT_EQ(run.out, "panorama: " + path("dual-fisheye-pano.jpg") +
                           " (1920x960)\ndone: 1 panorama, 1 failed\n");
    // The failed input leaves no output file beside the example's panorama.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.jpg", "dual-fisheye-pano.jpg"}));

    // --quiet keeps the error line and nothing else.
    std::system(("rm '" + path("dual-fisheye-pano.jpg") + "'").c_str());
    const Outcome quiet = bisphere("stitch bad.jpg '" BISPHERE_EXAMPLE "' --out-dir . --quiet");
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(quiet.out, "");
    // --quiet keeps standard error's line word for word.
    EXPECT_EQ(quiet.err, run.err);
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.jpg", "dual-fisheye-pano.jpg"}));
}

TEST_F(CliTest, FlipReadsTheFrameAndWritesThePanoramaBottomRowFirst) {
    // The frame is stored upside down. --flip reads it bottom row first and writes the panorama
    // bottom row first too, so flipping the output back must match the upright run.
    write("flipped.png", encodePng(flippedRows(example())));
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o upright.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch flipped.png --flip -o flipped-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image upright = readImage(path("upright.png"));
    const Image flipped = flippedRows(readImage(path("flipped-pano.png")));
    double sum = 0;
    // Both images come from the same example at the same size, so their rgb buffers line up byte
    // for byte.
    for (std::size_t i = 0; i < upright.rgb.size(); ++i)
        sum += std::abs(double(upright.rgb[i]) - double(flipped.rgb[i]));
    // The mean absolute difference per channel byte must be under 1.
    EXPECT_LT(sum / upright.rgb.size(), 1.0);
}

TEST_F(CliTest, ReplacesAnExistingOutputOnlyWithForce) {
    // A 3-byte file stands for an earlier output that must not be lost.
    write("pano.jpg", {1, 2, 3});
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg");
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    // Without --force the old bytes are left as they were.
    EXPECT_EQ(readFile(path("pano.jpg")), (std::vector<std::uint8_t>{1, 2, 3}));
    run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --force");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readImage(path("pano.jpg")).width, 1920);
    // Replacing it leaves no temporary or extra file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"pano.jpg"});
}

// A folder stands for its photos and videos in name order: not its other
// files, hidden files, the tool's own panoramas, or (without --recursive) its
// sub-folders. A re-run with --skip-existing leaves the panoramas there alone.
TEST_F(CliTest, FolderInputTakesItsPicturesAndReRunsSkipWhatExists) {
    // Each file in the folder tests one rule: b.jpg and a.png are photos; untitled is a JPEG known
    // by its first bytes; notes.txt is not a picture; .hidden.jpg is hidden; a-pano.jpg has the
    // tool's own panorama name; sub/c.jpg is in a sub-folder.
    const Image small = scaleImage(example(), 256, 128);
    ASSERT_EQ(::mkdir(path("shots").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("shots/sub").c_str(), 0755), 0);
    write("shots/b.jpg", encodeJpeg(small));
    write("shots/a.png", encodePng(small));
    write("shots/untitled", encodeJpeg(small));  // a JPEG by its first bytes
    write("shots/notes.txt", {'h', 'i', '\n'});
    write("shots/.hidden.jpg", encodeJpeg(small));
    write("shots/a-pano.jpg", {1, 2, 3});
    write("shots/sub/c.jpg", encodeJpeg(small));

    // The trailing slash is accepted. The outputs come in name order (a, b, untitled), and a.png's
    // panorama is a JPEG by default.
    Outcome run = bisphere("stitch shots/ --out-dir out");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "panorama: " + path("out/a-pano.jpg") +
                           " (256x128)\npanorama: " + path("out/b-pano.jpg") +
                           " (256x128)\npanorama: " + path("out/untitled-pano.jpg") +
                           " (256x128)\ndone: 3 panoramas\n");
    EXPECT_EQ(entries(path("out")),
              (std::vector<std::string>{"a-pano.jpg", "b-pano.jpg", "untitled-pano.jpg"}));

    // Again into the same folder, with one panorama made up, and sub-folders:
    // what exists is left as it is and counted apart.
    write("out/b-pano.jpg", {4, 5, 6});
    run = bisphere("stitch shots --out-dir out --recursive --skip-existing");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("panorama: " + path("out/c-pano.jpg")), std::string::npos) << run.out;
    // a, b and untitled already have panoramas there and count as 3 skipped; only sub/c.jpg, taken
    // now with --recursive, is new.
    EXPECT_NE(run.out.find("done: 1 panorama, 3 skipped, 0 failed\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(readFile(path("out/b-pano.jpg")), (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"a-pano.jpg", "b-pano.jpg",
                                                              "c-pano.jpg", "untitled-pano.jpg"}));
    // The input folder's own a-pano.jpg is never read as an input nor written over.
    EXPECT_EQ(readFile(path("shots/a-pano.jpg")), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Links among the sub-folders: each folder is walked once however many links
// lead to it, and a link to a folder that holds it (its parent, the root) is
// a loop, named in one line and not walked. The batch is the one without the
// links.
TEST_F(CliTest, RecursiveWalkTakesEachFolderOnceAndNamesLoops) {
    // Links made: sub/up points to .. (shots itself), root points to /, and zz-again points to
    // sub.
    const Image small = scaleImage(example(), 128, 64);
    ASSERT_EQ(::mkdir(path("shots").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("shots/sub").c_str(), 0755), 0);
    write("shots/a.jpg", encodeJpeg(small));
    write("shots/sub/c.jpg", encodeJpeg(small));
    ASSERT_EQ(::symlink("..", path("shots/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("/", path("shots/root").c_str()), 0);
    ASSERT_EQ(::symlink("sub", path("shots/zz-again").c_str()), 0);

    // The loops and repeats are reported on standard output, and the run still exits 0 with an
    // empty standard error.
    const Outcome run = bisphere("stitch shots --out-dir out --recursive");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("'shots/root' leads back to '/', which holds it: a loop, not walked"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("'shots/sub/up' leads back to '" + path("shots") +
                           "', which holds it: a loop, not walked"),
              std::string::npos)
        << run.out;
    // In name order, sub is walked before zz-again, so the link is the second way into the same
    // folder.
    EXPECT_NE(run.out.find("'shots/zz-again' leads to '" + path("shots/sub") +
                           "', walked already: not walked again"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("done: 2 panoramas\n"), std::string::npos) << run.out;
    EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"a-pano.jpg", "c-pano.jpg"}));
}

// Bytes of a file that are not text (a profile that is no JSON) are named in
// the one line of the error, never written to the terminal as they are.
TEST_F(CliTest, BytesThatAreNotTextAreNamedInErrors) {
    // 0xFF 0xFE is not valid text at the start of a JSON file.
    write("camera.json", {0xFF, 0xFE, '{'});
    const Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --camera camera.json");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("'camera.json': not JSON"), std::string::npos) << run.err;
    // The bad byte is named in hex rather than copied into the message.
    EXPECT_NE(run.err.find("byte 0xFF"), std::string::npos) << run.err;
    // Every byte of the error must be plain ASCII, below 0x80.
    for (const char c : run.err) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << run.err;
}

// Standard input is told by its first bytes: an endless stream that holds no
// picture is refused at once, not read up to the size limit first.
TEST_F(CliTest, StandardInputIsToldByItsFirstBytes) {
    // The third argument feeds /dev/zero to standard input. Zeros are no JPEG or PNG start, so the
    // refusal comes from the first bytes.
    const Outcome run = bisphere("stitch - -o x.jpg", "", "/dev/zero");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("standard input holds no JPEG or PNG photo"), std::string::npos)
        << run.err;
}

// ---- batches ---------------------------------------------------------------------

// Two inputs whose panoramas would land on the same file, or a panorama that
// would land on an input: the run is refused before anything is read or
// written, naming both inputs.
struct Collision {
    // name is the gtest name; arguments are the command; first and second are the two inputs the
    // error must quote.
    const char* name;
    const char* arguments;
    const char* first;
    const char* second;
};

class CollisionTest : public CliTest, public ::testing::WithParamInterface<Collision> {
  protected:
    // Each clash has its files here: d1/x.jpg and d2/x.jpg share a stem; d1/x-pano.jpg is where
    // d1/x.jpg's panorama would go; IMG.jpg and IMG.png both make IMG-pano.jpg; link.jpg is a
    // symbolic link to d1/x.jpg.
    void SetUp() override {
        CliTest::SetUp();
        const auto photo = readFile(BISPHERE_EXAMPLE);
        for (const char* folder : {"d1", "d2"}) ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
        write("d1/x.jpg", photo);
        write("d2/x.jpg", photo);
        write("d1/x-pano.jpg", photo);
        write("IMG.jpg", photo);
        write("IMG.png", encodePng(example()));
        ASSERT_EQ(::symlink("d1/x.jpg", path("link.jpg").c_str()), 0);
    }

    // Every file with its contents, in the test's folder and its subfolders.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> snapshot() const {
        // Folders are recorded with empty contents. A folder created by the run, such as out, then
        // shows as a difference.
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (const std::string sub : {"", "d1/", "d2/"})
            for (const std::string& name : entries(path(sub))) {
                struct stat info {};
                ::stat(path(sub + name).c_str(), &info);
                files.emplace_back(sub + name, S_ISDIR(info.st_mode) ? std::vector<std::uint8_t>{}
                                                                     : readFile(path(sub + name)));
            }
        return files;
    }
};

TEST_P(CollisionTest, IsRefusedBeforeAnyWorkNamingBothInputs) {
    const Collision& c = GetParam();
    // Taken after SetUp and before the run; every file, folder and content must be the same after.
    const auto before = snapshot();
    const Outcome run = bisphere(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(std::string("'") + c.first + "'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string("'") + c.second + "'"), std::string::npos) << run.err;
    // Refused before work starts, so nothing is printed on standard output.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(snapshot() == before) << "files were written, replaced or removed";
}

// Some cases carry --force, which must not let a clash through. ./d1//x.jpg is d1/x.jpg spelled
// another way. The link case writes to the very file its input resolves to.
INSTANTIATE_TEST_SUITE_P(
    Cli, CollisionTest,
    ::testing::Values(
        Collision{"same_name_in_two_folders", "stitch d1/x.jpg d2/x.jpg --out-dir out --force",
                  "d1/x.jpg", "d2/x.jpg"},
        Collision{"same_name_two_types", "stitch IMG.jpg IMG.png --out-dir out", "IMG.jpg",
                  "IMG.png"},
        Collision{"same_file_twice", "stitch d1/x.jpg ./d1//x.jpg", "d1/x.jpg", "./d1//x.jpg"},
        Collision{"panorama_over_an_input", "stitch d1/x.jpg d1/x-pano.jpg --force", "d1/x.jpg",
                  "d1/x-pano.jpg"},
        // link.jpg is a symbolic link to d1/x.jpg.
        Collision{"input_linked_to_the_output", "stitch link.jpg -o d1/x.jpg --force", "link.jpg",
                  "d1/x.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, MissingOutDirIsCreated) {
    write("photo.jpg", readFile(BISPHERE_EXAMPLE));
    write("small.png", encodePng(scaleImage(example(), 1280, 640)));
    // new/folder does not exist, and must be made with both of its levels.
    const Outcome run = bisphere("stitch photo.jpg small.png --out-dir new/folder --format png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(entries(path("new/folder")),
              (std::vector<std::string>{"photo-pano.png", "small-pano.png"}));
    // 1280x640 is stitched at its own size.
    EXPECT_EQ(readImage(path("new/folder/small-pano.png")).width, 1280);
}

// ---- the photo's metadata ------------------------------------------------------------

// The example photo as a camera would write it: EXIF with make, model, dates,
// place and exposure, an orientation, pixel dimensions, a thumbnail, and an
// ICC profile.
std::vector<std::uint8_t> cameraPhoto() {
    // Opened from memory: writeMetadata rewrites Exiv2's in-memory copy, which is then read back
    // whole through its io.
    const auto plain = readFile(BISPHERE_EXAMPLE);
    auto image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Maker";
    exif["Exif.Image.Model"] = "Dual 360";
    // Orientation 6 and the pixel dimensions describe the frame. The panorama test below expects
    // them dropped.
    exif["Exif.Image.Orientation"] = std::uint16_t(6);
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:17 10:20:30";
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.PixelXDimension"] = std::uint32_t(1920);
    exif["Exif.Photo.PixelYDimension"] = std::uint32_t(960);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 2400/100";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "2/1 21/1 300/100";
    const auto thumbnail = encodeJpeg(scaleImage(readImage(BISPHERE_EXAMPLE), 160, 80));
    // A 160x80 JPEG thumbnail of the frame, which the panorama must not keep.
    Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail.data(), static_cast<long>(thumbnail.size()));
    auto icc = testicc::profile();
    Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
    image->setIccProfile(profile);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf bytes = io.read(static_cast<long>(io.size()));
    io.close();
    // The returned bytes are the photo with all the metadata above written into it.
    return std::vector<std::uint8_t>(bytes.pData_, bytes.pData_ + bytes.size_);
}

class MetadataTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MetadataTest, PanoramaKeepsThePhotosExifAndProfileBesideGPano) {
    write("photo.jpg", cameraPhoto());
    const std::string output = std::string("pano.") + GetParam();
    const Outcome run = bisphere("stitch photo.jpg -o " + output);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    auto image = Exiv2::ImageFactory::open(path(output));
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    // The EXIF that still describes the panorama, compared as Exiv2 prints each value.
    const std::pair<const char*, const char*> kept[] = {
        {"Exif.Image.Make", "Maker"},
        {"Exif.Image.Model", "Dual 360"},
        {"Exif.Photo.DateTimeOriginal", "2024:05:17 10:20:30"},
        {"Exif.Photo.ExposureTime", "1/250"},
        {"Exif.GPSInfo.GPSLatitudeRef", "N"},
        {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 2400/100"},
        {"Exif.GPSInfo.GPSLongitude", "2/1 21/1 300/100"},
    };
    for (const auto& [key, value] : kept) {
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        ASSERT_NE(it, exif.end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }
    for (const char* key :
         {"Exif.Image.Orientation", "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension"})
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey(key)), exif.end()) << key << " no longer holds";
    // A thumbnail of the frame would not show the panorama, so none may be left.
    EXPECT_EQ(Exiv2::ExifThumbC(exif).copy().size_, 0) << "the thumbnail shows the frame";

    ASSERT_TRUE(image->iccProfileDefined());
    const Exiv2::DataBuf* icc = image->iccProfile();
    // The ICC profile must come through byte for byte.
    EXPECT_EQ(std::vector<std::uint8_t>(icc->pData_, icc->pData_ + icc->size_), testicc::profile());

    const Exiv2::XmpData& xmp = image->xmpData();
    const auto projection = xmp.findKey(Exiv2::XmpKey("Xmp.GPano.ProjectionType"));
    ASSERT_NE(projection, xmp.end());
    EXPECT_EQ(projection->toString(), "equirectangular");
    // The metadata must not change the panorama's size.
    EXPECT_EQ(readImage(path(output)).width, 1920);
}

// The same seen by the exiv2 command, where it is installed.
TEST_P(MetadataTest, Exiv2CommandShowsExifAndGPano) {
    if (std::system("command -v exiv2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiv2 command";
    write("photo.jpg", cameraPhoto());
    const std::string output = std::string("pano.") + GetParam();
    ASSERT_EQ(bisphere("stitch photo.jpg -o " + output).exitCode, 0);
    const std::string listing = path("listing.txt");
    // `exiv2 -pe` lists EXIF keys with their values, so a key's presence is a substring check.
    ASSERT_EQ(std::system(("exiv2 -pe '" + path(output) + "' >'" + listing + "'").c_str()), 0);
    const std::string exif = slurp(listing);
    for (const char* field : {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.DateTimeOriginal",
                              "Exif.GPSInfo.GPSLatitude", "Exif.Photo.ExposureTime"})
        EXPECT_NE(exif.find(field), std::string::npos) << field << " missing from\n" << exif;
    EXPECT_EQ(exif.find("Exif.Image.Orientation"), std::string::npos) << exif;
    ASSERT_EQ(std::system(("exiv2 -pX '" + path(output) + "' >'" + listing + "'").c_str()), 0);
    EXPECT_NE(slurp(listing).find("GPano:ProjectionType=\"equirectangular\""), std::string::npos);
}

// Each MetadataTest runs once for a JPEG and once for a PNG output.
INSTANTIATE_TEST_SUITE_P(Cli, MetadataTest, ::testing::Values("jpg", "png"),
                         [](const auto& info) { return std::string(info.param); });

// The photo's recorded pose goes on into its panorama as far as it still
// holds: the heading of the centre follows --yaw, and the pitch and roll stay
// only when the panorama was not turned or levelled.
TEST_F(CliTest, PanoramaKeepsThePhotosHeadingAndPoseWhereTheyHold) {
    // A 256x128 JPEG given a heading of 100, a pitch of 5 and a roll of -3 in its XMP.
    const auto plain = encodeJpeg(scaleImage(example(), 256, 128));
    auto image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
    image->readMetadata();
    image->xmpData()["Xmp.GPano.PoseHeadingDegrees"] = "100";
    image->xmpData()["Xmp.GPano.PosePitchDegrees"] = "5";
    image->xmpData()["Xmp.GPano.PoseRollDegrees"] = "-3";
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf bytes = io.read(static_cast<long>(io.size()));
    io.close();
    write("posed.jpg", std::vector<std::uint8_t>(bytes.pData_, bytes.pData_ + bytes.size_));

    const struct {
        const char* options;
        // For each GPano pose key, the value the panorama must carry, or null when the key must be
        // absent.
        const char *heading, *pitch, *roll;  // null: left out
    } cases[] = {
        {"", "100", "5", "-3"},
        {"--yaw 30", "70", nullptr, nullptr},
        {"--yaw 120", "340", nullptr, nullptr},
        {"--level", "100", nullptr, nullptr},
        {"--pitch 5 --roll -3", "100", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // --force because each case writes over the previous case's p.jpg.
        const Outcome run = bisphere(std::string("stitch posed.jpg -o p.jpg --force ") + c.options);
        ASSERT_EQ(run.exitCode, 0) << c.options << ": " << run.err;
        auto pano = Exiv2::ImageFactory::open(path("p.jpg"));
        pano->readMetadata();
        const Exiv2::XmpData& xmp = pano->xmpData();
        const std::pair<const char*, const char*> fields[] = {
            {"Xmp.GPano.PoseHeadingDegrees", c.heading},
            {"Xmp.GPano.PosePitchDegrees", c.pitch},
            {"Xmp.GPano.PoseRollDegrees", c.roll},
        };
        for (const auto& [key, value] : fields) {
            const auto it = xmp.findKey(Exiv2::XmpKey(key));
            if (!value) {
                EXPECT_EQ(it, xmp.end()) << c.options << ": " << key;
            } else if (it == xmp.end()) {
                ADD_FAILURE() << c.options << ": no " << key;
            } else {
                EXPECT_EQ(it->toString(), value) << c.options << ": " << key;
            }
        }
        // Whatever happens to the pose, the projection type is always written.
        EXPECT_NE(xmp.findKey(Exiv2::XmpKey("Xmp.GPano.ProjectionType")), xmp.end()) << c.options;
    }
}

// A photo through a pipe: "-" reads it from standard input and -o - writes the
// panorama to standard output, JPEG unless --format png, with the same bytes
// (metadata included) as from file to file, and every message on standard
// error.
TEST_P(MetadataTest, PhotoThroughAPipeGivesTheSameBytesAsFiles) {
    const std::string type = GetParam();
    // The name has no extension, so the input is known by its first bytes.
    write("in", cameraPhoto());  // named as no picture: told by its first bytes
    const Outcome files = bisphere("stitch in -o file." + type);
    ASSERT_EQ(files.exitCode, 0) << files.err;
    // The third argument feeds the file to standard input; "-o -" writes the panorama to standard
    // output.
    const Outcome piped = bisphere("stitch - -o - --format " + type, "", path("in"));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    // The one message goes to standard error, with standard output named in place of a path.
    EXPECT_EQ(piped.err, "panorama: standard output (1920x960)\n");
    const std::vector<std::uint8_t> expected = readFile(path("file." + type));
    EXPECT_TRUE(piped.out == std::string(expected.begin(), expected.end()))
        << piped.out.size() << " bytes on standard output, " << expected.size() << " in the file";
    // No file named "-" or other stray output may appear in the test's folder.
    EXPECT_EQ(entries(), (std::vector<std::string>{"file." + type, "in"}));
}

// ---- lenses, terminal output, version and help -----------------------------------------

Image swappedHalves(const Image& frame) {
    // Exchanges the left and right halves of each row; 3 bytes per pixel, half * 3 bytes per half.
    Image out(frame.width, frame.height);
    const int half = frame.width / 2;
    for (int y = 0; y < frame.height; ++y) {
        std::copy_n(frame.pixel(0, y), half * 3, out.pixel(half, y));
        std::copy_n(frame.pixel(half, y), half * 3, out.pixel(0, y));
    }
    return out;
}

TEST_F(CliTest, SwapLensesTakesTheFrontLensFromTheLeftHalf) {
    write("swapped.png", encodePng(swappedHalves(example())));
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o usual.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch swapped.png --swap-lenses -o swapped-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Identical RGB bytes: --swap-lenses must undo the swap exactly.
    EXPECT_EQ(readImage(path("swapped-pano.png")).rgb, readImage(path("usual.png")).rgb);
}

// The example's lenses between black bars in a 16:9 frame, and stacked,
// give the panorama of the 2:1 frame; any panorama size can be asked for.
TEST_F(CliTest, LayoutsAndPanoramaSizes) {
    const Image plain = example();
    const int h = plain.height, w = plain.width;
    // For the example's 1920x960 frame, bars is 1920x1080 (960 * 9 / 8) with the picture at row 60
    // (960 / 16). stacked is 960x1920, holding the left square on top and the right square below.
    Image bars(w, h * 9 / 8), stacked(h, 2 * h);
    for (int y = 0; y < h; ++y) {
        std::copy_n(plain.pixel(0, y), 3 * w, bars.pixel(0, y + h / 16));
        std::copy_n(plain.pixel(0, y), 3 * h, stacked.pixel(0, y));
        std::copy_n(plain.pixel(h, y), 3 * h, stacked.pixel(0, y + h));
    }
    write("bars.png", encodePng(bars));
    write("stacked.png", encodePng(stacked));
    // The reference is the CPU engine's panorama of the plain frame, since the layout cases need
    // --engine cpu.
    Outcome run = bisphere("stitch '" BISPHERE_EXAMPLE "' -o plain.png --engine cpu");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image reference = readImage(path("plain.png"));
    for (const char* args : {"bars.png --layout side-by-side -o bars-pano.png",
                             "stacked.png --layout stacked -o stacked-pano.png"}) {
        SCOPED_TRACE(args);
        run = bisphere(std::string("stitch ") + args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The output name is whatever follows "-o " in the case's arguments.
        const std::string out = std::string(args).substr(std::string(args).find("-o ") + 3);
        const Image panorama = readImage(path(out));
        ASSERT_EQ(panorama.width, w);
        // Above 45 dB: the same pixels, moved into another frame.
        EXPECT_GT(test::psnrAwayFromSeams(panorama, reference, 0.0), 45.0);
    }
    // Found by calibration instead of said: the same panorama, near enough.
    run = bisphere("stitch bars.png --auto-calibrate -o bars-auto.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Circles found by --auto-calibrate are held to the lower floor of 35 dB.
    EXPECT_GT(test::psnrAwayFromSeams(readImage(path("bars-auto.png")), reference, 0.0), 35.0);
    // calibrate writes a camera profile, and the next run stitches with it through --camera.
    run = bisphere("calibrate bars.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch bars.png --camera camera.json -o bars-camera.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(test::psnrAwayFromSeams(readImage(path("bars-camera.png")), reference, 0.0), 35.0);
    // --size sets the panorama's size apart from the frame's.
    run = bisphere("stitch bars.png --layout side-by-side --size 640x320 -o small.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readImage(path("small.png")).height, 320);
    run = bisphere("stitch '" BISPHERE_EXAMPLE "' --width 2560 -o large.jpg");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // --width 2560 gives a 2:1 panorama, so its height is 1280.
    EXPECT_EQ(readImage(path("large.jpg")).height, 1280);
}

// What a terminal `columns` wide shows after `text`: carriage returns, "clear
// to the end of the line" and line feeds are followed, long lines wrap.
std::vector<std::string> terminalRows(const std::string& text, std::size_t columns) {
    // Follows only what the tool writes: carriage return, line feed, ESC [ K and printable
    // characters. There is no cursor movement upwards, so the current row is always the last one.
    std::vector<std::string> rows(1);
    std::size_t row = 0, column = 0;
    auto newRow = [&] {
        ++row;
        column = 0;
        // A new row is added only when the cursor steps past the last one.
        if (row == rows.size()) rows.emplace_back();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            newRow();
        } else if (text.compare(i, 3, "\033[K") == 0) {
            // ESC [ K cuts the row at the cursor. i += 2, with the loop's ++i, steps over its
            // three characters.
            rows[row].resize(std::min(rows[row].size(), column));
            i += 2;
        } else {
            // As on a terminal, the wrap happens at the next character after the last column is
            // filled, not when it is filled.
            if (column == columns) newRow();
            // A carriage return followed by fewer characters leaves the old row's tail; writing
            // past the end pads with spaces.
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column++] = c;
        }
    }
    return rows;
}

// On a terminal, a batch shows a bar that counts failures; notices, errors and
// results are printed above it, whole; the bar gives way to a summary.
TEST_F(CliTest, ProgressBarOnATerminalCountsFailuresAndEndsWithASummary) {
    // `script` runs the tool on a pseudo-terminal, so it behaves as if on a terminal.
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script command";
    // 120 characters in the name make the lines about it longer than 80 columns, so they wrap.
    const std::string longName(120, 'n');
    write(longName + ".jpg", readFile(BISPHERE_EXAMPLE));
    write("bad.jpg", std::vector<std::uint8_t>(50, 0));
    write("odd.png", encodePng(scaleImage(example(), 1002, 501)));
    const std::string command = "stty cols 80; '" BISPHERE_CLI "' stitch " + longName +
                                ".jpg bad.jpg odd.png --out-dir out --format png";
    const std::string log = path("terminal.log");
    // `script -qec` runs the command quietly and passes on its exit status. Its own record goes to
    // /dev/null, while what the terminal shows is captured in the log.
    std::system(("cd '" + folder + "' && script -qec \"" + command + "\" /dev/null >'" + log +
                 "' </dev/null")
                    .c_str());
    const std::string shown = slurp(log);
    EXPECT_NE(shown.find("1 failed"), std::string::npos) << shown;

    std::vector<std::string> rows;
    // Rows left blank by the emulation are dropped.
    for (const std::string& row : terminalRows(shown, 80))
        if (row.find_first_not_of(' ') != std::string::npos) rows.push_back(row);
    ASSERT_FALSE(rows.empty());
    // The last row must be the summary, not the bar.
    EXPECT_EQ(rows.back(), "done: 2 panoramas, 1 failed");
    int errors = 0, notices = 0;
    for (const std::string& row : rows) {
        // A row starting with '[' would be part of the bar left on the screen.
        EXPECT_NE(row[0], '[') << "a piece of the bar is left:\n" << row;
        // rfind(prefix, 0) == 0 is a starts-with test; each line must be shown once and whole, at
        // the start of a row.
        errors += row.rfind("bisphere: 'bad.jpg'", 0) == 0;
        notices += row.rfind("'odd.png': scaling 1002x501 to 1000x500", 0) == 0;
    }
    EXPECT_EQ(errors, 1) << shown;
    EXPECT_EQ(notices, 1) << shown;
}

TEST_F(CliTest, VersionIsTheProjectsAndHelpTalksOnlyOfWhatACommandTakes) {
    const Outcome version = bisphere("--version");
    EXPECT_EQ(version.exitCode, 0);
    // The version printed must be the project's BISPHERE_VERSION, on one line.
    EXPECT_EQ(version.out, "bisphere " BISPHERE_VERSION "\n");

    const Outcome synth = bisphere("synth --help");
    EXPECT_EQ(synth.exitCode, 0);
    // Help for synth must not mention tables, and help for make-afn must not say tables are given:
    // each describes only its own command.
    EXPECT_EQ(synth.out.find("table"), std::string::npos) << synth.out;
    const Outcome makeAfn = bisphere("make-afn --help");
    EXPECT_EQ(makeAfn.exitCode, 0);
    EXPECT_EQ(makeAfn.out.find("tables are given"), std::string::npos) << makeAfn.out;
}

// One refused command: its arguments, the files it finds, a word its error
// line must contain and its exit code (2 for a usage error).
struct Refusal {
    // name is the gtest name; prepare writes the files the case needs; prefix is shell text run
    // before the command, such as a ulimit.
    const char* name;
    void (*prepare)(const CliTest&);
    const char* arguments;
    const char* reason;
    // 1 for a failure while running; the usage cases give 2.
    int exitCode = 1;
    const char* prefix = "";
};

class CliRefusalTest : public CliTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CliRefusalTest, OneLineOnStderrNonZeroExitAndNoOutputFile) {
    const Refusal& r = GetParam();
    // Runs before the listing, so the files it writes count as already there.
    r.prepare(*this);
    const std::vector<std::string> before = entries();
    const Outcome run = bisphere(r.arguments, r.prefix);
    EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    // The one error line starts with the tool's name.
    EXPECT_EQ(run.err.rfind("bisphere: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    // Only names are compared: no file may appear, or be removed, by a refused run.
    EXPECT_EQ(entries(), before) << "files appeared or vanished";
}

// Prepare step for cases that need no files.
void nothing(const CliTest&) {}

void examplePieces(const CliTest& t) {
    auto bytes = readFile(BISPHERE_EXAMPLE);
    // A third of the example's bytes: a JPEG that starts well and then stops.
    bytes.resize(bytes.size() / 3);
    t.write("truncated.jpg", bytes);
    t.write("text.jpg", {'h', 'e', 'l', 'l', 'o'});
    // 300x300 is not 2:1, and tiny.png's 40x30 is below the layout's 64-pixel minimum side.
    t.write("square.png", encodePng(scaleImage(readImage(BISPHERE_EXAMPLE), 300, 300)));
    t.write("tiny.png", encodePng(scaleImage(readImage(BISPHERE_EXAMPLE), 40, 30)));
    // A profile of a camera with 2:1 frames (version 1: lenses in halves).
    const std::string lens =
        R"({"projection": "equidistant", "fieldOfView": 190.0, "circle": {"centerX": 0.5,)"
        R"( "centerY": 0.5, "radius": 0.5}, "mounting": {"yaw": 0, "pitch": 0, "roll": 0}})";
    // A version 1 profile has no frame, so it fits only 2:1 frames with a lens in each half. The
    // 300x300 frame is refused for that reason.
    const std::string profile = R"({"format": "bisphere camera profile", "version": 1,)"
                                R"( "lenses": {"A": )" +
                                lens + R"(, "B": )" + lens + "}}";
    t.write("halves.json", std::vector<std::uint8_t>(profile.begin(), profile.end()));
}

void tables(const CliTest& t) {
    const CliTest& test = t;
    test.write("a.afn", makeAfnTable(LensModel(LensId::A, LensParams{})));
    test.write("b.afn", makeAfnTable(LensModel(LensId::B, LensParams{})));
    auto swapped = makeAfnTable(LensModel(LensId::B, LensParams{}));
    // A valid lens B table with its first and fourth bytes swapped; lens B's table reader must
    // refuse it.
    std::swap(swapped[0], swapped[3]);
    test.write("wrong-version.afn", swapped);
    // 1000 zero bytes, refused as lens A's table.
    test.write("short.afn", std::vector<std::uint8_t>(1000, 0));
}

// 4294967300 is 2^32 + 4, which must not wrap to 4, and 2147483647x1073741824 is (2^31 - 1) x 2^30
// pixels. "ulimit -f 100" caps the file size so the write fails as a full disk would, and the
// unchanged listing shows that the partial file is removed.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliRefusalTest,
    ::testing::Values(
        Refusal{"missing_input", nothing, "stitch nowhere.jpg -o pano.jpg", "nowhere.jpg"},
        Refusal{"input_is_an_empty_folder", nothing, "stitch . -o pano.jpg",
                "the folder '.' holds no photos or videos"},
        Refusal{"not_a_picture", examplePieces, "stitch text.jpg -o pano.jpg", "not a JPEG or PNG"},
        Refusal{"truncated_jpeg", examplePieces, "stitch truncated.jpg -o pano.jpg",
                "corrupt JPEG"},
        Refusal{"not_two_to_one", examplePieces, "stitch square.png -o pano.jpg",
                "with --layout side-by-side|stacked, a camera profile (--camera) or "
                "--auto-calibrate"},
        Refusal{"not_the_profiles_frame", examplePieces,
                "stitch square.png --camera halves.json -o pano.jpg",
                "300x300 does not fit the camera profile 'halves.json', which is for 2:1 frames "
                "with a lens in each half"},
        Refusal{"layout_frame_too_small", examplePieces,
                "stitch tiny.png --layout stacked -o pano.jpg", "64 to 8192 pixels a side"},
        Refusal{"layout_on_the_gl_engine", examplePieces,
                "stitch square.png --layout stacked --engine gl -o pano.jpg", "need --engine cpu"},
        Refusal{"panorama_size_not_two_to_one", nothing,
                "stitch '" BISPHERE_EXAMPLE "' --size 1000x499 -o pano.jpg", "not a panorama size",
                2},
        Refusal{"panorama_width_odd_height", nothing,
                "stitch '" BISPHERE_EXAMPLE "' --width 1002 -o pano.jpg",
                "1002 is not a panorama width", 2},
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
                "File too large", 1, "ulimit -f 100;"},
        // Usage errors.
        Refusal{"usage_error", nothing, "stitch", "inputs", 2},
        Refusal{"unknown_command", nothing, "stich x.jpg", "unknown command 'stich'", 2},
        // Lens settings outside their physical ranges, named with the range.
        Refusal{"impossible_lens", nothing, "make-afn --out-a a.afn --fov 400", "fov", 2},
        Refusal{"lens_without_circle", nothing, "make-afn --out-a a.afn --circle-a 0.5,0.5,0",
                "radius", 2},
        Refusal{"field_of_view_1e_minus_300", nothing, "make-afn --out-a a.afn --fov 1e-300",
                "--fov is 1e-300; it must be at least 90 and below 360 degrees", 2},
        Refusal{"radius_1e_minus_300", nothing, "make-afn --out-a a.afn --circle-b 0.5,0.5,1e-300",
                "--circle-b radius is 1e-300; it must be above 0.05 and at most 2", 2},
        Refusal{"centre_far_outside", nothing, "synth -o f.png --size 64x32 --circle-a 0.5,2.5,0.5",
                "--circle-a centre y is 2.5; it must be from -1 to 2", 2},
        Refusal{"roll_huge", nothing,
                "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --rotate-b 0,0,1e300",
                "--rotate-b roll is 1e+300; it must be from -360 to 360 degrees", 2},
        Refusal{"make_afn_without_outputs", nothing, "make-afn", "--out-a", 2},
        Refusal{"one_output_for_two_inputs", examplePieces, "stitch text.jpg square.png -o m.jpg",
                "--out-dir", 2},
        Refusal{"empty_table_path", tables,
                "stitch '" BISPHERE_EXAMPLE "' -o pano.jpg --afn-a '' --afn-b b.afn", "--afn-a", 2},
        Refusal{"empty_output_path", nothing, "stitch '" BISPHERE_EXAMPLE "' -o ''", "--output", 2},
        Refusal{"synth_not_two_to_one", nothing, "synth -o f.png --size 100x100", "twice", 2},
        Refusal{"synth_truth_is_the_frame", nothing, "synth -o f.png --size 64x32 --truth ./f.png",
                "same file", 2},
        Refusal{"synth_truth_exists", existingTruth, "synth -o f.png --size 64x32 --truth t.png",
                "--force"},
        Refusal{"synth_falloff_above_1", nothing, "synth -o f.png --size 64x32 --falloff 1.5",
                "--falloff", 2},
        Refusal{"synth_panorama_and_scene", existingTruth, "synth t.png -o f.png --scene detailed",
                "either", 2},
        Refusal{"synth_lens_truth_at_infinity", nothing,
                "synth -o f.png --size 64x32 --lens-truth l.png", "--scene room", 2},
        Refusal{"synth_lens_truth_is_the_truth", nothing,
                "synth -o f.png --size 64x32 --scene room --truth t.png --lens-truth t.png",
                "same file", 2},
        Refusal{"synth_rig_outside_the_room", nothing,
                "synth -o f.png --size 64x32 --scene room --position 0,3,0", "inside the room", 2},
        Refusal{"synth_rig_placed_at_infinity", nothing,
                "synth -o f.png --size 64x32 --position 0,1,0", "--scene room", 2},
        Refusal{"size_not_a_size", nothing, "synth -o f.png --size abc", "'abc'", 2},
        Refusal{"size_past_32_bits", nothing, "scene -o s.png --size 4294967300x2",
                "'4294967300x2'", 2},
        Refusal{"size_too_many_pixels", nothing, "scene -o s.png --size 2147483647x1073741824",
                "'2147483647x1073741824'", 2},
        Refusal{"size_zero", nothing, "scene -o s.png --size 4x0", "'4x0'", 2},
        Refusal{"size_with_sign", nothing, "scene -o s.png --size +4x2", "'+4x2'", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
