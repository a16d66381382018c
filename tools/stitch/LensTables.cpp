/*
 * Builds the LensTables a stitch session uses from each kind of source: two lens tables as bytes,
 * each with a source name for messages. Tables made here from lens models come from makeAfnTable
 * and are not checked. Tables read from files or handed over in memory are checked by decoding
 * them. A read or decode failure becomes a StitchError with RESULT_AFN_TABLE_ERROR naming the
 * lens.
 */
#include "LensTables.h"

#include <BisphereBlender/Blender.h>

#include <stdexcept>
#include <utility>

#include "Settings.h"
#include "lens/AfnTable.h"
#include "lens/RegularFile.h"

namespace bisphere::stitch {

namespace {

LensTable readTable(const std::string& path, const char* lens) {
    try {
        // Only FileReadError is turned into a StitchError here; any other exception reaches the
        // caller unchanged.
        return {readRegularFile(path, kAfnTableSize), path};
    } catch (const FileReadError& e) {
        throw StitchError(RESULT_AFN_TABLE_ERROR,
                          std::string("lens ") + lens + "'s table: " + e.what());
    }
}

void checkTable(const LensTable& table, const char* lens) {
    try {
        // The decoded result is discarded; the decode is run only to see whether it throws.
        decodeAfnTable(table.bytes.data(), table.bytes.size());
    } catch (const std::exception& e) {
        throw StitchError(RESULT_AFN_TABLE_ERROR,
                          std::string("lens ") + lens + "'s table" +
                              (table.source.empty() ? "" : " '" + table.source + "'") +
                              " is refused: " + e.what());
    }
}

}  // namespace

LensTables tablesFromProfile(const CameraProfile& profile, const std::string& source) {
    // The lenses are converted to the halves layout before their tables are made; fall-off and
    // layout come from the converted profile.
    const CameraProfile halves = profileInHalves(profile);
    LensTables tables;
    tables.a = {makeAfnTable(LensModel(LensId::A, halves.lensA)), source};
    tables.b = {makeAfnTable(LensModel(LensId::B, halves.lensB)), source};
    tables.falloff = halves.falloff;
    tables.layout = halves.layout;
    tables.fromProfile = true;
    tables.profile = source;
    return tables;
}

LensTables tablesFromProfileFile(const std::string& path) {
    CameraProfile profile;
    std::string error;
    // The loader's error text becomes the exception's one-line message.
    if (!loadCameraProfile(path, profile, error)) throw std::runtime_error(error);
    return tablesFromProfile(profile, path);
}

LensTables tablesFromModel(const LensModel& a, const LensModel& b) {
    LensTables tables;
    tables.a = {makeAfnTable(a), "lens model"};
    tables.b = {makeAfnTable(b), "lens model"};
    return tables;
}

LensTables tablesFromFiles(const std::string& pathA, const std::string& pathB) {
    LensTables tables;
    tables.a = readTable(pathA, "A");
    tables.b = readTable(pathB, "B");
    // Both files are read before either is checked, so a missing B file is reported even when A's
    // contents would be refused.
    checkTables(tables);
    return tables;
}

LensTables tablesFromBytes(std::vector<std::uint8_t> a, std::vector<std::uint8_t> b) {
    LensTables tables;
    tables.a = {std::move(a), ""};
    tables.b = {std::move(b), ""};
    checkTables(tables);
    return tables;
}

void checkTables(const LensTables& tables) {
    checkTable(tables.a, "A");
    checkTable(tables.b, "B");
}

}  // namespace bisphere::stitch
