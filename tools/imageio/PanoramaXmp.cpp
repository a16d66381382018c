#include "PanoramaXmp.h"

#include <exiv2/exiv2.hpp>

#include "ImageIO.h"

namespace bisphere {

std::vector<std::uint8_t> addPanoramaXmp(const std::vector<std::uint8_t>& jpeg, int width,
                                         int height) {
    try {
        auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
        image->readMetadata();
        Exiv2::XmpData xmp = image->xmpData();
        xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
        xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
        xmp["Xmp.GPano.FullPanoWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.FullPanoHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(width);
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(height);
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
        xmp["Xmp.GPano.StitchingSoftware"] = "Bisphere";
        image->setXmpData(xmp);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) throw ImageError("cannot read back the JPEG with its metadata");
        Exiv2::DataBuf buffer = io.read(static_cast<long>(io.size()));
        io.close();
        return std::vector<std::uint8_t>(buffer.pData_, buffer.pData_ + buffer.size_);
    } catch (const Exiv2::AnyError& e) {
        throw ImageError(std::string("cannot add panorama metadata: ") + e.what());
    }
}

}  // namespace bisphere
