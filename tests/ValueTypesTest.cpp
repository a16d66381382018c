#include <BisphereBlender/Vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/Matrix3x3.h"

namespace {

TEST(VertexData, LaysOutPositionThenTexcoordIn32Bytes) {
    const Bisphere::VertexData v(1, 2, 3, 4, 5);
    float f[8];
    static_assert(sizeof v == sizeof f, "32-byte record");
    std::memcpy(f, &v, sizeof f);
    const float expected[8] = {1, 2, 3, 0, 4, 5, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f[i], expected[i]) << "float " << i;
    EXPECT_EQ(offsetof(Bisphere::VertexData, texcoord), 16u);
}

TEST(Vector2, DividesAndSubtracts) {
    const Bisphere::Vector2 q = Bisphere::Vector2(3, 4) / 2;
    EXPECT_EQ(q.x, 1.5f);
    EXPECT_EQ(q.y, 2.0f);
    const Bisphere::Vector2 d = Bisphere::Vector2(3, 4) - Bisphere::Vector2(1, 1);
    EXPECT_EQ(d.x, 2.0f);
    EXPECT_EQ(d.y, 3.0f);
}

void expectRows(const Bisphere::Matrix3x3& m, const float (&rows)[9]) {
    float got[9];
    m.toUploadOrder(got);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], rows[i]) << "element " << i;
    for (const auto& row : m.rows) EXPECT_EQ(row.w, 0.0f);
}

TEST(Matrix3x3, DefaultIsIdentity) {
    expectRows(Bisphere::Matrix3x3(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    expectRows(Bisphere::Matrix3x3::identity(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
}

TEST(Matrix3x3, UploadOrderIsRowByRow) {
    expectRows(Bisphere::Matrix3x3(1, 2, 3, 4, 5, 6, 7, 8, 9), {1, 2, 3, 4, 5, 6, 7, 8, 9});
}

TEST(Matrix3x3, RotateRollOfZeroHasNegativeZero) {
    const Bisphere::Matrix3x3 m = Bisphere::Matrix3x3::rotateRoll(0.0f);
    expectRows(m, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_TRUE(std::signbit(m.rows[0].y));
}

TEST(Matrix3x3, RotateRollOfMinusHalfPiKeepsTheSinglePrecisionCosine) {
    float angle;
    const unsigned bits = 0xBFC90FDBu;
    std::memcpy(&angle, &bits, sizeof angle);
    EXPECT_EQ(angle, -1.5707964f);
    const Bisphere::Matrix3x3 m = Bisphere::Matrix3x3::rotateRoll(angle);
    expectRows(m, {-4.371139e-08f, 1, 0, -1, -4.371139e-08f, 0, 0, 0, 1});
}

}  // namespace
