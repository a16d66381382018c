// The 3x3 float matrix of the panorama's tilt rotation.
#pragma once

#include <BisphereBlender/Vector.h>

namespace Bisphere {

// Rows in order; each row is a 16-byte four-lane vector whose fourth lane is 0,
// so the nine elements are not contiguous (see toUploadOrder).
struct Matrix3x3 {
    Vector3 rows[3];

    // The identity.
    Matrix3x3();
    // Nine values read row by row: row 0 = (m00, m01, m02), and so on.
    Matrix3x3(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
              float m21, float m22);

    static Matrix3x3 identity();
    // A new matrix turning the first axis toward the second by `angle` radians
    // and leaving the third fixed: rows (c, -s, 0), (s, c, 0), (0, 0, 1).
    static Matrix3x3 rotateRoll(float angle);

    // The nine elements gathered row by row into `out`.
    void toUploadOrder(float out[9]) const;
};

static_assert(sizeof(Matrix3x3) == 48, "three 16-byte rows");

}  // namespace Bisphere
