// The bisphere tool given bad pictures and bad places to write, one row per
// case: each bad input is refused with one line on standard error, a non-zero
// exit and no file left behind; each unusual but valid picture layout is
// converted (checked pixel by pixel on the decoder) and stitched; outputs are
// written whole or not at all.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "PictureMakers.h"
#include "Sanitizers.h"
#include "ToolRunner.h"
#include "imageio/ImageIO.h"
#include "lens/AfnTable.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace {

using pictures::Bytes;

using toolrun::lineCount;
using toolrun::Outcome;
using toolrun::slurp;

Bytes slurpBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ToolTest : public toolrun::ToolRunner {
  protected:
    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
};

void expectOneLineRefusal(const Outcome& run, const std::string& reason) {
    EXPECT_NE(run.exitCode, 0);
    EXPECT_LT(run.exitCode, 128) << "ended by a signal\n" << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("bisphere: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos)
        << "expected '" << reason << "' in: " << run.err;
}

// ---- inputs the tool must refuse ---------------------------------------------------

Bytes cut(Bytes b, double fraction) {
    b.resize(static_cast<size_t>(static_cast<double>(b.size()) * fraction));
    return b;
}

// The offset of a JPEG frame header (FF C0 or FF C2).
size_t frameHeader(const Bytes& b) {
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) return i;
    return 0;
}

Bytes jpegWithComponents(int count) {
    Bytes b = pictures::jpeg(64, 32, JCS_RGB, 3);
    b[frameHeader(b) + 9] = static_cast<std::uint8_t>(count);
    return b;
}

Bytes jpegOfWidth(std::uint16_t width) {
    Bytes b = pictures::jpeg(64, 32, JCS_RGB, 3);
    b[frameHeader(b) + 7] = static_cast<std::uint8_t>(width >> 8);
    b[frameHeader(b) + 8] = static_cast<std::uint8_t>(width);
    return b;
}

Bytes pngWithBrokenData() {
    Bytes b = pictures::png(64, 32, PNG_FORMAT_RGB);
    for (size_t i = 8; i + 8 < b.size(); ++i)
        if (std::memcmp(&b[i], "IDAT", 4) == 0) {
            b[i + 10] ^= 0x55;  // inside the compressed data: the checksum no longer matches
            break;
        }
    return b;
}

// A progressive JPEG claiming a huge frame: libjpeg would set up buffers for
// the whole frame as soon as decompression starts.
Bytes progressiveClaiming(std::uint16_t width, std::uint16_t height) {
    Bytes b = pictures::jpeg(16, 8, JCS_RGB, 3, true);
    const size_t at = frameHeader(b);
    b[at + 5] = static_cast<std::uint8_t>(height >> 8);
    b[at + 6] = static_cast<std::uint8_t>(height);
    b[at + 7] = static_cast<std::uint8_t>(width >> 8);
    b[at + 8] = static_cast<std::uint8_t>(width);
    return b;
}

struct InputRefusal {
    std::string name;
    std::string file;               // as given on the command line
    std::function<Bytes()> make;    // null: the file does not exist
    std::string reason;             // the error line contains this
    bool underMemoryLimit = false;  // run with 1 GB of address space
};

void PrintTo(const InputRefusal& r, std::ostream* os) {
    *os << r.name;
}

class InputRefusals : public ToolTest, public ::testing::WithParamInterface<InputRefusal> {};

TEST_P(InputRefusals, OneLineNonZeroExitNoFileLeft) {
    const InputRefusal& r = GetParam();
    if (r.make) write(r.file, r.make());
    const std::vector<std::string> before = entries();
    std::string prefix;
    if (r.underMemoryLimit) {
#ifdef BISPHERE_ASAN
        // AddressSanitizer reserves terabytes of address space for its shadow.
#else
        prefix = "ulimit -v 1048576;";
#endif
    }
    const Outcome run = bisphere("stitch '" + r.file + "' -o pano.jpg", prefix);
    expectOneLineRefusal(run, r.reason);
    EXPECT_EQ(entries(), before) << "files appeared or vanished";
}

const InputRefusal kInputRefusals[] = {
    {"missing_file", "missing.jpg", nullptr, "No such file"},
    {"empty_file", "empty.jpg", [] { return Bytes(); }, "not a JPEG or PNG"},
    {"text_file", "text.png", [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; },
     "not a JPEG or PNG"},
    {"jpeg_signature_only", "sig.jpg",
     [] {
         return Bytes{0xFF, 0xD8, 0xFF};
     },
     "corrupt JPEG"},
    {"png_signature_only", "sig.png",
     [] { return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }, "corrupt PNG"},
    {"jpeg_truncated_in_header", "t.jpg",
     [] { return cut(pictures::jpeg(64, 32, JCS_RGB, 3), 0.1); }, "corrupt JPEG"},
    {"jpeg_truncated_in_data", "t.jpg", [] { return cut(pictures::jpeg(64, 32, JCS_RGB, 3), 0.8); },
     "corrupt JPEG"},
    {"png_truncated_in_header", "t.png",
     [] { return cut(pictures::png(64, 32, PNG_FORMAT_RGB), 0.3); }, "corrupt PNG"},
    {"png_truncated_in_data", "t.png",
     [] { return cut(pictures::png(64, 32, PNG_FORMAT_RGB), 0.8); }, "corrupt PNG"},
    {"jpeg_corrupt_frame_header", "c.jpg", [] { return jpegWithComponents(0); }, "corrupt JPEG"},
    {"jpeg_two_components", "c.jpg", [] { return jpegWithComponents(2); }, "JPEG"},
    {"png_corrupt_data", "c.png", pngWithBrokenData, "corrupt PNG"},
    {"png_zero_pixels", "z.png", [] { return pictures::pngClaiming(0, 0); }, "corrupt PNG"},
    {"jpeg_zero_width", "z.jpg", [] { return jpegOfWidth(0); }, "corrupt JPEG"},
    {"png_one_pixel", "p.png", [] { return pictures::png(1, 1, PNG_FORMAT_RGB); }, "not a 2:1"},
    {"jpeg_one_pixel", "p.jpg", [] { return pictures::jpeg(1, 1, JCS_RGB, 3); }, "not a 2:1"},
    {"png_not_two_to_one", "n.png", [] { return pictures::png(60, 40, PNG_FORMAT_RGB); },
     "not a 2:1"},
    {"jpeg_not_two_to_one", "n.jpg", [] { return pictures::jpeg(64, 36, JCS_RGB, 3); },
     "not a 2:1"},
    // Headers that claim more than the limit of 2^27 pixels, refused before the
    // picture is allocated (the run has 1 GB of address space).
    {"png_claims_2p20_by_2p19", "h.png", [] { return pictures::pngClaiming(1u << 20, 1u << 19); },
     "corrupt PNG", true},
    {"png_claims_32768_by_16384", "h.png", [] { return pictures::pngClaiming(32768, 16384); },
     "more than the limit of 134217728 pixels", true},
    {"jpeg_claims_65000_by_32500", "h.jpg", [] { return pictures::jpegClaiming(65000, 32500); },
     "more than the limit of 134217728 pixels", true},
    {"progressive_jpeg_claims_65000_by_32500", "h.jpg",
     [] { return progressiveClaiming(65000, 32500); }, "more than the limit of 134217728 pixels",
     true},
    // Each scan makes the decoder go over the whole picture.
    {"jpeg_past_the_scan_limit", "s.jpg", [] { return pictures::jpegWithScans(64, 32, 101); },
     "more than 100 scans"},
};

INSTANTIATE_TEST_SUITE_P(Tool, InputRefusals, ::testing::ValuesIn(kInputRefusals),
                         [](const auto& info) { return info.param.name; });

// ---- picture layouts the tool converts ---------------------------------------------------

struct Layout {
    std::string name;
    std::string file;
    std::function<Bytes()> make;
    // The expected RGB of pixel (x, y), or null where the decoder is lossy.
    std::function<std::array<int, 3>(int, int)> expected;
    int tolerance = 0;
};

std::array<int, 3> grey(int x, int y) {
    const int g = pictures::sample(x, y, 0);
    return {g, g, g};
}
std::array<int, 3> colour(int x, int y) {
    return {pictures::sample(x, y, 0), pictures::sample(x, y, 1), pictures::sample(x, y, 2)};
}
std::array<int, 3> black(int, int) {
    return {0, 0, 0};
}
std::array<int, 3> paletteGrey(int x, int y) {
    const int g = (pictures::sample(x, y, 0) >> 5) * 36;
    return {g, g, g};
}

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

class Layouts : public ToolTest, public ::testing::WithParamInterface<Layout> {};

// The decoder gives the expected RGB pixels, and the tool stitches the picture.
TEST_P(Layouts, AreConvertedAndStitched) {
    const Layout& l = GetParam();
    const Bytes bytes = l.make();
    const bisphere::Image image = bisphere::decodeImage(bytes.data(), bytes.size());
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 32);
    int worst = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::array<int, 3> want = l.expected(x, y);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(image.pixel(x, y)[c] - want[c]));
        }
    EXPECT_LE(worst, l.tolerance) << "largest difference from the expected pixels";

    write(l.file, bytes);
    const Outcome run = bisphere("stitch '" + l.file + "' -o pano.png");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const bisphere::Image pano = bisphere::readImage(path("pano.png"));
    EXPECT_EQ(pano.width, 64);
    EXPECT_EQ(pano.height, 32);
}

const Layout kLayouts[] = {
    {"png_grey", "g.png", [] { return pictures::png(64, 32, PNG_FORMAT_GRAY); }, grey},
    {"png_grey_opaque_alpha", "ga.png", [] { return pictures::png(64, 32, PNG_FORMAT_GA, 255); },
     grey},
    {"png_rgba_opaque", "rgba.png", [] { return pictures::png(64, 32, PNG_FORMAT_RGBA, 255); },
     colour},
    {"png_rgba_transparent_on_black", "clear.png",
     [] { return pictures::png(64, 32, PNG_FORMAT_RGBA, 0); }, black},
    {"png_palette", "pal.png", [] { return pictures::png(64, 32, PNG_FORMAT_RGB_COLORMAP); },
     paletteGrey},
    {"png_16_bit", "wide.png", [] { return pictures::png16(64, 32); }, colour},
    {"jpeg_grey", "g.jpg", [] { return pictures::jpeg(64, 32, JCS_GRAYSCALE, 1); }, grey, 12},
    {"jpeg_progressive", "p.jpg", [] { return pictures::jpeg(64, 32, JCS_RGB, 3, true); }, colour,
     16},
    {"jpeg_cmyk", "k.jpg", [] { return pictures::jpeg(64, 32, JCS_CMYK, 4); }, pictures::cmykAsRgb,
     16},
    {"jpeg_at_the_scan_limit", "s.jpg", [] { return pictures::jpegWithScans(64, 32, 100); }, grey,
     12},
    // Harmless warnings of the decoder: a later JFIF version, an unknown
    // colour transform code (taken as YCbCr, which it is).
    {"jpeg_jfif_2_01", "j.jpg",
     [] { return pictures::withJfifVersion(pictures::jpeg(64, 32, JCS_RGB, 3), 2, 1); }, colour,
     16},
    {"jpeg_adobe_unknown_transform", "a.jpg",
     [] { return pictures::withAdobeTransform(pictures::jpeg(64, 32, JCS_RGB, 3), 7); }, colour,
     16},
};

INSTANTIATE_TEST_SUITE_P(Tool, Layouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return info.param.name; });

// The smallest 2:1 picture is scaled up to the smallest size an engine takes
// and stitched: 64x32 for the CPU engine, 1280x640 for the GL one.
TEST_F(ToolTest, TwoByOnePixelsAreScaledUpAndStitched) {
    write("tiny.png", pictures::png(2, 1, PNG_FORMAT_RGB));
    Outcome run = bisphere("stitch tiny.png -o pano.jpg --engine cpu");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(bisphere::readImage(path("pano.jpg")).width, 64);
    run = bisphere("stitch tiny.png -o gl.jpg --engine gl");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(bisphere::readImage(path("gl.jpg")).width, 1280);
}

// ---- files that are not pictures or tables ------------------------------------------

// A FIFO or a device where a picture or a table belongs is refused without
// reading it; the run is bounded by `timeout` so that a hang fails the test
// instead of stalling the suite.
struct SpecialFile {
    std::string name;
    std::string arguments;
    std::string reason;
};

void PrintTo(const SpecialFile& s, std::ostream* os) {
    *os << s.name;
}

class SpecialFiles : public ToolTest, public ::testing::WithParamInterface<SpecialFile> {};

TEST_P(SpecialFiles, AreRefusedUnread) {
    write("frame.png", pictures::png(64, 32, PNG_FORMAT_RGB));
    write("b.afn", bisphere::makeAfnTable(bisphere::LensModel(bisphere::LensId::B, {})));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const std::vector<std::string> before = entries();
    expectOneLineRefusal(bisphere(GetParam().arguments, "timeout 120"), GetParam().reason);
    EXPECT_EQ(entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, SpecialFiles,
    ::testing::Values(
        SpecialFile{"fifo_as_the_input", "stitch fifo -o pano.jpg", "'fifo': not a regular file"},
        SpecialFile{"fifo_as_a_table", "stitch frame.png -o pano.jpg --afn-a fifo --afn-b b.afn",
                    "'fifo': not a regular file"},
        SpecialFile{"device_as_a_table",
                    "stitch frame.png -o pano.jpg --afn-a b.afn --afn-b /dev/zero",
                    "'/dev/zero': not a regular file"},
        SpecialFile{"fifo_as_a_camera_profile", "stitch frame.png -o pano.jpg --camera fifo",
                    "'fifo': not a regular file"},
        SpecialFile{"device_as_a_camera_profile", "make-afn --out-a a.afn --camera /dev/zero",
                    "'/dev/zero': not a regular file"}),
    [](const auto& info) { return info.param.name; });

// Files far larger than a table or a picture can be are refused by their
// size, before a byte is read: with 1 GB of address space, reading them whole
// would fail for lack of memory.
struct Oversized {
    std::string name;
    std::string arguments;
    off_t size;
    std::string reason;
};

void PrintTo(const Oversized& o, std::ostream* os) {
    *os << o.name;
}

class OversizedFiles : public ToolTest, public ::testing::WithParamInterface<Oversized> {};

TEST_P(OversizedFiles, AreRefusedByTheirSizeNamingThem) {
    const Oversized& o = GetParam();
    write("frame.png", pictures::png(64, 32, PNG_FORMAT_RGB));
    write("b.afn", bisphere::makeAfnTable(bisphere::LensModel(bisphere::LensId::B, {})));
    write("big", Bytes{});
    ASSERT_EQ(::truncate(path("big").c_str(), o.size), 0);  // sparse: no disk space used
    std::string prefix;
#ifndef BISPHERE_ASAN
    prefix = "ulimit -v 1048576;";
#endif
    const Outcome run = bisphere(o.arguments, prefix);
    expectOneLineRefusal(run, o.reason);
    EXPECT_NE(run.err.find("'big'"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, OversizedFiles,
    ::testing::Values(Oversized{"table_of_1_gib",
                                "stitch frame.png -o pano.jpg --afn-a big --afn-b b.afn",
                                off_t{1} << 30, "more than the limit of 114928 bytes"},
                      Oversized{"picture_over_1_gib", "stitch big -o pano.jpg",
                                (off_t{1} << 30) + 1, "more than the limit of 1073741824 bytes"}),
    [](const auto& info) { return info.param.name; });

// ---- outputs -------------------------------------------------------------------------

// A frame whose panorama is larger than the 4 KiB file size limit below.
class Outputs : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        write("frame.png", pictures::png(640, 320, PNG_FORMAT_RGB));
    }
};

TEST_F(Outputs, UnwritableFolderIsRefusedInOneLine) {
    // Not even root may create files in /proc.
    expectOneLineRefusal(bisphere("stitch frame.png -o /proc/pano.jpg"), "cannot write");
    expectOneLineRefusal(bisphere("stitch frame.png -o no/such/folder/pano.jpg"), "cannot write");
    EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

// A full disk: /dev/full accepts no byte, and the file size limit stops the
// write of a regular file part way. Neither leaves a file behind, and a link
// to the device is never written through.
TEST_F(Outputs, FullDiskLeavesNoFileBehind) {
    struct stat device {};
    ASSERT_EQ(::stat("/dev/full", &device), 0);
    ASSERT_EQ(::symlink("/dev/full", path("full.jpg").c_str()), 0);
    expectOneLineRefusal(bisphere("stitch frame.png -o full.jpg"), "already exists");

    expectOneLineRefusal(bisphere("stitch frame.png -o pano.jpg", "ulimit -f 8;"),
                         "File too large");
    EXPECT_EQ(entries(), (std::vector<std::string>{"frame.png", "full.jpg"}));

    // With --force the link is replaced by the panorama; the device is untouched.
    const Outcome forced = bisphere("stitch frame.png -o full.jpg --force");
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    struct stat after {};
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode)) << "/dev/full is no longer a device";
    EXPECT_EQ(after.st_rdev, device.st_rdev);
}

TEST_F(Outputs, ExistingOutputIsReplacedOnlyWithForce) {
    write("pano.jpg", Bytes{'k', 'e', 'e', 'p'});
    expectOneLineRefusal(bisphere("stitch frame.png -o pano.jpg"), "--force");
    EXPECT_EQ(slurpBytes(path("pano.jpg")), (Bytes{'k', 'e', 'e', 'p'}));
    const Outcome forced = bisphere("stitch frame.png -o pano.jpg --force");
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(bisphere::readImage(path("pano.jpg")).width, 640);
    EXPECT_EQ(entries(), (std::vector<std::string>{"frame.png", "pano.jpg"}));
    // The help says so.
    EXPECT_NE(bisphere("stitch --help").out.find("--force"), std::string::npos);
}

// An output that is a device or a FIFO is refused by every writer, even with
// --force, and left as it is: renaming a file over it would replace the node
// (as root, /dev/null itself). The frame is one calibrate fits, so that a
// writer that went ahead would reach its rename.
struct NodeOutput {
    std::string name;
    std::string arguments;  // NODE stands for the node's name
    bool device;            // a character device (made as root), else a FIFO
};

void PrintTo(const NodeOutput& n, std::ostream* os) {
    *os << n.name;
}

class NodeOutputs : public ToolTest, public ::testing::WithParamInterface<NodeOutput> {};

TEST_P(NodeOutputs, AreRefusedAndLeftAsTheyAre) {
    const NodeOutput& n = GetParam();
    using bisphere::LensId;
    using bisphere::LensModel;
    write("frame.png", bisphere::encodePng(bisphere::synthesizeFrame(LensModel(LensId::A, {}),
                                                                     LensModel(LensId::B, {}), 256,
                                                                     bisphere::detailedScene, 1)));
    const std::string node = path("node.png");
    if (n.device) {
        if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
        // The null device's numbers.
        if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            GTEST_SKIP() << "mknod: " << std::strerror(errno);
    } else {
        ASSERT_EQ(::mkfifo(node.c_str(), 0644), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    const std::vector<std::string> entriesBefore = entries();
    std::string arguments = n.arguments;
    arguments.replace(arguments.find("NODE"), 4, "node.png");

    const Outcome run = bisphere(arguments, "timeout 120");
    expectOneLineRefusal(run, "not a regular file");
    EXPECT_EQ(run.exitCode, 1);
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the node was replaced";
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(entries(), entriesBefore) << "files appeared or vanished";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, NodeOutputs,
    ::testing::Values(
        NodeOutput{"calibrate_over_a_device", "calibrate frame.png -o NODE --force", true},
        NodeOutput{"calibrate_over_a_fifo", "calibrate frame.png -o NODE --force", false},
        NodeOutput{"stitch_over_a_device", "stitch frame.png -o NODE --force", true},
        NodeOutput{"stitch_over_a_fifo", "stitch frame.png -o NODE --force", false},
        NodeOutput{"stitch_without_force", "stitch frame.png -o NODE", false},
        NodeOutput{"make_afn_over_a_fifo", "make-afn --out-a a.afn --out-b NODE --force", false},
        NodeOutput{"synth_over_a_device", "synth -o NODE --size 64x32 --force", true},
        NodeOutput{"scene_over_a_fifo", "scene -o NODE --size 64x32 --force", false}),
    [](const auto& info) { return info.param.name; });

// Names up to the longest a folder takes (255 bytes) are written; the
// temporary file beside them must not be longer.
TEST_F(Outputs, LongestFileNamesAreWritten) {
    for (const std::size_t length : {248, 251, 255}) {
        const std::string name = std::string(length - 4, 'p') + ".jpg";
        const Outcome run = bisphere("stitch frame.png -o " + name);
        EXPECT_EQ(run.exitCode, 0) << length << " bytes: " << run.err;
        EXPECT_EQ(bisphere::readImage(path(name)).width, 640);
    }
    EXPECT_EQ(entries().size(), 4u);
}

// Temporary files are named with their writer's process id; a run removes
// those of processes that are gone from the folder it writes into, and
// nothing else: not a live process's, not a name off the pattern by a
// character, not what is no regular file.
TEST_F(Outputs, StaleTemporaryFilesOfGoneProcessesAreRemoved) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child), live = std::to_string(::getpid());

    enum Kind { File, Folder, Link };
    struct Entry {
        std::string name;
        Kind kind;
        bool removed;
    };
    const std::vector<Entry> table = {
        {".bisphere-" + gone + "-a1B2c3", File, true},
        {".bisphere-" + gone + "-ZZZZZZ", File, true},
        {".bisphere-" + live + "-a1B2c3", File, false},
        {".bisphere-1-a1B2c3", File, false},  // init lives
        {".bisphere-" + gone + "-a1B2c", File, false},
        {".bisphere-" + gone + "-a1B2c34", File, false},
        {".bisphere-" + gone + "-a1B2c3.jpg", File, false},
        {".bisphere-" + gone + "-a1_2c3", File, false},
        {".bisphere-0" + gone + "-a1B2c3", File, false},
        {".bisphere--" + gone + "-a1B2c3", File, false},
        {".bisphere-" + gone + "a1B2c3", File, false},
        {".bisphere-99999999999-a1B2c3", File, false},
        {".bisphere-a1B2c3", File, false},
        {"bisphere-" + gone + "-a1B2c3", File, false},
        {".bisphere-" + gone + "-fold3r", Folder, false},
        {".bisphere-" + gone + "-l1nked", Link, false},
    };
    for (const Entry& e : table) {
        const int made = e.kind == File     ? (write(e.name, Bytes{'x'}), 0)
                         : e.kind == Folder ? ::mkdir(path(e.name).c_str(), 0755)
                                            : ::symlink("frame.png", path(e.name).c_str());
        ASSERT_EQ(made, 0) << e.name;
    }
    const Outcome run = bisphere("stitch frame.png -o pano.jpg");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<std::string> expected = {"frame.png", "pano.jpg"};
    for (const Entry& e : table)
        if (!e.removed) expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(slurp(path(".bisphere-" + live + "-a1B2c3")), "x");
}

// A run interrupted part way through a batch leaves whole panoramas and no
// partial or temporary file.
TEST_F(Outputs, InterruptedBatchLeavesOnlyWholeFiles) {
    ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> arguments = {BISPHERE_CLI, "stitch",   "--out-dir",
                                          "out",        "--format", "png"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "frame" + std::to_string(i) + ".png";
        write(name, pictures::png(64 + 2 * i, 32 + i, PNG_FORMAT_RGB));
        arguments.push_back(name);
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        std::system(("rm -f '" + path("out") + "'/* '" + path("out") + "'/.[!.]*").c_str());
        // Interrupt once the first panorama is reported written.
        std::string seen;
        ASSERT_NE(interruptWhenSeen(arguments, "panorama: ", signal, true, seen), -1);
        const std::vector<std::string> written = entries(path("out"));
        EXPECT_GE(written.size(), 1u) << seen;
        for (const std::string& name : written) {
            EXPECT_NE(name[0], '.') << "temporary file left: " << name;
            if (name[0] == '.') continue;
            EXPECT_NO_THROW({
                const bisphere::Image pano = bisphere::readImage(path("out/" + name));
                EXPECT_EQ(pano.width, 2 * pano.height) << name;
                EXPECT_GE(pano.width, 64) << name;
            }) << name;
        }
    }
}

}  // namespace
