// Where each panorama pixel takes its colour from: the same
// chain as the GL passes (lens meshes, seam, tilt), folded into one function
// from an output point to the two lenses' frame coordinates and the seam blend.
#pragma once

#include <BisphereBlender/Vector.h>

#include <vector>

namespace Bisphere {

// One lens mesh's texture coordinates on its grid, looked up the way the
// rasterizer interpolates the triangle strip: each grid cell is split along
// the diagonal from (c, r) to (c + 1, r + 1) and interpolated linearly.
class LensGrid {
  public:
    LensGrid() = default;
    // From a lens drawable's vertex list (row by row, `size.x` columns).
    LensGrid(const std::vector<VertexData>& vertices, Vector2i size);

    bool empty() const { return _cols < 2 || _rows < 2; }

    // The texture coordinate (u, v) at point (s, t) of the lens's own
    // equirectangular target (both 0..1, t = 0 on its first row).
    void lookup(double s, double t, double& u, double& v) const;

  private:
    int _cols = 0, _rows = 0;
    std::vector<float> _u, _v;
};

// Where one lens's picture lies in the frame: its mesh's texture coordinate
// (u, v) is at x = x0 + xu * u, y = y0 + yv * v in frame pixels (pixel
// centres at whole numbers; a frame stored bottom row first is allowed for
// in the values).
struct LensToFrame {
    double x0 = 0, xu = 0, y0 = 0, yv = 0;
};

// Everything the map depends on besides the two meshes.
struct Geometry {
    // Panorama size.
    int width = 0, height = 0;
    // The frame's size as it is sampled: the panorama's unless the lenses
    // were placed.
    int frameWidth = 0, frameHeight = 0;
    // Frames stored bottom row first (the upside-down mode).
    bool vflip = false;
    // Whether each lens's picture lies where lensA and lensB say; otherwise
    // lens B fills the frame's left square half and lens A the right one,
    // which the mesh's coordinates (0..1 across the whole frame) say alone.
    bool placed = false;
    LensToFrame lensA, lensB;
    // Rotation, rows in order, from a panorama direction to the direction on
    // the lenses' joined sphere: the fixed quarter-turn tilt of the GL path.
    double rotation[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    // Width of the seam blend as a fraction of the joined sphere's height
    // (0.01 on the GL path: about 1.8 degrees).
    double blendWidth = 0.01;
};

// One output point's sources: frame pixel coordinates (pixel centres at whole
// numbers, not yet clamped to the frame) through lens A and through lens B,
// and the seam ramp, whose value clamped to 0..1 is lens B's weight.
// Also the point's place on the lenses' joined sphere: qs around the seam
// circle and qt from lens A's axis (0) to lens B's (1), the seam at 0.5.
struct MapPoint {
    double xA = 0, yA = 0, xB = 0, yB = 0, ramp = 0;
    double qs = 0, qt = 0;
};

// The sources of the output point (x, y), in output pixels whose centres are
// at whole numbers; (x, y) may lie outside the panorama (the map is extended
// smoothly there).
MapPoint mapPoint(const Geometry& geometry, const LensGrid& lensA, const LensGrid& lensB, double x,
                  double y);

enum class Lens { A, B };

// The frame pixel coordinates through one lens of the joined sphere's point
// (qs, qt), as mapPoint gives them.
void lensSource(const Geometry& geometry, const LensGrid& grid, Lens lens, double qs, double qt,
                double& x, double& y);

}  // namespace Bisphere
