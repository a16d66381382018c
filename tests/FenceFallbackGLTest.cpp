// A whole frame on a context without fence sync objects (GL 3.1 without
// ARB_sync) waits with glFinish and gives the same panorama as one with fences.
//
// The driver reads its version and extension overrides once per process, so
// each frame is made in a child process of its own, forked before any GL work,
// with its environment set first.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>
#include <GLTK/GLTKSync.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "FrameFixtures.h"

namespace {

constexpr int kW = 1280, kH = 640;
constexpr size_t kFrameBytes = static_cast<size_t>(kW) * kH * 3;

// What a child reports back through shared memory.
struct FrameReport {
    int glVersion = 0;
    bool arbSync = false;
    bool fence = false;
    int sized = -1;
    int processed = -1;
    unsigned char panorama[kFrameBytes];
};

void makeFrame(FrameReport& report) {
    auto context = GLTKContext::init();
    if (!context) return;
    report.glVersion = epoxy_gl_version();
    report.arbSync = epoxy_has_gl_extension("GL_ARB_sync");
    report.fence = GLTK::Sync().hasFence();
    BlenderPtr blender = frames::identityBlender();
    if (!blender) return;
    report.sized = blender->outputSize(kW, kH, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    const std::vector<unsigned char> frame = frames::gradient(kW, kH);
    report.processed =
        blender->process(frame.data(), kW, kH, report.panorama, Bisphere::IMAGE_COLOR_FORMAT_RGB);
}

// A frame made in a child process with `environment` set; the child's exit
// status (as waitpid gives it) and its report.
class ChildFrame {
  public:
    explicit ChildFrame(const std::vector<std::pair<const char*, const char*>>& environment) {
        void* shared = mmap(nullptr, sizeof(FrameReport), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        _report = new (shared) FrameReport;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            for (const auto& variable : environment) setenv(variable.first, variable.second, 1);
            makeFrame(*_report);
            std::fflush(nullptr);
            _exit(0);
        }
        if (pid > 0) waitpid(pid, &_status, 0);
    }
    ~ChildFrame() {
        if (_report != nullptr) munmap(_report, sizeof(FrameReport));
    }
    ChildFrame(const ChildFrame&) = delete;
    ChildFrame& operator=(const ChildFrame&) = delete;

    bool exitedCleanly() const { return WIFEXITED(_status) && WEXITSTATUS(_status) == 0; }
    std::string howItEnded() const {
        if (WIFSIGNALED(_status)) return "killed by signal " + std::to_string(WTERMSIG(_status));
        return "exit status " + std::to_string(WEXITSTATUS(_status));
    }
    const FrameReport& report() const { return *_report; }

  private:
    FrameReport* _report = nullptr;
    int _status = -1;
};

TEST(FenceFallback, FrameWithoutFenceSyncMatchesTheFencedOne) {
    const ChildFrame fenced({});
    ASSERT_TRUE(fenced.exitedCleanly()) << fenced.howItEnded();
    ASSERT_GE(fenced.report().glVersion, 32);
    ASSERT_TRUE(fenced.report().fence);
    ASSERT_EQ(fenced.report().processed, RESULT_OK);

    const ChildFrame unfenced(
        {{"MESA_GL_VERSION_OVERRIDE", "3.1COMPAT"}, {"MESA_EXTENSION_OVERRIDE", "-GL_ARB_sync"}});
    ASSERT_TRUE(unfenced.exitedCleanly()) << unfenced.howItEnded();
    const FrameReport& r = unfenced.report();
    ASSERT_EQ(r.glVersion, 31) << "the driver did not take the version override";
    ASSERT_FALSE(r.arbSync) << "the driver did not take the extension override";
    EXPECT_FALSE(r.fence);
    EXPECT_EQ(r.sized, RESULT_OK);
    EXPECT_EQ(r.processed, RESULT_OK);
    EXPECT_EQ(std::memcmp(r.panorama, fenced.report().panorama, kFrameBytes), 0);
}

}  // namespace
