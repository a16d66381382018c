// Makes the dual-fisheye clips of bench/compare-ffmpeg-video and of the
// examples: the built-in test scene turning about the vertical axis, filmed
// through the default lenses, as H.264 in MP4 with a 440 Hz tone as AAC
// sound; and, for the frames asked for, the scene's true panorama as raw RGB.
//
//   bisphere_bench_clip OUTPUT HEIGHT FRAMES FPS DEGREES_PER_SECOND CRF [TRUTH_DIR INDEX...]
//
// The frames are HEIGHT high and twice as wide; TRUTH_DIR/truth-INDEX.rgb is
// the true panorama of frame INDEX, the same size.
//
//   bisphere_bench_clip --shaky OUTPUT HEIGHT FRAMES FPS [--pan DEG] [--jitter DEG]
//                       [--rest SECONDS] [--roll DEG] [--movers N] [--seed N]
//                       [--motion-track | --gpmf] [--no-accelerometer] [--track-lag SECONDS]
//                       [--room] [--tilt-pitch DEG] [--tilt-roll DEG] [--crf CRF] [--truth CSV]
//
// A shaky clip (tools/motion/ShakyClip.h): the detailed scene filmed by a
// camera that pans DEG over the clip (90; still for SECONDS at each end, 0)
// while it shakes (2 degrees RMS a frame) and rolls to and fro (0), with N patterned discs moving
// through the scene; --motion-track writes a MOV with a camera motion metadata track of the same
// path (--gpmf: a GPMF telemetry track instead), without gravity with --no-accelerometer, its
// times SECONDS late with --track-lag; --room films the room (vertical lines) instead, the camera
// held tilted by --tilt-pitch and --tilt-roll; --truth writes each frame's true orientation and
// the steady path's (yaw, pitch, roll in degrees, as Blender::setOrientation takes them).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/ShakyClip.h"
#include "scenes/TurningScene.h"
#include "video/ClipWriter.h"

namespace {

double number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0')
        throw std::invalid_argument(std::string("not a number: ") + text);
    return value;
}

int shakyClip(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: bisphere_bench_clip --shaky OUTPUT HEIGHT FRAMES FPS [--pan DEG] "
                     "[--jitter DEG] [--rest SECONDS] [--roll DEG] [--movers N] [--seed N] "
                     "[--motion-track | --gpmf] [--no-accelerometer] [--track-lag SECONDS] "
                     "[--room] [--tilt-pitch DEG] [--tilt-roll DEG] [--crf CRF] [--truth CSV]\n");
        return 2;
    }
    bisphere::motion::ShakySettings s;
    std::string truth;
    s.height = static_cast<int>(number(argv[3]));
    s.frames = static_cast<int>(number(argv[4]));
    s.fps = static_cast<int>(number(argv[5]));
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--motion-track" || option == "--gpmf") {
            s.motionTrack = true;
            s.gpmf = option == "--gpmf";
            continue;
        }
        if (option == "--no-accelerometer" || option == "--room") {
            (option == "--room" ? s.room : s.accelerometer) = option == "--room";
            continue;
        }
        if (option == "--truth" && i + 1 < argc) {
            truth = argv[++i];
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
        const double value = number(argv[++i]);
        if (option == "--pan")
            s.panDegrees = value;
        else if (option == "--jitter")
            s.jitterDegrees = value;
        else if (option == "--rest")
            s.restSeconds = value;
        else if (option == "--roll")
            s.rollDegrees = value;
        else if (option == "--movers")
            s.movers = static_cast<int>(value);
        else if (option == "--seed")
            s.seed = static_cast<unsigned>(value);
        else if (option == "--crf")
            s.crf = value;
        else if (option == "--track-lag")
            s.trackLag = value;
        else if (option == "--tilt-pitch")
            s.tiltPitch = value;
        else if (option == "--tilt-roll")
            s.tiltRoll = value;
        else
            throw std::invalid_argument("unknown option " + option);
    }
    if (s.height < 32 || s.height % 2 || s.frames < 1 || s.fps < 1)
        throw std::invalid_argument("bad size, frame count or rate");
    bisphere::motion::writeShakyClip(argv[2], s);
    if (!truth.empty()) {
        // Each frame's true orientation and the steady path's, as CSV.
        std::ofstream out(truth);
        out.precision(10);
        out << "time,yaw,pitch,roll,intended_yaw,intended_pitch,intended_roll\n";
        const bisphere::motion::ShakyPath path(s);
        for (int k = 0; k < s.frames; ++k) {
            const auto a = bisphere::motion::yawPitchRoll(path.frame(k));
            const auto b = bisphere::motion::yawPitchRoll(path.intended(k));
            out << static_cast<double>(k) / s.fps << ',' << a.yaw << ',' << a.pitch << ',' << a.roll
                << ',' << b.yaw << ',' << b.pitch << ',' << b.roll << '\n';
        }
        if (!out) throw std::runtime_error("cannot write " + truth);
    }
    std::fprintf(stderr, "%d shaky frames written to %s\n", s.frames, argv[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--shaky") {
        try {
            bisphere::video::silenceLibraryLog();
            return shakyClip(argc, argv);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bisphere_bench_clip: %s\n", e.what());
            return 1;
        }
    }
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: bisphere_bench_clip OUTPUT HEIGHT FRAMES FPS DEGREES_PER_SECOND CRF "
                     "[TRUTH_DIR INDEX...]\n");
        return 2;
    }
    try {
        bisphere::video::silenceLibraryLog();
        const int height = static_cast<int>(number(argv[2]));
        const int frames = static_cast<int>(number(argv[3]));
        const int fps = static_cast<int>(number(argv[4]));
        const double turn = number(argv[5]);
        if (height < 32 || height % 2 || frames < 1 || fps < 1)
            throw std::invalid_argument("bad size, frame count or rate");
        const bisphere::TurningScene scene(height, turn / fps);

        bisphere::video::ClipSettings settings;
        settings.width = 2 * height;
        settings.height = height;
        settings.timeBase = {1, fps};
        settings.frameRate = {fps, 1};
        settings.crf = number(argv[6]);
        bisphere::video::ClipWriter clip(argv[1], settings);
        for (int k = 0; k < frames; ++k) {
            clip.add(scene.frame(k), k, 1);
            if ((k + 1) % 30 == 0) std::fprintf(stderr, "\r%d/%d frames", k + 1, frames);
        }
        clip.finish();
        std::fprintf(stderr, "\r%d frames written to %s\n", frames, argv[1]);

        for (int i = 8; i < argc; ++i) {
            const int index = static_cast<int>(number(argv[i]));
            const bisphere::Image truth = scene.truth(index);
            const std::string path =
                std::string(argv[7]) + "/truth-" + std::to_string(index) + ".rgb";
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(truth.rgb.data()),
                      static_cast<std::streamsize>(truth.rgb.size()));
            if (!out) throw std::runtime_error("cannot write " + path);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere_bench_clip: %s\n", e.what());
        return 1;
    }
}
