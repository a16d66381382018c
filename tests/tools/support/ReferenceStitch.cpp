/*
 * Builds a reference stitch of a two-lens frame and measures pictures against it. referenceStitch
 * maps each output pixel to a direction, blends the two lenses' grids across a narrow band at the
 * equator, and bilinearly samples the frame through sampleFrame. psnrAwayFromSeams, ringMean and
 * rowMean reduce the stitched pictures to numbers for tests to compare. noiseDiscsFrame produces a
 * reproducible frame of two noise discs, and saveForInspection writes a picture to disk as PNG.
 */
#include "ReferenceStitch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "lens/Sphere.h"

namespace bisphere::test {

namespace {

void sampleFrame(const Image& frame, double u, double v, double out[3]) {
    // Pixel centres sit at (i + 0.5) / size, so the half-pixel shift makes u = 0.5 on a 100-wide
    // frame land at x = 49.5, halfway between columns 49 and 50.
    const double x = std::clamp(u * frame.width - 0.5, 0.0, frame.width - 1.0);
    const double y = std::clamp(v * frame.height - 0.5, 0.0, frame.height - 1.0);
    // Capping at size - 2 keeps x0 + 1 inside the frame; at the clamped right edge x = width - 1,
    // so x0 = width - 2 and ax = 1 reads only the last column. Frames need at least two columns
    // and rows.
    const int x0 = std::min(static_cast<int>(x), frame.width - 2);
    const int y0 = std::min(static_cast<int>(y), frame.height - 2);
    const double ax = x - x0, ay = y - y0;
    const std::uint8_t* p00 = frame.pixel(x0, y0);
    const std::uint8_t* p10 = frame.pixel(x0 + 1, y0);
    const std::uint8_t* p01 = frame.pixel(x0, y0 + 1);
    const std::uint8_t* p11 = frame.pixel(x0 + 1, y0 + 1);
    for (int k = 0; k < 3; ++k) {
        const double top = p00[k] + ax * (p10[k] - p00[k]);
        const double bottom = p01[k] + ax * (p11[k] - p01[k]);
        out[k] = top + ay * (bottom - top);
    }
}

}  // namespace

Image referenceStitch(const Image& frame, const AfnGrid& lensA, const AfnGrid& lensB, int width,
                      int height) {
    Image out(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Vec3 d = directionAt({(x + 0.5) / width, (y + 0.5) / height});
            // Picks the axes from which longitude (ui, wrapped into [0, 1)) and colatitude (vi, in
            // [0, 1]) are read.
            const Vec3 p{d.y, -d.x, d.z};
            double ui = std::atan2(p.z, p.x) / (2 * kPi);
            if (ui < 0) ui += 1;
            const double vi = 0.5 - std::asin(std::clamp(p.y, -1.0, 1.0)) / kPi;
            // The blend runs over vi 0.495 to 0.505: vi = 0.495 gives (−0.01) / 0.02 + 0.5 = 0, so
            // lens A alone; vi = 0.5 gives an even mix; vi ≥ 0.505 gives lens B alone.
            const double weightB = std::clamp(0.5 + (2 * vi - 1) / 0.02, 0.0, 1.0);
            double colour[3] = {0, 0, 0};
            for (int lens = 0; lens < 2; ++lens) {
                const double weight = lens == 0 ? 1 - weightB : weightB;
                if (weight <= 0) continue;
                const SquarePoint s = interpolate(lens == 0 ? lensA : lensB, ui, vi);
                double c[3];
                // Lens A reads the frame's right half and lens B its left half, each squeezing its
                // grid's x into half the width.
                sampleFrame(frame, (lens == 0 ? 0.5 : 0.0) + s.x / 2, s.y, c);
                for (int k = 0; k < 3; ++k) colour[k] += weight * c[k];
            }
            std::uint8_t* o = out.pixel(x, y);
            for (int k = 0; k < 3; ++k)
                o[k] = static_cast<std::uint8_t>(std::lround(std::clamp(colour[k], 0.0, 255.0)));
        }
    }
    return out;
}

double psnrAwayFromSeams(const Image& a, const Image& b, double seamBandDegrees) {
    if (a.width != b.width || a.height != b.height)
        throw std::invalid_argument("pictures differ in size");
    double sum = 0;
    std::size_t count = 0;
    for (int x = 0; x < a.width; ++x) {
        // Columns stand for longitudes; with width 360 and a 5 degree band, columns 85 to 94 and
        // 265 to 274 are skipped.
        const double lonDegrees = (x + 0.5) * 360.0 / a.width;
        if (std::abs(lonDegrees - 90.0) < seamBandDegrees ||
            std::abs(lonDegrees - 270.0) < seamBandDegrees)
            continue;
        for (int y = 0; y < a.height; ++y) {
            for (int k = 0; k < 3; ++k) {
                const double e = double(a.pixel(x, y)[k]) - double(b.pixel(x, y)[k]);
                sum += e * e;
            }
            count += 3;
        }
    }
    const double mse = sum / static_cast<double>(count);
    // Identical pictures give infinite PSNR instead of dividing by zero.
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

MeanColor ringMean(const Image& image, double u, double v, double innerDegrees,
                   double outerDegrees) {
    const double pixelsPerDegree = image.width / 360.0;
    // Both axes use the horizontal degree scale; rows outside the picture are dropped, while
    // columns wrap around the seam.
    const int reach = static_cast<int>(std::ceil(outerDegrees * pixelsPerDegree));
    const int cx = static_cast<int>(u * image.width), cy = static_cast<int>(v * image.height);
    MeanColor m;
    int n = 0;
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            const double r = std::hypot(dx, dy) / pixelsPerDegree;
            const int y = cy + dy;
            if (r < innerDegrees || r > outerDegrees || y < 0 || y >= image.height) continue;
            const int x = ((cx + dx) % image.width + image.width) % image.width;
            const std::uint8_t* p = image.pixel(x, y);
            m.r += p[0];
            m.g += p[1];
            m.b += p[2];
            ++n;
        }
    }
    m.r /= n;
    m.g /= n;
    m.b /= n;
    return m;
}

MeanColor rowMean(const Image& image, int row) {
    MeanColor m;
    for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.pixel(x, row);
        m.r += p[0];
        m.g += p[1];
        m.b += p[2];
    }
    m.r /= image.width;
    m.g /= image.width;
    m.b /= image.width;
    return m;
}

Image noiseDiscsFrame(int height) {
    Image frame(2 * height, height);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> grey(60, 255);
    // Each half of the 2h × h frame holds one disc of radius 0.47h centred in its h × h square; x
    // % height places the second one, and the fixed seed keeps the noise the same each run.
    const double radius = 0.47 * height, middle = 0.5 * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const double dx = (x % height) + 0.5 - middle, dy = y + 0.5 - middle;
            if (dx * dx + dy * dy >= radius * radius) continue;
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(grey(random));
        }
    }
    return frame;
}

std::string saveForInspection(const Image& image, const std::string& name) {
    // The path is relative to the working directory.
    const std::string path = name + ".png";
    writeFileAtomically(path, encodePng(image), true);
    return path;
}

}  // namespace bisphere::test
