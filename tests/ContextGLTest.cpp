/*
 * Exercises the GLTK EGL context wrapper and its capability probe. Contexts made by init become
 * current, share one EGL display, and the last one released terminates only the display it
 * initialised itself, leaving a display the host initialised alone. createOnFirst tries displays
 * in order and prints the eglInitialize failures of skipped displays only when verbose or when no
 * display serves. GLTKCapability's summary and entry-point listing have fixed line formats and
 * fall back to defaults when no context is current. captureStdout collects what a call prints.
 */
#include <GLTK/GLTKCapability.h>
#include <GLTK/GLTKContext.h>
#include <GLTK/GLTKContextImpl.h>
#include <epoxy/egl.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "GLTestContext.h"

namespace {

TEST(GLTKContext, IsCurrentAfterInitAndAgainAfterAnotherContext) {
    auto first = GLTKContext::init();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(eglGetCurrentContext(), first->context());
    EXPECT_NE(glGetString(GL_VERSION), nullptr);

    auto second = GLTKContext::init();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->context(), first->context());
    EXPECT_EQ(eglGetCurrentContext(), second->context());

    ASSERT_TRUE(first->makeCurrent());
    EXPECT_EQ(eglGetCurrentContext(), first->context());
    // Both share one EGL display; releasing one context leaves the other usable.
    second.reset();
    ASSERT_TRUE(first->makeCurrent());
    EXPECT_EQ(eglGetCurrentContext(), first->context());
    EXPECT_NE(glGetString(GL_RENDERER), nullptr);
}

// The surfaceless display, which the library falls back to on machines
// without a hardware EGL device.
EGLDisplay surfacelessDisplay() {
    // For the same platform and arguments, EGL hands back the same display handle, so this can be
    // compared with the library's display.
    return eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

bool initialised(EGLDisplay display) {
    // EGL answers null for a display that has not been initialised.
    return eglQueryString(display, EGL_VENDOR) != nullptr;
}

TEST(GLTKContext, ReleasingItLeavesADisplayTheHostInitialisedToTheHost) {
    const EGLDisplay display = surfacelessDisplay();
    ASSERT_NE(display, EGL_NO_DISPLAY);
    // If the display is already initialised, the host could not be shown to be the one that
    // initialised it.
    ASSERT_FALSE(initialised(display)) << "another context holds the display";
    ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
    ASSERT_TRUE(eglBindAPI(EGL_OPENGL_API));
    // A host context with no config, needing no surface, that must outlive the library's context.
    const EGLContext host = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(host, EGL_NO_CONTEXT);

    auto library = GLTKContext::init();
    ASSERT_NE(library, nullptr);
    // Recorded before the release, while the library's display can still be asked for.
    const bool shared = library->display() == display;
    library.reset();

    EXPECT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, host))
        << "EGL error 0x" << std::hex << eglGetError();
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, host);
    eglTerminate(display);
    // The host cleans up first, so the skip leaves nothing behind. When the library uses another
    // display, the check above proves nothing about sharing.
    if (!shared) GTEST_SKIP() << "the library chose a hardware device, not the host's display";
}

TEST(GLTKContext, ReleasingTheLastOneReleasesTheDisplayItInitialised) {
    auto library = GLTKContext::init();
    ASSERT_NE(library, nullptr);
    const EGLDisplay display = static_cast<EGLDisplay>(library->display());
    ASSERT_TRUE(initialised(display));
    library.reset();
    EXPECT_FALSE(initialised(display));
}

TEST(GLTKContext, InitPrintsNothingOnAUsableDriver) {
    std::unique_ptr<GLTKContext> context;
    const std::string printed = captureStdout([&] { context = GLTKContext::init(); });
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(printed, "");
}

// A display that fails, as a hardware device whose driver refuses would.
EGLDisplay failingDisplay(int which) {
    // Addresses of two static ints, distinct and not EGL displays, which eglInitialize refuses
    // with the failure kFailure reports.
    static int handles[2];
    return &handles[which];
}

const char* const kFailure = "GLTKContext: eglInitialize failed: EGL_BAD_DISPLAY\n";

struct DisplaySearch {
    const char* name;
    bool surfacelessLast;  // else two failing displays
    bool verbose;
    bool serves;
    // Number of kFailure lines expected on stdout.
    int failuresPrinted;
};

class DisplaySearchRows : public ::testing::TestWithParam<DisplaySearch> {};

TEST_P(DisplaySearchRows, PrintsSkippedDisplaysOnlyWhenAskedOrWhenNoneServes) {
    const DisplaySearch& row = GetParam();
    const std::vector<EGLDisplay> displays = {
        failingDisplay(0), row.surfacelessLast ? surfacelessDisplay() : failingDisplay(1)};
    GLTK::EglFailures failures(row.verbose);
    std::unique_ptr<GLTKContext::Impl> impl;
    const std::string printed =
        captureStdout([&] { impl = GLTK::createOnFirst(displays, failures); });
    EXPECT_EQ(impl != nullptr, row.serves);
    std::string expected;
    for (int i = 0; i < row.failuresPrinted; ++i) expected += kFailure;
    EXPECT_EQ(printed, expected);
}

const DisplaySearch kDisplaySearches[] = {
    {"SkippedQuietly", true, false, true, 0},
    {"SkippedAndAskedFor", true, true, true, 1},
    {"NoneServes", false, false, false, 2},
};

INSTANTIATE_TEST_SUITE_P(GLTKContext, DisplaySearchRows, ::testing::ValuesIn(kDisplaySearches),
                         [](const ::testing::TestParamInfo<DisplaySearch>& info) {
                             return std::string(info.param.name);
                         });

class Capability : public GLTest {};

TEST_F(Capability, SummaryLinesHaveTheirFormats) {
    GLTK::GLTKCapability capability;
    ASSERT_TRUE(capability.test_capability());
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const std::string printed = captureStdout([&] { capability.dump_summary(""); });
    // Renderer, vendor and version are joined on the Driver line, and the version is repeated on
    // its own line.
    EXPECT_EQ(printed, " Driver: " + renderer + " " + vendor + ", version " + version +
                           "\nVersion: " + version + "\n");
    const std::string prefixed = captureStdout([&] { capability.dump_summary("> "); });
    // The adjacent literals form "> " plus " Driver: ", and rfind at position 0 tests that the
    // output starts with it. The prefix goes before each line.
    EXPECT_EQ(prefixed.rfind("> "
                             " Driver: ",
                             0),
              0u);
    EXPECT_NE(prefixed.find("\n> Version: "), std::string::npos);
}

TEST_F(Capability, ListsEveryEntryPointThenTheUnitCount) {
    GLTK::GLTKCapability capability;
    ASSERT_TRUE(capability.test_capability());
    EXPECT_TRUE(capability.has_glFenceSync);
    const std::string printed = captureStdout([&] { capability.dump_capability(""); });
    std::istringstream lines(printed);
    std::string line;
    int entries = 0;
    const std::regex entry("gl[A-Za-z0-9]+: OK");
    while (std::getline(lines, line) && std::regex_match(line, entry)) ++entries;
    EXPECT_EQ(entries, 47);
    EXPECT_EQ(line, "GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS: " +
                        std::to_string(capability.max_vertex_texture_image_units));
    EXPECT_EQ(printed.rfind("glActiveTexture: OK\nglAttachShader: OK\n", 0), 0u);
    EXPECT_NE(printed.find("glUnmapBuffer: OK\nglClientWaitSync: OK\nglDeleteSync: OK\n"
                           "glFenceSync: OK\n"),
              std::string::npos);
}

TEST_F(Capability, WithoutACurrentContextReportsNothingAndFails) {
    EGLDisplay display = eglGetCurrentDisplay();
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    GLTK::GLTKCapability capability;
    const bool usable = capability.test_capability();
    // The context is made current again before any check, so a failed expectation still leaves the
    // fixture's context current.
    ASSERT_TRUE(context()->makeCurrent());
    EXPECT_FALSE(usable);
    EXPECT_EQ(capability.version, "");
    // With nothing to query, renderer, vendor and version are empty in the driver line's format.
    EXPECT_EQ(capability.driver, " , version ");
    EXPECT_EQ(capability.max_vertex_texture_image_units, -1);
    EXPECT_FALSE(capability.has_glGenVertexArrays);
}

}  // namespace
