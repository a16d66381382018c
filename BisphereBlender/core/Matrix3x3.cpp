/*
 * Builds the tilt matrix from nine row-major values into three padded rows, and copies them back
 * out without the padding lane for upload.
 */
#include "core/Matrix3x3.h"

#include <cmath>

namespace Bisphere {

Matrix3x3::Matrix3x3() : Matrix3x3(identity()) {}

Matrix3x3::Matrix3x3(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                     float m21, float m22) {
    rows[0] = Vector3(m00, m01, m02);
    rows[1] = Vector3(m10, m11, m12);
    rows[2] = Vector3(m20, m21, m22);
}

Matrix3x3 Matrix3x3::identity() {
    return Matrix3x3(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f);
}

Matrix3x3 Matrix3x3::rotateRoll(float angle) {
    const float cosA = std::cos(angle);
    const float sinA = std::sin(angle);
    // Negation flips the sign bit only, so rotateRoll(0) has a negative zero at m01.
    return Matrix3x3(cosA, -sinA, 0.0f, sinA, cosA, 0.0f, 0.0f, 0.0f, 1.0f);
}

// Row-major, nine packed floats: out[3] is rows[1].x, and each row's fourth lane is skipped.
void Matrix3x3::toUploadOrder(float out[9]) const {
    for (int r = 0; r < 3; ++r) {
        out[r * 3 + 0] = rows[r].x;
        out[r * 3 + 1] = rows[r].y;
        out[r * 3 + 2] = rows[r].z;
    }
}

}  // namespace Bisphere
