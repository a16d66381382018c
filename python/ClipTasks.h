// The tasks of a run spread over a cluster's workers (bisphere.cluster).
#pragma once

#include <string>
#include <vector>

namespace bisphere::python {

// The stitch command's share of a run spread over the workers of a cluster
// (the Python package's bisphere.cluster): `args` are the stitch command's
// inputs and options as the tool takes them, and `request` (JSON) names the
// task and what it works on: "plan" (the inputs' jobs), "probe" (a video's
// frames and key frames), "motion" (the whole clip's steadied orientations),
// "measure" (a part's gain estimates), "stitch" (a part), "join" (the parts
// into the output, the sound copied once) or "photos" (a batch of photos,
// each with its own result). Returns the answer as
// JSON. Throws UsageError for arguments the command refuses, and any other
// exception with one line for a failure.
std::string runClipTask(const std::vector<std::string>& args, const std::string& request);

}  // namespace bisphere::python
