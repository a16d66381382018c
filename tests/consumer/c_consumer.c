/* Built as C only against the installed package: the C interface stitches a
   flat frame on the CPU engine through a table made here. */
#include <bisphere/bisphere.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char table[BISPHERE_AFN_TABLE_SIZE];
static unsigned char frame[128 * 64 * 3], panorama[128 * 64 * 3];

static void put(size_t at, unsigned long v) {
    int i;
    for (i = 0; i < 4; ++i) table[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

int main(void) {
    unsigned r, c;
    size_t i;
    bisphere_stitcher* s;
    bisphere_result result;
    const unsigned char header[8] = {0xA8, 0x54, 0x20, 0x20, 0, 169, 0, 85};
    for (i = 0; i < 8; ++i) table[i] = header[i];
    for (r = 0; r < 85; ++r)
        for (c = 0; c < 169; ++c) {
            const size_t at = 8 + 8 * (r * 169 + c);
            put(at, (unsigned long)((18 + 2880.0 * c / 168) * 256));
            put(at + 4, (unsigned long)((18 + 2880.0 * r / 84) * 256));
        }
    for (i = 0; i < sizeof frame; ++i) frame[i] = 90;

    s = bisphere_create(BISPHERE_ENGINE_CPU);
    if (!s) {
        fprintf(stderr, "bisphere_create failed\n");
        return EXIT_FAILURE;
    }
    result = bisphere_load_afn_tables(s, table, sizeof table, table, sizeof table);
    if (result == BISPHERE_OK) result = bisphere_output_size(s, 128, 64, BISPHERE_FORMAT_RGB);
    if (result == BISPHERE_OK)
        result = bisphere_process(s, frame, 128, 64, panorama, BISPHERE_FORMAT_RGB);
    bisphere_destroy(s);
    if (result != BISPHERE_OK) {
        fprintf(stderr, "stitch failed: %s\n", bisphere_result_name(result));
        return EXIT_FAILURE;
    }
    for (i = 0; i < sizeof panorama; ++i)
        if (panorama[i] != 90) {
            fprintf(stderr, "byte %lu of the panorama is %d, not 90\n", (unsigned long)i,
                    panorama[i]);
            return EXIT_FAILURE;
        }
    return EXIT_SUCCESS;
}
