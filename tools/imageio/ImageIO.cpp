#include "ImageIO.h"

#include <jerror.h>
#include <png.h>
// clang-format off
#include <cstdio>  // libjpeg's header needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lens/RegularFile.h"

namespace bisphere {

namespace {

// ---- JPEG ------------------------------------------------------------------
//
// libjpeg reports fatal errors through a callback that must not return. It
// jumps back with longjmp into the small functions below, which hold nothing
// but plain pointers, so no C++ object is ever skipped.

struct JpegErrors {
    jpeg_error_mgr manager;  // first: libjpeg sees a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool damaged;
    bool tooManyScans;
};

void jpegFail(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings that leave the pixels as the encoder meant them: stray bytes
// between markers, a JFIF version other than 1.x, an Adobe colour transform
// code other than 0 or 1 (the data is then taken as YCbCr).
bool harmlessWarning(int code) {
    return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM;
}

// Every other warning means damaged data (a premature end, a broken entropy
// segment, an inconsistent progression): the decoder would go on and fill the
// picture with grey, which we refuse. The refusal comes at once, so that a few
// bytes claiming a large picture do not cost the decoding of every row.
void jpegMessage(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (level >= 0 || harmlessWarning(info->err->msg_code)) return;
    if (!errors->damaged) (*info->err->format_message)(info, errors->message);
    errors->damaged = true;
    std::longjmp(errors->jump, 1);
}

// Called by libjpeg as it works through the data (for a multi-scan picture,
// before every row of every scan it takes in): stops at the scan after the
// limit, before the decoder goes over the picture once more.
void jpegScanLimit(j_common_ptr info) {
    if (!info->is_decompressor ||
        reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= kMaxJpegScans)
        return;
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->tooManyScans = true;
    std::longjmp(errors->jump, 1);
}

void initJpegErrors(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.emit_message = jpegMessage;
    errors.message[0] = '\0';
    errors.damaged = false;
    errors.tooManyScans = false;
}

bool jpegCreateDecompress(jpeg_decompress_struct* info, JpegErrors* errors) {
    info->err = &errors->manager;
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(info);
    return true;
}

bool jpegReadHeader(jpeg_decompress_struct* info, JpegErrors* errors, const std::uint8_t* data,
                    std::size_t size) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    jpeg_read_header(info, TRUE);
    // libjpeg converts everything but CMYK to RGB; CMYK is converted below.
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    return true;
}

// Separate from the header: starting a progressive or multi-scan picture
// allocates buffers for the whole frame, so the size is checked in between.
bool jpegStart(jpeg_decompress_struct* info, JpegErrors* errors) {
    if (setjmp(errors->jump)) return false;
    jpeg_start_decompress(info);
    return true;
}

// Reads every row as RGB into `pixels`. CMYK rows pass through `cmykRow`
// (4 bytes per pixel) and are converted; files with an Adobe marker store
// the inks inverted, as Adobe's programs write them.
bool jpegReadRows(jpeg_decompress_struct* info, JpegErrors* errors, std::uint8_t* pixels,
                  std::size_t stride, std::uint8_t* cmykRow) {
    if (setjmp(errors->jump)) return false;
    const bool inverted = info->saw_Adobe_marker;
    while (info->output_scanline < info->output_height) {
        std::uint8_t* target = pixels + info->output_scanline * stride;
        JSAMPROW row = cmykRow != nullptr ? cmykRow : target;
        jpeg_read_scanlines(info, &row, 1);
        if (cmykRow == nullptr) continue;
        for (JDIMENSION x = 0; x < info->output_width; ++x) {
            const std::uint8_t* ink = cmykRow + 4 * x;
            const unsigned k = inverted ? ink[3] : 255u - ink[3];
            for (int c = 0; c < 3; ++c) {
                const unsigned v = inverted ? ink[c] : 255u - ink[c];
                target[3 * x + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(info);
    return true;
}

struct JpegDecoder {
    jpeg_decompress_struct info;
    JpegErrors errors;
    jpeg_progress_mgr progress;
    bool created = false;

    JpegDecoder() {
        std::memset(&info, 0, sizeof info);
        std::memset(&progress, 0, sizeof progress);
        initJpegErrors(errors);
        created = jpegCreateDecompress(&info, &errors);
        progress.progress_monitor = jpegScanLimit;
        info.progress = &progress;
    }
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    [[noreturn]] void fail() const {
        if (errors.tooManyScans)
            throw ImageError("JPEG picture of more than " + std::to_string(kMaxJpegScans) +
                             " scans, the limit");
        throw ImageError(std::string("corrupt JPEG: ") + errors.message);
    }
};

std::string tooLarge(const char* type, std::size_t width, std::size_t height) {
    return std::string(type) + " picture is " + std::to_string(width) + "x" +
           std::to_string(height) + ", more than the limit of " +
           std::to_string(kMaxDecodedPixels) + " pixels";
}

Image decodeJpeg(const std::uint8_t* data, std::size_t size, int maxHeight) {
    JpegDecoder decoder;
    if (!decoder.created) decoder.fail();
    if (!jpegReadHeader(&decoder.info, &decoder.errors, data, size)) decoder.fail();
    const std::size_t width = decoder.info.image_width, height = decoder.info.image_height;
    if (width * height > kMaxDecodedPixels) throw ImageError(tooLarge("JPEG", width, height));
    // libjpeg-turbo decodes at 1/2, 1/4 or 1/8 in a fraction of the time and
    // memory: the least reduction that brings the picture within maxHeight.
    if (maxHeight > 0) {
        unsigned denom = 1;
        while (denom < 8 && (height + denom - 1) / denom > static_cast<std::size_t>(maxHeight))
            denom *= 2;
        decoder.info.scale_num = 1;
        decoder.info.scale_denom = denom;
    }
    if (!jpegStart(&decoder.info, &decoder.errors)) decoder.fail();
    const bool cmyk = decoder.info.out_color_space == JCS_CMYK;
    if (decoder.info.output_components != (cmyk ? 4 : 3))
        throw ImageError("unsupported JPEG colour layout");
    Image image(static_cast<int>(decoder.info.output_width),
                static_cast<int>(decoder.info.output_height));
    std::vector<std::uint8_t> cmykRow(cmyk ? std::size_t{decoder.info.output_width} * 4 : 0);
    if (!jpegReadRows(&decoder.info, &decoder.errors, image.rgb.data(),
                      std::size_t{decoder.info.output_width} * 3, cmyk ? cmykRow.data() : nullptr))
        decoder.fail();
    if (decoder.errors.damaged) decoder.fail();
    return image;
}

bool jpegCreateCompress(jpeg_compress_struct* info, JpegErrors* errors) {
    info->err = &errors->manager;
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(info);
    return true;
}

// The metadata markers of a JPEG, ready to write: each payload with its
// identifying header ("Exif\0\0", the XMP namespace), or empty.
struct JpegMarkers {
    std::vector<std::uint8_t> exif, xmp;
    const std::vector<std::uint8_t>* icc = nullptr;
};

// Largest payload of one marker segment.
constexpr std::size_t kMaxMarkerPayload = 65533;

JpegMarkers jpegMarkers(const PictureMetadata& metadata) {
    static constexpr char kExifHeader[] = "Exif\0";  // with the terminating zero: "Exif\0\0"
    static constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its zero
    JpegMarkers markers;
    if (!metadata.exif.empty()) {
        markers.exif.assign(kExifHeader, kExifHeader + sizeof kExifHeader);
        markers.exif.insert(markers.exif.end(), metadata.exif.begin(), metadata.exif.end());
    }
    if (!metadata.xmp.empty()) {
        markers.xmp.assign(kXmpHeader, kXmpHeader + sizeof kXmpHeader);
        markers.xmp.insert(markers.xmp.end(), metadata.xmp.begin(), metadata.xmp.end());
    }
    if (markers.exif.size() > kMaxMarkerPayload || markers.xmp.size() > kMaxMarkerPayload)
        throw ImageError("cannot encode JPEG: its EXIF or XMP does not fit in a marker");
    if (!metadata.icc.empty()) markers.icc = &metadata.icc;
    return markers;
}

bool jpegCompress(jpeg_compress_struct* info, JpegErrors* errors, unsigned char** buffer,
                  unsigned long* size, const Image* image, int quality,
                  const JpegMarkers* markers) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_dest(info, buffer, size);
    info->image_width = static_cast<JDIMENSION>(image->width);
    info->image_height = static_cast<JDIMENSION>(image->height);
    info->input_components = 3;
    info->in_color_space = JCS_RGB;
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    info->optimize_coding = TRUE;
    // EXIF's APP1 marker comes right after the start of the picture.
    if (!markers->exif.empty()) info->write_JFIF_header = FALSE;
    jpeg_start_compress(info, TRUE);
    if (!markers->exif.empty())
        jpeg_write_marker(info, JPEG_APP0 + 1, markers->exif.data(),
                          static_cast<unsigned>(markers->exif.size()));
    if (!markers->xmp.empty())
        jpeg_write_marker(info, JPEG_APP0 + 1, markers->xmp.data(),
                          static_cast<unsigned>(markers->xmp.size()));
    if (markers->icc != nullptr)
        jpeg_write_icc_profile(info, markers->icc->data(),
                               static_cast<unsigned>(markers->icc->size()));
    while (info->next_scanline < info->image_height) {
        JSAMPROW row =
            const_cast<std::uint8_t*>(image->pixel(0, static_cast<int>(info->next_scanline)));
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

struct JpegEncoder {
    jpeg_compress_struct info;
    JpegErrors errors;
    bool created = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    JpegEncoder() {
        std::memset(&info, 0, sizeof info);
        initJpegErrors(errors);
        created = jpegCreateCompress(&info, &errors);
    }
    ~JpegEncoder() {
        if (created) jpeg_destroy_compress(&info);
        std::free(buffer);
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
};

// ---- PNG -------------------------------------------------------------------
//
// libpng's simplified interface reports errors through its return values.

struct PngImage {
    png_image image;
    PngImage() {
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

Image decodePng(const std::uint8_t* data, std::size_t size) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, data, size))
        throw ImageError(std::string("corrupt PNG: ") + png.image.message);
    if (std::size_t{png.image.width} * png.image.height > kMaxDecodedPixels)
        throw ImageError(tooLarge("PNG", png.image.width, png.image.height));
    png.image.format = PNG_FORMAT_RGB;
    // 16-bit samples without colour chunks are sRGB like 8-bit ones; libpng
    // would otherwise take them as linear and brighten them.
    png.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    Image image(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
    if (!png_image_finish_read(&png.image, nullptr, image.rgb.data(), 0, nullptr))
        throw ImageError(std::string("corrupt PNG: ") + png.image.message);
    return image;
}

struct PngErrors {
    char message[256];
};

void pngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngAppend(png_structp png, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    try {
        bytes->insert(bytes->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

struct PngWriter {
    PngErrors errors{};
    png_structp png = nullptr;
    png_infop info = nullptr;

    PngWriter() {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, pngError, pngWarning);
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

// Writes the whole PNG into `bytes`. Like the JPEG functions, it holds nothing
// but plain pointers where libpng may jump back to.
bool pngWrite(png_structp png, png_infop info, const Image* image, const PictureMetadata* metadata,
              png_text* xmp, std::vector<std::uint8_t>* bytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, bytes, pngAppend, nullptr);
    // A profile that libpng finds fault with is left out rather than failing.
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!metadata->icc.empty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, metadata->icc.data(),
                     static_cast<png_uint_32>(metadata->icc.size()));
    if (png_get_valid(png, info, PNG_INFO_iCCP) == 0)
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (!metadata->exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(metadata->exif.size()),
                       const_cast<png_bytep>(metadata->exif.data()));
    if (xmp != nullptr) png_set_text(png, info, xmp, 1);
    png_write_info(png, info);
    for (int y = 0; y < image->height; ++y)
        png_write_row(png, const_cast<png_bytep>(image->pixel(0, y)));
    png_write_end(png, nullptr);
    return true;
}

void checkEncodable(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != std::size_t(image.width) * image.height * 3)
        throw ImageError("no picture to encode");
}

}  // namespace

std::string lowerExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

ImageFormat formatForPath(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "png") return ImageFormat::Png;
    throw ImageError("'" + path + "': unknown picture type (use .jpg, .jpeg or .png)");
}

std::optional<ImageFormat> formatOfBytes(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data != nullptr && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return ImageFormat::Jpeg;
    if (data != nullptr && size >= 8 && std::equal(kPngSignature, kPngSignature + 8, data))
        return ImageFormat::Png;
    return std::nullopt;
}

Image decodeImage(const std::uint8_t* data, std::size_t size, int maxHeight) {
    const std::optional<ImageFormat> format = formatOfBytes(data, size);
    if (format == ImageFormat::Jpeg) return decodeJpeg(data, size, maxHeight);
    if (format == ImageFormat::Png) return decodePng(data, size);
    throw ImageError("not a JPEG or PNG picture");
}

std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality,
                                     const PictureMetadata& metadata) {
    checkEncodable(image);
    const JpegMarkers markers = jpegMarkers(metadata);
    JpegEncoder encoder;
    if (!encoder.created ||
        !jpegCompress(&encoder.info, &encoder.errors, &encoder.buffer, &encoder.size, &image,
                      std::clamp(quality, 1, 100), &markers))
        throw ImageError(std::string("cannot encode JPEG: ") + encoder.errors.message);
    return std::vector<std::uint8_t>(encoder.buffer, encoder.buffer + encoder.size);
}

std::vector<std::uint8_t> encodePng(const Image& image, const PictureMetadata& metadata) {
    checkEncodable(image);
    PngWriter writer;
    if (writer.info == nullptr) throw ImageError("cannot encode PNG: out of memory");
    std::string xmpText = metadata.xmp;
    png_text xmp{};
    xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    xmp.key = const_cast<char*>("XML:com.adobe.xmp");
    xmp.text = xmpText.data();
    xmp.itxt_length = xmpText.size();
    std::vector<std::uint8_t> bytes;
    if (!pngWrite(writer.png, writer.info, &image, &metadata, xmpText.empty() ? nullptr : &xmp,
                  &bytes))
        throw ImageError(std::string("cannot encode PNG: ") + writer.errors.message);
    return bytes;
}

std::vector<std::uint8_t> encodeImage(const Image& image, ImageFormat format) {
    return format == ImageFormat::Jpeg ? encodeJpeg(image) : encodePng(image);
}

std::vector<std::uint8_t> readFile(const std::string& path, std::size_t maxBytes) {
    try {
        return readRegularFile(path, maxBytes);
    } catch (const FileReadError& e) {
        throw ImageError(e.what());
    }
}

Image decodeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, int maxHeight) {
    try {
        return decodeImage(bytes.data(), bytes.size(), maxHeight);
    } catch (const ImageError& e) {
        throw ImageError("'" + path + "': " + e.what());
    } catch (const std::bad_alloc&) {
        throw ImageError("'" + path + "': not enough memory to decode it");
    }
}

Image readImage(const std::string& path, int maxHeight) {
    return decodeFile(path, readFile(path), maxHeight);
}

}  // namespace bisphere
