/*
 * Describes a photo or video as a JSON object for the viewer, starting with the file's size from
 * stat. A photo adds its format, pixel size, GPano projection tags, recorded pose, camera, and any
 * lens fit cached for that camera and frame size. A video adds its duration, audio codecs, video
 * size and codec, and spherical projection. A failure to read is stored as an "error" member next
 * to whatever was found before it, rather than thrown. prepareMediaInfo initialises Exiv2's XMP
 * parser ahead of these reads.
 */
#include "view/MediaInfo.h"

#include <sys/stat.h>

#include <exception>
#include <exiv2/exiv2.hpp>
#include <vector>

#include "imageio/ImageIO.h"
#include "imageio/PhotoMetadata.h"
#include "jobs/LensCache.h"
#include "lens/CameraProfile.h"
#include "lens/Printable.h"
#include "lens/RegularFile.h"
#include "video/Demuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/spherical.h>
}

namespace bisphere::view {

namespace {

using nlohmann::json;

// Exiv2's size of a picture; {0, 0} when it cannot tell.
std::pair<int, int> pictureSize(const std::string& file) {
    // Muted so that Exiv2's warnings about odd files do not reach standard error.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        auto image = Exiv2::ImageFactory::open(file);
        image->readMetadata();
        return {image->pixelWidth(), image->pixelHeight()};
    } catch (const std::exception&) {
        return {0, 0};
    }
}

void addPhotoFacts(json& info, const std::string& file, const std::string& frameFile) {
    const std::vector<std::uint8_t> bytes = readRegularFile(file, kMaxPictureFileBytes);
    // The format is judged from the bytes, not from the file's name.
    const std::optional<ImageFormat> format = formatOfBytes(bytes.data(), bytes.size());
    if (!format) {
        info["error"] = "not a JPEG or PNG picture";
        return;
    }
    info["format"] = *format == ImageFormat::Jpeg ? "JPEG" : "PNG";
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
        image->readMetadata();
        info["width"] = image->pixelWidth();
        info["height"] = image->pixelHeight();
        json projection = json::object();
        // Only GPano tags are kept, and those starting with Pose are left out (rfind at 0 is a
        // prefix test), because the pose comes from readRecordedPose below.
        for (const Exiv2::Xmpdatum& datum : image->xmpData())
            if (datum.groupName() == "GPano" && datum.tagName().rfind("Pose", 0) != 0)
                projection[datum.tagName()] = printable(datum.toString());
        if (!projection.empty()) info["projection"] = projection;
    } catch (const std::exception& e) {
        info["error"] = printable(std::string("cannot read its metadata: ") + e.what());
    }
    const PanoramaPose pose = readRecordedPose(bytes.data(), bytes.size());
    json recorded = json::object();
    if (pose.headingDegrees) recorded["heading"] = *pose.headingDegrees;
    if (pose.pitchDegrees) recorded["pitch"] = *pose.pitchDegrees;
    if (pose.rollDegrees) recorded["roll"] = *pose.rollDegrees;
    if (!recorded.empty()) info["pose"] = recorded;

    std::string camera;
    // When the camera cannot be identified, the photo's facts end here, with no error.
    try {
        camera = cameraIdentity(readPhotoMetadata(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
    }
    if (camera.empty()) return;
    info["camera"] = printable(camera);
    // The fit is kept by the camera and the size of its frames.
    auto [width, height] =
        frameFile.empty() ? std::pair<int, int>{info.value("width", 0), info.value("height", 0)}
                          : pictureSize(frameFile);
    const std::string kept = jobs::lensCacheFile(camera, width, height);
    if (kept.empty()) return;
    if (const std::optional<CameraProfile> fit = jobs::loadLensFit(kept, width, height)) {
        json lensFit;
        lensFit["file"] = printable(kept);
        // With exceptions turned off, a profile that is not valid JSON becomes a discarded value
        // instead of throwing.
        lensFit["profile"] = json::parse(cameraProfileJson(*fit), nullptr, false);
        info["lensFit"] = lensFit;
    }
}

const char* projectionName(int projection) {
    switch (projection) {
        case AV_SPHERICAL_EQUIRECTANGULAR:
            return "equirectangular";
        case AV_SPHERICAL_CUBEMAP:
            return "cubemap";
        case AV_SPHERICAL_EQUIRECTANGULAR_TILE:
            return "equirectangular (tiled)";
        default:
            return "other";
    }
}

void addVideoFacts(json& info, const std::string& file) {
    try {
        const video::Demuxer demuxer(file);
        // A duration of zero or less is left out.
        if (demuxer.duration() > 0) info["duration"] = demuxer.duration();
        json audio = json::array();
        for (int i = 0; i < demuxer.streamCount(); ++i) {
            const AVCodecParameters* p = demuxer.stream(i)->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(avcodec_get_name(p->codec_id));
        }
        if (!audio.empty()) info["audio"] = audio;
        // Without a video stream, only the duration and audio are reported.
        if (demuxer.videoStream() < 0) return;
        AVStream* stream = demuxer.stream(demuxer.videoStream());
        info["width"] = stream->codecpar->width;
        info["height"] = stream->codecpar->height;
        info["video"] = avcodec_get_name(stream->codecpar->codec_id);
        size_t size = 0;
        const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_SPHERICAL, &size);
        // The side data is read as a mapping only when it is at least that large.
        if (data && size >= sizeof(AVSphericalMapping)) {
            const auto* mapping = reinterpret_cast<const AVSphericalMapping*>(data);
            info["projection"] = {{"spherical", projectionName(mapping->projection)}};
        }
    } catch (const std::exception& e) {
        info["error"] = printable(e.what());
    }
}

}  // namespace

void prepareMediaInfo() {
    Exiv2::XmpParser::initialize();
}

json mediaInfo(const std::string& file, MediaKind kind, const std::string& frameFile) {
    json info = json::object();
    struct stat st {};
    // The byte count is set before anything can throw, so it survives a later failure, and the
    // catch below turns whatever the helpers let through into "error".
    if (::stat(file.c_str(), &st) == 0) info["bytes"] = static_cast<std::int64_t>(st.st_size);
    try {
        if (kind == MediaKind::Photo)
            addPhotoFacts(info, file, frameFile);
        else
            addVideoFacts(info, file);
    } catch (const std::exception& e) {
        info["error"] = printable(e.what());
    }
    return info;
}

}  // namespace bisphere::view
