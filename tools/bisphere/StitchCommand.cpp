// bisphere stitch: dual-fisheye photos and videos to equirectangular panoramas.
// The options, the inputs and the work on each photo and video are the stitch
// jobs' (tools/jobs); here they run as a batch on the terminal: a progress bar
// or a line per panorama, a video's own progress line, and the terminal's
// signals stopping a video cleanly.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Progress.h"
#include "SignalWatch.h"
#include "VideoProgress.h"
#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "jobs/Inputs.h"
#include "jobs/OptionChecks.h"
#include "jobs/StitchJobs.h"
#include "jobs/StitchOptions.h"

namespace bisphere::cli {

namespace {

using namespace jobs;

// A video's lines and progress on the terminal (nothing but errors with -q),
// and the terminal's signals stopping it.
class VideoReport {
  public:
    explicit VideoReport(bool quiet) : _quiet(quiet) {}
    VideoReport(const VideoReport&) = delete;
    VideoReport& operator=(const VideoReport&) = delete;

    video::ClipEvents events() {
        video::ClipEvents e;
        e.note = [this](const std::string& line) { note(line); };
        e.warning = [](const std::string& line) {
            std::fprintf(stderr, "bisphere: %s\n", line.c_str());
        };
        e.started = [this](std::int64_t expected) {
            const std::lock_guard<std::mutex> hold(_lock);
            _progress.emplace(expected, _quiet);
        };
        e.frameDone = [this] {
            if (_progress) _progress->frameDone();
        };
        e.finished = [this] {
            const std::lock_guard<std::mutex> hold(_lock);
            if (_progress) _progress->finish();
            _progress.reset();
        };
        e.watch = [](std::function<void(int)> stop) -> std::shared_ptr<void> {
            return std::make_shared<SignalWatch>(std::move(stop));
        };
        return e;
    }

  private:
    // Above the progress line while there is one.
    void note(const std::string& line) {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_progress) {
            _progress->message(line);
        } else if (!_quiet) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }

    const bool _quiet;
    std::mutex _lock;
    std::optional<VideoProgress> _progress;
};

// `written` (for --view) gets the panoramas that are there when done.
int runStitch(const StitchOptions& o, const CLI::App& command, std::vector<std::string>* written) {
    if (written && o.output == kStandardStream)
        throw UsageError("--view shows the panoramas' files: it cannot go with -o -");
    const Gathered gathered = gatherInputs(o);
    const std::vector<Job> jobs = planJobs(o, gathered.inputs);
    refuseUnreadOptions(command, jobs);
    Tables tables = o.autoCalibrate ? Tables{} : tablesFor(o);
    prepareOutputs(o, jobs);
    Stitching stitching(o);
    std::optional<prepare::FramePreparer> photos;
    // A video draws its own progress line: no bar for the batch then.
    const bool videos = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.video; });
    // A photo from standard input is read whole before any work; it must be
    // a JPEG or PNG file.
    std::vector<std::uint8_t> piped;
    if (jobs.size() == 1 && jobs.front().input == kStandardStream) {
        piped =
            readStandardInput(kMaxPictureFileBytes, [](const std::uint8_t* head, std::size_t n) {
                return formatOfBytes(head, n).has_value();
            });
        if (!formatOfBytes(piped.data(), piped.size()))
            throw UsageError(
                "standard input holds no JPEG or PNG photo ('-' reads one photo; "
                "videos are read from files)");
    }
    // With -o -, standard output carries the panorama and nothing else.
    const bool toStdout = o.output == kStandardStream;
    Progress progress(static_cast<int>(jobs.size() + gathered.failures.size()), o.quiet, !videos,
                      toStdout);
    const Note note = [&progress](const std::string& line) { progress.message(line); };
    // Folders the walk passed over: a loop of links is a note, an unreadable
    // sub-folder a failure of its own.
    for (const std::string& line : gathered.notes) progress.message(line);
    for (const std::string& line : gathered.failures) {
        progress.error("bisphere: " + line);
        progress.finish(false);
    }
    VideoReport report(o.quiet);
    for (const Job& job : jobs) {
        progress.start(job.input);
        struct stat existing {};
        if (o.skipExisting && job.output != kStandardStream &&
            ::lstat(job.output.c_str(), &existing) == 0) {
            progress.message("skipped: " + absolute(job.output) + " exists");
            progress.skip();
            if (written) written->push_back(job.output);
            continue;
        }
        try {
            if (job.video) {
                const int status = stitchVideoJob(o, job, tables, stitching, note, report.events());
                if (status != 0) return status;  // stopped by a signal
                progress.finish(true);
                if (written) written->push_back(job.output);
                continue;
            }
            stitchOne(o, job, tables, stitching, photos, piped, note);
            progress.finish(true);
            if (written) written->push_back(job.output);
            continue;
        } catch (const stitch::StitchError& e) {
            // The stitcher itself is unusable: no point in going on.
            progress.error(std::string("bisphere: ") + e.what());
            return 1;
        } catch (const std::bad_alloc&) {
            progress.error("bisphere: '" + job.input + "': out of memory");
        } catch (const std::exception& e) {
            progress.error(std::string("bisphere: ") + e.what());
        }
        progress.finish(false);
    }
    progress.summary();
    return progress.failures() == 0 ? 0 : 1;
}

}  // namespace

Command addStitchCommand(CLI::App& app) {
    auto [command, options] = addStitchOptions(app);
    auto view = std::make_shared<bool>(false);
    command->add_flag("--view", *view,
                      "when done, show the panoramas in the browser as 'bisphere view' does "
                      "(until Ctrl-C)");
    return {command, [options = options, command = command, view] {
                std::vector<std::string> written;
                const int status = runStitch(*options, *command, *view ? &written : nullptr);
                if (status != 0 || !*view) return status;
                return viewFiles(written, false);
            }};
}

}  // namespace bisphere::cli
