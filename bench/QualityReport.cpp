// The figures of docs/quality.md: how visible the seam is with and without
// exposure and colour matching, with a narrow or wide linear blend and with a
// multi-band blend, and how well a turned camera's panorama comes back level.
//
//   bisphere_quality [--images DIR] [--samples N]
//
// Every picture is synthesized: the built-in test scene through the default
// lenses at 1920x960, lens B's half of the frame made 25 % brighter and warmer
// (red x1.15, blue x0.9, in linear light), against the true scene rendered
// straight into a panorama. With --images, crops around the seam (enlarged
// three times) are written into DIR as PNG, for the page. Real photos can be
// added with --photo FILE (written beside the synthetic crops).
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "lens/AfnTable.h"
#include "lens/Sphere.h"
#include "prepare/ColorMatch.h"
#include "scenes/SeamMeasures.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace {

using namespace bisphere;

// Frees a Blender made by Blender::create with plain delete, so BlenderPtr releases it on every
// way out of stitch, throws included.
struct BlenderDeleter {
    void operator()(Bisphere::Blender* b) const { delete b; }
};
using BlenderPtr = std::unique_ptr<Bisphere::Blender, BlenderDeleter>;

// The tables are declared before the grids, so they are built before decodeAfnTable reads them.
// The grids decode the very bytes the stitcher is given, so the multi-band blend and the gain
// estimate map pixels as the stitcher does.
struct Lenses {
    LensModel a{LensId::A, LensParams{}}, b{LensId::B, LensParams{}};
    std::vector<std::uint8_t> tableA = makeAfnTable(a), tableB = makeAfnTable(b);
    AfnGrid gridA = decodeAfnTable(tableA.data(), tableA.size());
    AfnGrid gridB = decodeAfnTable(tableB.data(), tableB.size());
};

// Makes a fresh Blender for each call and runs table, blend width, orientation, output size and
// process in that order. The || skips the later steps after the first step that is not RESULT_OK,
// and then throws. pitch goes into setOrientation's second argument.
Image stitch(const Lenses& lenses, const Image& frame, Bisphere::ENGINE engine,
             float blendDegrees = 1.8f, float pitch = 0) {
    BlenderPtr blender(Bisphere::Blender::create(engine));
    if (!blender) throw std::runtime_error("no stitcher");
    Image panorama(frame.width, frame.height);
    if (blender->loadAfnTable(lenses.tableA.data(), lenses.tableA.size(), lenses.tableB.data(),
                              lenses.tableB.size()) != RESULT_OK ||
        blender->setBlendWidth(blendDegrees) != RESULT_OK ||
        blender->setOrientation(0, pitch, 0) != RESULT_OK ||
        blender->outputSize(frame.width, frame.height, Bisphere::IMAGE_COLOR_FORMAT_RGB) !=
            RESULT_OK ||
        blender->process(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data(),
                         Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
        throw std::runtime_error("the stitcher failed");
    return panorama;
}

// ---- multi-band blending, for comparison -----------------------------------------

// A float picture, three channels.
struct Planes {
    int width = 0, height = 0;
    std::vector<float> v;
    Planes() = default;
    Planes(int w, int h) : width(w), height(h), v(static_cast<std::size_t>(w) * h * 3, 0.0f) {}
    // Channels are interleaved row by row: in a picture 4 pixels wide, (1, 2, channel 0) is
    // element (2 * 4 + 1) * 3 = 27.
    float& at(int x, int y, int c) { return v[(static_cast<std::size_t>(y) * width + x) * 3 + c]; }
    float at(int x, int y, int c) const {
        return v[(static_cast<std::size_t>(y) * width + x) * 3 + c];
    }
};

// Each lens's own panorama (every pixel from that lens alone, as far as it
// sees) and lens B's share with a hard seam, from the tables.
struct LensPanoramas {
    Planes a, b;
    std::vector<float> shareB;  // 0 or 1 per pixel
};

// For each panorama pixel, finds through the decoded grids where each lens sees that direction and
// samples the frame there, so the two lenses' views can be blended without the stitcher.
LensPanoramas lensPanoramas(const Lenses& lenses, const Image& frame) {
    const int w = frame.width, h = frame.height;
    LensPanoramas out{Planes(w, h), Planes(w, h), std::vector<float>(std::size_t(w) * h)};
    auto sample = [&](double fx, double fy, float rgb[3]) {
        // Clamping to w - 1.001 keeps x0 + 1 inside the frame: at w = 1920, x stops at 1918.999,
        // so x0 is 1918 and its neighbour is 1919.
        const double x = std::clamp(fx, 0.0, w - 1.001), y = std::clamp(fy, 0.0, h - 1.001);
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const double ax = x - x0, ay = y - y0;
        for (int c = 0; c < 3; ++c) {
            const double top = frame.pixel(x0, y0)[c] * (1 - ax) + frame.pixel(x0 + 1, y0)[c] * ax;
            const double bottom =
                frame.pixel(x0, y0 + 1)[c] * (1 - ax) + frame.pixel(x0 + 1, y0 + 1)[c] * ax;
            rgb[c] = static_cast<float>(top * (1 - ay) + bottom * ay);
        }
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Vec3 d = directionAt({(x + 0.5) / w, (y + 0.5) / h});
            const Vec3 p{d.y, -d.x, d.z};  // the fixed tilt
            double s = std::atan2(p.z, p.x) / (2 * kPi);
            if (s < 0) s += 1;
            // t runs from 0 where p.y is 1 to 1 where p.y is -1, with 0.5 at p.y = 0, the seam; s
            // is the longitude as a fraction of a turn, moved into 0 to 1.
            const double t = 0.5 - std::asin(std::clamp(p.y, -1.0, 1.0)) / kPi;
            const SquarePoint sa = interpolate(lenses.gridA, s, t),
                              sb = interpolate(lenses.gridB, s, t);
            float rgb[3];
            // Lens A's square x of 0 to 1 maps onto the right half of the frame and lens B's onto
            // the left half. Subtracting 0.5 turns a pixel-centre position into the index
            // coordinates that sample interpolates between.
            sample((0.5 + sa.x / 2) * w - 0.5, sa.y * h - 0.5, rgb);
            for (int c = 0; c < 3; ++c) out.a.at(x, y, c) = rgb[c];
            sample(sb.x / 2 * w - 0.5, sb.y * h - 0.5, rgb);
            for (int c = 0; c < 3; ++c) out.b.at(x, y, c) = rgb[c];
            out.shareB[static_cast<std::size_t>(y) * w + x] = t > 0.5 ? 1.0f : 0.0f;
            // Beyond a lens's field of view (95 degrees from its axis) its
            // panorama takes the other lens's pixels, so that the coarse
            // bands do not blend in the black outside its image circle.
            const double fromSeam = (t - 0.5) * 180.0;
            if (fromSeam > 4.5)
                for (int c = 0; c < 3; ++c) out.a.at(x, y, c) = out.b.at(x, y, c);
            if (fromSeam < -4.5)
                for (int c = 0; c < 3; ++c) out.b.at(x, y, c) = out.a.at(x, y, c);
        }
    }
    return out;
}

// Gaussian reduce and expand with the 1 4 6 4 1 kernel, wrapping horizontally.
Planes reduce(const Planes& p) {
    // Halves each side, rounding up: 1920 becomes 960 and 5 becomes 3. Columns wrap around, while
    // rows clamp at the top and bottom.
    const int w = (p.width + 1) / 2, h = (p.height + 1) / 2;
    // The 5x5 weights are products of the 1 4 6 4 1 taps over 16, which sum to 1, so flat areas
    // keep their value.
    const float k[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
    Planes out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        const int sx = ((2 * x + i) % p.width + p.width) % p.width;
                        const int sy = std::clamp(2 * y + j, 0, p.height - 1);
                        sum += k[i + 2] * k[j + 2] * p.at(sx, sy, c);
                    }
                out.at(x, y, c) = sum;
            }
    return out;
}

Planes expand(const Planes& p, int width, int height) {
    const float k[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
    Planes out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        // Only taps that land on a coarse sample count. For even x, taps -2, 0 and
                        // 2 weigh 1 + 6 + 1 = 8 sixteenths; for odd x, taps -1 and 1 weigh 4 + 4 =
                        // 8. Each axis thus gets half, and the factor 4 restores a total of 1.
                        if ((x + i) % 2 != 0 || (y + j) % 2 != 0) continue;
                        // x + i = -2 halves to -1, which the double modulo wraps to the last
                        // column; a negative odd x + i was already skipped, since -1 % 2 is -1.
                        const int sx = (((x + i) / 2) % p.width + p.width) % p.width;
                        const int sy = std::clamp((y + j) / 2, 0, p.height - 1);
                        sum += 4 * k[i + 2] * k[j + 2] * p.at(sx, sy, c);
                    }
                out.at(x, y, c) = sum;
            }
    return out;
}

// Burt and Adelson's blend: each band of the two panoramas mixed with the
// share blurred to that band's scale.
Image multiBand(const LensPanoramas& lp, int levels) {
    Planes mask(lp.a.width, lp.a.height);
    // The mask copies lens B's share into all three channels so that it lines up element by
    // element with the picture planes.
    for (std::size_t i = 0; i < lp.shareB.size(); ++i)
        for (int c = 0; c < 3; ++c) mask.v[3 * i + c] = lp.shareB[i];
    // Gaussian pyramids of both panoramas and of the mask: at 1920x960, six levels go down to
    // 60x30.
    std::vector<Planes> ga{lp.a}, gb{lp.b}, gm{mask};
    for (int l = 1; l < levels; ++l) {
        ga.push_back(reduce(ga.back()));
        gb.push_back(reduce(gb.back()));
        gm.push_back(reduce(gm.back()));
    }
    Planes result = ga.back();
    // The coarsest level is the two Gaussians mixed by the most blurred mask.
    for (std::size_t i = 0; i < result.v.size(); ++i)
        result.v[i] = ga.back().v[i] * (1 - gm.back().v[i]) + gb.back().v[i] * gm.back().v[i];
    for (int l = levels - 2; l >= 0; --l) {
        const Planes up = expand(result, ga[l].width, ga[l].height);
        const Planes upA = expand(ga[l + 1], ga[l].width, ga[l].height);
        const Planes upB = expand(gb[l + 1], ga[l].width, ga[l].height);
        Planes next(ga[l].width, ga[l].height);
        for (std::size_t i = 0; i < next.v.size(); ++i) {
            const float m = gm[l].v[i];
            // Each finer band is this level's Gaussian minus the next coarser one expanded, mixed
            // by the mask at this level's blur, and added to the expanded result so far.
            const float band = (ga[l].v[i] - upA.v[i]) * (1 - m) + (gb[l].v[i] - upB.v[i]) * m;
            next.v[i] = up.v[i] + band;
        }
        result = next;
    }
    Image out(result.width, result.height);
    for (std::size_t i = 0; i < out.rgb.size(); ++i)
        out.rgb[i] = static_cast<std::uint8_t>(std::lround(std::clamp(result.v[i], 0.0f, 255.0f)));
    return out;
}

// ---- pictures for the page ---------------------------------------------------------

// The square of `size` pixels centred on (cx, cy), enlarged `zoom` times.
Image crop(const Image& image, int cx, int cy, int size, int zoom) {
    // Nearest-neighbour enlargement in which x / zoom picks the source pixel, and positions off
    // the image repeat the edge pixel. A 96-pixel crop at zoom 3 is 288 by 288 and covers cx - 48
    // to cx + 47.
    Image out(size * zoom, size * zoom);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const int sx = std::clamp(cx - size / 2 + x / zoom, 0, image.width - 1);
            const int sy = std::clamp(cy - size / 2 + y / zoom, 0, image.height - 1);
            std::memcpy(out.pixel(x, y), image.pixel(sx, sy), 3);
        }
    return out;
}

Image sideBySide(const Image& left, const Image& right) {
    // The two pictures are set 8 white pixels apart, and the shorter one is padded with white
    // below.
    const int gap = 8;
    Image out(left.width + gap + right.width, std::max(left.height, right.height));
    std::fill(out.rgb.begin(), out.rgb.end(), 255);
    for (int y = 0; y < left.height; ++y)
        std::memcpy(out.pixel(0, y), left.pixel(0, y), left.width * 3);
    for (int y = 0; y < right.height; ++y)
        std::memcpy(out.pixel(left.width + gap, y), right.pixel(0, y), right.width * 3);
    return out;
}

void save(const std::string& folder, const std::string& name, const Image& image) {
    // With no folder given nothing is written, so without --images the crops are built and
    // dropped.
    if (folder.empty()) return;
    const std::string path = folder + "/" + name;
    writeFileAtomically(path, encodePng(image), true);
    std::printf("wrote %s\n", path.c_str());
}

int run(const std::string& images, int samples, const std::vector<std::string>& photos) {
    const Lenses lenses;
    const int height = 960, width = 1920;
    std::printf("synthesizing the scene at %dx%d, %d x %d samples per pixel\n", width, height,
                samples, samples);
    const Image original = synthesizeFrame(lenses.a, lenses.b, height, testScene, samples);
    const Image truth = renderPanorama(width, height, testScene, samples);
    // Lens B's gains are 25 % brighter times the warm tint: 1.4375 red, 1.25 green, 1.125 blue.
    const double gainA[3] = {1, 1, 1}, gainB[3] = {1.25 * 1.15, 1.25, 1.25 * 0.9};
    const Image tinted = withLensGains(original, gainA, gainB);
    Image matched = tinted;
    // The gains are estimated from pixel pairs along the seam of the tinted frame and then applied
    // to a copy, so matched and tinted differ only by the correction.
    const LensGains gains =
        estimateLensGains(tinted, seamPairs(lenses.gridA, lenses.gridB, width, height));
    LensGainTables(gains).apply(matched);
    // The found ratio is A's correction over B's, which equals lens B over lens A when the
    // correction evens the two out.
    std::printf(
        "estimated from %d pairs: lens A x(%.3f %.3f %.3f), lens B x(%.3f %.3f %.3f); "
        "B/A true (%.3f %.3f %.3f), found (%.3f %.3f %.3f)\n\n",
        gains.samples, gains.a[0], gains.a[1], gains.a[2], gains.b[0], gains.b[1], gains.b[2],
        gainB[0], gainB[1], gainB[2], gains.a[0] / gains.b[0], gains.a[1] / gains.b[1],
        gains.a[2] / gains.b[2]);

    std::printf("| frame | blend | seam step, levels | PSNR after one gain per channel, dB |\n");
    std::printf("|---|---|---:|---:|\n");
    auto row = [&](const char* frameName, const char* blendName, const Image& panorama) {
        std::printf("| %s | %s | %.2f | %.2f |\n", frameName, blendName, seamStep(panorama, truth),
                    psnrAfterGain(panorama, truth));
    };
    // The untinted frame with the default 1.8-degree blend gives the reference row.
    row("lenses alike", "linear 1.8°", stitch(lenses, original, Bisphere::ENGINE_CPU));
    Image before, after;
    for (const auto& [name, frame] :
         {std::pair<const char*, const Image*>{"lens B brighter, warmer", &tinted},
          std::pair<const char*, const Image*>{"the same, matched", &matched}}) {
        for (const float blend : {1.8f, 5.0f, 8.0f}) {
            const Image panorama = stitch(lenses, *frame, Bisphere::ENGINE_CPU, blend);
            char label[32];
            std::snprintf(label, sizeof label, "linear %.1f°", blend);
            row(name, label, panorama);
            // The exact float comparison holds because both sides come from the same literal; the
            // 1.8-degree tinted and matched panoramas are kept for the crops.
            if (blend == 1.8f) (frame == &tinted ? before : after) = panorama;
        }
        // The multi-band row blends through the decoded grids rather than the Blender, on the same
        // frame.
        row(name, "multi-band, 6 levels", multiBand(lensPanoramas(lenses, *frame), 6));
    }

    // A flat stretch of ground across the seam at three quarters of the width.
    const int cx = width * 3 / 4, cy = height * 5 / 8;
    // At 1920x960 the crop is centred on (1440, 600): 96 pixels square, enlarged to 288.
    save(images, "seam-synthetic.png",
         sideBySide(crop(before, cx, cy, 96, 3), crop(after, cx, cy, 96, 3)));

    // The turned camera: pitched up 10 degrees, stitched with --pitch 10.
    const double t = radians(10);
    const Image pitched = synthesizeFrame(
        lenses.a, lenses.b, height,
        [&](const Vec3& d) {
            // Rotates each ray by 10 degrees in the x-y plane before looking up the scene, so the
            // frame is what a camera turned that way sees.
            return testScene({d.x * std::cos(t) + d.y * std::sin(t),
                              -d.x * std::sin(t) + d.y * std::cos(t), d.z});
        },
        samples);
    std::printf(
        "\ncamera pitched up 10°, stitched with pitch 10 against the level scene, "
        "PSNR (whole panorama; seams included):\n");
    // Stitching with pitch 10 turns the panorama back before it is compared with the level truth;
    // the last row stitches the same frame with no pitch, for comparison.
    std::printf("- CPU engine: %.2f dB\n",
                psnrAfterGain(stitch(lenses, pitched, Bisphere::ENGINE_CPU, 1.8f, 10), truth));
    // The GL row is printed only where a GL context can be created, and that context lives for the
    // GL stitch inside this block.
    if (auto context = GLTKContext::init()) {
        std::printf("- GL engine: %.2f dB\n",
                    psnrAfterGain(stitch(lenses, pitched, Bisphere::ENGINE_GL, 1.8f, 10), truth));
    }
    std::printf("- not corrected: %.2f dB\n",
                psnrAfterGain(stitch(lenses, pitched, Bisphere::ENGINE_CPU), truth));

    for (const std::string& path : photos) {
        const Image photo = readImage(path);
        Image corrected = photo;
        const AfnGrid& ga = lenses.gridA;
        const LensGains g =
            estimateLensGains(photo, seamPairs(ga, lenses.gridB, photo.width, photo.height));
        LensGainTables(g).apply(corrected);
        // Each photo is stitched before and after its own gain correction, with the default
        // 1.8-degree blend.
        const Image p0 = stitch(lenses, photo, Bisphere::ENGINE_CPU);
        const Image p1 = stitch(lenses, corrected, Bisphere::ENGINE_CPU);
        std::printf("\n%s: %d pairs, lens B / lens A in linear light (%.3f %.3f %.3f)\n",
                    path.c_str(), g.samples, g.a[0] / g.b[0], g.a[1] / g.b[1], g.a[2] / g.b[2]);
        // Takes the name after the last '/', or the whole path where there is none, since npos + 1
        // wraps to 0.
        const std::string stem = path.substr(path.find_last_of('/') + 1);
        // The seam on the right, from the horizon down, at its own size.
        const int size = photo.height / 3, seam = photo.width * 3 / 4;
        // The file name stops at the first dot, so holiday.pano.jpg gives seam-holiday.png. The
        // crop, height / 3 pixels square, is centred half a crop below the middle: at 960 high it
        // is 320 pixels covering rows 480 to 799.
        save(images, "seam-" + stem.substr(0, stem.find('.')) + ".png",
             sideBySide(crop(p0, seam, photo.height / 2 + size / 2, size, 1),
                        crop(p1, seam, photo.height / 2 + size / 2, size, 1)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string images;
    int samples = 4;
    std::vector<std::string> photos;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given without its value, or any other argument, falls through to the usage
        // message and exit code 2.
        if (arg == "--images" && i + 1 < argc) {
            images = argv[++i];
        } else if (arg == "--samples" && i + 1 < argc) {
            // A count below one, or text that is not a number, becomes 1.
            samples = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--photo" && i + 1 < argc) {
            photos.push_back(argv[++i]);
        } else {
            std::fprintf(
                stderr, "usage: bisphere_quality [--images DIR] [--samples N] [--photo FILE]...\n");
            return 2;
        }
    }
    try {
        return run(images, samples, photos);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere_quality: %s\n", e.what());
        return 1;
    }
}
