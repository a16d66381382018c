// The tasks of a run spread over a cluster's workers (bisphere.cluster):
// each reads the stitch command's options as the tool reads them and runs one
// piece of the stitch jobs, answering in JSON.
#include "ClipTasks.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/Inputs.h"
#include "jobs/MotionPlan.h"
#include "jobs/StitchJobs.h"
#include "jobs/StitchOptions.h"
#include "video/Demuxer.h"
#include "video/FrameReader.h"

namespace bisphere::python {

namespace {

using namespace jobs;
using prepare::FramePreparer;

using Json = nlohmann::json;

// Packs the gains into a flat nine-element array: a[0..2], b[0..2], falloff, falloffMeasured,
// samples. gainsOf reads the same positions, so the two orders must change together.
Json gainsJson(const LensGains& g) {
    return Json::array(
        {g.a[0], g.a[1], g.a[2], g.b[0], g.b[1], g.b[2], g.falloff, g.falloffMeasured, g.samples});
}

// Reverses gainsJson by position. A short array or a wrong type makes at() or get() throw a JSON
// exception, which runClipTask reports as an unreadable task.
LensGains gainsOf(const Json& j) {
    LensGains g;
    for (int c = 0; c < 3; ++c) {
        g.a[c] = j.at(c).get<double>();
        g.b[c] = j.at(3 + c).get<double>();
    }
    g.falloff = j.at(6).get<double>();
    g.falloffMeasured = j.at(7).get<bool>();
    g.samples = j.at(8).get<int>();
    return g;
}

// "from" is required. A missing or null "to" leaves toTick at its default, and "frames" defaults
// to 0 when absent.
video::ClipPart partOf(const Json& request) {
    video::ClipPart part;
    part.fromTick = request.at("from").get<std::int64_t>();
    if (request.contains("to") && !request.at("to").is_null())
        part.toTick = request.at("to").get<std::int64_t>();
    part.frames = request.value("frames", std::int64_t{0});
    return part;
}

// Every video packet's presentation time and the key frames', in the
// stream's ticks, read without decoding.
// A lens fit as the parts take it: every number as it is, so that each part
// builds the very tables the fit has.
Json fitJson(const stitch::LensFits::Fit& fit) {
    // A square travels as [left, top, side], the order fitOfJson reads it back in.
    auto square = [](const LensSquare& q) { return Json::array({q.left, q.top, q.side}); };
    auto lens = [](const LensParams& p) {
        // The projection is sent as its integer enum value and cast back in fitOfJson, so the
        // enum's numbering is part of the message.
        return Json{{"projection", static_cast<int>(p.projection)},
                    {"fov", p.fovDegrees},
                    {"circle", {p.centerX, p.centerY, p.radius}},
                    {"turn", {p.yawDegrees, p.pitchDegrees, p.rollDegrees}},
                    {"distortion", p.distortion}};
    };
    return {{"size", {fit.layout.width, fit.layout.height}},
            {"squares", {square(fit.layout.a), square(fit.layout.b)}},
            {"a", lens(fit.a)},
            {"b", lens(fit.b)},
            {"from", fit.from}};
}

// Rebuilds the fit from its numbers through LensFits::fitOf rather than sending tables. Every
// worker therefore derives its tables from the same values.
stitch::LensFits::Fit fitOfJson(const Json& j) {
    FrameLayout layout;
    layout.width = j.at("size").at(0).get<int>();
    layout.height = j.at("size").at(1).get<int>();
    auto square = [](const Json& q) {
        return LensSquare{q.at(0).get<double>(), q.at(1).get<double>(), q.at(2).get<double>()};
    };
    layout.a = square(j.at("squares").at(0));
    layout.b = square(j.at("squares").at(1));
    auto lens = [](const Json& l) {
        LensParams p;
        p.projection = static_cast<Projection>(l.at("projection").get<int>());
        p.fovDegrees = l.at("fov").get<double>();
        p.centerX = l.at("circle").at(0).get<double>();
        p.centerY = l.at("circle").at(1).get<double>();
        p.radius = l.at("circle").at(2).get<double>();
        p.yawDegrees = l.at("turn").at(0).get<double>();
        p.pitchDegrees = l.at("turn").at(1).get<double>();
        p.rollDegrees = l.at("turn").at(2).get<double>();
        p.distortion = l.at("distortion").get<std::array<double, 4>>();
        return p;
    };
    return stitch::LensFits::fitOf(layout, lens(j.at("a")), lens(j.at("b")),
                                   j.at("from").get<std::string>());
}

// The lenses the clip's parts are to use, when the task's request names
// them (the cluster chose them once, at the probe).
void clipLens(const Json& request, Tables& tables, Stitching& stitching) {
    // A request without "lens" leaves the tables as the options made them. A null "lens" is what
    // the probe task answers when it decided on no fit (choice.fit < 0), and it reaches
    // useClipLens as an empty optional.
    if (!request.contains("lens")) return;
    const Json& lens = request.at("lens");
    useClipLens(tables, stitching, lens.is_null() ? std::nullopt : std::optional(fitOfJson(lens)));
}

Json probeVideo(const std::string& path) {
    video::Demuxer demuxer(path);
    const int v = demuxer.videoStream();
    if (v < 0) throw std::runtime_error("'" + path + "' has no video stream");
    // Every stream but the video one is set to be discarded, so the demuxer can skip their
    // packets; the loop still checks stream_index.
    for (int i = 0; i < demuxer.streamCount(); ++i)
        if (i != v) demuxer.stream(i)->discard = AVDISCARD_ALL;
    const AVStream& stream = *demuxer.stream(v);
    std::vector<std::int64_t> frames, keys;
    video::PacketPtr packet = video::makePacket();
    while (demuxer.read(packet.get())) {
        if (packet->stream_index == v) {
            // The presentation time is used when known, else the decode time. Packets with
            // neither, or flagged for discard, are left out of both lists.
            const std::int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (t != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
                frames.push_back(t);
                if (packet->flags & AV_PKT_FLAG_KEY) keys.push_back(t);
            }
        }
        // The one packet is reused for every read, so its buffer is released after each.
        av_packet_unref(packet.get());
    }
    // Packets arrive in decode order, which with reordered frames differs from presentation order.
    // For example, times 0, 3, 1, 2 become 0, 1, 2, 3.
    std::sort(frames.begin(), frames.end());
    std::sort(keys.begin(), keys.end());
    // fps is 0.0 when the container gives no usable rate (a non-positive numerator or
    // denominator).
    const AVRational rate = demuxer.frameRate(v);
    return {{"time_base", {stream.time_base.num, stream.time_base.den}},
            {"frames", frames},
            {"keys", keys},
            {"fps", rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0},
            {"width", stream.codecpar->width},
            {"height", stream.codecpar->height}};
}

// The gain estimates of a part's frames that a run estimates on, by their
// number in the clip.
Json measurePart(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                 const Note& note, const video::ClipPart& part, std::int64_t firstFrame) {
    // With colour matching off there is nothing to measure, and the answer is an empty array.
    Json estimates = Json::array();
    if (o.noColorMatch) return estimates;
    // calibrateVideo and the session below take the same tables and stitching, so it runs before
    // the preparation settings are read from them.
    calibrateVideo(o, job, tables, stitching, note);
    prepare::PrepareSettings settings =
        stitching.session(tables).preparation(prepare::FrameSeries::Video);
    // frames.index() counts from the part's own start. firstFrame turns it into the frame's number
    // in the whole clip.
    settings.firstFrame = firstFrame;
    FramePreparer preparer(settings);
    video::ClipCut cut;
    cut.fromTick = part.fromTick;
    cut.toTick = part.toTick;
    video::FrameReader frames(job.input, cut);
    while (frames.next()) {
        const std::int64_t index = frames.index();
        // Only frames whose clip-wide number is a multiple of kVideoGainInterval are measured. If
        // the interval were 30 and firstFrame 45, part indices 15, 45 and so on (clip frames 60,
        // 90) would be measured, so every part agrees on the same frames.
        if ((firstFrame + index) % prepare::kVideoGainInterval != 0) continue;
        // measure may return nothing for a frame, and such a frame adds no estimate. Each estimate
        // is keyed by its clip-wide number.
        if (const std::optional<LensGains> g = preparer.measure(
                {frames.rgb(), frames.width(), frames.height(), index, 0, std::nullopt}))
            estimates.push_back({firstFrame + index, gainsJson(*g)});
    }
    return estimates;
}

// "plan" and "join" are answered before any tables are built. The other tasks share the tables and
// stitching made below.
Json runTask(const StitchOptions& o, const Json& request) {
    const std::string task = request.at("task").get<std::string>();
    if (task == "plan") {
        const Gathered gathered = gatherInputs(o);
        Json jobs = Json::array();
        for (const Job& job : planJobs(o, gathered.inputs))
            jobs.push_back({{"input", job.input}, {"output", job.output}, {"video", job.video}});
        return {{"jobs", jobs}, {"notes", gathered.notes}, {"failures", gathered.failures}};
    }
    if (task == "join") {
        std::vector<video::PartFile> parts;
        for (const Json& p : request.at("parts"))
            parts.push_back({p.at("path").get<std::string>(), p.at("shift").get<std::int64_t>()});
        const video::JoinedClip joined =
            video::joinParts(request.at("input").get<std::string>(), parts,
                             request.at("output").get<std::string>(), true);
        return {{"frames", joined.frames}, {"copied", joined.copied}, {"notes", joined.notes}};
    }

    // With auto-calibration the tables start empty; otherwise they come from the options.
    Tables tables = o.autoCalibrate ? Tables{} : tablesFor(o);
    // Notes are dropped here; only the tasks that collect notes pass their own callback.
    const Note note = [](const std::string&) {};
    if (task == "photos") {
        // A batch, as the tool's own loop takes photos: one stitcher and one
        // preparation for all of them, each photo's failure its own.
        StitchOptions forced = o;
        // A copy carries force = true for every photo of the batch, leaving the options the tool
        // parsed unchanged.
        forced.force = true;
        Stitching stitching(forced);
        // Starts empty and is shared by every photo in the loop.
        std::optional<FramePreparer> preparer;
        Json results = Json::array();
        for (const Json& item : request.at("items")) {
            const Job photo{item.at("input").get<std::string>(),
                            item.at("output").get<std::string>(), false};
            // The catch order matters. bad_alloc derives from std::exception, so it must come
            // first to be named as out of memory. A StitchError ends the whole batch, while any
            // other failure becomes that photo's own result and the loop goes on.
            try {
                stitchOne(forced, photo, tables, stitching, preparer, {}, note);
                results.push_back({{"ok", true}});
            } catch (const stitch::StitchError&) {
                throw;  // the stitcher itself is unusable
            } catch (const std::bad_alloc&) {
                results.push_back({{"error", "'" + photo.input + "': out of memory"}});
            } catch (const std::exception& e) {
                results.push_back({{"error", e.what()}});
            }
        }
        return {{"results", results}};
    }
    // "output" is optional and is an empty string when absent, as for probe, motion and measure.
    const Job job{request.at("input").get<std::string>(), request.value("output", std::string()),
                  true};
    Stitching stitching(o);
    // The probe runs before clipLens, so the lenses it chooses come from the options alone.
    if (task == "probe") {
        // With --lens auto, the lenses for every part, chosen once on the
        // clip's frames as one run chooses them, and the line it says.
        Json probed = probeVideo(job.input);
        std::vector<std::string> notes;
        const ClipLensChoice choice =
            chooseClipLens(o, job, tables, stitching,
                           [&notes](const std::string& text) { notes.push_back(text); });
        // The "lens" keys appear only when a choice was made. A choice of no fit is sent as null,
        // which clipLens later forwards as an empty optional.
        if (choice.decided) {
            probed["lens"] = choice.fit < 0 ? Json() : fitJson(stitching.fits[choice.fit]);
            probed["lens_notes"] = notes;
        }
        return probed;
    }
    // The probe's lens choice, when the request carries it, applies to motion, measure and stitch
    // alike.
    clipLens(request, tables, stitching);
    if (task == "motion") {
        // The answer is JSON null when the options ask for no motion.
        if (!o.motion.wanted()) return nullptr;
        calibrateVideo(o, job, tables, stitching, note);
        std::vector<std::string> notes;
        const std::shared_ptr<const MotionPlan> plan =
            planMotion(o.motion, motionInput(o, job, tables, stitching),
                       [&notes](const std::string& text) { notes.push_back(text); });
        Json orientations = Json::array();
        // Each orientation is sent as [yaw, pitch, roll], the order the stitch task reads back
        // from "motion".
        for (const prepare::Orientation& r : plan->applied())
            orientations.push_back({r.yaw, r.pitch, r.roll});
        return {{"times", plan->times()}, {"orientations", orientations}, {"notes", notes}};
    }
    const video::ClipPart part = partOf(request);
    // Both measure and stitch need "first_frame"; a missing one throws a JSON exception.
    const std::int64_t firstFrame = request.at("first_frame").get<std::int64_t>();
    if (task == "measure")
        return {{"estimates", measurePart(o, job, tables, stitching, note, part, firstFrame)}};
    if (task == "stitch") {
        PartTask work;
        work.part = part;
        work.firstFrame = firstFrame;
        // "lead_first_frame" is required whenever "lead_from" is given and not null.
        if (request.contains("lead_from") && !request.at("lead_from").is_null()) {
            work.leadFromTick = request.at("lead_from").get<std::int64_t>();
            work.leadFirstFrame = request.at("lead_first_frame").get<std::int64_t>();
        }
        if (request.contains("estimates") && !request.at("estimates").is_null()) {
            // Estimates by their number in the clip, one per interval.
            auto estimates = std::make_shared<std::vector<LensGains>>();
            for (const Json& e : request.at("estimates")) {
                // Each estimate goes to the slot of its clip frame number divided by the interval;
                // with an interval N, frame 3N lands in slot 3. resize fills skipped slots with
                // default LensGains, and a repeated slot keeps the last estimate given.
                const auto at = static_cast<std::size_t>(e.at(0).get<std::int64_t>() /
                                                         prepare::kVideoGainInterval);
                if (estimates->size() <= at) estimates->resize(at + 1);
                (*estimates)[at] = gainsOf(e.at(1));
            }
            work.estimates = estimates;
        }
        if (request.contains("motion") && !request.at("motion").is_null()) {
            const Json& m = request.at("motion");
            std::vector<prepare::Orientation> applied;
            for (const Json& r : m.at("orientations"))
                applied.push_back(
                    {r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>()});
            work.motion = std::make_shared<MotionPlan>(m.at("times").get<std::vector<double>>(),
                                                       std::move(applied));
        }
        // Any non-zero status is reported as a part stopped by a signal.
        const int status = stitchVideoJob(o, job, tables, stitching, note, {}, &work);
        if (status != 0)
            throw std::runtime_error("'" + job.input + "': the part was stopped by a signal");
        return {{"frames", work.written.frames}, {"shift", work.written.shiftTicks}};
    }
    // Reached only after the tables and stitching were built for a name matching no task.
    throw std::invalid_argument("unknown task '" + task + "'");
}

}  // namespace

// The arguments are parsed outside the try, so a usage error passes through as it is. Only JSON
// exceptions, from parsing or from any at()/get() inside runTask, become invalid_argument.
std::string runClipTask(const std::vector<std::string>& args, const std::string& requestText) {
    const StitchOptions options = parseStitchArguments(args);
    try {
        // The answer is dumped compact, on one line.
        return runTask(options, Json::parse(requestText)).dump();
    } catch (const Json::exception& e) {
        throw std::invalid_argument(std::string("a task the workers cannot read: ") + e.what());
    }
}

}  // namespace bisphere::python
