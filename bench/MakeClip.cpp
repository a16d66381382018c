// Makes the dual-fisheye clips of bench/compare-ffmpeg-video and of the
// examples: the built-in test scene turning about the vertical axis, filmed
// through the default lenses, as H.264 in MP4 with a 440 Hz tone as AAC
// sound; and, for the frames asked for, the scene's true panorama as raw RGB.
//
//   bisphere_bench_clip OUTPUT HEIGHT FRAMES FPS DEGREES_PER_SECOND CRF [TRUTH_DIR INDEX...]
//
// The frames are HEIGHT high and twice as wide; TRUTH_DIR/truth-INDEX.rgb is
// the true panorama of frame INDEX, the same size.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lens/TurningScene.h"
#include "video/ClipWriter.h"

namespace {

double number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0')
        throw std::invalid_argument(std::string("not a number: ") + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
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
