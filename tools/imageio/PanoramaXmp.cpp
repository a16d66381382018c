#include "PanoramaXmp.h"

#include <exiv2/exiv2.hpp>

#include "ImageIO.h"

namespace bisphere {

std::string panoramaXmp(int width, int height) {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        Exiv2::XmpData xmp;
        xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
        xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
        xmp["Xmp.GPano.FullPanoWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.FullPanoHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
        xmp["Xmp.GPano.StitchingSoftware"] = "Bisphere";
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
            throw ImageError("cannot write the panorama metadata");
        return packet;
    } catch (const Exiv2::AnyError& e) {
        throw ImageError(std::string("cannot write the panorama metadata: ") + e.what());
    }
}

}  // namespace bisphere
