// Built only against the installed package: the lens model, tables,
// profiles and calibration, reached as Bisphere::calibration.
#include <calibration/Calibration.h>
#include <lens/AfnTable.h>
#include <lens/CameraProfile.h>

#include <cstdio>
#include <string>

int main() {
    bisphere::CameraProfile profile;
    // These fields are set so that the round trip below has values it must carry back.
    profile.lensB.fovDegrees = 200;
    profile.lensB.rollDegrees = 1.5;
    bisphere::CameraProfile back;
    std::string error;
    // Writes the profile as JSON and parses it back into back; when parsing fails, error holds the
    // reason.
    if (!bisphere::parseCameraProfile(bisphere::cameraProfileJson(profile), back, error)) {
        std::printf("profile: %s\n", error.c_str());
        return 1;
    }
    const auto table = bisphere::makeAfnTable(bisphere::LensModel(bisphere::LensId::B, back.lensB));
    // Calibration with an empty frame list is expected to report BadFrames.
    const bisphere::CalibrationResult none = bisphere::calibrateLenses({});
    std::printf("table of %zu bytes, calibration without frames: %s\n", table.size(),
                bisphere::calibrationStatusName(none.status));
    // 0 only when the table has kAfnTableSize bytes, roll 1.5 came back exactly and the empty
    // calibration gave BadFrames; 2 otherwise.
    return table.size() == bisphere::kAfnTableSize && back.lensB.rollDegrees == 1.5 &&
                   none.status == bisphere::CalibrationStatus::BadFrames
               ? 0
               : 2;
}
