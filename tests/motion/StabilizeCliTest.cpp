// bisphere stitch --stabilize and --horizon-lock on shaky clips whose true
// path is known: the shake left in the output from each motion source, the
// pan kept whole, rests held still, the horizon level, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "motion/ShakyClip.h"
#include "video/Av.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;
using toolrun::lineCount;
using toolrun::Outcome;
using toolrun::slurp;

// The clips of the suite: made once, in a folder of their own.
struct Clips {
    std::string folder;
    ShakySettings shaky, rolling, plain, gpmf, unreadable, resting, lagging, tilted;
};

Clips* clips = nullptr;

// The brief's figures at a small size: a 90 degree pan over 4 s with 2
// degrees RMS of shake, and discs moving through the scene.
ShakySettings shakySettings() {
    ShakySettings s;
    s.height = 128;
    s.frames = 120;
    s.fps = 30;
    s.movers = 6;
    s.motionTrack = true;
    return s;
}

class Stabilize : public toolrun::ToolRunner {
  protected:
    static void SetUpTestSuite() {
        video::silenceLibraryLog();
        char pattern[] = "/tmp/bisphere-shaky-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        clips = new Clips{pattern,         shakySettings(), shakySettings(),
                          shakySettings(), shakySettings(), shakySettings(),
                          shakySettings(), shakySettings(), shakySettings()};
        clips->gpmf.gpmf = true;
        clips->gpmf.movers = 0;
        clips->rolling.rollDegrees = 15;
        clips->rolling.movers = 0;
        clips->rolling.frames = 60;
        clips->plain.motionTrack = false;
        clips->plain.frames = 30;
        // Still for half a second at each end of the pan.
        clips->resting.frames = 150;
        clips->resting.restSeconds = 0.5;
        // A GPMF track none of whose packets can be read (a SCAL of 0).
        clips->unreadable.gpmf = true;
        clips->unreadable.gpmfScale = 0;
        clips->unreadable.movers = 0;
        clips->unreadable.frames = 30;
        // A track stamped 50 ms late.
        clips->lagging.movers = 0;
        clips->lagging.trackLag = 0.05;
        // A camera held tilted in a room, its track without gravity.
        clips->tilted.room = true;
        clips->tilted.height = 240;
        clips->tilted.frames = 60;
        clips->tilted.movers = 0;
        clips->tilted.panDegrees = 30;
        clips->tilted.tiltPitch = 8;
        clips->tilted.tiltRoll = -12;
        clips->tilted.accelerometer = false;
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf '" + clips->folder + "'").c_str());
        delete clips;
        clips = nullptr;
    }
    static std::string path(const std::string& name) { return clips->folder + "/" + name; }
    // The clip of that name, written on first use (each test runs on its own).
    static std::string clip(const std::string& name) {
        const std::pair<const char*, const ShakySettings*> all[] = {
            {"shaky.mov", &clips->shaky},     {"rolling.mov", &clips->rolling},
            {"plain.mp4", &clips->plain},     {"gpmf.mov", &clips->gpmf},
            {"resting.mov", &clips->resting}, {"unreadable.mov", &clips->unreadable},
            {"lagging.mov", &clips->lagging}, {"tilted.mov", &clips->tilted}};
        struct stat st;
        for (const auto& [known, settings] : all)
            if (name == known && ::stat(path(name).c_str(), &st) != 0)
                writeShakyClip(path(name), *settings);
        return path(name);
    }
};

// The applied orientation of each frame, from a --motion-log file.
std::vector<Quat> applied(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("time,raw_yaw", 0), 0u) << line;
    std::vector<Quat> v;
    while (std::getline(in, line)) {
        std::vector<double> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(std::stod(x));
        EXPECT_EQ(f.size(), 10u);
        if (f.size() == 10) v.push_back(fromYawPitchRoll({f[7], f[8], f[9]}));
    }
    return v;
}

struct Shown {
    double shake = 0;  // RMS of the frame-to-frame turn beyond the steady path's
    double pan = 0;    // heading from the first frame to the last
    double tilt = 0;   // largest pitch or roll
    double rest = 0;   // largest turn of the heading within a rest, but for
                       // the 0.2 s where the pan eases in or out
};

// What the output shows: the true camera with the applied turn undone.
Shown measure(const ShakySettings& s, const std::vector<Quat>& a) {
    EXPECT_EQ(a.size(), static_cast<std::size_t>(s.frames));
    Shown m;
    if (a.size() != static_cast<std::size_t>(s.frames)) return m;
    const ShakyPath truth(s);
    std::vector<Quat> v;
    for (int k = 0; k < s.frames; ++k)
        v.push_back(truth.frame(k) * conjugate(a[static_cast<std::size_t>(k)]));
    double sum = 0;
    for (int k = 1; k < s.frames; ++k) {
        const Quat want = conjugate(truth.intended(k - 1)) * truth.intended(k);
        const Quat got =
            conjugate(v[static_cast<std::size_t>(k) - 1]) * v[static_cast<std::size_t>(k)];
        sum += std::pow(angleDegrees(conjugate(want) * got), 2);
    }
    m.shake = std::sqrt(sum / (s.frames - 1));
    m.pan = std::remainder(yawPitchRoll(v.back()).yaw - yawPitchRoll(v.front()).yaw, 360.0);
    for (const Quat& q : v) {
        const YawPitchRoll y = yawPitchRoll(q);
        m.tilt = std::max({m.tilt, std::fabs(y.pitch), std::fabs(y.roll)});
    }
    const int still = static_cast<int>(std::lround(s.restSeconds * s.fps)) - 6;
    for (int k = 0; k < still; ++k)
        for (const int a : {k, s.frames - 1 - k}) {
            const int end = a == k ? 0 : s.frames - 1;
            const double turn =
                std::remainder(yawPitchRoll(v[static_cast<std::size_t>(a)]).yaw -
                                   yawPitchRoll(v[static_cast<std::size_t>(end)]).yaw,
                               360.0);
            m.rest = std::max(m.rest, std::fabs(turn));
        }
    return m;
}

TEST_F(Stabilize, ShakeTakenOutAndPanKeptFromEachSource) {
    // The camera motion metadata track, the GPMF one, and the picture (with
    // discs moving through the scene).
    struct Case {
        const char* clip;
        const ShakySettings& settings;
        const char* source;
        double shake, pan, rest;
    } cases[] = {{"shaky.mov", clips->shaky, "metadata", 0.1, 3.0, 0},
                 {"gpmf.mov", clips->gpmf, "metadata", 0.1, 3.0, 0},
                 {"shaky.mov", clips->shaky, "visual", 0.2, 3.0, 0},
                 // Rests held still and the pan ending where the camera
                 // stopped. The picture's turns drift a little from frame to
                 // frame, and the output with them.
                 {"resting.mov", clips->resting, "metadata", 0.1, 1.0, 0.1},
                 {"resting.mov", clips->resting, "visual", 0.2, 1.0, 0.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + c.source);
        const Outcome run =
            bisphere("stitch '" + clip(c.clip) + "' -o out.mp4 --force --stabilize --motion " +
                     c.source + " --motion-log log.csv");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Shown m = measure(c.settings, applied(folder + "/log.csv"));
        EXPECT_LT(m.shake, c.shake);
        EXPECT_NEAR(m.pan, c.settings.panDegrees, c.pan);
        EXPECT_LE(m.rest, c.rest);
    }
}

TEST_F(Stabilize, HorizonLockedByGravityWhileTheCameraRolls) {
    const Outcome run = bisphere("stitch '" + clip("rolling.mov") +
                                 "' -o out.mp4 --horizon-lock --motion-log log.csv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Shown m = measure(clips->rolling, applied(folder + "/log.csv"));
    EXPECT_LT(m.tilt, 0.5);
    EXPECT_NEAR(m.pan, clips->rolling.panDegrees, 3.0);
}

// The lag the note gives ("times run N ms behind"), or -1.
double saidLag(const std::string& out) {
    const std::size_t at = out.find("times run ");
    if (at == std::string::npos) return -1;
    return std::stod(out.substr(at + 10)) / 1000;
}

TEST_F(Stabilize, TrackLagMeasuredOnThePicture) {
    // Measured and taken off, the late track steadies as a punctual one;
    // with its times kept, every turn is undone late.
    const Outcome run = bisphere("stitch '" + clip("lagging.mov") +
                                 "' -o out.mp4 --stabilize --motion metadata --motion-log log.csv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NEAR(saidLag(run.out), clips->lagging.trackLag, 0.004) << run.out;
    const Shown measured = measure(clips->lagging, applied(folder + "/log.csv"));
    EXPECT_LT(measured.shake, 0.1);

    const Outcome kept = bisphere("stitch '" + clip("lagging.mov") +
                                  "' -o out.mp4 --force --stabilize --motion-lag 0 "
                                  "--motion-log log.csv");
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.out.find("times run"), std::string::npos) << kept.out;
    EXPECT_GT(measure(clips->lagging, applied(folder + "/log.csv")).shake, 3 * measured.shake);
}

TEST_F(Stabilize, HorizonLockLevelsByThePictureWithoutGravity) {
    // A camera held 8 degrees pitched and 12 rolled, with a gyroscope
    // only or no track used at all: the room's verticals level it.
    for (const char* source : {"metadata", "visual"}) {
        SCOPED_TRACE(source);
        const Outcome run =
            bisphere("stitch '" + clip("tilted.mov") + "' -o out.mp4 --force --horizon-lock " +
                     "--motion " + source + " --motion-log log.csv");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("the horizon levelled by the picture's vertical lines"),
                  std::string::npos)
            << run.out;
        const Shown m = measure(clips->tilted, applied(folder + "/log.csv"));
        EXPECT_LT(m.tilt, 1.0);
        EXPECT_NEAR(m.pan, clips->tilted.panDegrees, 2.0);
    }
}

TEST_F(Stabilize, Refusals) {
    struct Case {
        const char* name;
        std::string arguments;
        int exitCode;
        const char* says;
    } cases[] = {
        {"no_motion_track",
         "stitch '" + clip("plain.mp4") + "' -o out.mp4 --stabilize --motion metadata", 1,
         "has no camera motion track"},
        {"unreadable_motion_track",
         "stitch '" + clip("unreadable.mov") + "' -o out.mp4 --stabilize --motion metadata", 1,
         "has a camera motion track (gpmd), but none of its 30 packets can be read (the first: a "
         "GPMF SCAL of 0 or not finite)"},
        {"photo_output", "stitch '" + clip("plain.mp4") + "' -o out.jpg --stabilize", 2,
         "--stabilize is for a video output"},
        {"unknown_source",
         "stitch '" + clip("plain.mp4") + "' -o out.mp4 --stabilize --motion gyro", 2, "--motion"},
        {"smooth_out_of_range",
         "stitch '" + clip("plain.mp4") + "' -o out.mp4 --stabilize --smooth 0", 2, "--smooth"},
        {"smooth_without_steadying", "stitch '" + clip("plain.mp4") + "' -o out.mp4 --smooth 2", 2,
         "--smooth says how a video is steadied: give --stabilize or --horizon-lock"},
        {"motion_without_steadying",
         "stitch '" + clip("plain.mp4") + "' -o out.mp4 --motion visual", 2,
         "--motion says how a video is steadied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = bisphere(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        struct stat st;
        EXPECT_NE(::stat((folder + "/out.mp4").c_str(), &st), 0);
    }
}

}  // namespace
