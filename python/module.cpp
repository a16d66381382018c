// bisphere._bisphere: the stitcher, the lens tables, the camera profiles and
// the calibration for Python, over NumPy arrays. The frame goes through the
// same stitch session (stitch::Session: preparation, engine choice, stitcher)
// as the command-line tool's photos, so both give the same panorama for the
// same frame and options.
#include <BisphereBlender/Blender.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClipTasks.h"
#include "calibration/Calibration.h"
#include "calibration/FrameLayoutDetection.h"
#include "calibration/ProfileReport.h"
#include "jobs/OptionChecks.h"
#include "lens/AfnTable.h"
#include "lens/CameraProfile.h"
#include "lens/LensModel.h"
#include "lens/Printable.h"
#include "motion/SteadyPath.h"
#include "prepare/FramePreparer.h"
#include "stitch/LensFits.h"
#include "stitch/Session.h"

namespace py = pybind11;

namespace bisphere::python {

namespace {

// A failure the library reports: raised in Python as the class of
// bisphere._errors named here, carrying the result code.
class LibraryError : public std::runtime_error {
  public:
    // The type name is kept as a pointer. libraryError passes only string literals, which live for
    // the whole program. The message is passed through printable before it is stored.
    LibraryError(const char* type, int code, const std::string& message)
        : std::runtime_error(printable(message)), _type(type), _code(code) {}
    const char* type() const { return _type; }
    int code() const { return _code; }

  private:
    const char* _type;
    int _code;
};

// Maps a result code to a class name in bisphere._errors, which the exception translator looks up
// by that name; codes not listed here map to "Error".
LibraryError libraryError(int code, const std::string& message) {
    switch (code) {
        case RESULT_AFN_TABLE_ERROR:
            return {"TableError", code, message};
        case RESULT_UNSUPPORTED_SIZE:
            return {"UnsupportedSizeError", code, message};
        case RESULT_OUT_OF_MEMORY:
            return {"OutOfMemoryError", code, message};
        default:
            return {"Error", code, message};
    }
}

// The stitch settings as Python names them: "engine=", "engine='cpu'".
stitch::SettingWords pythonWords() {
    // Turns a setting's name into a Python keyword by replacing hyphens with underscores, e.g.
    // "a-b" becomes "a_b".
    auto keyword = [](stitch::Setting s) {
        std::string name = stitch::settingName(s);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    };
    // The first function names a setting as a keyword; for AutoCalibrate it returns an empty
    // string. The second names the setting with a quoted value.
    return {[keyword](stitch::Setting s) {
                // Calibration is a function of its own here, not a setting.
                if (s == stitch::Setting::AutoCalibrate) return std::string();
                return keyword(s) + "=";
            },
            [keyword](stitch::Setting s, const std::string& value) {
                return keyword(s) + "='" + value + "'";
            }};
}

// The name of the object's type as Python shows it, e.g. "list" for a list, for use in TypeError
// messages.
std::string typeName(const py::handle& object) {
    return py::str(py::handle(py::type::handle_of(object).attr("__qualname__")));
}

// --- arrays -----------------------------------------------------------------

struct FrameShape {
    int width = 0, height = 0, channels = 0;
};

// A C-contiguous uint8 array of shape (H, W, 3) or (H, W, 4), not empty;
// TypeError or ValueError naming what was expected otherwise. Whether the
// frame's lenses can be told (2:1, or a layout) is the stitcher's to say.
FrameShape checkFrame(const py::handle& object, const char* what, bool writable) {
    // The checks run in a fixed order: None, not an array, dtype, shape, empty, too large, not
    // contiguous, read-only. The first that fails decides the message, so a float64 array of the
    // wrong shape is reported for its dtype.
    const std::string expected =
        std::string(what) +
        " must be a C-contiguous numpy.ndarray of dtype uint8 and shape (H, W, 3) or "
        "(H, W, 4)";
    if (object.is_none()) throw py::type_error(expected + ", not None");
    if (!py::isinstance<py::array>(object))
        throw py::type_error(expected + ", not " + typeName(object));
    const auto array = py::reinterpret_borrow<py::array>(object);
    const py::dtype dtype = array.dtype();
    // Only kind 'u' with one byte per item passes; int8 has kind 'i' and is refused.
    if (dtype.kind() != 'u' || dtype.itemsize() != 1)
        throw py::type_error(expected + ", not of dtype " +
                             std::string(py::str(static_cast<const py::handle&>(dtype))));
    std::ostringstream shape;
    shape << "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        shape << (i ? ", " : "") << array.shape(i) << (array.ndim() == 1 ? "," : "");
    shape << ")";
    if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4))
        throw py::value_error(expected + ", not of shape " + shape.str());
    if (array.size() == 0)
        throw py::value_error(std::string(what) + " is empty: shape " + shape.str());
    // Each side must be at most 1 << 20 (1048576) before it is narrowed to int below. A larger
    // side raises UnsupportedSizeError rather than ValueError.
    if (array.shape(0) > (1 << 20) || array.shape(1) > (1 << 20))
        throw libraryError(RESULT_UNSUPPORTED_SIZE,
                           std::string(what) + " of shape " + shape.str() + " is too large");
    // Strided views, such as frame[:, ::2], fail here; the message gives the call that makes a
    // contiguous copy.
    if (!(array.flags() & py::array::c_style))
        throw py::value_error(std::string(what) +
                              " is not C-contiguous; pass numpy.ascontiguousarray(" + what + ")");
    if (writable && !array.writeable()) throw py::value_error(std::string(what) + " is read-only");
    // NumPy puts rows first: shape(1) is the width and shape(0) the height.
    return {static_cast<int>(array.shape(1)), static_cast<int>(array.shape(0)),
            static_cast<int>(array.shape(2))};
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview, a NumPy
// array of bytes).
std::vector<std::uint8_t> bytesOf(const py::handle& object, const char* what) {
    if (object.is_none()) throw py::type_error(std::string(what) + " must be bytes, not None");
    // A str is refused even when it exposes a buffer, so text cannot pass as bytes.
    if (!PyObject_CheckBuffer(object.ptr()) || PyUnicode_Check(object.ptr()))
        throw py::type_error(std::string(what) + " must be bytes, not " + typeName(object));
    Py_buffer view;
    // A C-contiguous view is asked for; a strided memoryview, for one, cannot give it. The Python
    // error is cleared so only the ValueError below propagates.
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " must be a contiguous block of bytes");
    }
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    // The bytes are copied before the buffer is released, so the vector stays valid after the view
    // is gone.
    std::vector<std::uint8_t> bytes(data, data + view.len);
    PyBuffer_Release(&view);
    return bytes;
}

// --- lens settings ----------------------------------------------------------

struct LensArguments {
    // Each member is None when the caller did not give that keyword.
    py::object camera, afn, projection, fov, circleA, circleB, rotateA, rotateB, distortion;
};

// A number as Python would print it in a message.
std::string number(double value) {
    // Uses the stream's default format, so 180.0 prints as "180" and 0.5 as "0.5".
    std::ostringstream text;
    text << value;
    return text.str();
}

// None gives an empty vector, which the callers read as "not given". Anything pybind11 can cast to
// a list of floats is accepted, but only with exactly three items, so (1, 2) fails with "not 2".
std::vector<double> triple(const py::object& value, const char* name, const char* what) {
    if (value.is_none()) return {};
    std::vector<double> numbers;
    try {
        numbers = value.cast<std::vector<double>>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(name) + " must be three numbers (" + what + "), not " +
                             typeName(value));
    }
    if (numbers.size() != 3)
        throw py::value_error(std::string(name) + " must be three numbers (" + what + "), not " +
                              std::to_string(numbers.size()));
    return numbers;
}

CameraProfile profileFromDict(const py::object& camera) {
    // A dict is turned into JSON text with json.dumps and parsed by the same reader as a file. A
    // dict therefore passes the same checks as a file. Values json.dumps cannot write raise its
    // own TypeError.
    const std::string text = py::str(py::module_::import("json").attr("dumps")(camera));
    CameraProfile profile;
    std::string error;
    if (!parseCameraProfile(text, profile, error)) throw py::value_error("camera: " + error);
    return profile;
}

CameraProfile profileFromPath(const py::object& path) {
    const py::module_ os = py::module_::import("os");
    // os.fspath accepts str, bytes and path-like objects; a bytes path is refused by the str check
    // below.
    const py::object file = os.attr("fspath")(path);
    if (!py::isinstance<py::str>(file))
        throw py::type_error("camera must be a path or a dict, not " + typeName(file));
    // OSError (FileNotFoundError, PermissionError...) as Python raises it for
    // a file that cannot be reached; the reader checks the rest (a regular
    // file, its size) and the profile.
    os.attr("stat")(file);
    CameraProfile profile;
    std::string error;
    if (!loadCameraProfile(file.cast<std::string>(), profile, error)) throw py::value_error(error);
    return profile;
}

CameraProfile profileOf(const py::object& camera) {
    // A dict is taken as a profile first; a str or any object with __fspath__ is taken as a path.
    if (py::isinstance<py::dict>(camera)) return profileFromDict(camera);
    if (py::isinstance<py::str>(camera) || py::hasattr(camera, "__fspath__"))
        return profileFromPath(camera);
    throw py::type_error("camera must be a path or a dict (a camera profile), not " +
                         typeName(camera));
}

// Both lenses' settings from a camera profile or the lens options.
std::pair<LensParams, LensParams> lensParams(const LensArguments& a) {
    // Any one of the lens options counts. Together with camera it is refused, since the profile
    // already holds both lenses.
    const bool options = !a.projection.is_none() || !a.fov.is_none() || !a.circleA.is_none() ||
                         !a.circleB.is_none() || !a.rotateA.is_none() || !a.rotateB.is_none() ||
                         !a.distortion.is_none();
    if (!a.camera.is_none()) {
        if (options)
            throw py::value_error(
                "camera= holds both lenses' settings: give it or the lens options (projection, "
                "fov, circle_a, circle_b, rotate_a, rotate_b, distortion), not both");
        // A version 2 profile of a 2:1 frame (what calibrate() returns), with
        // its circles made fractions of the frame's halves again.
        const CameraProfile profile = profileInHalves(profileOf(a.camera));
        return {profile.lensA, profile.lensB};
    }
    LensParams common;
    if (!a.projection.is_none()) {
        if (!py::isinstance<py::str>(a.projection))
            throw py::type_error("projection must be a str, not " + typeName(a.projection));
        // An unknown name from parseProjection becomes a ValueError that lists the three
        // projections.
        try {
            common.projection = parseProjection(a.projection.cast<std::string>());
        } catch (const std::invalid_argument&) {
            throw py::value_error(
                "projection must be 'equidistant', 'equisolid' or "
                "'stereographic', not '" +
                a.projection.cast<std::string>() + "'");
        }
    }
    if (!a.fov.is_none()) {
        try {
            common.fovDegrees = a.fov.cast<double>();
        } catch (const py::cast_error&) {
            throw py::type_error("fov must be a number of degrees, not " + typeName(a.fov));
        }
    }
    if (!a.distortion.is_none()) {
        std::vector<double> k;
        try {
            k = a.distortion.cast<std::vector<double>>();
        } catch (const py::cast_error&) {
            throw py::type_error("distortion must be one to four numbers (k1, k2, k3, k4), not " +
                                 typeName(a.distortion));
        }
        // From one to four coefficients are taken; those not given keep the default's values. For
        // example, (0.1,) sets k1 alone.
        if (k.empty() || k.size() > 4)
            throw py::value_error("distortion must be one to four numbers (k1, k2, k3, k4), not " +
                                  std::to_string(k.size()));
        for (std::size_t i = 0; i < k.size(); ++i) common.distortion[i] = k[i];
    }
    // Each lens starts from the shared settings and overrides only the circle and the turn it was
    // given. Its checks name the failing value with the keyword, e.g. "circle_a radius".
    auto lens = [&](const py::object& circle, const py::object& rotate, const char* circleName,
                    const char* rotateName) {
        LensParams p = common;
        const auto c = triple(circle, circleName, "centre x, centre y, radius");
        const auto r = triple(rotate, rotateName, "yaw, pitch, roll in degrees");
        if (!c.empty()) std::tie(p.centerX, p.centerY, p.radius) = std::tie(c[0], c[1], c[2]);
        if (!r.empty())
            std::tie(p.yawDegrees, p.pitchDegrees, p.rollDegrees) = std::tie(r[0], r[1], r[2]);
        const std::string cn(circleName), rn(rotateName);
        const LensSettingNames names{"fov",          cn + " centre x", cn + " centre y",
                                     cn + " radius", rn + " yaw",      rn + " pitch",
                                     rn + " roll",   "distortion"};
        if (const std::string problem = lensSettingsProblem(p, names); !problem.empty())
            throw py::value_error(problem);
        return p;
    };
    return {lens(a.circleA, a.rotateA, "circle_a", "rotate_a"),
            lens(a.circleB, a.rotateB, "circle_b", "rotate_b")};
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tablesOf(const LensParams& a,
                                                                         const LensParams& b) {
    // Lens A's table comes first, then lens B's, the order make_afn returns and afn= expects.
    return {makeAfnTable(LensModel(LensId::A, a)), makeAfnTable(LensModel(LensId::B, b))};
}

// --- the stitcher -----------------------------------------------------------

enum class Order { Rgb, Bgr };

// Only the lowercase strings "rgb" and "bgr" pass; anything else, a non-string included, raises
// ValueError.
Order parseOrder(const py::object& order) {
    if (py::isinstance<py::str>(order)) {
        const auto text = order.cast<std::string>();
        if (text == "rgb") return Order::Rgb;
        if (text == "bgr") return Order::Bgr;
    }
    throw py::value_error("order must be 'rgb' or 'bgr', not " + std::string(py::repr(order)));
}

class PyStitcher {
  public:
    // Every argument is checked before the session exists. An argument that is refused therefore
    // leaves no session or engine behind.
    PyStitcher(const std::string& engine, const LensArguments& lenses, py::object threads,
               double yaw, double pitch, double roll, py::object blend, const std::string& seam,
               bool colorMatch, bool swapLenses, bool flip, py::object layout, py::object size,
               const std::string& lens) {
        stitch::SessionSettings s;
        s.stitch.words = pythonWords();
        try {
            s.engine = stitch::parseEngineChoice(engine);
        } catch (const std::invalid_argument&) {
            throw py::value_error("engine must be 'auto', 'cpu' or 'gl', not '" + engine + "'");
        }
        // Asking for GL explicitly in a build without it fails here, before any tables are made;
        // "auto" falls back instead.
        if (s.engine == stitch::EngineChoice::Gl &&
            !Bisphere::Blender::supports(Bisphere::ENGINE_GL))
            throw libraryError(RESULT_PROCESS_ERROR,
                               "engine='gl': the GL engine is not built in (this bisphere was "
                               "built with BISPHERE_WITH_GL=OFF); use engine='cpu' or 'auto'");
        _engineName = engine;
        s.tables = sessionTables(lenses);
        _lenses = lensesName(lenses);
        if (lens != "auto" && lens != "ideal")
            throw py::value_error("lens must be 'auto' or 'ideal', not '" + lens + "'");
        // lens='auto' with no lens settings: the first frame decides.
        _fitLens = lens == "auto" && lenses.camera.is_none() && lenses.afn.is_none() &&
                   lenses.projection.is_none() && lenses.fov.is_none() &&
                   lenses.circleA.is_none() && lenses.circleB.is_none() &&
                   lenses.rotateA.is_none() && lenses.rotateB.is_none() &&
                   lenses.distortion.is_none() && layout.is_none();

        if (!threads.is_none()) {
            // bool is a subclass of int in Python, so it is refused explicitly; otherwise True
            // would be taken as one thread.
            if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr()))
                throw py::type_error("threads must be an int or None, not " + typeName(threads));
            int overflow = 0;
            // A value beyond long long sets overflow and gets the same range message as 0 or too
            // many.
            const long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
            if (overflow != 0 || n < 1 || n > stitch::kMaxThreads)
                throw py::value_error(
                    "threads must be from 1 to " + std::to_string(stitch::kMaxThreads) +
                    " (None: one per core), not " + std::string(py::repr(threads)));
            s.stitch.threads = static_cast<int>(n);
        }
        if (!blend.is_none()) {
            if (!PyFloat_Check(blend.ptr()) && !PyLong_Check(blend.ptr()))
                throw py::type_error("blend must be a number of degrees or None, not " +
                                     typeName(blend));
            const double degrees = blend.cast<double>();
            if (!stitch::kBlendBounds.holds(degrees))
                throw py::value_error("blend must be from " + number(stitch::kBlendBounds.low) +
                                      " to " + number(stitch::kBlendBounds.high) +
                                      " degrees, not " + std::string(py::repr(blend)));
            s.stitch.blendDegrees = degrees;
        }
        if (seam != "auto" && seam != "flow" && seam != "blend")
            throw py::value_error("seam must be \"auto\", \"flow\" or \"blend\", not \"" + seam +
                                  "\"");
        s.stitch.seam = stitch::parseSeamChoice(seam);
        // yaw, pitch and roll all share the angle bounds, checked one after the other.
        for (const auto& [value, name] : {std::pair{yaw, "yaw"}, {pitch, "pitch"}, {roll, "roll"}})
            if (!stitch::kAngleBounds.holds(value))
                throw py::value_error(std::string(name) + " must be from " +
                                      number(stitch::kAngleBounds.low) + " to " +
                                      number(stitch::kAngleBounds.high) + " degrees");
        s.stitch.yaw = yaw;
        s.stitch.pitch = pitch;
        s.stitch.roll = roll;
        s.flip = flip;
        if (!layout.is_none()) {
            LayoutKind parsed{};
            if (!py::isinstance<py::str>(layout) ||
                !parseLayoutKind(layout.cast<std::string>(), parsed))
                throw py::value_error("layout must be \"side-by-side\", \"stacked\" or None, not " +
                                      std::string(py::repr(layout)));
            s.layoutKind = parsed;
        }
        s.swapLenses = swapLenses;
        if (!size.is_none()) {
            // Only a tuple or list of two items counts as a pair. Each side must be an int and not
            // a bool, and a side too big for long long becomes -1 so it fails the range check.
            const bool pair = (py::isinstance<py::tuple>(size) || py::isinstance<py::list>(size)) &&
                              py::len(size) == 2;
            long long sides[2] = {0, 0};
            for (std::size_t i = 0; pair && i < 2; ++i) {
                const py::object side = py::reinterpret_borrow<py::sequence>(size)[i];
                if (!PyLong_Check(side.ptr()) || PyBool_Check(side.ptr()))
                    throw py::type_error("size must be a (width, height) pair of ints, not " +
                                         std::string(py::repr(size)));
                // Beyond a long long is out of range as well.
                int overflow = 0;
                sides[i] = PyLong_AsLongLongAndOverflow(side.ptr(), &overflow);
                if (overflow != 0) sides[i] = -1;
            }
            if (!pair)
                throw py::type_error("size must be a (width, height) pair or None, not " +
                                     typeName(size));
            // Sides are narrowed to int only when both lie within 1 to 1 << 20; otherwise 0 is
            // passed, which cpuEngineSize refuses. Only the width is kept, and the check above is
            // what ties the height to it.
            const bool inRange =
                sides[0] > 0 && sides[0] <= 1 << 20 && sides[1] > 0 && sides[1] <= 1 << 20;
            const int w = inRange ? static_cast<int>(sides[0]) : 0;
            const int h = inRange ? static_cast<int>(sides[1]) : 0;
            if (!stitch::cpuEngineSize(w, h))
                throw py::value_error(
                    "size must be twice as wide as high with an even height, from (64, 32) to "
                    "(8192, 4096), not " +
                    std::string(py::repr(size)));
            s.stitch.panoramaWidth = w;
        }
        s.colorMatch = colorMatch;
        // The preparation changes pixels only with colour matching or the
        // lens swap: without them, the frame goes to the engine as it is.
        _session.emplace(std::move(s));
        // The preparer is made from the session just built, so it must come after the emplace.
        _preparer.emplace(_session->preparation(prepare::FrameSeries::Stills));
    }

    // Validates the frame, plans the panorama under the lock, then makes or checks out with the
    // GIL held. After an overlap check it stitches under the lock again. Between the two locked
    // sections another thread may close the stitcher or fit the lenses, so run() plans and checks
    // again.
    py::object stitch(const py::object& frame, const py::object& out, const py::object& order,
                      const py::object& orientation) {
        const FrameShape shape = checkFrame(frame, "frame", false);
        const Order channels = parseOrder(order);
        std::optional<prepare::Orientation> turn;
        if (!orientation.is_none()) {
            const auto a = triple(orientation, "orientation", "yaw, pitch, roll in degrees");
            for (const double v : a)
                if (!stitch::kAngleBounds.holds(v))
                    throw py::value_error("orientation's angles must be from " +
                                          number(stitch::kAngleBounds.low) + " to " +
                                          number(stitch::kAngleBounds.high) + " degrees");
            turn = prepare::Orientation{a[0], a[1], a[2]};
        }
        // The panorama's size: the frame's, unless its layout or `size` say
        // otherwise (a ValueError when the layout cannot be told). A frame
        // the engine does not take is refused before anything is allocated.
        // Under the lock: another thread may close the stitcher meanwhile.
        stitch::PanoramaPlan plan;
        // The frame's pixels, taken while the GIL is held.
        const auto* pixels =
            static_cast<const std::uint8_t*>(py::reinterpret_borrow<py::array>(frame).data());
        {
            // The GIL is released before the lock is taken. Other Python threads can then run
            // while this one waits for a stitch on the same Stitcher.
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(_mutex);
            alive();
            guarded([&] {
                // chooseLens clears _fitLens, so only the first frame stitched decides the lenses.
                if (_fitLens) chooseLens(pixels, shape, channels);
                plan = _session->stitcher().plan(shape.width, shape.height);
                checkSize(shape.width, shape.height, plan);
            });
        }
        py::object result = out;
        if (out.is_none()) {
            // The new array has the panorama's rows, columns and the frame's channel count.
            result = py::array_t<std::uint8_t>(
                {py::ssize_t(plan.height), py::ssize_t(plan.width), py::ssize_t(shape.channels)});
        } else {
            const FrameShape o = checkFrame(out, "out", true);
            // The shape of out must match the plan exactly, channels included. A 3-channel out for
            // a 4-channel frame is refused.
            if (o.width != plan.width || o.height != plan.height || o.channels != shape.channels)
                throw py::value_error(
                    "out must have the panorama's shape (" + std::to_string(plan.height) + ", " +
                    std::to_string(plan.width) + ", " + std::to_string(shape.channels) + ")");
        }
        const auto in = py::reinterpret_borrow<py::array>(frame);
        auto panorama = py::reinterpret_borrow<py::array>(result);
        const auto* src = static_cast<const std::uint8_t*>(in.data());
        auto* dst = static_cast<std::uint8_t*>(panorama.mutable_data());
        // The engines take the frame's own buffer as the output, but not one
        // that overlaps it elsewhere.
        const auto bytes = static_cast<std::size_t>(in.nbytes());
        const auto outBytes = static_cast<std::size_t>(panorama.nbytes());
        // Refuses out when its bytes and the frame's intersect without starting at the same
        // address. For example, out as frame[1:] of the same buffer fails, while out being frame
        // itself passes.
        if (src != dst && src < dst + outBytes && dst < src + bytes)
            throw py::value_error("out overlaps frame: pass frame itself, or a separate array");
        {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(_mutex);
            run(src, dst, shape, channels, turn);
        }
        return result;
    }

    // The preparer is dropped before the session it was made from. Assigning empty vectors frees
    // the buffers' memory, not just their contents. A second close does nothing more, and later
    // calls fail in alive().
    void close() {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(_mutex);
        _preparer.reset();
        _session.reset();
        _scratch = {};
        _panorama = {};
    }

    // Takes any width and height without checking that the engine supports them.
    std::string engineFor(int width, int height) {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(_mutex);
        alive();
        return guarded([&] {
            return _session->stitcher().engineFor(width, height).engine == Bisphere::ENGINE_GL
                       ? "gl"
                       : "cpu";
        });
    }

    // Locks because close() or chooseLens may change the session at the same time. The angles are
    // shown only when one of them is non-zero, and blend and threads only when positive.
    std::string repr() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::ostringstream text;
        text << "bisphere.Stitcher(engine='" << _engineName << "', lenses='" << _lenses << "'";
        if (!_session) return text.str() + ", closed)";
        const stitch::SessionSettings& s = _session->settings();
        text << ", color_match=" << (s.colorMatch ? "True" : "False")
             << ", swap_lenses=" << (s.swapLenses ? "True" : "False");
        if (s.stitch.yaw || s.stitch.pitch || s.stitch.roll)
            text << ", yaw=" << s.stitch.yaw << ", pitch=" << s.stitch.pitch
                 << ", roll=" << s.stitch.roll;
        if (s.stitch.blendDegrees > 0) text << ", blend=" << s.stitch.blendDegrees;
        if (s.stitch.threads > 0) text << ", threads=" << s.stitch.threads;
        if (s.flip) text << ", flip=True";
        text << ")";
        return text.str();
    }

    // Read without the lock: _engineName is set only in the constructor.
    const std::string& engine() const { return _engineName; }
    // Locks because chooseLens writes the text during a stitch on another thread.
    std::string lensChoice() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lensChoice;
    }

  private:
    // The tables of afn=, camera= or the lens options, checked.
    static stitch::LensTables sessionTables(const LensArguments& lenses) {
        // afn= comes first, then camera=, then the lens options or the default model. Giving afn=
        // with either of the others raises ValueError.
        const bool options = !lenses.projection.is_none() || !lenses.fov.is_none() ||
                             !lenses.circleA.is_none() || !lenses.circleB.is_none() ||
                             !lenses.rotateA.is_none() || !lenses.rotateB.is_none();
        if (!lenses.afn.is_none()) {
            if (!lenses.camera.is_none() || options)
                throw py::value_error(
                    "afn= gives the lens tables: give it, camera= or the lens options, not "
                    "several");
            if (!py::isinstance<py::tuple>(lenses.afn) && !py::isinstance<py::list>(lenses.afn))
                throw py::type_error(
                    "afn must be a pair of bytes (lens A's table, lens B's), not " +
                    typeName(lenses.afn));
            const auto pair = py::reinterpret_borrow<py::sequence>(lenses.afn);
            if (pair.size() != 2)
                throw py::value_error("afn must be a pair of bytes (lens A's table, lens B's)");
            // The bytes are copied first; a table the session refuses comes back as a LibraryError
            // with its code.
            return guarded([&] {
                return stitch::tablesFromBytes(bytesOf(pair[0], "afn[0]"),
                                               bytesOf(pair[1], "afn[1]"));
            });
        }
        if (!lenses.camera.is_none()) {
            if (options)
                throw py::value_error(
                    "camera= holds both lenses' settings: give it or the lens options "
                    "(projection, fov, circle_a, circle_b, rotate_a, rotate_b, distortion), not "
                    "both");
            const CameraProfile profile = profileOf(lenses.camera);
            // Named by its path in messages; a dict has none.
            const std::string name =
                py::isinstance<py::dict>(lenses.camera)
                    ? std::string()
                    : py::str(py::module_::import("os").attr("fspath")(lenses.camera))
                          .cast<std::string>();
            return stitch::tablesFromProfile(profile, name);
        }
        const auto [a, b] = lensParams(lenses);
        return stitch::tablesFromModel(LensModel(LensId::A, a), LensModel(LensId::B, b));
    }

    // Gives the lens source's name for repr; for the lens options it recomputes the settings
    // through lensParams.
    static std::string lensesName(const LensArguments& lenses) {
        if (!lenses.afn.is_none()) return "afn tables";
        if (!lenses.camera.is_none()) return "camera profile";
        const auto [a, b] = lensParams(lenses);
        std::ostringstream model;
        model << "lens model " << projectionName(a.projection) << ", fov " << a.fovDegrees;
        return model.str();
    }

    // The session is empty only after close(), so every stitching call checks it first.
    void alive() const {
        if (!_session) throw libraryError(RESULT_PROCESS_ERROR, "the stitcher is closed");
    }

    // lens='auto': the lenses of the first frame's choice (stitch/LensFits.h)
    // for every frame; a new session when they are a fit.
    void chooseLens(const std::uint8_t* src, const FrameShape& shape, Order order) {
        // Cleared first, so a fit that fails or throws is not tried again on later frames.
        _fitLens = false;
        Image frame(shape.width, shape.height);
        toRgb(src, shape.channels, order, static_cast<std::size_t>(shape.width) * shape.height,
              frame.rgb.data());
        stitch::LensFits fits;
        const stitch::LensChoice choice =
            fits.choose(_session->settings().flip ? flippedRows(frame) : frame, "the first frame",
                        _session->settings().swapLenses);
        _lensChoice = fits.describe(choice, "the first frame");
        // When no fit was chosen (fit < 0), the session keeps its lenses, and _lensChoice still
        // says why.
        if (choice.fit < 0) return;
        // The settings are copied with the fitted tables, and the session is rebuilt from them.
        // The preparer is reset first because it was made from the old session, and it is then
        // remade from the new one.
        stitch::SessionSettings s = _session->settings();
        s.tables = fits[choice.fit].tables;
        _preparer.reset();
        _session.emplace(std::move(s));
        _preparer.emplace(_session->preparation(prepare::FrameSeries::Stills));
        _lenses = "fitted to the first frame";
    }

    // Runs `work`, turning the session's failures into LibraryError with
    // their result code.
    template <typename Work>
    static auto guarded(Work work) -> decltype(work()) {
        try {
            return work();
        } catch (const stitch::StitchError& e) {
            throw libraryError(e.code(), e.what());
        } catch (const std::bad_alloc&) {
            throw libraryError(RESULT_OUT_OF_MEMORY, "out of memory");
        }
    }

    // The engine for frames of this size; UnsupportedSizeError for a size it
    // does not take. Without the GIL, under the stitcher's lock.
    Bisphere::ENGINE checkSize(int w, int h, const stitch::PanoramaPlan& plan) {
        // A frame placed by a layout (plan.placed) is held to the layout's limits; a 2:1 frame is
        // held to the engine's own sizes. The engine is returned so run() can use it.
        const Bisphere::ENGINE engine = _session->stitcher().engineFor(w, h).engine;
        if (plan.placed && !Bisphere::Blender::supportsLayoutFrame(engine, w, h))
            throw libraryError(RESULT_UNSUPPORTED_SIZE,
                               "the CPU engine takes frames of 64 to 8192 pixels a side in "
                               "a layout, not " +
                                   sizeText(w, h));
        if (!plan.placed && !Bisphere::Blender::supports(engine, w, h))
            throw libraryError(
                RESULT_UNSUPPORTED_SIZE,
                engine == Bisphere::ENGINE_GL
                    ? "the GL engine takes 1920x960 and 1280x640 frames, not " + sizeText(w, h)
                    : "the CPU engine takes 2:1 frames with an even height "
                      "from 64x32 to 8192x4096, not " +
                          sizeText(w, h));
        return engine;
    }

    // Without the GIL, under the stitcher's lock.
    void run(const std::uint8_t* src, std::uint8_t* dst, const FrameShape& shape, Order order,
             const std::optional<prepare::Orientation>& turn) {
        // Checked again because the lock was released since stitch() checked it.
        alive();
        guarded([&] {
            const int w = shape.width, h = shape.height;
            stitch::Stitcher& stitcher = _session->stitcher();
            const stitch::PanoramaPlan plan = stitcher.plan(w, h);
            const Bisphere::ENGINE engine = checkSize(w, h, plan);
            if (engine == Bisphere::ENGINE_GL) {
                // The first GL frame binds the Stitcher to its thread. Any later GL frame from
                // another thread is refused.
                if (!_glThread) _glThread = std::this_thread::get_id();
                if (*_glThread != std::this_thread::get_id())
                    throw libraryError(RESULT_PROCESS_ERROR,
                                       "a Stitcher on the GL engine stitches on the thread of its "
                                       "first frame only: make one Stitcher per thread");
            }
            const std::size_t pixels = static_cast<std::size_t>(w) * h;
            const std::size_t panoramaPixels = static_cast<std::size_t>(plan.width) * plan.height;
            const bool changesPixels = _session->changesPixels();
            const stitch::StitchSettings& settings = _session->settings().stitch;
            // A per-frame orientation overrides the Stitcher's yaw, pitch and roll.
            const prepare::Orientation asked =
                turn ? *turn : prepare::Orientation{settings.yaw, settings.pitch, settings.roll};
            // The engines treat the three channels alike, so BGR frames go
            // through as they are when the preparation leaves the pixels alone.
            if (shape.channels == 3 && !changesPixels) {
                _session->stitch(src, w, h, asked, dst);
                return;
            }
            // Otherwise the frame is copied (as RGB) into the scratch buffer,
            // which the preparation changes: the caller's array never is.
            _scratch.resize(pixels * 3);
            toRgb(src, shape.channels, order, pixels, _scratch.data());
            prepare::Prepared prepared;
            prepared.orientation = asked;
            // prepare replaces the whole result, orientation included. A per-frame turn is
            // therefore set again after it; without one, the preparer's orientation stands.
            if (changesPixels) prepared = _preparer->prepare({_scratch.data(), w, h, 0, 0, {}});
            if (turn) prepared.orientation = *turn;
            // The engine writes RGB straight into out, and for a BGR frame red and blue are
            // swapped back afterwards.
            if (shape.channels == 3) {
                _session->stitch(_scratch.data(), w, h, prepared, dst);
                if (order == Order::Bgr) swapRedBlue(dst, panoramaPixels);
                return;
            }
            // The engine writes RGB into the stitcher's buffer, which is then spread over four
            // channels with alpha 255.
            _panorama.resize(panoramaPixels * 3);
            _session->stitch(_scratch.data(), w, h, prepared, _panorama.data());
            fromRgb(_panorama.data(), order, panoramaPixels, dst);
        });
    }

    // Drops the fourth channel of RGBA or BGRA input; for BGR, the first and third bytes trade
    // places.
    static void toRgb(const std::uint8_t* src, int channels, Order order, std::size_t pixels,
                      std::uint8_t* rgb) {
        const bool bgr = order == Order::Bgr;
        for (std::size_t i = 0; i < pixels; ++i, src += channels, rgb += 3) {
            rgb[0] = src[bgr ? 2 : 0];
            rgb[1] = src[1];
            rgb[2] = src[bgr ? 0 : 2];
        }
    }

    // Always writes four channels, so it serves only 4-channel outputs.
    static void fromRgb(const std::uint8_t* rgb, Order order, std::size_t pixels,
                        std::uint8_t* out) {
        const bool bgr = order == Order::Bgr;
        for (std::size_t i = 0; i < pixels; ++i, rgb += 3, out += 4) {
            out[0] = rgb[bgr ? 2 : 0];
            out[1] = rgb[1];
            out[2] = rgb[bgr ? 0 : 2];
            out[3] = 255;
        }
    }

    static void swapRedBlue(std::uint8_t* rgb, std::size_t pixels) {
        for (std::size_t i = 0; i < pixels; ++i, rgb += 3) std::swap(rgb[0], rgb[2]);
    }

    // Guards the session, preparer, buffers, lens choice, lens name and GL thread. It is mutable
    // so the const repr() and lensChoice() can lock it.
    mutable std::mutex _mutex;
    std::string _engineName, _lenses;
    bool _fitLens = false;
    std::string _lensChoice;
    std::optional<stitch::Session> _session;
    std::optional<prepare::FramePreparer> _preparer;
    std::optional<std::thread::id> _glThread;
    // _scratch holds the frame as RGB (width × height × 3 bytes) and _panorama the panorama as RGB
    // (plan width × height × 3).
    std::vector<std::uint8_t> _scratch, _panorama;
};

// --- profiles and calibration -------------------------------------------------

py::object profileDict(const std::string& json) {
    // Parsed with Python's json module, so the caller gets plain dicts, lists and numbers.
    return py::module_::import("json").attr("loads")(json);
}

// os.stat in profileFromPath raises OSError for an unreachable file. The checked profile is
// written back as JSON and parsed, so the dict has the profile writer's form.
py::object readCamera(const py::object& path) {
    return profileDict(cameraProfileJson(profileFromPath(path)));
}

// afn= is always None here, so the tables come from camera= or the lens options.
py::tuple makeAfn(const LensArguments& lenses) {
    const auto [a, b] = lensParams(lenses);
    const auto [tableA, tableB] = tablesOf(a, b);
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(tableA.data()), tableA.size()),
                          py::bytes(reinterpret_cast<const char*>(tableB.data()), tableB.size()));
}

py::object calibrate(const py::object& frames, const std::string& projection,
                     const py::object& order) {
    const Order channels = parseOrder(order);
    std::vector<py::object> list;
    // A single array counts as one frame. A str is a sequence in Python, so it is refused
    // explicitly.
    if (py::isinstance<py::array>(frames)) {
        list.push_back(frames);
    } else if (py::isinstance<py::sequence>(frames) && !py::isinstance<py::str>(frames)) {
        for (const py::handle item : py::reinterpret_borrow<py::sequence>(frames))
            list.push_back(py::reinterpret_borrow<py::object>(item));
    } else {
        throw py::type_error("frames must be a frame (numpy.ndarray) or a sequence of them, not " +
                             typeName(frames));
    }
    if (list.empty()) throw py::value_error("frames is empty: calibration needs one frame or more");
    CalibrationOptions options;
    if (projection != "auto") {
        try {
            options.projections = {parseProjection(projection)};
        } catch (const std::invalid_argument&) {
            throw py::value_error(
                "projection must be 'auto', 'equidistant', 'equisolid' or "
                "'stereographic', not '" +
                projection + "'");
        }
    }
    std::vector<Image> images;
    // Each frame is checked under its own name, e.g. "frames[2]", and copied as RGB into an image.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string name = "frames[" + std::to_string(i) + "]";
        const FrameShape shape = checkFrame(list[i], name.c_str(), false);
        const auto array = py::reinterpret_borrow<py::array>(list[i]);
        Image image(shape.width, shape.height);
        const auto* src = static_cast<const std::uint8_t*>(array.data());
        const bool bgr = channels == Order::Bgr;
        const std::size_t pixels = static_cast<std::size_t>(shape.width) * shape.height;
        for (std::size_t p = 0; p < pixels; ++p, src += shape.channels) {
            image.rgb[3 * p] = src[bgr ? 2 : 0];
            image.rgb[3 * p + 1] = src[1];
            image.rgb[3 * p + 2] = src[bgr ? 0 : 2];
        }
        images.push_back(std::move(image));
    }
    CalibrationResult result;
    {
        // The GIL can be released because the images are C++ copies and no Python object is
        // touched.
        py::gil_scoped_release released;
        result = calibrateLenses(images, options);
    }
    // The failure is raised as CalibrationError(message, None, status name), set directly as the
    // Python error and carried out by error_already_set.
    if (result.status != CalibrationStatus::Ok) {
        py::object error = py::module_::import("bisphere._errors").attr("CalibrationError");
        PyErr_SetObject(
            error.ptr(),
            error(result.message, py::none(), calibrationStatusName(result.status)).ptr());
        throw py::error_already_set();
    }
    const CameraProfile profile{
        result.lensA, result.lensB,
        measureLayoutFalloff(images, result.layout, result.lensA, result.lensB), result.layout};
    return profileDict(cameraProfileJson(profile, result.report));
}

// steady_path(): the steadied turns of a video, as the tool makes them.
py::list steadyPath(const std::vector<double>& times, const py::object& orientations, double smooth,
                    bool horizonLock, bool gravity, double yaw, double pitch, double roll) {
    motion::CameraPath path;
    path.gravity = gravity;
    const py::sequence turns = py::reinterpret_borrow<py::sequence>(orientations);
    // Both inputs must have one entry per frame; lists of 3 and 4 items are refused.
    if (times.size() != static_cast<std::size_t>(py::len(turns)))
        throw py::value_error("times and orientations must be as long as each other");
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Times must be finite and strictly increasing, so [0, 0.033, 0.033] fails at the third
        // frame.
        if (!std::isfinite(times[i]) || (i > 0 && !(times[i] > times[i - 1])))
            throw py::value_error("times must be finite and grow from frame to frame");
        const std::string name = "orientations[" + std::to_string(i) + "]";
        const auto a = triple(py::object(turns[i]), name.c_str(), "yaw, pitch, roll in degrees");
        path.times.push_back(times[i]);
        path.orientations.push_back(motion::fromYawPitchRoll({a[0], a[1], a[2]}));
    }
    // Written as a negated range so that NaN fails as well.
    if (!(smooth >= 0.05 && smooth <= 60))
        throw py::value_error("smooth must be from 0.05 to 60 seconds");
    for (const auto& [value, name] : {std::pair{yaw, "yaw"}, {pitch, "pitch"}, {roll, "roll"}})
        if (!stitch::kAngleBounds.holds(value))
            throw py::value_error(std::string(name) + " must be from " +
                                  number(stitch::kAngleBounds.low) + " to " +
                                  number(stitch::kAngleBounds.high) + " degrees");
    motion::SteadySettings settings;
    settings.smoothSeconds = smooth;
    settings.horizonLock = horizonLock;
    settings.user = {yaw, pitch, roll};
    std::vector<motion::SteadyFrame> steady;
    {
        py::gil_scoped_release released;
        // Only C++ data is used inside, so the GIL is released while the path is computed.
        steady = motion::steadyPath(path, settings);
    }
    py::list out;
    for (const motion::SteadyFrame& f : steady) {
        // Each steadied rotation is turned back into (yaw, pitch, roll) in degrees, the form
        // Stitcher.stitch takes as orientation.
        const motion::YawPitchRoll a = motion::yawPitchRoll(f.applied);
        out.append(py::make_tuple(a.yaw, a.pitch, a.roll));
    }
    return out;
}

}  // namespace

}  // namespace bisphere::python

using namespace bisphere::python;

PYBIND11_MODULE(_bisphere, m) {
    m.doc() = "The compiled part of bisphere; use the bisphere package.";

    // LibraryError is caught before bad_alloc and invalid_argument. builtin_exception and
    // error_already_set are rethrown for pybind11 to raise as they are. Any exception not caught
    // here leaves this translator and goes on to pybind11's own, which raises std::runtime_error
    // as RuntimeError.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            // A null pointer is ignored.
            if (error) std::rethrow_exception(error);
        } catch (const LibraryError& e) {
            py::object type = py::module_::import("bisphere._errors").attr(e.type());
            // The class is built as type(message, code) and set as the current Python error.
            PyErr_SetObject(type.ptr(), type(e.what(), e.code()).ptr());
        } catch (const std::bad_alloc&) {
            py::object type = py::module_::import("bisphere._errors").attr("OutOfMemoryError");
            // A bad_alloc anywhere becomes OutOfMemoryError with the out-of-memory result code.
            PyErr_SetObject(type.ptr(), type("out of memory", int(RESULT_OUT_OF_MEMORY)).ptr());
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::invalid_argument& e) {
            // Text that may carry a file's bytes, always shown.
            PyErr_SetString(PyExc_ValueError, bisphere::printable(e.what()).c_str());
        }
    });

    py::class_<PyStitcher>(m, "Stitcher", R"doc(
Turns dual-fisheye frames into equirectangular panoramas.

Stitcher(engine="auto", *, camera=None, afn=None, projection=None, fov=None,
         circle_a=None, circle_b=None, rotate_a=None, rotate_b=None,
         distortion=None, threads=None, yaw=0, pitch=0, roll=0, blend=None, seam="auto",
         color_match=True, swap_lenses=False, flip=False, layout=None, size=None,
         lens="ideal")

engine: "auto" (the GL engine when OpenGL runs on a hardware device and the
frame is 1920x960 or 1280x640, else the CPU engine), "cpu" or "gl".
The lenses come from one of: camera (a camera profile: a path to its JSON
file or the dict calibrate() returns), afn (a pair of lens tables, lens A's
then lens B's, as make_afn() returns), or the lens model's options
(projection, fov, circle_a/circle_b as (centre x, centre y, radius),
rotate_a/rotate_b as (yaw, pitch, roll), distortion as (k1, k2, k3, k4) of
theta_d = theta (1 + k1 theta^2 + k2 theta^4 + ...), one to four of them,
for both lenses); none of them: the default model.
threads: CPU engine threads per frame (None: one per core).
yaw, pitch, roll: how the camera was turned, in degrees; the panorama is
turned back. blend: seam blend width in degrees (CPU engine).
seam: "flow" (near things, seen by the two lenses from a few centimetres
apart, moved into line before the blend; CPU engine), "blend", or "auto"
(flow on the CPU engine, blend on the GL engine).
color_match: match the two lenses' exposure and colour at the seam, and
undo their light fall-off towards the rim (the camera profile's, or
estimated on the frame).
swap_lenses: the front lens (A) is in the frame's left half.
flip: frames are stored bottom row first.
layout: where the lenses lie in frames that are not 2:1 with a lens in each
half: "side-by-side" (lens B left, e.g. two circles between black bars in a
16:9 frame) or "stacked" (lens B above); each circle fills the height (or
width) of its half. A camera profile from calibrate() may give the layout.
lens: "ideal" (the default model when no lens settings are given) or "auto":
with no lens settings, the first frame's seams are measured under the default
model and, where it misaligns them by more than 0.5 degrees, the lens model
is fitted to that frame (a second or two) and used for every frame;
lens_choice then says what was chosen.
size: the panorama's (width, height), 2:1 from (64, 32) to (8192, 4096) with
an even height (CPU engine); None: a 2:1 frame's own size, or the size that
keeps the lenses' resolution for other layouts.

A Stitcher is a context manager: leaving the block releases its engines.
A Stitcher on the GL engine stitches on one thread (that of its first frame).
)doc")
        .def(py::init([](const std::string& engine, py::object camera, py::object afn,
                         py::object projection, py::object fov, py::object circleA,
                         py::object circleB, py::object rotateA, py::object rotateB,
                         py::object distortion, py::object threads, double yaw, double pitch,
                         double roll, py::object blend, const std::string& seam, bool colorMatch,
                         bool swapLenses, bool flip, py::object layout, py::object size,
                         const std::string& lens) {
                 // The lens keywords are gathered into LensArguments, each None unless given.
                 return std::make_unique<PyStitcher>(
                     engine,
                     LensArguments{camera, afn, projection, fov, circleA, circleB, rotateA, rotateB,
                                   distortion},
                     threads, yaw, pitch, roll, blend, seam, colorMatch, swapLenses, flip, layout,
                     size, lens);
             }),
             py::arg("engine") = "auto", py::kw_only(), py::arg("camera") = py::none(),
             py::arg("afn") = py::none(), py::arg("projection") = py::none(),
             py::arg("fov") = py::none(), py::arg("circle_a") = py::none(),
             py::arg("circle_b") = py::none(), py::arg("rotate_a") = py::none(),
             py::arg("rotate_b") = py::none(), py::arg("distortion") = py::none(),
             py::arg("threads") = py::none(), py::arg("yaw") = 0.0, py::arg("pitch") = 0.0,
             py::arg("roll") = 0.0, py::arg("blend") = py::none(), py::arg("seam") = "auto",
             py::arg("color_match") = true, py::arg("swap_lenses") = false, py::arg("flip") = false,
             py::arg("layout") = py::none(), py::arg("size") = py::none(),
             py::arg("lens") = "ideal")
        .def("stitch", &PyStitcher::stitch, py::arg("frame"), py::arg("out") = py::none(),
             py::kw_only(), py::arg("order") = "rgb", py::arg("orientation") = py::none(), R"doc(
The panorama of one frame.

frame: a C-contiguous numpy.ndarray of dtype uint8 and shape (H, 2*H, 3) or
(H, 2*H, 4), lens B in its left half and lens A in its right one, or of any
shape (H, W, 3 or 4) with the Stitcher's layout (ValueError when the lenses
cannot be told); RGB (RGBA) by default, order="bgr" for BGR (BGRA) frames
such as OpenCV's. Any size the engine takes: the CPU engine 64x32 to
8192x4096 with an even height (64 to 8192 a side in a layout), the GL engine
1920x960 and 1280x640 (UnsupportedSizeError otherwise).
out: None for a new array, or an array of the panorama's shape (the frame's,
unless the layout or size say otherwise), written in place and returned.
The panorama has the frame's order and channels (alpha 255).

orientation: None for the Stitcher's yaw, pitch and roll, or this frame's own
(yaw, pitch, roll) in degrees, such as steady_path() gives for a video.

The caller's frame is never changed. With colour matching or the lens swap,
or for 4-channel frames, the frame is first copied into the stitcher's own
scratch buffer, which the preparation changes; otherwise the engine reads it
where it is. The GIL is released meanwhile: threads each with their own
Stitcher stitch in parallel (calls on one Stitcher wait for each other).
)doc")
        .def("engine_for", &PyStitcher::engineFor, py::arg("width"), py::arg("height"),
             "The engine ('cpu' or 'gl') that stitches frames of this size.")
        .def_property_readonly("engine", &PyStitcher::engine,
                               "The engine asked for: 'auto', 'cpu' or 'gl'.")
        .def_property_readonly("lens_choice", &PyStitcher::lensChoice,
                               "With lens='auto', after the first frame: what was chosen for "
                               "the lenses, in one line ('' when the default model aligns the "
                               "seams or they cannot be measured).")
        .def("close", &PyStitcher::close,
             "Releases the engines; stitch() then raises bisphere.Error.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](PyStitcher& self, py::object, py::object, py::object) {
                 // Returning false lets an exception raised in the with block propagate after the
                 // engines are released.
                 self.close();
                 return false;
             })
        .def("__repr__", &PyStitcher::repr);

    m.def(
        "make_afn",
        [](py::object camera, py::object projection, py::object fov, py::object circleA,
           py::object circleB, py::object rotateA, py::object rotateB, py::object distortion) {
            // afn= is not a keyword of make_afn, so it is passed as None.
            return makeAfn(LensArguments{camera, py::none(), projection, fov, circleA, circleB,
                                         rotateA, rotateB, distortion});
        },
        py::kw_only(), py::arg("camera") = py::none(), py::arg("projection") = py::none(),
        py::arg("fov") = py::none(), py::arg("circle_a") = py::none(),
        py::arg("circle_b") = py::none(), py::arg("rotate_a") = py::none(),
        py::arg("rotate_b") = py::none(), py::arg("distortion") = py::none(), R"doc(
The two lens tables (lens A's, lens B's: bytes of 114928 each) of a camera
profile (camera=, a path or a dict) or of the lens model's options, as
`bisphere make-afn` writes them. ValueError names a setting out of its range.
)doc");

    m.def("steady_path", &steadyPath, py::arg("times"), py::arg("orientations"), py::kw_only(),
          py::arg("smooth") = 1.0, py::arg("horizon_lock") = false, py::arg("gravity") = false,
          py::arg("yaw") = 0.0, py::arg("pitch") = 0.0, py::arg("roll") = 0.0, R"doc(
A video's steadied turns, as `bisphere stitch --stabilize` makes them: for
each frame, the (yaw, pitch, roll) in degrees to pass to Stitcher.stitch as
orientation=. times: each frame's time in seconds, growing; orientations:
each frame's camera orientation (yaw, pitch, roll in degrees, camera to
world) from the host's own motion data. The path holds rests still, keeps
pans whole and eases between them; smooth (seconds, 0.05 to 60) is its
strength. horizon_lock keeps the horizon level and steadies the heading
alone: with gravity=True the orientations' up is the world's, otherwise the
first frame is levelled by pitch and roll. yaw, pitch, roll: the turn applied
after the steadying, as Stitcher takes them. ValueError names a bad input.
)doc");

    m.def("read_camera", &readCamera, py::arg("path"), R"doc(
The camera profile in a JSON file (as `bisphere calibrate` writes it) as a
dict, checked: ValueError names what is wrong, OSError when it cannot be read.
)doc");

    m.def("calibrate", &calibrate, py::arg("frames"), py::arg("projection") = "auto", py::kw_only(),
          py::arg("order") = "rgb", R"doc(
Fits the lens model of both lenses to one or more frames of one camera and
returns the camera profile as a dict (json.dump it to keep it; Stitcher takes
it as camera=). frames: one frame or a sequence of frames of one size, as
Stitcher.stitch takes them. projection: "auto" (the best of the three) or
"equidistant", "equisolid", "stereographic". Raises bisphere.CalibrationError
(with .status) when the frames cannot be calibrated. The GIL is released while
it runs.
)doc");

    m.def(
        "_clip_task",
        [](const std::vector<std::string>& args, const std::string& request) {
            // The GIL is released inside the try. When an exception leaves the try, `released` is
            // destroyed first and the GIL is taken back, so the handler can import and raise
            // Python objects.
            try {
                py::gil_scoped_release released;
                return bisphere::python::runClipTask(args, request);
            } catch (const bisphere::jobs::UsageError& e) {
                py::object type = py::module_::import("bisphere._errors").attr("UsageError");
                PyErr_SetObject(type.ptr(), type(e.what()).ptr());
                throw py::error_already_set();
            }
        },
        py::arg("args"), py::arg("request"), R"doc(
One task of a run over a cluster (bisphere.cluster): the stitch command's
arguments as the tool takes them, and the task as JSON; the answer as JSON.
Raises bisphere.UsageError for arguments the tool refuses. The GIL is released
while it runs.
)doc");

    // Exposes the table size in bytes that each lens's table has.
    m.attr("AFN_TABLE_SIZE") = bisphere::kAfnTableSize;
    m.attr("__version__") = BISPHERE_VERSION;
    m.def(
        "engines",
        [] {
            py::list engines;
            engines.append("cpu");
            // "gl" is listed only when the build includes the GL engine.
            if (Bisphere::Blender::supports(Bisphere::ENGINE_GL)) engines.append("gl");
            return engines;
        },
        "The engines this build has: ['cpu'] or ['cpu', 'gl'].");
}
