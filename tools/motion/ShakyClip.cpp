/*
 * Renders a synthetic shaky dual-fisheye clip, optionally with a motion track. ShakyPath builds
 * per-frame camera-to-world turns, an intended pan between two rests with a swaying roll and a
 * jittered copy drawn from a seeded normal distribution. writeShakyClip renders a scene panorama
 * once, precomputes each output pixel's lens ray, then for each frame turns those rays by the
 * jittered turn, paints moving discs or samples the scene bilinearly, encodes, and writes the
 * frame's gyro (and optionally gravity) as either GPMF packets or camm records. Streams are added
 * before the header, the encoder is flushed and the muxer finished, and only then is a camm
 * track's sample entry renamed in the file.
 */
#include "ShakyClip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "lens/LensModel.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "video/Av.h"
#include "video/ClipWriter.h"
#include "video/ColorConvert.h"
#include "video/Encoder.h"
#include "video/Muxer.h"

namespace bisphere::motion {

namespace {

// A moving disc: where it is at `t`, its angular radius, its pattern.
struct Mover {
    // The disc's centre at time zero, and the axis it turns about (always y here).
    Vec3 start, axis;
    // degreesPerSecond is signed; radius is in radians.
    double degreesPerSecond, radius;
    Color a, b;
};

std::vector<Mover> movers(const ShakySettings& s) {
    // A seed distinct from the one ShakyPath uses for its jitter.
    std::mt19937 random(s.seed * 7919u + 13u);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<Mover> m;
    for (int i = 0; i < s.movers; ++i) {
        // Along the horizon, at head height, either way.
        const double lon = kPi * unit(random), lat = radians(10 * unit(random));
        const Vec3 start{std::cos(lat) * std::cos(lon), std::sin(lat),
                         std::cos(lat) * std::sin(lon)};
        // Even-numbered discs turn one way, odd ones the other, at 15 to 35 degrees per second;
        // every disc is 12 degrees across its radius.
        m.push_back({start,
                     {0, 1, 0},
                     (i % 2 ? 1 : -1) * (25 + 10 * unit(random)),
                     radians(12),
                     {0.9f, 0.2f, 0.1f},
                     {0.1f, 0.2f, 0.9f}});
    }
    return m;
}

// A camm-style record: two little-endian 16-bit words (zero, then the type; 2 for gyro, 3 for
// gravity here), then three little-endian floats in the camera's axes, written byte by byte
// whatever the host's order.
void putLittle(std::vector<std::uint8_t>& b, unsigned type, Vec3 v) {
    auto put16 = [&](unsigned x) {
        b.push_back(x & 0xff);
        b.push_back((x >> 8) & 0xff);
    };
    put16(0);
    put16(type);
    const Vec3 c = toCameraAxes(v);
    for (double x : {c.x, c.y, c.z}) {
        const float f = static_cast<float>(x);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) b.push_back((bits >> (8 * i)) & 0xff);
    }
}

// GPMF records: key, type, structure size, repeat, payload padded to 4.
void putKlv(std::vector<std::uint8_t>& b, const char* key, char type, int structSize, int repeat,
            const std::vector<std::uint8_t>& payload) {
    // Four key bytes, a type, the structure size, then the repeat count as big-endian 16 bits; the
    // padding aligns the whole buffer, so records stay aligned only if it started aligned.
    b.insert(b.end(), key, key + 4);
    b.push_back(static_cast<std::uint8_t>(type));
    b.push_back(static_cast<std::uint8_t>(structSize));
    b.push_back(static_cast<std::uint8_t>(repeat >> 8));
    b.push_back(static_cast<std::uint8_t>(repeat & 0xff));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4) b.push_back(0);
}

void putBig16(std::vector<std::uint8_t>& b, long v) {
    // Two's complement, big-endian; values beyond the 16-bit range wrap.
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u & 0xff));
}

// One stream of 16-bit vectors in the camera's axes, divided by `scale`.
std::vector<std::uint8_t> gpmfStream(const char* key, const std::vector<Vec3>& values, int scale) {
    std::vector<std::uint8_t> scal, data, stream;
    putBig16(scal, scale);
    for (const Vec3& v : values) {
        const Vec3 c = toCameraAxes(v);
        // Each component is rounded after scaling: a scale of 100 turns 0.5 rad/s into 50.
        for (double x : {c.x, c.y, c.z}) putBig16(data, std::lround(x * scale));
    }
    putKlv(stream, "SCAL", 's', 2, 1, scal);
    putKlv(stream, key, 's', 6, static_cast<int>(values.size()), data);
    std::vector<std::uint8_t> out;
    // Type 0 marks a nested record, whose repeat counts its payload in 4-byte words.
    putKlv(out, "STRM", 0, 4, static_cast<int>(stream.size() / 4), stream);
    return out;
}

// FFmpeg's QuickTime writer writes a data track with a `gpmd` sample entry and
// no other data track; a `camm` sample entry has the same layout, so the
// track is written as the former and its entry renamed: the one `gpmd` sample
// entry of an `stsd` box.
void renameSampleEntry(const std::string& path) {
    // The whole file is read, then patched in place at the entry's offset.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    const char stsd[] = {'s', 't', 's', 'd'};
    for (std::size_t i = 4; i + 16 < bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], stsd, 4) != 0) continue;
        // Version and flags, entry count, then the first entry's size and type.
        const std::size_t type = i + 4 + 4 + 4 + 4;
        if (type + 4 <= bytes.size() && std::memcmp(&bytes[type], "gpmd", 4) == 0) {
            file.clear();
            file.seekp(static_cast<std::streamoff>(type));
            file.write("camm", 4);
            if (!file) throw std::runtime_error("cannot write '" + path + "'");
            return;
        }
    }
    // Reached when no stsd box has a gpmd first entry.
    throw std::runtime_error("no data track's sample entry in '" + path + "'");
}

}  // namespace

ShakyPath::ShakyPath(const ShakySettings& s) : _s(s) {
    std::mt19937 random(s.seed);
    // Dividing by the square root of three gives the three angles together a root-mean-square
    // jitter of jitterDegrees.
    std::normal_distribution<double> jitter(0, s.jitterDegrees / std::sqrt(3.0));
    // One turn past the last frame, so that frame(k + 1) exists for the last frame's rate and for
    // at().
    for (int k = 0; k <= s.frames; ++k) {
        const double t = static_cast<double>(k) / s.fps;
        // Time from the first frame to the last; the heading rests, then pans linearly. With 61
        // frames at 30 fps and half-second rests, panning is 1 s, and at t = 1 s the heading is
        // half of panDegrees.
        const double duration = static_cast<double>(s.frames - 1) / s.fps;
        const double panning = duration - 2 * s.restSeconds;
        const double heading =
            panning > 0 ? s.panDegrees * std::clamp((t - s.restSeconds) / panning, 0.0, 1.0) : 0;
        const double roll = s.tiltRoll + s.rollDegrees * std::sin(2 * kPi * t / s.rollPeriod);
        _intended.push_back(fromYawPitchRoll({heading, s.tiltPitch, roll}));
        // Drawn in yaw, pitch, roll order each frame: the sequence for a seed depends on it.
        const double jy = jitter(random), jp = jitter(random), jr = jitter(random);
        _frames.push_back(fromYawPitchRoll({heading + jy, s.tiltPitch + jp, roll + jr}));
    }
}

Quat ShakyPath::frame(int index) const {
    return _frames.at(static_cast<std::size_t>(index));
}

Quat ShakyPath::intended(int index) const {
    return _intended.at(static_cast<std::size_t>(index));
}

Quat ShakyPath::at(double seconds) const {
    // Clamped to the frames' span; k is at most frames - 1 so k + 1 exists. At 2.25 frames it goes
    // a quarter of the way along the shortest turn from frame 2 to frame 3.
    const double x = std::clamp(seconds * _s.fps, 0.0, static_cast<double>(_s.frames));
    const int k = std::min(static_cast<int>(x), _s.frames - 1);
    const Quat a = frame(k), b = frame(k + 1);
    return normalized(a * fromRotationVector((x - k) * rotationVector(conjugate(a) * b)));
}

void writeShakyClip(const std::string& path, const ShakySettings& s) {
    using namespace bisphere::video;
    // A 2:1 frame of two square halves, one per lens.
    const int h = s.height, w = 2 * h;
    const ShakyPath camera(s);
    // The scene panorama is rendered at twice the frame's width and height.
    const Image scene = s.room ? renderPanorama(4 * h, 2 * h, roomScene, kRoomRigCenter, 2)
                               : renderPanorama(4 * h, 2 * h, detailedScene, 2);
    const std::vector<Mover> moving = movers(s);
    const LensModel lensA(LensId::A, LensParams{}), lensB(LensId::B, LensParams{});
    // The direction each frame pixel sees, in the camera's frame.
    std::vector<Vec3> rays(static_cast<std::size_t>(w) * h);
    std::vector<char> seen(rays.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The left half is lens B and the right half lens A; x % h gives the position within
            // its half. Pixels unproject leaves unseen are painted black.
            const LensModel& lens = x < h ? lensB : lensA;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            seen[i] = lens.unproject({((x % h) + 0.5) / h, (y + 0.5) / h}, rays[i]);
        }

    ClipSettings settings;
    settings.width = w;
    settings.height = h;
    settings.timeBase = {1, s.fps};
    settings.frameRate = {s.fps, 1};
    settings.crf = s.crf;
    settings.tone = false;
    EncoderSettings e;
    e.codec = settings.codec;
    e.width = w;
    e.height = h;
    e.timeBase = settings.timeBase;
    e.frameRate = settings.frameRate;
    e.sampleAspect = {1, 1};
    e.crf = s.crf;
    e.preset = settings.preset;
    // A motion track forces the QuickTime container.
    Muxer muxer(path, s.motionTrack ? "mov" : containerFor(path), path);
    e.globalHeader = muxer.wantsGlobalHeader();
    VideoEncoder encoder(e);
    const int video = muxer.addEncoded(encoder.context(), settings.frameRate)->index;
    int data = -1;
    const AVRational imuTime{1, s.fps * s.imuPerFrame};
    // The negated comparison also rejects NaN.
    if (!(s.trackLag >= 0)) throw std::invalid_argument("a motion track cannot lead its frames");
    // The lag in motion-track ticks: 0.1 s at 30 fps with 10 samples per frame gives 30 ticks.
    const auto lag = static_cast<std::int64_t>(std::lround(s.trackLag * s.fps * s.imuPerFrame));
    if (s.motionTrack) {
        AVStream* track = avformat_new_stream(muxer.context(), nullptr);
        if (!track) throw AvError("out of memory for the motion track");
        track->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        track->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
        track->codecpar->codec_tag = MKTAG('g', 'p', 'm', 'd');
        track->time_base = imuTime;
        data = track->index;
    }
    // Written only after every stream has been added.
    muxer.writeHeader(nullptr, true);
    FrameFromRgb toYuv(w, h, e.color);
    FramePtr yuv = makeFrame();
    PacketPtr packet = makePacket();
    std::vector<std::uint8_t> rgb(rgbBufferSize(w, h));
    // Writes every packet the encoder has ready.
    auto drain = [&] {
        while (encoder.receive(packet.get())) muxer.write(packet.get(), video, e.timeBase);
    };
    auto writeRecord = [&](std::int64_t pts, const std::vector<std::uint8_t>& bytes,
                           std::int64_t duration = 1) {
        PacketPtr p = makePacket();
        check(av_new_packet(p.get(), static_cast<int>(bytes.size())), "out of memory");
        std::memcpy(p->data, bytes.data(), bytes.size());
        p->pts = p->dts = pts + lag;
        p->duration = duration;
        muxer.write(p.get(), data, imuTime);
    };
    for (int k = 0; k < s.frames; ++k) {
        const Quat q = camera.frame(k);
        const double t = static_cast<double>(k) / s.fps;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                std::uint8_t* out = rgb.data() + 3 * i;
                if (!seen[i]) {
                    out[0] = out[1] = out[2] = 0;
                    continue;
                }
                // The ray turned into the world by the frame's camera-to-world turn.
                const Vec3 d = rotate(q, rays[i]);
                bool drawn = false;
                // The first disc that covers the ray is painted over the scene.
                for (const Mover& m : moving) {
                    const Quat turn = fromRotationVector(radians(m.degreesPerSecond * t) * m.axis);
                    const Vec3 centre = rotate(turn, m.start);
                    const double angle = std::acos(std::clamp(dot(d, centre), -1.0, 1.0));
                    if (angle >= m.radius) continue;
                    // Rings and spokes about the disc's centre, moving with it.
                    const Vec3 local = rotate(conjugate(turn), d);
                    // Four rings across the disc's radius and eight spokes around its centre;
                    // their parity picks the colour, giving a checker that turns with the disc.
                    const int ring = static_cast<int>(angle / m.radius * 4);
                    const int spoke = static_cast<int>(
                        (std::atan2(local.y - m.start.y, dot(local, cross(m.start, {0, 1, 0}))) +
                         kPi) /
                        (2 * kPi) * 8);
                    const Color c = (ring + spoke) % 2 ? m.a : m.b;
                    out[0] = static_cast<std::uint8_t>(255 * c.r);
                    out[1] = static_cast<std::uint8_t>(255 * c.g);
                    out[2] = static_cast<std::uint8_t>(255 * c.b);
                    drawn = true;
                    break;
                }
                if (drawn) continue;
                const PanoramaPoint p = panoramaPointOf(d);
                // Bilinear sampling at pixel centres: columns wrap in azimuth, rows clamp at the
                // poles.
                const double px = p.u * scene.width - 0.5;
                const double py = std::clamp(p.v * scene.height - 0.5, 0.0, scene.height - 1.0);
                const double fx = std::floor(px), fy = std::floor(py);
                const double ax = px - fx, ay = py - fy;
                const int x0 = ((static_cast<int>(fx) % scene.width) + scene.width) % scene.width;
                const int x1 = (x0 + 1) % scene.width;
                const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, scene.height - 1);
                for (int c = 0; c < 3; ++c) {
                    const double top = scene.pixel(x0, y0)[c] +
                                       ax * (scene.pixel(x1, y0)[c] - scene.pixel(x0, y0)[c]);
                    const double bottom = scene.pixel(x0, y1)[c] +
                                          ax * (scene.pixel(x1, y1)[c] - scene.pixel(x0, y1)[c]);
                    out[c] = static_cast<std::uint8_t>(std::lround(top + ay * (bottom - top)));
                }
            }
        toYuv.convert(rgb.data(), yuv.get());
        // The frame number, in the encoder's time base of 1/fps.
        yuv->pts = k;
        encoder.send(yuv.get(), 1);
        drain();
        if (s.motionTrack) {
            // The rate that takes this frame's turn to the next one's, held
            // over the frame; gravity as the camera feels it at the frame.
            const Vec3 rate =
                static_cast<double>(s.fps) * rotationVector(conjugate(q) * camera.frame(k + 1));
            if (s.gpmf) {
                const std::vector<std::uint8_t> gyro =
                    gpmfStream("GYRO", std::vector<Vec3>(s.imuPerFrame, rate), s.gpmfScale);
                const std::vector<std::uint8_t> accel =
                    gpmfStream("ACCL", {rotate(conjugate(q), {0, 9.80665, 0})}, s.gpmfScale);
                std::vector<std::uint8_t> device, packet;
                device.insert(device.end(), gyro.begin(), gyro.end());
                if (s.accelerometer) device.insert(device.end(), accel.begin(), accel.end());
                putKlv(packet, "DEVC", 0, 4, static_cast<int>(device.size() / 4), device);
                // One GPMF packet per frame, stamped at its first tick and lasting imuPerFrame
                // ticks, holding imuPerFrame equal gyro samples and one gravity sample.
                writeRecord(static_cast<std::int64_t>(k) * s.imuPerFrame, packet, s.imuPerFrame);
                continue;
            }
            // camm: one record per tick, gravity only in the first.
            for (int m = 0; m < s.imuPerFrame; ++m) {
                std::vector<std::uint8_t> record;
                putLittle(record, 2, rate);
                if (m == 0 && s.accelerometer)
                    putLittle(record, 3, rotate(conjugate(q), {0, 9.80665, 0}));
                writeRecord(static_cast<std::int64_t>(k) * s.imuPerFrame + m, record);
            }
        }
    }
    // A null frame flushes the encoder; the file must be finished before its sample entry is
    // patched.
    encoder.send(nullptr, 0);
    drain();
    muxer.finish();
    if (s.motionTrack && !s.gpmf) renameSampleEntry(path);
}

}  // namespace bisphere::motion
