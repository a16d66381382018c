/*
 * Gives each Setting its bare name and builds the default SettingWords from those names, for hosts
 * that pass no words of their own.
 */
#include "Settings.h"

namespace bisphere::stitch {

// Every enumerator has a case, so "?" is returned only for a value outside the enum, such as one
// made by a cast.
const char* settingName(Setting setting) {
    switch (setting) {
        case Setting::Engine:
            return "engine";
        case Setting::Seam:
            return "seam";
        case Setting::Blend:
            return "blend";
        case Setting::Layout:
            return "layout";
        case Setting::Size:
            return "size";
        case Setting::Yaw:
            return "yaw";
        case Setting::Pitch:
            return "pitch";
        case Setting::Roll:
            return "roll";
        case Setting::Threads:
            return "threads";
        case Setting::Camera:
            return "camera";
        case Setting::AfnA:
            return "afn-a";
        case Setting::AfnB:
            return "afn-b";
        case Setting::AutoCalibrate:
            return "auto-calibrate";
        case Setting::Start:
            return "start";
        case Setting::Duration:
            return "duration";
        case Setting::At:
            return "at";
        case Setting::Bitrate:
            return "bitrate";
        case Setting::KeepPartial:
            return "keep-partial";
    }
    return "?";
}

// Both words come from settingName, so no setting reads as absent: name(Setting::AfnA) is "afn-a",
// and choice(Setting::Engine, "cpu") is "engine=cpu".
SettingWords plainWords() {
    return {[](Setting s) { return std::string(settingName(s)); },
            [](Setting s, const std::string& value) {
                return std::string(settingName(s)) + "=" + value;
            }};
}

}  // namespace bisphere::stitch
