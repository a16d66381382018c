/*
 * Builds the GPano XMP packet for an equirectangular panorama through Exiv2 and serialises it in
 * compact form.
 */
#include "PanoramaXmp.h"

#include <exiv2/exiv2.hpp>
#include <sstream>

#include "ImageIO.h"

namespace bisphere {

std::string panoramaXmp(int width, int height, const PanoramaPose& pose) {
    // This sets Exiv2's log level for the whole process, not just for this call.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        Exiv2::XmpData xmp;
        xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
        xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
        xmp["Xmp.GPano.FullPanoWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.FullPanoHeightPixels"] = std::to_string(height);
        // The cropped area equals the full size at offset 0,0: the picture covers the whole
        // sphere.
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
        xmp["Xmp.GPano.StitchingSoftware"] = "Bisphere";
        // Only the pose angles that are known are written. Ten significant digits are kept, so
        // 12.3456789012 becomes 12.3456789.
        auto degrees = [&](const char* key, const std::optional<double>& value) {
            if (!value) return;
            std::ostringstream text;
            text.precision(10);
            text << *value;
            xmp[key] = text.str();
        };
        degrees("Xmp.GPano.PoseHeadingDegrees", pose.headingDegrees);
        degrees("Xmp.GPano.PosePitchDegrees", pose.pitchDegrees);
        degrees("Xmp.GPano.PoseRollDegrees", pose.rollDegrees);
        std::string packet;
        // A nonzero result from encode means failure.
        if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
            throw ImageError("cannot write the panorama metadata");
        return packet;
    } catch (const Exiv2::AnyError& e) {
        throw ImageError(std::string("cannot write the panorama metadata: ") + e.what());
    }
}

}  // namespace bisphere
