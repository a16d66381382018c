// How close stitched panoramas come to the true one, at the seams and away
// from them.
//
//   bisphere_seam_psnr TRUTH PANORAMA... [--band-degrees D]
//
// The seams of a panorama lie on the meridians a quarter of its width from
// either edge (x = W/4 and 3W/4), where lens A's half meets lens B's. A band
// D degrees of longitude wide (10 by default) is centred on each, over the
// panorama's full height. For each panorama one line gives the PSNR (8-bit,
// over red, green and blue) in the two bands, outside them and over the whole
// picture, then the mean luma difference (panorama - truth, in 8-bit levels of
// Rec. 709 luma) in the bands: below 0 the seams came out darker than the
// truth. A PSNR of "inf" means no difference at all.
//
// Exit status: 0 when every panorama was measured, 1 when a picture cannot be
// read or its size differs from the truth's, 2 for a wrong command line.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/ImageIO.h"

namespace {

using namespace bisphere;

struct Sums {
    double squared = 0;  // sum of squared channel differences
    double luma = 0;     // sum of luma differences
    long long pixels = 0;
};

struct Measure {
    double bandPsnr, outsidePsnr, wholePsnr, bandLumaDifference;
};

double psnr(const Sums& s) {
    if (s.pixels == 0) return std::nan("");
    const double mse = s.squared / (3.0 * static_cast<double>(s.pixels));
    return mse == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Whether column x of a panorama `width` wide has its centre within half the
// band of a seam.
bool inSeamBand(int x, int width, double bandDegrees) {
    const double longitude = (x + 0.5) * 360.0 / width;
    return std::abs(longitude - 90.0) <= bandDegrees / 2 ||
           std::abs(longitude - 270.0) <= bandDegrees / 2;
}

Measure measure(const Image& truth, const Image& panorama, double bandDegrees) {
    Sums band, outside;
    for (int x = 0; x < truth.width; ++x) {
        Sums& sums = inSeamBand(x, truth.width, bandDegrees) ? band : outside;
        for (int y = 0; y < truth.height; ++y) {
            const std::uint8_t* t = truth.pixel(x, y);
            const std::uint8_t* p = panorama.pixel(x, y);
            double luma = 0;
            for (int k = 0; k < 3; ++k) {
                const double d = static_cast<double>(p[k]) - t[k];
                sums.squared += d * d;
                luma += (k == 0 ? 0.2126 : k == 1 ? 0.7152 : 0.0722) * d;
            }
            sums.luma += luma;
            ++sums.pixels;
        }
    }
    const Sums whole{band.squared + outside.squared, band.luma + outside.luma,
                     band.pixels + outside.pixels};
    return {psnr(band), psnr(outside), psnr(whole),
            band.pixels ? band.luma / static_cast<double>(band.pixels) : std::nan("")};
}

std::string decibels(double value) {
    if (std::isinf(value)) return "inf";
    if (std::isnan(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

int usage(const char* message) {
    std::fprintf(stderr, "bisphere_seam_psnr: %s\n", message);
    std::fprintf(stderr, "usage: bisphere_seam_psnr TRUTH PANORAMA... [--band-degrees D]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pictures;
    double bandDegrees = 10.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--band-degrees") {
            if (i + 1 >= argc) return usage("--band-degrees needs a number of degrees");
            char* end = nullptr;
            bandDegrees = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(bandDegrees > 0 && bandDegrees <= 180))
                return usage("--band-degrees must be a number above 0 and at most 180");
        } else if (arg == "-h" || arg == "--help") {
            std::printf("usage: bisphere_seam_psnr TRUTH PANORAMA... [--band-degrees D]\n");
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage(("unknown option '" + arg + "'").c_str());
        } else {
            pictures.push_back(arg);
        }
    }
    if (pictures.size() < 2) return usage("give the true panorama and at least one panorama");
    try {
        const Image truth = readImage(pictures[0]);
        std::vector<Image> panoramas;
        for (std::size_t i = 1; i < pictures.size(); ++i) {
            panoramas.push_back(readImage(pictures[i]));
            const Image& p = panoramas.back();
            if (p.width != truth.width || p.height != truth.height)
                throw ImageError("'" + pictures[i] + "' is " + std::to_string(p.width) + "x" +
                                 std::to_string(p.height) + ", the truth " +
                                 std::to_string(truth.width) + "x" + std::to_string(truth.height));
        }
        std::printf("# seam bands %.1f degrees wide; PSNR in dB; luma difference in levels\n",
                    bandDegrees);
        std::printf(
            "# seam-band-PSNR outside-PSNR whole-PSNR seam-band-luma-difference panorama\n");
        for (std::size_t i = 0; i < panoramas.size(); ++i) {
            const Measure m = measure(truth, panoramas[i], bandDegrees);
            std::printf("%s %s %s %+.2f %s\n", decibels(m.bandPsnr).c_str(),
                        decibels(m.outsidePsnr).c_str(), decibels(m.wholePsnr).c_str(),
                        m.bandLumaDifference, pictures[i + 1].c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere_seam_psnr: %s\n", e.what());
        return 1;
    }
    return 0;
}
