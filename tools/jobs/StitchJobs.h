// The work on each photo and video of a stitch run, for the tool and for a
// cluster's workers alike: the tables and the stitch session of the options,
// a photo read, prepared, stitched and written with its metadata, a video (or
// a part of it) stitched through the video room's clip stitch, and
// --auto-calibrate's fit on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/MotionPlan.h"
#include "jobs/StitchOptions.h"
#include "prepare/FramePreparer.h"
#include "stitch/LensFits.h"
#include "stitch/Session.h"
#include "video/ClipStitch.h"

namespace bisphere::jobs {

using Tables = stitch::LensTables;

// Where a job's lines for the record go.
using Note = std::function<void(const std::string&)>;

// The tables of --afn-a and --afn-b, else of the lens options (a camera
// profile's with its fall-off and layout).
Tables tablesFor(const StitchOptions& o);

// The session of these options on these tables.
stitch::SessionSettings sessionSettings(const StitchOptions& o, const Tables& tables);

// The session, made at the first frame that needs it and again after new
// tables (--auto-calibrate).
class Stitching {
  public:
    explicit Stitching(const StitchOptions& o) : _options(o) {}

    stitch::Session& session(const Tables& tables) {
        if (!_session) _session.emplace(sessionSettings(_options, tables));
        return *_session;
    }
    stitch::Stitcher& stitcher(const Tables& tables) { return session(tables).stitcher(); }
    // New tables: the next frame makes a new session.
    void reset() { _session.reset(); }

    // The panorama of a prepared frame (after session()) into `panorama`.
    void stitch(const std::uint8_t* rgb, int width, int height, const prepare::Prepared& prepared,
                std::uint8_t* panorama) {
        _session->stitch(rgb, width, height, prepared, panorama);
    }

    // --lens auto: the tables of the options, kept while a photo's fit
    // replaces them, and the fits made in this run.
    std::optional<Tables> defaults;
    stitch::LensFits fits;
    // The cache files already looked at (jobs/LensCache.h), and whether one
    // could not be written (said once).
    std::vector<std::string> cacheFilesRead;
    bool cacheRefused = false;
    int fitInUse = -1;  // into `fits`; -1: the defaults
    // A clip stitched in parts: the lenses were chosen once for the whole
    // clip (chooseClipLens) and handed to this part (useClipLens).
    bool clipLensGiven = false;

  private:
    const StitchOptions& _options;
    std::optional<stitch::Session> _session;
};

// A part of a clip stitched apart from the rest (a cluster's task): its frames,
// the whole clip's gain estimates and motion plan, and what was written.
struct PartTask {
    video::ClipPart part;
    std::int64_t firstFrame = 0;
    std::shared_ptr<const std::vector<LensGains>> estimates;
    std::shared_ptr<const MotionPlan> motion;
    // The flow seam follows a video's frames over time: the frames from
    // `leadFromTick` (leadFirstFrame of the clip) up to the part are stitched
    // first and left out, so that the seam comes to the part's first frame as
    // it would in one run over the whole clip (each earlier frame counts for
    // 0.7 of the one after it: 40 frames leave a millionth of the start).
    std::optional<std::int64_t> leadFromTick;
    std::int64_t leadFirstFrame = 0;
    video::PartWritten written;
};

// Stitches a photo into its panorama. `preparer`: the photos' preparation,
// made for the first photo of a batch and kept for the next. `piped`: the
// photo read from standard input, for the input "-". Throws with one line;
// stitch::StitchError when the stitcher itself is unusable.
void stitchOne(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
               std::optional<prepare::FramePreparer>& preparer,
               const std::vector<std::uint8_t>& piped, const Note& note);

// What the first pass of --stabilize needs to stitch a video's frames as the
// run will.
MotionInput motionInput(const StitchOptions& o, const Job& job, const Tables& tables,
                        Stitching& stitching);

// --lens auto for a clip stitched in parts: the choice one run makes, on the
// clip's frames, with its line, made once for all the parts. `decided` is
// false when the options leave no choice to make; `fit` is then or else the
// fit in use (an index of stitching.fits), -1 for the default model.
struct ClipLensChoice {
    bool decided = false;
    int fit = -1;
};
ClipLensChoice chooseClipLens(const StitchOptions& o, const Job& job, Tables& tables,
                              Stitching& stitching, const Note& note);
// Puts the clip's choice in use in a part: the fit (the default model
// without one), and no choice of the part's own.
void useClipLens(Tables& tables, Stitching& stitching,
                 const std::optional<stitch::LensFits::Fit>& fit);

// --auto-calibrate: the tables fitted to frames spread over the video (a new
// session follows); nothing without it.
void calibrateVideo(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                    const Note& note);

// Stitches a video (or, with `part`, that part of the clip, its gains and
// orientations given for the whole clip): the frames take the photos'
// preparation as one series, the lenses' gains followed smoothly from frame
// to frame. `events` go to the clip stitch. Returns 0, or 128 + a signal's
// number when the host stopped the run.
int stitchVideoJob(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                   const Note& note, const video::ClipEvents& events, PartTask* part = nullptr);

}  // namespace bisphere::jobs
