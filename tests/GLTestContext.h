// One headless GL context per test binary, shared by every GL test in it.
#pragma once

#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BlenderPtr.h"

class GLTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!context()) context() = GLTKContext::init();
    }
    void SetUp() override {
        ASSERT_NE(context(), nullptr) << "no headless OpenGL context";
        ASSERT_TRUE(context()->makeCurrent());
    }
    static std::unique_ptr<GLTKContext>& context() {
        static std::unique_ptr<GLTKContext> shared;
        return shared;
    }

  private:
    // Releases the shared context after the last test, before static destruction.
    struct Release : ::testing::Environment {
        void TearDown() override { context().reset(); }
    };
    static inline ::testing::Environment* const release_ =
        ::testing::AddGlobalTestEnvironment(new Release);
};

// Runs `body` with standard output captured and returns what it printed.
template <typename Body>
std::string captureStdout(Body body) {
    ::testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}
