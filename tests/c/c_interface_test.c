/* The C interface on the CPU engine: a stitch of a flat grey frame through a
   table of our own, and the result codes of refused calls. Names every
   failed check and exits non-zero when there was one. */
#include <bisphere/bisphere.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

static void put_u16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static void put_u32(unsigned char* p, unsigned long v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* A version-2 table whose 169 x 85 grid spans the inner half of the lens's
   square, so every sample lies well inside it. */
static void make_table(unsigned char* table) {
    const int columns = 169, rows = 85;
    unsigned char* record = table + 8;
    int c, r;
    memset(table, 0, BISPHERE_AFN_TABLE_SIZE);
    table[0] = 0xA8;
    table[1] = 0x54;
    table[2] = 0x20;
    table[3] = 0x20;
    put_u16(table + 4, (unsigned)columns);
    put_u16(table + 6, (unsigned)rows);
    for (r = 0; r < rows; ++r)
        for (c = 0; c < columns; ++c, record += 8) {
            const double x = 0.25 + 0.5 * c / (columns - 1), y = 0.25 + 0.5 * r / (rows - 1);
            put_u32(record, (unsigned long)((2880.0 * x + 18.0) * 256.0));
            put_u32(record + 4, (unsigned long)((2880.0 * y + 18.0) * 256.0));
        }
}

int main(void) {
    enum { W = 256, H = 128 };
    static unsigned char table[BISPHERE_AFN_TABLE_SIZE], bad[BISPHERE_AFN_TABLE_SIZE];
    static unsigned char frame[W * H * 4], panorama[W * H * 4];
    bisphere_stitcher* s;
    size_t i;
    int flat = 1;

    CHECK(bisphere_supports_engine(BISPHERE_ENGINE_CPU) == 1);
    CHECK(bisphere_supports_engine(7) == 0);
    CHECK(bisphere_supports_size(BISPHERE_ENGINE_CPU, W, H) == 1);
    CHECK(bisphere_supports_size(BISPHERE_ENGINE_CPU, W, H + 1) == 0);
    CHECK(bisphere_create(7) == NULL);

    /* A null handle is refused, not dereferenced. */
    CHECK(bisphere_load_afn_tables(NULL, table, sizeof table, table, sizeof table) ==
          BISPHERE_PROCESS_ERROR);
    CHECK(bisphere_process(NULL, frame, W, H, panorama, BISPHERE_FORMAT_RGB) ==
          BISPHERE_PROCESS_ERROR);
    bisphere_destroy(NULL);

    make_table(table);
    memcpy(bad, table, sizeof bad);
    bad[0] = 0; /* not a version-2 table */

    s = bisphere_create(BISPHERE_ENGINE_CPU);
    CHECK(s != NULL);
    if (!s) return 1;
    CHECK(bisphere_load_afn_tables(s, bad, sizeof bad, table, sizeof table) ==
          BISPHERE_AFN_TABLE_ERROR);
    CHECK(bisphere_load_afn_tables(s, table, sizeof table - 1, table, sizeof table) ==
          BISPHERE_AFN_TABLE_ERROR);
    CHECK(bisphere_load_afn_tables(s, table, sizeof table, table, sizeof table) == BISPHERE_OK);
    CHECK(bisphere_set_blend_width(s, 0.0f) == BISPHERE_INVALID_ARGUMENT);
    CHECK(bisphere_set_seam_mode(s, 3) == BISPHERE_INVALID_ARGUMENT);
    /* Pixel formats and image directions the library does not have are
       refused, as seam modes are. */
    {
        const int32_t formats[] = {2, -1, 7};
        const int32_t directions[] = {5, -1, 2};
        for (i = 0; i < 3; ++i) {
            CHECK(bisphere_output_size(s, W, H, formats[i]) == BISPHERE_INVALID_ARGUMENT);
            CHECK(bisphere_process(s, frame, W, H, panorama, formats[i]) ==
                  BISPHERE_INVALID_ARGUMENT);
            CHECK(bisphere_set_image_direction(s, directions[i]) == BISPHERE_INVALID_ARGUMENT);
        }
    }
    CHECK(bisphere_set_seam_mode(s, BISPHERE_SEAM_FLOW) == BISPHERE_OK);
    CHECK(bisphere_set_thread_count(s, 2) == BISPHERE_OK);
    CHECK(bisphere_output_size(s, W, H + 2, BISPHERE_FORMAT_RGB) == BISPHERE_UNSUPPORTED_SIZE);

    /* A flat grey frame gives a flat grey panorama, alpha 255 in ARGB. */
    CHECK(bisphere_output_size(s, W, H, BISPHERE_FORMAT_ARGB) == BISPHERE_OK);
    for (i = 0; i < sizeof frame; ++i) frame[i] = (i % 4 == 0) ? 0 : 100;
    CHECK(bisphere_process(s, frame, W, H, panorama, BISPHERE_FORMAT_ARGB) == BISPHERE_OK);
    for (i = 0; i < sizeof panorama; ++i)
        if (panorama[i] != (i % 4 == 0 ? 255 : 100)) flat = 0;
    CHECK(flat);
    CHECK(bisphere_process(s, frame, 2 * 64, 64, panorama, BISPHERE_FORMAT_ARGB) ==
          BISPHERE_UNSUPPORTED_SIZE);
    CHECK(bisphere_process(s, NULL, W, H, panorama, BISPHERE_FORMAT_ARGB) ==
          BISPHERE_PROCESS_ERROR);
    CHECK(bisphere_set_orientation(s, 0.0f, 10.0f, 0.0f) == BISPHERE_OK);

    /* The same frame described as a layout of its own, then refused sizes. */
    CHECK(bisphere_set_lens_layout(s, W, H, 0.75f * W, H / 2.0f, H / 2.0f, 0.25f * W, H / 2.0f,
                                   H / 2.0f) == BISPHERE_OK);
    flat = 1;
    CHECK(bisphere_process(s, frame, W, H, panorama, BISPHERE_FORMAT_ARGB) == BISPHERE_OK);
    for (i = 0; i < sizeof panorama; ++i)
        if (panorama[i] != (i % 4 == 0 ? 255 : 100)) flat = 0;
    CHECK(flat);
    CHECK(bisphere_set_lens_layout(s, 32, 32, 8, 8, 8, 24, 8, 8) == BISPHERE_INVALID_ARGUMENT);
    CHECK(bisphere_set_lens_layout(s, 0, 0, 0, 0, 0, 0, 0, 0) == BISPHERE_OK);

    /* Both lenses twice as bright in linear light: 100 becomes 138 (sRGB);
       a gain of 0 is refused; no shading gives the frame's 100 again. */
    {
        bisphere_lens_shading twice = {{2.0f, 2.0f, 2.0f}, 0.0f, 0.0f, 1.0f, NULL, 0};
        bisphere_lens_shading none = {{0.0f, 1.0f, 1.0f}, 0.0f, 0.0f, 1.0f, NULL, 0};
        CHECK(bisphere_set_lens_shading(s, &twice, &twice) == BISPHERE_OK);
        CHECK(bisphere_set_lens_shading(s, &none, NULL) == BISPHERE_INVALID_ARGUMENT);
        CHECK(bisphere_process(s, frame, W, H, panorama, BISPHERE_FORMAT_ARGB) == BISPHERE_OK);
        flat = 1;
        for (i = 0; i < sizeof panorama; ++i)
            if (panorama[i] != (i % 4 == 0 ? 255 : 138)) flat = 0;
        CHECK(flat);
        CHECK(bisphere_set_lens_shading(s, NULL, NULL) == BISPHERE_OK);
        CHECK(bisphere_process(s, frame, W, H, panorama, BISPHERE_FORMAT_ARGB) == BISPHERE_OK);
        CHECK(panorama[1] == 100);
    }
    bisphere_destroy(s);

    CHECK(strcmp(bisphere_result_name(BISPHERE_UNSUPPORTED_SIZE), "unsupported size") == 0);
    CHECK(strcmp(bisphere_result_name(-3), "unknown result") == 0);

    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
