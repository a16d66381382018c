// What a steadied video shows, measured from its own pictures: the turn from
// frame to frame that the output's panoramas show (followed as the tool's
// --motion visual follows a clip), against the steady path of the shaky
// clip it was made from.
//
//   bisphere_bench_seen OUTPUT.mp4 TRUTH.csv [REST_SECONDS]
//
// TRUTH.csv from `bisphere_bench_clip --shaky ... --truth`. Prints the shake
// left (RMS of the shown turn from frame to frame beyond the steady path's,
// degrees), the pan shown from the first frame to the last against the steady
// path's, and, with REST_SECONDS, the largest turn of the heading within each
// rest at the clip's ends (but for the 0.2 s where the pan eases in or out).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/Rotation.h"
#include "motion/VisualMotion.h"
#include "video/Av.h"
#include "video/FrameReader.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;

struct Truth {
    std::vector<double> times;
    std::vector<Quat> intended;
};

Truth readTruth(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line);
    Truth t;
    while (std::getline(in, line)) {
        std::vector<double> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(std::stod(x));
        if (f.size() != 7) throw std::runtime_error("a truth line without 7 fields: " + line);
        t.times.push_back(f[0]);
        t.intended.push_back(fromYawPitchRoll({f[4], f[5], f[6]}));
    }
    return t;
}

int run(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: bisphere_bench_seen OUTPUT.mp4 TRUTH.csv [REST_SECONDS]\n");
        return 2;
    }
    video::silenceLibraryLog();
    const Truth truth = readTruth(argv[2]);
    const double rest = argc == 4 ? std::stod(argv[3]) : 0;
    video::FrameReader frames(argv[1]);
    std::vector<Quat> shown;
    std::vector<std::uint8_t> grey;
    std::unique_ptr<VisualMotion> visual;
    int w = 0, h = 0;
    while (frames.next()) {
        if (!visual) {
            h = std::min(480, frames.height()) & ~1;
            w = 2 * h;
            visual = std::make_unique<VisualMotion>(w, h);
            grey.resize(static_cast<std::size_t>(w) * h);
        }
        const std::uint8_t* rgb = frames.rgb(w, h);
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = static_cast<std::uint8_t>(
                (77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2]) >> 8);
        shown.push_back(visual->add(grey.data()));
    }
    const std::size_t n = std::min(shown.size(), truth.intended.size());
    if (n < 2) throw std::runtime_error("fewer than two frames to compare");
    double sum = 0;
    for (std::size_t k = 1; k < n; ++k) {
        const Quat want = conjugate(truth.intended[k - 1]) * truth.intended[k];
        const Quat got = conjugate(shown[k - 1]) * shown[k];
        sum += std::pow(angleDegrees(conjugate(want) * got), 2);
    }
    auto heading = [](const Quat& q) { return yawPitchRoll(q).yaw; };
    const double pan = std::remainder(heading(shown[n - 1]) - heading(shown[0]), 360.0);
    const double truePan =
        std::remainder(heading(truth.intended[n - 1]) - heading(truth.intended[0]), 360.0);
    std::printf("frames %zu  shake left %.3f deg RMS  pan shown %.2f deg (steady path %.2f)", n,
                std::sqrt(sum / static_cast<double>(n - 1)), pan, truePan);
    if (rest > 0) {
        const double spacing = (truth.times[n - 1] - truth.times[0]) / static_cast<double>(n - 1);
        const auto still = static_cast<std::size_t>(std::max(0.0, (rest - 0.2) / spacing));
        double most = 0;
        for (std::size_t k = 0; k < still && k < n; ++k) {
            most = std::max(
                most, std::fabs(std::remainder(heading(shown[k]) - heading(shown[0]), 360.0)));
            most = std::max(most, std::fabs(std::remainder(
                                      heading(shown[n - 1 - k]) - heading(shown[n - 1]), 360.0)));
        }
        std::printf("  rests moved %.3f deg", most);
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere_bench_seen: %s\n", e.what());
        return 1;
    }
}
