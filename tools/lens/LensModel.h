// An ideal fisheye lens for each half of a dual-fisheye frame.
//
// Lens A fills the right square of the frame and looks at the panorama's centre;
// lens B fills the left square and looks the opposite way. Each lens is a
// rotationally symmetric fisheye: a ray at angle theta from the optical axis
// lands at distance r(theta) from the image circle's centre, in the direction
// the ray leans. Positions in a lens's square are fractions of its side:
// (0, 0) is the top-left corner, (1, 1) the bottom-right one, x to the right
// and y down, as in the frame.
#pragma once

#include <array>
#include <string>

#include "Sphere.h"

namespace bisphere {

enum class Projection {
    Equidistant,    // r = R * theta / (fov/2)
    Equisolid,      // r = R * sin(theta/2) / sin(fov/4)
    Stereographic,  // r = R * tan(theta/2) / tan(fov/4)
};

// "equidistant", "equisolid" or "stereographic".
const char* projectionName(Projection projection);
// Parses one of the names above; throws std::invalid_argument otherwise.
Projection parseProjection(const std::string& name);

enum class LensId { A, B };

inline const char* lensName(LensId lens) {
    return lens == LensId::A ? "A" : "B";
}

struct LensParams {
    Projection projection = Projection::Equidistant;
    // Full field of view across the image circle, in degrees.
    double fovDegrees = 190.0;
    // Image circle centre and radius, as fractions of the lens square's side.
    // The default is the circle inscribed in the square.
    double centerX = 0.5;
    double centerY = 0.5;
    double radius = 0.5;
    // Mounting error of the lens, in degrees, applied in this order to the
    // ideal lens: roll about the optical axis (positive turns the lens
    // clockwise as seen from behind it), then pitch (positive tilts it up),
    // then yaw (positive turns it to its right).
    double yawDegrees = 0.0;
    double pitchDegrees = 0.0;
    double rollDegrees = 0.0;
    // Radial distortion, as OpenCV's fisheye model has it: the angle theta
    // (radians) from the axis is bent to
    //   theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8)
    // before the projection maps it to a radius. The projection is scaled so
    // that the rim of the field of view still lands on the circle: the field
    // of view and the circle keep their meaning, and the distortion says how
    // the angles in between spread over the radius. All zero: none.
    std::array<double, 4> distortion{};

    bool distorted() const {
        return distortion[0] != 0 || distortion[1] != 0 || distortion[2] != 0 || distortion[3] != 0;
    }
};

// The range each setting of a lens must lie in, one rule for the library, the
// camera profile and the command line:
//   field of view      at least 90 and below 360 degrees
//   circle centre x, y from -1 to 2 (fractions of the lens's square: the centre
//                      lies at most one side outside the square)
//   circle radius      above 0.05 and at most 2
//   yaw, pitch, roll   from -360 to 360 degrees
//   distortion         each coefficient from -1 to 1, and the radius growing
//                      with the angle from the axis to the rim
// How a caller names each setting in its messages.
struct LensSettingNames {
    std::string fov, centerX, centerY, radius, yaw, pitch, roll, distortion;
};

// Empty when every setting of `params` lies in its range; otherwise one line
// naming the first that does not (as `names` has it), with its value and its
// range: "--circle-a radius is 0; it must be above 0.05 and at most 2
// (fractions of the lens's square)".
std::string lensSettingsProblem(const LensParams& params, const LensSettingNames& names);

// Point in a lens's square, as fractions of its side (x right, y down).
struct SquarePoint {
    double x = 0, y = 0;
};

class LensModel {
  public:
    // Throws std::invalid_argument, naming the offending setting, when a
    // setting lies outside its range (lensSettingsProblem).
    LensModel(LensId lens, const LensParams& params);

    LensId lens() const { return _lens; }
    const LensParams& params() const { return _params; }

    // The mounted lens's axes as world directions: its right, its down and its
    // optical axis.
    Vec3 right() const { return _right; }
    Vec3 down() const { return _down; }
    Vec3 forward() const { return _forward; }

    // Where the world direction d lands in the lens square. Directions beyond the
    // field of view land outside the image circle on the same smooth mapping;
    // the distance from the centre is capped at four radii, and the direction
    // exactly behind the lens lands on that cap.
    SquarePoint project(Vec3 d) const;

    // The world direction seen at a point of the lens square; false when the
    // point lies outside the image circle.
    bool unproject(SquarePoint s, Vec3& d) const;

    // Radius in square fractions for an angle from the axis (radians), and back.
    double radiusForAngle(double theta) const;
    double angleForRadius(double r) const;

  private:
    // The projection of an angle already bent by the distortion, in units of
    // the circle's radius at the rim.
    double projected(double bent) const;
    double unprojected(double x) const;

    LensId _lens;
    LensParams _params;
    double _halfFov;
    // With distortion: the bent rim angle, the radius (in radii) per bent
    // angle's projection, and the slope at the rim that continues the radius
    // beyond it (radii per radian).
    bool _distorted = false;
    double _bentRim = 0, _rimSlope = 0;
    // Camera basis in world directions: right, down, forward (rows).
    Vec3 _right, _down, _forward;
};

}  // namespace bisphere
