/*
 * Gathers the metadata of a source photo that can be carried into a picture made from it, and
 * reads camera and pose details back. readPhotoMetadata keeps the EXIF minus the fields that
 * describe the photo's own pixels and file, re-encoded to fit a JPEG marker, plus an ICC profile
 * only when it is RGB; XMP is left empty. cameraIdentity works on that kept EXIF, and
 * readRecordedPose reads the GPano pose from the photo's XMP. Each function mutes Exiv2's logging,
 * and only readPhotoMetadata reports failures.
 */
#include "PhotoMetadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>

namespace bisphere {

namespace {

// EXIF of the photo's pixels and file, wrong for any other picture.
constexpr const char* kPhotoOnlyExif[] = {
    "Exif.Image.Orientation",       "Exif.Image.ImageWidth",
    "Exif.Image.ImageLength",       "Exif.Photo.PixelXDimension",
    "Exif.Photo.PixelYDimension",   "Exif.Iop.RelatedImageWidth",
    "Exif.Iop.RelatedImageLength",  "Exif.Image.BitsPerSample",
    "Exif.Image.Compression",       "Exif.Image.PhotometricInterpretation",
    "Exif.Image.SamplesPerPixel",   "Exif.Image.PlanarConfiguration",
    "Exif.Image.YCbCrSubSampling",  "Exif.Image.YCbCrPositioning",
    "Exif.Image.StripOffsets",      "Exif.Image.RowsPerStrip",
    "Exif.Image.StripByteCounts",   "Exif.Photo.SubjectArea",
    "Exif.Photo.SubjectLocation",   "Exif.Image.XMLPacket",
    "Exif.Image.InterColorProfile", "Exif.Photo.MakerNote",
};

// The EXIF block that fits in a JPEG's APP1 marker after its "Exif\0\0".
constexpr std::size_t kMaxExifBytes = 65527;

void dropPhotoOnlyExif(Exiv2::ExifData& exif) {
    for (const char* key : kPhotoOnlyExif) {
        // findKey locates the first entry with the key, and that entry is erased.
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        if (it != exif.end()) exif.erase(it);
    }
    // Removes the embedded thumbnail, which shows the photo rather than the new picture.
    Exiv2::ExifThumb(exif).erase();
    // Maker note groups are dropped entirely. erase returns the next iterator, so no entry is
    // skipped.
    for (auto it = exif.begin(); it != exif.end();) {
        const std::string group = it->groupName();
        if (group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group))
            it = exif.erase(it);
        else
            ++it;
    }
}

}  // namespace

PictureMetadata readPhotoMetadata(const std::uint8_t* data, std::size_t size) {
    // Exiv2 would print its warnings about odd metadata on standard error.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    PictureMetadata metadata;
    try {
        auto image = Exiv2::ImageFactory::open(data, static_cast<long>(size));
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        dropPhotoOnlyExif(exif);
        if (!exif.empty()) {
            Exiv2::Blob blob;
            // The source's byte order is kept, and little endian is used when Exiv2 reports none.
            const Exiv2::ByteOrder order = image->byteOrder() == Exiv2::invalidByteOrder
                                               ? Exiv2::littleEndian
                                               : image->byteOrder();
            Exiv2::ExifParser::encode(blob, order, exif);
            // 65527 is the 65535 bytes an APP1 marker holds, minus its 2 length bytes and the 6
            // bytes of "Exif\0\0".
            if (blob.size() > kMaxExifBytes)
                throw ImageError("its EXIF is " + std::to_string(blob.size()) +
                                 " bytes, more than a JPEG marker holds");
            metadata.exif.assign(blob.begin(), blob.end());
        }
        const Exiv2::DataBuf* icc = image->iccProfile();
        // Bytes 16 to 19 of an ICC header hold the data colour space. Requiring 20 bytes keeps the
        // memcmp in bounds, so profiles for grey, CMYK and other spaces are skipped.
        if (image->iccProfileDefined() && icc->size_ >= 20 &&
            std::memcmp(icc->pData_ + 16, "RGB ", 4) == 0)
            metadata.icc.assign(icc->pData_, icc->pData_ + icc->size_);
    } catch (const ImageError&) {
        // The size error above passes through as it is; any other exception gets the "cannot read
        // its metadata" prefix.
        throw;
    } catch (const std::exception& e) {
        throw ImageError(std::string("cannot read its metadata: ") + e.what());
    }
    return metadata;
}

std::string cameraIdentity(const PictureMetadata& metadata) {
    if (metadata.exif.empty()) return {};
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, metadata.exif.data(),
                                  static_cast<std::uint32_t>(metadata.exif.size()));
        // Control characters and DEL are dropped and trailing space padding is trimmed. Bytes of
        // 0x80 and above are kept.
        auto field = [&exif](const char* key) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            std::string text;
            if (it != exif.end())
                for (const char c : it->toString())
                    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) text += c;
            while (!text.empty() && text.back() == ' ') text.pop_back();
            return text;
        };
        const std::string make = field("Exif.Image.Make"), model = field("Exif.Image.Model");
        if (make.empty() && model.empty()) return {};
        std::string serial = field("Exif.Photo.BodySerialNumber");
        if (serial.empty()) serial = field("Exif.Image.CameraSerialNumber");
        // For example, make "Canon" and model "EOS R5" with no serial give "Canon / EOS R5". A
        // missing make still leaves the separator: " / EOS R5".
        return make + " / " + model + (serial.empty() ? "" : " / " + serial);
    } catch (const std::exception&) {
        // Unreadable EXIF is treated like no camera at all: the result is an empty string.
        return {};
    }
}

PanoramaPose readRecordedPose(const std::uint8_t* data, std::size_t size) {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    PanoramaPose pose;
    try {
        auto image = Exiv2::ImageFactory::open(data, static_cast<long>(size));
        image->readMetadata();
        const Exiv2::XmpData& xmp = image->xmpData();
        auto read = [&](const char* key) -> std::optional<double> {
            const auto it = xmp.findKey(Exiv2::XmpKey(key));
            if (it == xmp.end()) return std::nullopt;
            const std::string text = it->toString();
            char* end = nullptr;
            // Text after a leading number is ignored, so "12.5deg" reads as 12.5. Values that are
            // not numbers, and infinities, count as unknown.
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || !std::isfinite(v)) return std::nullopt;
            return v;
        };
        pose.headingDegrees = read("Xmp.GPano.PoseHeadingDegrees");
        pose.pitchDegrees = read("Xmp.GPano.PosePitchDegrees");
        pose.rollDegrees = read("Xmp.GPano.PoseRollDegrees");
    } catch (const std::exception&) {
    }
    // Any Exiv2 failure leaves the remaining angles unknown instead of throwing.
    return pose;
}

}  // namespace bisphere
