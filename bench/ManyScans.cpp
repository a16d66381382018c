// Writes a grey progressive JPEG whose AC scan is repeated, the picture that
// bench/many-scans feeds to the tool:  bisphere_many_scans WIDTHxHEIGHT SCANS FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PictureMakers.h"

int main(int argc, char** argv) {
    int width = 0, height = 0;
    if (argc != 4 || std::sscanf(argv[1], "%dx%d", &width, &height) != 2 || width <= 0 ||
        height <= 0 || std::atoi(argv[2]) < 2) {
        std::fprintf(stderr, "usage: bisphere_many_scans WIDTHxHEIGHT SCANS FILE\n");
        return 2;
    }
    const pictures::Bytes bytes = pictures::jpegWithScans(width, height, std::atoi(argv[2]), true);
    std::FILE* file = std::fopen(argv[3], "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    std::printf("%s: %dx%d, %s scans, %zu bytes\n", argv[3], width, height, argv[2], bytes.size());
    return 0;
}
