// The two lens tables a stitch session stitches with, and what comes with
// them, from whichever source a face was given: a camera profile (its lenses,
// light fall-off and frame layout), two table files, two tables in memory, or
// the lens model's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lens/CameraProfile.h"
#include "lens/FrameLayout.h"
#include "lens/LensModel.h"

namespace bisphere::stitch {

// A lens table with the name it came from, for messages ("" for tables a host
// handed over in memory).
struct LensTable {
    std::vector<std::uint8_t> bytes;
    std::string source;
};

struct LensTables {
    LensTable a, b;
    // A camera profile's light fall-off, when it has one.
    std::optional<double> falloff;
    // A camera profile's frame layout, for frames that are not 2:1 halves.
    std::optional<FrameLayout> layout;
    // Whether the tables came from a camera profile, and its name ("" for
    // one a host handed over in memory).
    bool fromProfile = false;
    std::string profile;
};

// The tables of a camera profile: its lenses in a 2:1 frame's halves where it
// has such a layout (profileInHalves), its fall-off and its layout otherwise.
LensTables tablesFromProfile(const CameraProfile& profile, const std::string& source);

// The same from a profile file. Throws std::runtime_error with one line
// naming the file when it cannot be read or is not a profile.
LensTables tablesFromProfileFile(const std::string& path);

// The tables of the lens model.
LensTables tablesFromModel(const LensModel& a, const LensModel& b);

// Two table files, read and checked (checkTables). Throws StitchError with
// RESULT_AFN_TABLE_ERROR naming the lens and the file.
LensTables tablesFromFiles(const std::string& pathA, const std::string& pathB);

// Two tables in memory, checked (checkTables).
LensTables tablesFromBytes(std::vector<std::uint8_t> a, std::vector<std::uint8_t> b);

// Throws StitchError with RESULT_AFN_TABLE_ERROR, "lens A's table 'SOURCE'
// is refused: REASON", when a table is not one the stitchers take.
void checkTables(const LensTables& tables);

}  // namespace bisphere::stitch
