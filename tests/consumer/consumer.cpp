// Built only against the installed package: a context, a stitcher, two codes.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>

#include <cstdio>
#include <vector>

int main() {
    auto context = GLTKContext::init();
    if (!context) return 1;
    Bisphere::Blender* blender = Bisphere::Blender::create();
    if (blender == nullptr) return 2;
    // 1280x960 is not 2:1, so the answer this test expects is RESULT_UNSUPPORTED_SIZE.
    const RESULT_CODE size = blender->outputSize(1280, 960, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    std::vector<unsigned char> frame(1920 * 960 * 3);
    // No size has been accepted yet, so process on a 1920x960 frame, with one buffer as both input
    // and output, is expected to fail with RESULT_PROCESS_ERROR.
    const RESULT_CODE early =
        blender->process(frame.data(), 1920, 960, frame.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB);
    delete blender;
    std::printf("outputSize(1280, 960): %d, process before outputSize: %d\n", size, early);
    // 0 when both codes are as expected; 1 and 2 mark a failed context or stitcher, 3 a wrong
    // code.
    return size == RESULT_UNSUPPORTED_SIZE && early == RESULT_PROCESS_ERROR ? 0 : 3;
}
