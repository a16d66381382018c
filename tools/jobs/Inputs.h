// The inputs of a stitch run and the panoramas made of them: folders walked
// for their photos and videos, and every output named and checked before any
// work, so that a batch never loses a picture.
#pragma once

#include <string>
#include <vector>

#include "jobs/StitchOptions.h"

namespace bisphere::jobs {

// "-" as an input: one photo from standard input; as -o: the panorama to
// standard output.
constexpr const char* kStandardStream = "-";
constexpr const char* kStandardInputName = "standard input";

// The inputs of a run, and what its walk of folders passed over.
struct Gathered {
    std::vector<std::string> inputs;
    // Sub-folders not walked, a line each: links that lead back to a folder
    // that holds them (a loop) or to a folder walked already.
    std::vector<std::string> notes;
    // Sub-folders that cannot be read, a line each: they fail alone, as an
    // unreadable file does.
    std::vector<std::string> failures;
};

// The inputs as given, each folder replaced by its photos and videos in name
// order (its sub-folders' too with --recursive, each folder once however many
// links lead to it, and never one that holds the link). Throws FileError for
// an input folder that cannot be read or holds none.
Gathered gatherInputs(const StitchOptions& o);

// Every input with its panorama. Throws UsageError, naming both, when two
// panoramas would share a file or a panorama would replace an input.
std::vector<Job> planJobs(const StitchOptions& o, const std::vector<std::string>& given);

// Creates --out-dir and checks every panorama's folder and name.
void prepareOutputs(const StitchOptions& o, const std::vector<Job>& jobs);

}  // namespace bisphere::jobs
