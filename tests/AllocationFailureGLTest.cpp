// When memory runs out inside a call of the public interface, the call answers
// (null or 11), lets no exception out, leaves no GL object behind and leaves
// the stitcher usable.
//
// This executable replaces the global operator new. While a failure is armed,
// the n-th allocation asked for by code of this executable (the library is
// linked in statically) throws std::bad_alloc; each call is run for n = 0, 1,
// ... until it makes no allocation that could be failed. Allocations of the GL
// driver, which is loaded from its own libraries, are never failed.
// (Over-aligned allocations keep the standard library's own functions.)
#include <BisphereBlender/Blender.h>
#include <dlfcn.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "gl/BisphereBlender.h"
#include "FrameFixtures.h"

namespace {

std::atomic<long> gCountdown{-1};  // -1: nothing armed
std::atomic<bool> gFailed{false};

bool fromThisExecutable(void* caller) {
    static const void* const base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&fromThisExecutable), &info) != 0 ? info.dli_fbase
                                                                                : nullptr;
    }();
    Dl_info info{};
    return base != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == base;
}

void* allocate(std::size_t size, void* caller) {
    if (gCountdown.load() >= 0 && fromThisExecutable(caller) && gCountdown.fetch_sub(1) == 0) {
        gFailed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size) {
    return allocate(size, __builtin_return_address(0));
}
// The non-throwing forms are replaced too, so that every block is freed by
// the family that allocated it; they are never made to fail.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;

constexpr int kW = 1280, kH = 640;

// Runs `call` with the n-th allocation failing; whether one did fail.
template <typename Call>
bool withFailingAllocation(long n, Call call) {
    gFailed = false;
    gCountdown = n;
    call();
    gCountdown = -1;
    return gFailed;
}

// Live GL objects that a stitcher's creation and direction change make.
std::array<int, 3> liveObjects() {
    std::array<int, 3> live{};
    for (GLuint name = 1; name < 4096; ++name) {
        live[0] += glIsProgram(name) ? 1 : 0;
        live[1] += glIsShader(name) ? 1 : 0;
        live[2] += glIsTexture(name) || glIsFramebuffer(name) ? 1 : 0;
    }
    return live;
}

// The panorama of the gradient frame, or an empty vector when a call fails.
Bytes panorama(Bisphere::Blender& b) {
    Bytes out(static_cast<size_t>(kW) * kH * 3);
    const Bytes frame = frames::gradient(kW, kH);
    if (b.outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB) != RESULT_OK ||
        b.process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB) != RESULT_OK) {
        out.clear();
    }
    return out;
}

RESULT_CODE loadIdentity(Bisphere::Blender& b) {
    const Bytes& t = frames::identityTable();
    return b.loadAfnTable(t.data(), t.size(), t.data(), t.size());
}

class AllocationFailure : public GLTest {
  protected:
    void SetUp() override {
        GLTest::SetUp();
        BlenderPtr b = frames::identityBlender();
        ASSERT_NE(b, nullptr);
        upright = panorama(*b);
        BlenderPtr flipped(Bisphere::Blender::create());
        ASSERT_EQ(flipped->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_OK);
        ASSERT_EQ(loadIdentity(*flipped), RESULT_OK);
        mirrored = panorama(*flipped);
        ASSERT_FALSE(upright.empty());
        ASSERT_FALSE(mirrored.empty());
    }

    // Sweeps `call` over every allocation it makes; `check` runs after each
    // failed one (with its answer) and gets the stitcher back in working order.
    // Returns the number of allocations failed and the stitcher of the last
    // run, in which none failed.
    template <typename Prepare, typename Call, typename Check>
    std::pair<long, BlenderPtr> sweep(Prepare prepare, Call call, Check check) {
        for (long n = 0;; ++n) {
            BlenderPtr b = prepare();
            const auto before = liveObjects();
            RESULT_CODE code = RESULT_OK;
            if (!withFailingAllocation(n, [&] { code = call(b); })) {
                EXPECT_EQ(code, RESULT_OK);
                return {n, std::move(b)};
            }
            EXPECT_EQ(code, RESULT_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(liveObjects(), before) << "allocation " << n;
            check(b, n);
            if (::testing::Test::HasFailure()) return {n, nullptr};
        }
    }

    Bytes upright;
    Bytes mirrored;
};

TEST_F(AllocationFailure, CreateAnswersNull) {
    auto [failed, b] = sweep([] { return BlenderPtr(); },
                             [](BlenderPtr& b) {
                                 b.reset(Bisphere::Blender::create());
                                 return b ? RESULT_OK : RESULT_OUT_OF_MEMORY;
                             },
                             [](BlenderPtr&, long) {});
    EXPECT_GT(failed, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(loadIdentity(*b), RESULT_OK);
    EXPECT_EQ(panorama(*b), upright);
}

TEST_F(AllocationFailure, LoadAfnTableAnswers11WithNoHalfBuiltMesh) {
    auto [failed, b] =
        sweep([] { return BlenderPtr(Bisphere::Blender::create()); },
              [](BlenderPtr& b) { return loadIdentity(*b); },
              [&](BlenderPtr& b, long n) {
                  // No lens is left with part of a mesh.
                  EXPECT_EQ(b->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR)
                      << "allocation " << n;
                  ASSERT_EQ(loadIdentity(*b), RESULT_OK);
                  EXPECT_EQ(panorama(*b), upright) << "allocation " << n;
              });
    EXPECT_GT(failed, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(panorama(*b), upright);
}

TEST_F(AllocationFailure, SetImageDirectionAnswers11AndChangesNothing) {
    auto [failed, b] =
        sweep([] { return BlenderPtr(Bisphere::Blender::create()); },
              [](BlenderPtr& b) { return b->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP); },
              [&](BlenderPtr& b, long n) {
                  EXPECT_EQ(static_cast<BisphereBlender&>(*b).imageDirection(),
                            Bisphere::IMAGE_DIRECTION_NORMAL);
                  ASSERT_EQ(loadIdentity(*b), RESULT_OK);
                  EXPECT_EQ(panorama(*b), upright) << "allocation " << n;
              });
    EXPECT_GT(failed, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(loadIdentity(*b), RESULT_OK);
    EXPECT_EQ(panorama(*b), mirrored);
}

}  // namespace
