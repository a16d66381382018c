#include "jobs/Inputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "jobs/OptionChecks.h"

namespace bisphere::jobs {

namespace {

// The panorama a photo or video is stitched into.
std::string outputFor(const StitchOptions& o, const std::string& input) {
    if (!o.output.empty()) return o.output;
    const std::string folder = o.outDir.empty() ? folderOf(input) : o.outDir;
    if (video::isVideoInput(input)) return video::videoOutputName(input, folder);
    return folder + "/" + stemOf(input) + "-pano." + o.format;
}

// The file a path names, for comparing paths however they are spelled: its
// device and inode where it exists, else its folder resolved, then its name
// (the two kinds never meet: only the second holds a '/'). An input is the
// file read, through any symbolic link; an output is what its rename replaces,
// a link itself rather than what it points to.
std::string fileKey(const std::string& path, bool followLink) {
    struct stat info {};
    if ((followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0)
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    return absolute(folderOf(path)) + "/" + path.substr(path.find_last_of('/') + 1);
}

bool isPictureName(const std::string& path) {
    try {
        formatForPath(path);
        return true;
    } catch (const ImageError&) {
        return false;
    }
}

// Whether the file starts like a JPEG or PNG file.
bool startsLikePicture(const std::string& path) {
    std::uint8_t head[8] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return formatOfBytes(head, static_cast<std::size_t>(in.gcount())).has_value();
}

// The photos and videos of a folder, added to `found`: regular files named as
// pictures or starting like one, and files whose content FFmpeg's libraries
// recognise as a video; never hidden files or the tool's own panoramas
// (NAME-pano.*). Sub-folders only with `recursive`. Returns whether the folder
// (or a sub-folder left out) holds sub-folders.
// A folder as the file system knows it, whatever path leads to it.
using FolderId = std::pair<dev_t, ino_t>;

// What a walk of folders keeps: the folders walked (each once, however many
// links lead to it) and those on the way down to the one being walked (its
// ancestors up to the root: a link to one of them is a loop).
struct Walk {
    std::set<FolderId> walked;
    std::vector<FolderId> ancestors;
    Gathered& gathered;
};

// The folders from the root down to `folder` itself, as they really are.
std::vector<FolderId> ancestorsOf(const std::string& folder) {
    std::vector<FolderId> chain;
    auto add = [&chain](const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) chain.emplace_back(info.st_dev, info.st_ino);
    };
    add("/");
    const std::string real = absolute(folder);
    for (std::size_t end = real.find('/', 1);; end = real.find('/', end + 1)) {
        const std::string prefix = real.substr(0, end);
        if (prefix.size() > 1) add(prefix);
        if (end == std::string::npos) break;
    }
    return chain;
}

bool addFolder(const std::string& folder, bool recursive, std::vector<std::string>& found,
               Walk& walk) {
    struct Close {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Close> dir(::opendir(folder.c_str()));
    if (!dir) throw FileError("cannot read the folder '" + folder + "': " + std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end());
    bool subFolders = false;
    for (const std::string& name : names) {
        const std::string path = (folder == "/" ? "" : folder) + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            subFolders = true;
            if (!recursive) continue;
            const FolderId id{info.st_dev, info.st_ino};
            if (std::find(walk.ancestors.begin(), walk.ancestors.end(), id) !=
                walk.ancestors.end()) {
                walk.gathered.notes.push_back("'" + path + "' leads back to '" + absolute(path) +
                                              "', which holds it: a loop, not walked");
                continue;
            }
            if (!walk.walked.insert(id).second) {
                walk.gathered.notes.push_back("'" + path + "' leads to '" + absolute(path) +
                                              "', walked already: not walked again");
                continue;
            }
            walk.ancestors.push_back(id);
            try {
                addFolder(path, true, found, walk);
            } catch (const FileError& e) {
                // An unreadable sub-folder fails alone, as an unreadable
                // file does; the rest of the batch goes on.
                walk.gathered.failures.push_back(std::string(e.what()) +
                                                 "; its photos and "
                                                 "videos left out");
            }
            walk.ancestors.pop_back();
            continue;
        }
        const std::string stem = stemOf(name);
        const bool ownOutput = stem.size() > 5 && stem.compare(stem.size() - 5, 5, "-pano") == 0;
        if (!S_ISREG(info.st_mode) || ownOutput) continue;
        if (isPictureName(path) || startsLikePicture(path) || video::isVideoInput(path, false))
            found.push_back(path);
    }
    return subFolders;
}

// A photo through a pipe: "-" reads one photo and -o - writes one panorama.
// Returns the job, or nothing when no standard stream takes part.
std::optional<Job> planPipedJob(const StitchOptions& o, const std::vector<std::string>& given) {
    const bool in = std::find(given.begin(), given.end(), kStandardStream) != given.end();
    const bool out = o.output == kStandardStream;
    if (!in && !out) return std::nullopt;
    if (in && given.size() > 1)
        throw UsageError("'-' reads one photo from standard input: give no other input");
    if (in && !o.outDir.empty())
        throw UsageError(
            "'-' reads one photo from standard input: name its panorama with -o, "
            "not --out-dir");
    if (in && o.output.empty())
        throw UsageError(
            "'-' reads one photo from standard input: name its panorama with -o "
            "(- for standard output)");
    if (out && given.size() > 1)
        throw UsageError("-o - writes one panorama to standard output: give one input");
    if (out && video::isVideoInput(given.front()))
        throw UsageError("-o - writes a photo's panorama; '" + given.front() +
                         "' is a video: name an output file");
    if (in && !out && !isPictureName(o.output))
        throw UsageError("'-' reads one photo; its panorama '" + o.output +
                         "' must be .jpg or .png (videos are read from files)");
    if (out && ::isatty(STDOUT_FILENO))
        throw UsageError(
            "-o - writes the panorama to standard output, which is a terminal: "
            "redirect it to a file or a pipe");
    if (!out) {
        formatForPath(o.output);
        if (fileKey(o.output, false) == fileKey("/dev/stdin", true))
            throw UsageError("the panorama would replace standard input");
    }
    return Job{given.front(), o.output, false};
}

}  // namespace

// The inputs as given, each folder replaced by its photos and videos in name
// order. A folder with none is an error.
Gathered gatherInputs(const StitchOptions& o) {
    Gathered gathered;
    std::vector<std::string>& inputs = gathered.inputs;
    for (const std::string& input : o.inputs) {
        struct stat info {};
        if (::stat(input.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            inputs.push_back(input);
            continue;
        }
        std::string folder = input;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const std::size_t before = inputs.size();
        Walk walk{{}, ancestorsOf(folder), gathered};
        if (!walk.ancestors.empty()) walk.walked.insert(walk.ancestors.back());
        const bool subFolders = addFolder(folder, o.recursive, inputs, walk);
        if (inputs.size() == before)
            throw FileError("the folder '" + input + "' holds no photos or videos" +
                            (subFolders && !o.recursive
                                 ? " (--recursive takes those of its sub-folders)"
                                 : ""));
    }
    return gathered;
}

// Every input with its panorama. Two panoramas on one file, or a panorama on
// one of the inputs, would lose a picture: refused before any work.
std::vector<Job> planJobs(const StitchOptions& o, const std::vector<std::string>& given) {
    if (std::optional<Job> piped = planPipedJob(o, given)) return {*piped};
    if (!o.output.empty() && given.size() > 1)
        throw UsageError("-o names one panorama; use --out-dir for several inputs");
    std::map<std::string, const std::string*> inputs, outputs;
    for (const std::string& input : given) inputs.emplace(fileKey(input, true), &input);
    std::vector<Job> jobs;
    for (const std::string& input : given) {
        Job job{input, outputFor(o, input), video::isVideoInput(input)};
        if (!job.video) {
            formatForPath(job.output);
        } else if (video::isVideoOutput(job.output)) {
            if (!o.video.at.empty())
                throw UsageError(
                    "--at takes one panorama out of a video: name a .jpg or .png "
                    "output");
        } else if (!isPictureName(job.output)) {
            throw UsageError("'" + job.output +
                             "': unknown output type for a video (use .mp4, .mov or .mkv, or "
                             ".jpg or .png for one panorama)");
        }
        const std::string key = fileKey(job.output, false);
        if (const auto it = outputs.find(key); it != outputs.end())
            throw UsageError("'" + *it->second + "' and '" + input +
                             "' would both be stitched into '" + job.output +
                             "'; stitch them into separate folders");
        if (const auto it = inputs.find(key); it != inputs.end())
            throw UsageError(
                "the panorama of '" + input + "' would replace the input '" + *it->second + "'" +
                (job.output == *it->second ? "" : ": '" + job.output + "' is the same file"));
        outputs.emplace(key, &input);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Creates --out-dir and checks every panorama's folder and name.
void prepareOutputs(const StitchOptions& o, const std::vector<Job>& jobs) {
    if (!o.outDir.empty()) makeFolders(o.outDir);
    for (const Job& job : jobs)
        if (job.output != kStandardStream) checkWritable(job.output);
}

}  // namespace bisphere::jobs
