// bispherestitch: a video filter that turns each dual-fisheye frame into its
// equirectangular panorama, as `bisphere stitch` does with a video's frames
// (the same preparation and stitcher, gstreamer/FrameStitch.h). It takes and
// gives packed RGB (RGB, RGBx, xRGB, BGRx) and 4:2:0 YUV (I420, NV12); the
// sizes it takes are decided in one place, gstreamer/FrameSizes.h. The
// panorama is written into a buffer of the base class's pool, with the frame's
// timestamps; no frame is held back.
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FrameSizes.h"
#include "FrameStitch.h"
#include "lens/Printable.h"

namespace {

using bisphere::LayoutChoice;
using bisphere::LayoutKind;
using bisphere::gst::Engine;
using bisphere::gst::FrameStitch;
using bisphere::gst::FrameStitchSettings;
using bisphere::gst::LensSource;
using bisphere::gst::PixelFormat;
using bisphere::gst::StitchFailure;

// What the application sets, read under the object lock.
struct Properties {
    // Holds an EngineProperty value as set through the engine enum property; engineOf turns it
    // into the Engine that FrameStitch and frameSizeProblem take.
    int engine = 0;  // EngineProperty
    std::string camera, afnA, afnB;
    double yaw = 0, pitch = 0, roll = 0;
    double blend = 0;
    int seam = 0;  // SeamProperty
    bool colorMatch = true;
    bool swapLenses = false;
    int threads = 0;
    // Holds a LayoutProperty value; layoutKindOf gives nullopt for kLayoutAuto, so the frame is
    // read as 2:1 halves or by the camera profile's layout.
    int layout = 0;  // LayoutProperty
    int lens = 0;    // LensProperty
};

// These values are the ones registered in the GEnumValue tables below, so the ints stored in
// Properties compare directly against them.
enum LayoutProperty { kLayoutAuto, kLayoutSideBySide, kLayoutStacked };
enum EngineProperty { kEngineAuto, kEngineCpu, kEngineGl };
enum SeamProperty { kSeamAuto, kSeamFlow, kSeamBlend };
// kLensAuto only turns into FrameStitchSettings::fitLens when camera, afn-a and afn-b are all
// empty and layout is kLayoutAuto; otherwise it acts like kLensIdeal.
enum LensProperty { kLensIdeal, kLensAuto };

// The element's C++ side, made with the instance and deleted with it.
struct Private {
    // Written by setProperty on the application's thread and copied whole by snapshot; both do so
    // under the object lock.
    Properties properties;
    // A property other than the orientation changed: the next frame makes
    // the stitcher again. Under the object lock.
    bool remake = true;
    // The next frame starts a new series (a flush, new caps). Streaming thread.
    bool restart = true;
    // Empty until haveTables reads them and again after stop; layoutChoiceOf reads the camera
    // profile's layout from here during caps negotiation.
    std::optional<bisphere::gst::Tables> tables;
    // Compared with the properties' paths so that a change to another property reuses the tables,
    // while a changed path reads them again.
    std::string tablesCamera, tablesAfnA, tablesAfnB;  // what `tables` were read from
    // Made by haveStitcher, dropped by stop and whenever the remake flag is taken; setInfo readies
    // it for the negotiated sizes.
    std::unique_ptr<FrameStitch> stitch;
};

// Both auto and cpu give the CPU engine: only kEngineGl selects Engine::Gl.
Engine engineOf(int property) {
    return property == kEngineGl ? Engine::Gl : Engine::Cpu;
}

}  // namespace

// Gives the type declarations C linkage, as the GObject macros expect.
G_BEGIN_DECLS

#define GST_TYPE_BISPHERE_STITCH (gst_bisphere_stitch_get_type())
G_DECLARE_FINAL_TYPE(GstBisphereStitch, gst_bisphere_stitch, GST, BISPHERE_STITCH, GstVideoFilter)

struct _GstBisphereStitch {
    // The parent instance has to be the first member so GObject can cast between this struct and
    // GstVideoFilter.
    GstVideoFilter parent;
    // Allocated in gst_bisphere_stitch_init and deleted in finalize; every callback reaches the
    // C++ state through it.
    Private* priv;
};

G_END_DECLS

GST_DEBUG_CATEGORY_STATIC(bisphere_stitch_debug);
// Makes GST_DEBUG_OBJECT and the other logging macros in this file write to the element's own
// debug category.
#define GST_CAT_DEFAULT bisphere_stitch_debug

// Defines gst_bisphere_stitch_get_type and gst_bisphere_stitch_parent_class, which sinkEvent and
// finalize chain up through.
G_DEFINE_TYPE(GstBisphereStitch, gst_bisphere_stitch, GST_TYPE_VIDEO_FILTER)

namespace {

// GObject property ids must be nonzero, so PROP_0 takes the zero; the ids are shared by
// install_property, setProperty and getProperty.
enum {
    PROP_0,
    PROP_ENGINE,
    PROP_CAMERA,
    PROP_AFN_A,
    PROP_AFN_B,
    PROP_YAW,
    PROP_PITCH,
    PROP_ROLL,
    PROP_BLEND,
    PROP_SEAM,
    PROP_COLOR_MATCH,
    PROP_SWAP_LENSES,
    PROP_THREADS,
    PROP_LAYOUT,
    PROP_LENS,
};

// One caps string serves both pad templates, and transformCaps intersects against it to keep the
// other side to these six formats.
constexpr const char* kCaps = GST_VIDEO_CAPS_MAKE("{ RGB, RGBx, xRGB, BGRx, I420, NV12 }");

// The enum type is registered once: g_once_init_enter lets only the first caller register it while
// others wait, and the GEnumValue array is static because the registered type keeps pointing at
// it; the all-null entry ends the array.
GType engineType() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {kEngineAuto, "The CPU engine (the GL engine only when asked for)", "auto"},
        {kEngineCpu, "The CPU engine: any 2:1 frame from 64x32 to 8192x4096", "cpu"},
        {kEngineGl, "The OpenGL engine on a headless context: 1920x960 and 1280x640 frames", "gl"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstBisphereStitchEngine", values));
    return type;
}

// Registered once like engineType; kSeamAuto leaves the choice to stitch::SeamChoice::Auto in
// haveStitcher.
GType seamType() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {kSeamAuto, "The flow seam on the CPU engine, the plain blend on the GL engine", "auto"},
        {kSeamFlow, "Near things moved into line at the seam before the blend (CPU engine)",
         "flow"},
        {kSeamBlend, "The plain blend", "blend"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstBisphereStitchSeam", values));
    return type;
}

// Registered once like engineType; the values map to LayoutKind through layoutKindOf.
GType layoutType() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {kLayoutAuto,
         "Lens B in the left half of a 2:1 frame, lens A in the right one, or the camera "
         "profile's layout",
         "auto"},
        {kLayoutSideBySide,
         "Two circles side by side, lens B left, each as high as the frame (or as wide as its "
         "half): a 16:9 frame with black bars (CPU engine)",
         "side-by-side"},
        {kLayoutStacked, "Lens B above, lens A below (CPU engine)", "stacked"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstBisphereStitchLayout", values));
    return type;
}

// Registered once like engineType; the value only matters through the fitLens condition in
// haveStitcher.
GType lensType() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {kLensIdeal, "The default lens model when no camera profile or tables are given", "ideal"},
        {kLensAuto,
         "Without a camera profile, tables or layout: the first frame's seams are measured and, "
         "where the default lens model misaligns them by more than 0.5 degrees, the lens model "
         "is fitted to that frame (a second or two, once) and said in an info message",
         "auto"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstBisphereStitchLens", values));
    return type;
}

// Maps the layout property to the kind handed to LayoutChoice and FrameStitchSettings; auto and
// any unknown value give nullopt.
std::optional<LayoutKind> layoutKindOf(int property) {
    if (property == kLayoutSideBySide) return LayoutKind::SideBySide;
    if (property == kLayoutStacked) return LayoutKind::Stacked;
    return std::nullopt;
}

// Valid from gst_bisphere_stitch_init until finalize deletes the state.
Private& priv(gpointer object) {
    return *GST_BISPHERE_STITCH(object)->priv;
}

// A property set to NULL is stored as an empty string, which the rest of the file reads as "not
// given"; getProperty turns empty back into NULL.
void setString(std::string& field, const GValue* value) {
    const gchar* text = g_value_get_string(value);
    field = text ? text : "";
}

// Changes are made under the object lock because the streaming thread copies the properties
// through snapshot at any time while playing.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    Private& p = priv(object);
    Properties& s = p.properties;
    GST_OBJECT_LOCK(object);
    // Every property except the orientation asks for a new stitcher; yaw, pitch and roll reach the
    // running stitcher through setOrientation on the next frame instead.
    bool remake = true;
    switch (id) {
        case PROP_ENGINE:
            s.engine = g_value_get_enum(value);
            break;
        case PROP_CAMERA:
            setString(s.camera, value);
            break;
        case PROP_AFN_A:
            setString(s.afnA, value);
            break;
        case PROP_AFN_B:
            setString(s.afnB, value);
            break;
        case PROP_YAW:
            s.yaw = g_value_get_double(value);
            remake = false;
            break;
        case PROP_PITCH:
            s.pitch = g_value_get_double(value);
            remake = false;
            break;
        case PROP_ROLL:
            s.roll = g_value_get_double(value);
            remake = false;
            break;
        case PROP_BLEND:
            s.blend = g_value_get_double(value);
            break;
        case PROP_SEAM:
            s.seam = g_value_get_enum(value);
            break;
        case PROP_COLOR_MATCH:
            s.colorMatch = g_value_get_boolean(value);
            break;
        case PROP_SWAP_LENSES:
            s.swapLenses = g_value_get_boolean(value);
            break;
        case PROP_THREADS:
            s.threads = g_value_get_int(value);
            break;
        case PROP_LAYOUT:
            s.layout = g_value_get_enum(value);
            break;
        case PROP_LENS:
            s.lens = g_value_get_enum(value);
            break;
        default:
            // An unknown id changes nothing, so no remake is asked for.
            remake = false;
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    // Only ever sets the flag; snapshot clears it when haveStitcher takes it, so several changes
    // between two frames cause a single remake.
    if (remake) p.remake = true;
    GST_OBJECT_UNLOCK(object);
}

// Reads under the same lock as setProperty so a string is never copied while it is being replaced.
void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const Properties& s = priv(object).properties;
    GST_OBJECT_LOCK(object);
    switch (id) {
        case PROP_ENGINE:
            g_value_set_enum(value, s.engine);
            break;
        case PROP_CAMERA:
            // An empty path is reported as NULL, the default given to g_param_spec_string.
            g_value_set_string(value, s.camera.empty() ? nullptr : s.camera.c_str());
            break;
        case PROP_AFN_A:
            g_value_set_string(value, s.afnA.empty() ? nullptr : s.afnA.c_str());
            break;
        case PROP_AFN_B:
            g_value_set_string(value, s.afnB.empty() ? nullptr : s.afnB.c_str());
            break;
        case PROP_YAW:
            g_value_set_double(value, s.yaw);
            break;
        case PROP_PITCH:
            g_value_set_double(value, s.pitch);
            break;
        case PROP_ROLL:
            g_value_set_double(value, s.roll);
            break;
        case PROP_BLEND:
            g_value_set_double(value, s.blend);
            break;
        case PROP_SEAM:
            g_value_set_enum(value, s.seam);
            break;
        case PROP_COLOR_MATCH:
            g_value_set_boolean(value, s.colorMatch);
            break;
        case PROP_SWAP_LENSES:
            g_value_set_boolean(value, s.swapLenses);
            break;
        case PROP_THREADS:
            g_value_set_int(value, s.threads);
            break;
        case PROP_LAYOUT:
            g_value_set_enum(value, s.layout);
            break;
        case PROP_LENS:
            g_value_set_enum(value, s.lens);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(object);
}

// Copies the properties and, when `remake` is given, takes and clears the flag in the same locked
// section, so a change made right after the copy sets the flag again and is picked up on the next
// frame; start, fixateCaps and setInfo pass nullptr and leave the flag for haveStitcher.
Properties snapshot(GstBisphereStitch* self, bool* remake) {
    GST_OBJECT_LOCK(self);
    Properties s = self->priv->properties;
    if (remake) {
        *remake = self->priv->remake;
        self->priv->remake = false;
    }
    GST_OBJECT_UNLOCK(self);
    return s;
}

// The tables for these properties, read again only when their files changed.
// False, with an error on the bus, when they cannot be had.
bool haveTables(GstBisphereStitch* self, const Properties& s) {
    Private& p = *self->priv;
    // Cache hit: for example a change of the blend property remakes the stitcher, but the three
    // paths are unchanged, so the loaded tables are reused without touching the files.
    if (p.tables && p.tablesCamera == s.camera && p.tablesAfnA == s.afnA && p.tablesAfnB == s.afnB)
        return true;
    // Dropped before loading so a failed load leaves no tables from the old paths, and the next
    // call tries the files again.
    p.tables.reset();
    try {
        // LensSource is filled in field order: camera profile, then lens A's and lens B's table
        // files.
        p.tables = bisphere::gst::loadTables({s.camera, s.afnA, s.afnB});
    } catch (const std::exception& e) {
        // The failure goes to the bus as an error and the caller returns FALSE or false, which
        // fails the state change, caps or frame.
        GST_ELEMENT_ERROR(
            self, RESOURCE, SETTINGS,
            ("Cannot load the lens tables: %s", bisphere::printable(e.what()).c_str()), (nullptr));
        return false;
    }
    // The paths are recorded only after a successful load, so they always describe what `tables`
    // holds.
    p.tablesCamera = s.camera;
    p.tablesAfnA = s.afnA;
    p.tablesAfnB = s.afnB;
    return true;
}

// Where the lenses lie for these properties: the camera profile's layout (of
// the tables start() read: caps are never held up by a file), or the layout
// property's kind.
LayoutChoice layoutChoiceOf(GstBisphereStitch* self, const Properties& s) {
    // LayoutChoice starts with no profile layout, the layout property's kind and the swap flag.
    LayoutChoice choice{std::nullopt, layoutKindOf(s.layout), s.swapLenses};
    // The profile's layout is used only when a camera profile is named and its tables are loaded;
    // with table files or no files the layout stays unset.
    if (!s.camera.empty() && self->priv->tables) choice.layout = self->priv->tables->layout;
    return choice;
}

// Runs when the element starts streaming; returning FALSE fails the state change, so a missing GL
// engine or unreadable tables are reported before any caps are negotiated.
gboolean start(GstBaseTransform* trans) {
    auto* self = GST_BISPHERE_STITCH(trans);
    // The remake flag is left as it is: the first frame still makes the stitcher.
    const Properties s = snapshot(self, nullptr);
    // An engine=gl request is checked against what the library was built with; the auto and cpu
    // values never reach the GL engine.
    if (s.engine == kEngineGl && !Bisphere::Blender::supports(Bisphere::ENGINE_GL)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("The GL engine is not built in (BISPHERE_WITH_GL=OFF); use engine=cpu"),
                          (nullptr));
        return FALSE;
    }
    // Loading the tables here lets layoutChoiceOf see a camera profile's layout when fixateCaps
    // picks the panorama size.
    return haveTables(self, s);
}

// Everything made from the properties is dropped, so a later start reads the tables again and the
// first frame makes a new stitcher and starts a new series.
gboolean stop(GstBaseTransform* trans) {
    auto* self = GST_BISPHERE_STITCH(trans);
    Private& p = *self->priv;
    p.stitch.reset();
    p.tables.reset();
    GST_OBJECT_LOCK(self);
    // The remake flag is shared with setProperty and so is set under the object lock; restart
    // belongs to the streaming thread and is set without it.
    p.remake = true;
    GST_OBJECT_UNLOCK(self);
    p.restart = true;
    return TRUE;
}

// The format, its colour description and the size are left open on the
// other side (the rate and aspect go through): fixateCaps() picks the
// panorama size for the frame and setInfo() refuses, with the reason, sizes
// the element does not take, both through FrameSizes.h.
GstCaps* transformCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                       GstCaps* filter) {
    // Each structure keeps its rate and aspect, loses its format and colour fields and gets open
    // width and height, so any frame size or format may map to any panorama size or format until
    // fixateCaps decides.
    GstCaps* out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", nullptr);
        gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE,
                          1, G_MAXINT, nullptr);
        // The structure's caps features are copied with it so the result keeps the same memory
        // features as the caps it came from.
        out = gst_caps_merge_structure_full(out, s,
                                            gst_caps_features_copy(gst_caps_get_features(caps, i)));
    }
    // Caps coming from the sink pad are turned into caps for the source pad, and the other way
    // round.
    GstPad* other = direction == GST_PAD_SINK ? GST_BASE_TRANSFORM_SRC_PAD(trans)
                                              : GST_BASE_TRANSFORM_SINK_PAD(trans);
    GstCaps* templ = gst_pad_get_pad_template_caps(other);
    // Intersecting with the other pad's template puts the six formats back in place of the removed
    // format field.
    GstCaps* result = gst_caps_intersect(out, templ);
    gst_caps_unref(out);
    gst_caps_unref(templ);
    if (filter) {
        // GST_CAPS_INTERSECT_FIRST keeps the filter's order, so the peer's preferred caps come
        // first.
        GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = filtered;
    }
    GST_DEBUG_OBJECT(trans, "%" GST_PTR_FORMAT " -> %" GST_PTR_FORMAT, caps, result);
    return result;
}

// Null, as when caps carry no format, counts as not YUV.
bool yuvFormat(const gchar* format) {
    return format && (g_str_equal(format, "I420") || g_str_equal(format, "NV12"));
}

// The other side keeps the format of this one where it can, and with a YUV
// format on both sides, its colour description.
GstCaps* fixateCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                    GstCaps* othercaps) {
    // Only the first structure of the fixed side is consulted.
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    const gchar* format = gst_structure_get_string(in, "format");
    // The other side is narrowed to the same format when it allows it, so for example NV12 in
    // gives NV12 out; when it cannot, othercaps is kept as it was.
    if (format) {
        GstCaps* same =
            gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, nullptr);
        GstCaps* preferred = gst_caps_intersect(othercaps, same);
        gst_caps_unref(same);
        if (!gst_caps_is_empty(preferred)) {
            gst_caps_unref(othercaps);
            othercaps = preferred;
        } else {
            gst_caps_unref(preferred);
        }
    }
    // Truncating to the first structure and making it writable lets the size fields be fixated in
    // place.
    othercaps = gst_caps_truncate(othercaps);
    othercaps = gst_caps_make_writable(othercaps);
    GstStructure* out = gst_caps_get_structure(othercaps, 0);
    // The panorama's size for the frame's (the frame's for the panorama's,
    // the other way).
    int width = 0, height = 0;
    if (gst_structure_get_int(in, "width", &width) &&
        gst_structure_get_int(in, "height", &height)) {
        // Downstream, the panorama's size for the frame's; upstream, a frame
        // of the panorama's size (a 2:1 frame in its halves).
        bisphere::gst::Size size{width, height};
        // On the sink side `caps` is the frame and `othercaps` the panorama, so the panorama's
        // size is worked out from the frame's; going upstream the panorama's size is used as the
        // frame's.
        if (direction == GST_PAD_SINK) {
            const Properties s = snapshot(GST_BISPHERE_STITCH(trans), nullptr);
            size = bisphere::gst::panoramaSizeFor({width, height},
                                                  layoutChoiceOf(GST_BISPHERE_STITCH(trans), s));
        }
        // Fixating to the nearest value lets downstream caps that ask for another size win where
        // they leave no room for the computed one.
        gst_structure_fixate_field_nearest_int(out, "width", size.width);
        gst_structure_fixate_field_nearest_int(out, "height", size.height);
    }
    // Fixates whatever is still open, such as the rate, before the colour fields are looked at.
    othercaps = gst_caps_fixate(othercaps);
    out = gst_caps_get_structure(othercaps, 0);
    // Colorimetry and chroma-site are copied only from YUV to YUV and only when the output has
    // none, so RGB output carries no YUV colour description.
    if (yuvFormat(format) && yuvFormat(gst_structure_get_string(out, "format")))
        for (const char* field : {"colorimetry", "chroma-site"})
            if (!gst_structure_has_field(out, field) && gst_structure_has_field(in, field))
                gst_structure_set_value(out, field, gst_structure_get_value(in, field));
    return othercaps;
}

// A flush stop ends a seek's flush: the next frame must estimate gains and seam moves afresh, so
// restart is set before the event goes on to the base class.
gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        GST_BISPHERE_STITCH(trans)->priv->restart = true;
    return GST_BASE_TRANSFORM_CLASS(gst_bisphere_stitch_parent_class)->sink_event(trans, event);
}

// Declared ahead because setInfo makes the stitcher before haveStitcher is defined.
bool haveStitcher(GstBisphereStitch* self, Properties& s);

// The sizes are checked, and the stitcher made ready for them (the engine
// and its map), before the first frame.
gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
    auto* self = GST_BISPHERE_STITCH(filter);
    Properties s = snapshot(self, nullptr);
    // An empty string means the engine takes these sizes for this layout choice; anything else is
    // the reason, reported on the bus.
    const std::string problem = bisphere::gst::frameSizeProblem(
        engineOf(s.engine), {GST_VIDEO_INFO_WIDTH(in), GST_VIDEO_INFO_HEIGHT(in)},
        {GST_VIDEO_INFO_WIDTH(out), GST_VIDEO_INFO_HEIGHT(out)}, layoutChoiceOf(self, s));
    if (!problem.empty()) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("Unsupported size: %s", bisphere::printable(problem).c_str()),
                          (nullptr));
        return FALSE;
    }
    // May reuse a stitcher made for earlier caps when no property changed; ready() then sets it up
    // for the new sizes.
    if (!haveStitcher(self, s)) return FALSE;
    try {
        // ready() makes the engine, its context and map here so that the first frame's delay, and
        // any failure, comes at negotiation.
        self->priv->stitch->ready({GST_VIDEO_INFO_WIDTH(in), GST_VIDEO_INFO_HEIGHT(in)},
                                  {GST_VIDEO_INFO_WIDTH(out), GST_VIDEO_INFO_HEIGHT(out)});
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                          ("Cannot make the stitcher: %s", bisphere::printable(e.what()).c_str()),
                          (nullptr));
        return FALSE;
    }
    // Set after haveStitcher, which clears it, so that frames of the new caps always start a new
    // series.
    self->priv->restart = true;
    return TRUE;
}

// Only the six formats of kCaps reach this function, so the default branch stands for RGB.
PixelFormat pixelFormat(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_RGBx:
            return PixelFormat::Rgbx;
        case GST_VIDEO_FORMAT_xRGB:
            return PixelFormat::Xrgb;
        case GST_VIDEO_FORMAT_BGRx:
            return PixelFormat::Bgrx;
        case GST_VIDEO_FORMAT_I420:
            return PixelFormat::I420;
        case GST_VIDEO_FORMAT_NV12:
            return PixelFormat::Nv12;
        default:
            return PixelFormat::Rgb;
    }
}

// The Picture points into the mapped frame's planes, so it is valid only while transformFrame has
// the frame mapped.
bisphere::gst::Picture pictureOf(GstVideoFrame* frame) {
    bisphere::gst::Picture p;
    p.format = pixelFormat(GST_VIDEO_FRAME_FORMAT(frame));
    p.width = GST_VIDEO_FRAME_WIDTH(frame);
    p.height = GST_VIDEO_FRAME_HEIGHT(frame);
    // Picture has room for three planes: I420 uses three, NV12 two and the packed formats one.
    for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(frame) && i < 3; ++i) {
        p.planes[i] = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i));
        p.strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(frame, i);
    }
    const GstVideoColorimetry& c = GST_VIDEO_INFO_COLORIMETRY(&frame->info);
    gdouble kr = 0, kb = 0;
    // When no Kr and Kb are known for the matrix the call returns false and the BT.601 defaults of
    // YuvColor stay.
    if (gst_video_color_matrix_get_Kr_Kb(c.matrix, &kr, &kb)) {
        p.color.kr = kr;
        p.color.kb = kb;
    }
    // Only explicit 0-255 counts as full range; any other range, unknown included, is taken as
    // limited.
    p.color.fullRange = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    return p;
}

// The stitcher for the current properties, made again when one of them
// (other than the orientation) changed. False, with an error on the bus,
// when it cannot be made.
bool haveStitcher(GstBisphereStitch* self, Properties& s) {
    Private& p = *self->priv;
    bool remake = false;
    // The copy made here is also the caller's, so transformFrame's orientation comes from the same
    // snapshot that decided on remaking.
    s = snapshot(self, &remake);
    // Reused when it exists and nothing but the orientation changed since the last snapshot.
    if (p.stitch && !remake) return true;
    // Dropped before the tables are loaded: when loading or making fails, `stitch` stays empty, so
    // the next frame tries again even though the flag has been taken.
    p.stitch.reset();
    if (!haveTables(self, s)) return false;
    FrameStitchSettings settings;
    settings.engine = engineOf(s.engine);
    // The settings get a copy, so the cached tables stay for the next remake.
    settings.tables = *p.tables;
    settings.yaw = s.yaw;
    settings.pitch = s.pitch;
    settings.roll = s.roll;
    settings.blendDegrees = s.blend;
    // flow and blend map to their choices; auto, and any other value, leaves the choice to the
    // session.
    settings.seam = s.seam == kSeamFlow    ? bisphere::stitch::SeamChoice::Flow
                    : s.seam == kSeamBlend ? bisphere::stitch::SeamChoice::Blend
                                           : bisphere::stitch::SeamChoice::Auto;
    settings.colorMatch = s.colorMatch;
    settings.swapLenses = s.swapLenses;
    settings.threads = s.threads;
    settings.layoutKind = layoutKindOf(s.layout);
    // For example lens=auto with a camera profile, table files or layout=stacked gives false, and
    // the lens model is not fitted.
    settings.fitLens = s.lens == kLensAuto && s.camera.empty() && s.afnA.empty() &&
                       s.afnB.empty() && s.layout == kLayoutAuto;
    try {
        // Making the stitcher may throw; the failure is sent to the bus and the frame fails.
        p.stitch = std::make_unique<FrameStitch>(std::move(settings));
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                          ("Cannot make the stitcher: %s", bisphere::printable(e.what()).c_str()),
                          (nullptr));
        return false;
    }
    // Cleared so transformFrame does not call restartSeries on the stitcher it just made.
    p.restart = false;
    return true;
}

// Order per frame: make or reuse the stitcher, start a new series if asked, apply the current
// orientation, stitch into the output buffer and pass on any lens note.
GstFlowReturn transformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    auto* self = GST_BISPHERE_STITCH(filter);
    Private& p = *self->priv;
    Properties s;
    if (!haveStitcher(self, s)) return GST_FLOW_ERROR;
    // Checked after haveStitcher, which clears the flag when it made a new stitcher.
    if (p.restart) {
        p.stitch->restartSeries();
        p.restart = false;
    }
    // The orientation is set on every frame from the snapshot, so a change of yaw while playing
    // turns the next panorama without remaking.
    p.stitch->setOrientation(s.yaw, s.pitch, s.roll);
    const GstClockTime pts = GST_BUFFER_PTS(in->buffer);
    // The timestamp in nanoseconds becomes seconds: a PTS of 1500000000 gives 1.5; a frame with no
    // timestamp gets 0.
    const double seconds = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<double>(pts) / GST_SECOND : 0;
    try {
        p.stitch->stitch(pictureOf(in), pictureOf(out), seconds);
        // The note is handed out once, after the frame where lens=auto made its choice, and posted
        // as an info message.
        if (const std::string note = p.stitch->takeLensNote(); !note.empty())
            GST_ELEMENT_INFO(self, LIBRARY, SETTINGS, ("%s", bisphere::printable(note).c_str()),
                             (nullptr));
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED,
                          ("Cannot stitch the frame: %s", bisphere::printable(e.what()).c_str()),
                          (nullptr));
        // GST_FLOW_ERROR stops the stream after the error on the bus.
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

// Deletes the C++ state, and with it any stitcher still held, before chaining up to the parent's
// finalize.
void finalize(GObject* object) {
    delete GST_BISPHERE_STITCH(object)->priv;
    G_OBJECT_CLASS(gst_bisphere_stitch_parent_class)->finalize(object);
}

// Every property may change while playing: the orientation turns the next
// panorama, the others make the stitcher again for the next frame.
constexpr GParamFlags kFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                        GST_PARAM_MUTABLE_PLAYING);
// The orientation properties are also controllable, so a control source can drive yaw, pitch and
// roll over time.
constexpr GParamFlags kPlayingFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                             GST_PARAM_MUTABLE_PLAYING | GST_PARAM_CONTROLLABLE);

}  // namespace

// Wires the GObject, base transform and video filter callbacks and installs the properties with
// their ids from the enum above.
static void gst_bisphere_stitch_class_init(GstBisphereStitchClass* klass) {
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* trans = GST_BASE_TRANSFORM_CLASS(klass);
    auto* filter = GST_VIDEO_FILTER_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;

    g_object_class_install_property(
        object, PROP_ENGINE,
        g_param_spec_enum("engine", "Engine",
                          "The stitching engine: auto (the CPU engine), cpu, or gl (OpenGL on a "
                          "headless context of the element's own, 1920x960 and 1280x640 frames)",
                          engineType(), kEngineAuto, kFlags));
    g_object_class_install_property(
        object, PROP_CAMERA,
        g_param_spec_string("camera", "Camera profile",
                            "A camera profile (JSON, from 'bisphere calibrate') giving both lenses "
                            "and their light fall-off; none: the default lens model",
                            nullptr, kFlags));
    g_object_class_install_property(
        object, PROP_AFN_A,
        g_param_spec_string("afn-a", "Lens A table",
                            "Lens A's AFN table (114928 bytes), with afn-b, instead of a camera "
                            "profile",
                            nullptr, kFlags));
    g_object_class_install_property(
        object, PROP_AFN_B,
        g_param_spec_string("afn-b", "Lens B table",
                            "Lens B's AFN table (114928 bytes), with afn-a, instead of a camera "
                            "profile",
                            nullptr, kFlags));
    g_object_class_install_property(
        object, PROP_YAW,
        g_param_spec_double("yaw", "Yaw",
                            "How far the camera's front was turned right, in degrees: the "
                            "panorama is turned back (applied from the next frame)",
                            bisphere::stitch::kAngleBounds.low, bisphere::stitch::kAngleBounds.high,
                            0, kPlayingFlags));
    g_object_class_install_property(
        object, PROP_PITCH,
        g_param_spec_double("pitch", "Pitch",
                            "How far the camera's front was tilted up, in degrees: the panorama "
                            "is levelled (applied from the next frame)",
                            bisphere::stitch::kAngleBounds.low, bisphere::stitch::kAngleBounds.high,
                            0, kPlayingFlags));
    g_object_class_install_property(
        object, PROP_ROLL,
        g_param_spec_double("roll", "Roll",
                            "How far the camera was rolled clockwise seen from behind, in "
                            "degrees; 180 rights a camera held upside down (applied from the next "
                            "frame)",
                            bisphere::stitch::kAngleBounds.low, bisphere::stitch::kAngleBounds.high,
                            0, kPlayingFlags));
    g_object_class_install_property(
        object, PROP_BLEND,
        g_param_spec_double("blend", "Seam blend",
                            "Width of the seam blend in degrees (CPU engine); 0: the engine's own "
                            "1.8",
                            0, bisphere::stitch::kBlendBounds.high, 0, kFlags));
    g_object_class_install_property(
        object, PROP_SEAM,
        g_param_spec_enum("seam", "Seam",
                          "How the lenses are joined: auto, flow (near things moved into line, "
                          "CPU engine) or blend",
                          seamType(), kSeamAuto, kFlags));
    g_object_class_install_property(
        object, PROP_COLOR_MATCH,
        g_param_spec_boolean("color-match", "Colour matching",
                             "Match the lenses' exposure and colour at the seam and undo their "
                             "light fall-off: estimated every 10 frames and followed smoothly",
                             TRUE, kFlags));
    g_object_class_install_property(
        object, PROP_SWAP_LENSES,
        g_param_spec_boolean("swap-lenses", "Swap lenses",
                             "The front lens (A) is in the frame's left half: swap the halves "
                             "before stitching",
                             FALSE, kFlags));
    g_object_class_install_property(
        object, PROP_THREADS,
        g_param_spec_int("threads", "Threads", "Threads of the CPU engine; 0: one per core", 0,
                         bisphere::stitch::kMaxThreads, 0, kFlags));

    g_object_class_install_property(
        object, PROP_LAYOUT,
        g_param_spec_enum("layout", "Frame layout",
                          "Where the lenses lie in frames that are not 2:1 with a lens in each "
                          "half: auto (2:1 halves, or the camera profile's layout), side-by-side "
                          "or stacked; other layouts, and panoramas of another size than the "
                          "frame (set by the caps downstream), take the CPU engine",
                          layoutType(), kLayoutAuto, kFlags));
    g_object_class_install_property(
        object, PROP_LENS,
        g_param_spec_enum("lens", "Lens model",
                          "ideal: the default lens model when no camera profile or tables are "
                          "given; auto: the lens model fitted to the first frame where the "
                          "default misaligns its seams (said in an info message on the bus)",
                          lensType(), kLensIdeal, kFlags));

    gst_element_class_set_static_metadata(
        element, "Dual-fisheye to equirectangular stitcher", "Filter/Effect/Converter/Video",
        "Stitches each frame of a dual-fisheye 360-degree camera (lens B in the left square, "
        "lens A in the right, or as the layout property or camera profile say) into an "
        "equirectangular panorama (the frame's size, or as the caps downstream ask)",
        "Bisphere developers");
    // The same caps make both templates; gst_pad_template_new does not take the caps, so they are
    // unreffed after both are made.
    GstCaps* caps = gst_caps_from_string(kCaps);
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    trans->start = start;
    trans->stop = stop;
    trans->transform_caps = transformCaps;
    trans->fixate_caps = fixateCaps;
    trans->sink_event = sinkEvent;
    // With identical caps on both sides, as a panorama of the frame's size in the same format, the
    // base class would otherwise pass frames through unstitched.
    trans->passthrough_on_same_caps = FALSE;
    filter->set_info = setInfo;
    // The video filter maps both buffers as frames before calling transformFrame.
    filter->transform_frame = transformFrame;

    // Marks the enum types as plugin API so documentation tools describe them with the element.
    gst_type_mark_as_plugin_api(engineType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(seamType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(layoutType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(lensType(), static_cast<GstPluginAPIFlags>(0));
}

// The state is made before any property can be set; QoS lets the base transform drop frames that
// would arrive too late.
static void gst_bisphere_stitch_init(GstBisphereStitch* self) {
    self->priv = new Private();
    gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), TRUE);
}

// GST_PLUGIN_DEFINE reads PACKAGE, so it is defined just before.
#define PACKAGE "bisphere"
static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(bisphere_stitch_debug, "bispherestitch", 0,
                            "dual-fisheye to equirectangular stitcher");
    // GST_RANK_NONE keeps the element out of automatic pipeline building; it is used only when
    // named.
    return gst_element_register(plugin, "bispherestitch", GST_RANK_NONE, GST_TYPE_BISPHERE_STITCH);
}

// The plugin's version comes from BISPHERE_VERSION, which the build has to define.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bisphere,
                  "Dual-fisheye to equirectangular stitching", plugin_init, BISPHERE_VERSION,
                  GST_LICENSE_UNKNOWN, "Bisphere", "Bisphere")
