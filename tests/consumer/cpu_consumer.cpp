// Built only against the installed package: a 3840x1920 frame stitched by the
// CPU engine in a process that never makes an OpenGL context. Afterwards no
// OpenGL or EGL library may have been loaded, which would mean a GL call.
#include <BisphereBlender/Blender.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A version-2 table whose grid spreads the lens's square over the whole
// target: enough to stitch, without the tools' lens model.
std::vector<unsigned char> table() {
    std::vector<unsigned char> t(114928, 0);
    const unsigned char header[8] = {0xA8, 0x54, 0x20, 0x20, 0, 169, 0, 85};
    std::copy(header, header + 8, t.begin());
    auto put = [&](std::size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) t[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    for (unsigned r = 0; r < 85; ++r)
        for (unsigned c = 0; c < 169; ++c) {
            const std::size_t i = 8 + 8 * (r * 169 + c);
            put(i, static_cast<unsigned>((18 + 2880.0 * c / 168) * 256));
            put(i + 4, static_cast<unsigned>((18 + 2880.0 * r / 84) * 256));
        }
    return t;
}

bool openGlLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        // The loader libraries a GL call would open (a driver preloaded by a
        // test environment alone is no sign of one).
        for (const char* name : {"libGL.so", "libGLX", "libOpenGL", "libEGL"})
            if (line.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace

int main() {
    // The size query answers as the engine does, and a library built without
    // OpenGL makes no GL stitcher.
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_CPU, 3840, 1920) ||
        Bisphere::Blender::supports(Bisphere::ENGINE_CPU, 3840, 1921))
        return 4;
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL) &&
        Bisphere::Blender::create(Bisphere::ENGINE_GL) != nullptr)
        return 5;
    Bisphere::Blender* blender = Bisphere::Blender::create(Bisphere::ENGINE_CPU);
    if (blender == nullptr) return 2;
    const std::vector<unsigned char> t = table();
    const int w = 3840, h = 1920;
    std::vector<unsigned char> frame(static_cast<std::size_t>(w) * h * 3, 0), out(frame.size(), 7);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i % 251);
    const RESULT_CODE load = blender->loadAfnTable(t.data(), t.size(), t.data(), t.size());
    const RESULT_CODE size = blender->outputSize(w, h, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    const RESULT_CODE frameCode =
        blender->process(frame.data(), w, h, out.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB);
    delete blender;
    const bool gl = openGlLoaded();
    std::printf(
        "CPU engine: loadAfnTable %d, outputSize(%d, %d) %d, process %d, OpenGL loaded: %s\n", load,
        w, h, size, frameCode, gl ? "yes" : "no");
    return load == RESULT_OK && size == RESULT_OK && frameCode == RESULT_OK && !gl && out != frame
               ? 0
               : 3;
}
