// What the viewer's page shows about a photo or video: its size, its
// projection tags, the camera, and the lens fit the stitch keeps for that
// camera, read with the same code the stitch uses to write and find them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "view/ServedTree.h"

namespace bisphere::view {

// The facts of a file as a JSON object: "bytes", "width", "height", and when
// known "format", "projection" (the photo-sphere XMP fields of a photo, the
// spherical metadata of a video), "pose", "camera", "lensFit" ("file" and
// "profile", the camera profile kept for the camera and frame size),
// "duration", "video" and "audio" (their codecs). `frameFile` is the
// dual-fisheye frame the file was stitched from, when known: the lens fit is
// kept for its size. Never throws for a file it cannot read: what it cannot
// tell is left out, with "error" saying why.
nlohmann::json mediaInfo(const std::string& file, MediaKind kind,
                         const std::string& frameFile = "");

// Readies the metadata library for mediaInfo on several threads at once; call
// it before they start.
void prepareMediaInfo();

}  // namespace bisphere::view
