// JPEG stills through the libjpeg API (libjpeg-turbo). libjpeg reports errors by longjmp, so
// every call into it happens inside run_stage, whose locals are all trivially destructible.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "formats.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images::detail {

namespace {

enum class Stage { Open, Start, Read };

struct JpegState {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr error;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    bool created;
    bool too_many_scans;
    bool data_ended;  // the file ended before its end marker
    int last_error;
    Bytes input;
    // Decoded rows go through a small buffer to a sink, a batch at a time.
    std::uint8_t* rows;
    unsigned row_capacity;
    void (*sink)(void* context, std::uint8_t* rows, unsigned count);
    void* sink_context;
};

constexpr unsigned kRowBatch = 16;

JpegState* state_of(j_common_ptr cinfo) {
    // cinfo is the first member of JpegState, so the cast is exact.
    return reinterpret_cast<JpegState*>(cinfo);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
    JpegState* s = state_of(cinfo);
    s->last_error = cinfo->err->msg_code;
    std::longjmp(s->jump, 1);
}

void on_message(j_common_ptr) {}  // nothing is logged

// libjpeg only warns when the data ends early, then fills the rest of the image with grey. A
// decode returns nothing partial: a scan whose data ran short ends it like an error; a file
// that ends before its end marker is noted (see Stage::Start).
void on_emit(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_HIT_MARKER) on_error(cinfo);
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) state_of(cinfo)->data_ended = true;
}

// Each new scan of a multi-scan file costs a pass over all coefficients; a file made of
// thousands of tiny scans would hold a decode permit for a long time.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > MAX_JPEG_SCANS) {
        state_of(cinfo)->too_many_scans = true;
        on_error(cinfo);
    }
}

// Runs one stage of the decode; false when libjpeg gave up. No C++ object with a destructor
// lives in this frame, so a longjmp out of libjpeg skips nothing.
bool run_stage(JpegState* s, Stage stage) {
    if (setjmp(s->jump) != 0) return false;
    j_decompress_ptr cinfo = &s->cinfo;
    switch (stage) {
        case Stage::Open:
            cinfo->err = jpeg_std_error(&s->error);
            s->error.error_exit = on_error;
            s->error.output_message = on_message;
            s->error.emit_message = on_emit;
            jpeg_create_decompress(cinfo);
            s->created = true;
            cinfo->mem->max_memory_to_use = static_cast<long>(MAX_DECODER_BYTES);
            s->progress.progress_monitor = on_progress;
            cinfo->progress = &s->progress;
            jpeg_mem_src(cinfo, s->input.data(), static_cast<unsigned long>(s->input.size()));
            jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
            return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
        case Stage::Start:
            if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
                cinfo->out_color_space = JCS_CMYK;
            } else {
                cinfo->out_color_space = JCS_EXT_RGBA;
            }
            jpeg_start_decompress(cinfo);
            // A file of several scans has been read whole by now. If it ended early, scans may
            // be missing, and nothing tells that from a lost end marker alone. (In a file of one
            // scan, missing data shows as a short scan.)
            if (s->data_ended && jpeg_has_multiple_scans(cinfo)) return false;
            return cinfo->output_components == 4;
        case Stage::Read: {
            const std::size_t stride = static_cast<std::size_t>(cinfo->output_width) * 4;
            JSAMPROW pointers[kRowBatch];
            for (unsigned i = 0; i < s->row_capacity; ++i)
                pointers[i] = s->rows + stride * i;
            while (cinfo->output_scanline < cinfo->output_height) {
                const JDIMENSION got = jpeg_read_scanlines(cinfo, pointers, s->row_capacity);
                if (got == 0) return false;
                s->sink(s->sink_context, s->rows, got);
            }
            jpeg_finish_decompress(cinfo);
            return true;
        }
    }
    return false;
}

struct StateGuard {
    JpegState* s;
    ~StateGuard() {
        if (s->created) jpeg_destroy_decompress(&s->cinfo);
    }
};

// Adobe writes CMYK inverted (0 is full ink); others write it plainly.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t size, bool inverted) {
    for (std::size_t i = 0; i + 3 < size; i += 4) {
        unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        pixels[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
        pixels[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        pixels[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
        pixels[i + 3] = 255;
    }
}

std::optional<int> find_orientation(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6) continue;
        if (std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        if (auto o = exif_orientation({m->data, m->data_length})) return o;
    }
    return std::nullopt;
}

}  // namespace

Result<DecodedImage> decode_jpeg(Bytes bytes) {
    JpegState state{};
    state.input = bytes;
    StateGuard guard{&state};
    if (!run_stage(&state, Stage::Open)) return err(decode_text::kJpegInvalid);

    const jpeg_decompress_struct& cinfo = state.cinfo;
    if (const auto refusal = check_still_dimensions(cinfo.image_width, cinfo.image_height,
                                                    static_cast<unsigned>(cinfo.num_components))) {
        return err(*refusal);
    }
    // Multi-scan files keep every coefficient (2 bytes a sample) besides the output rows.
    const std::uint64_t samples = std::uint64_t{cinfo.image_width} * cinfo.image_height *
                                  static_cast<unsigned>(cinfo.num_components);
    const std::uint64_t coefficients = jpeg_has_multiple_scans(&state.cinfo) ? samples * 2 : 0;
    if (coefficients > MAX_DECODER_BYTES) return err(decode_text::kDecoderLimits);

    const std::optional<int> orientation = find_orientation(&state.cinfo);

    auto failure = [&state]() {
        if (state.too_many_scans) return err(decode_text::kDecodingFailed);
        if (state.last_error == JERR_OUT_OF_MEMORY || state.last_error == JERR_NO_BACKING_STORE) {
            return err(decode_text::kDecoderLimits);
        }
        return err(decode_text::kDecodingFailed);
    };
    if (!run_stage(&state, Stage::Start)) return failure();

    // Rows go straight into the box reduction unless the image must be turned first: then the
    // whole image is kept, turned and fitted.
    struct Sink {
        std::size_t stride;
        bool cmyk;
        bool inverted;
        std::optional<RowReducer> reducer;
        RgbaImage whole;
        std::size_t filled = 0;
    };
    const std::uint32_t width = cinfo.output_width;
    const std::uint32_t height = cinfo.output_height;
    Sink sink{std::size_t{width} * 4,
              cinfo.out_color_space == JCS_CMYK,
              cinfo.saw_Adobe_marker != 0,
              std::nullopt,
              {}};
    const bool turn = orientation && *orientation >= 2 && *orientation <= 8;
    if (turn) {
        sink.whole = RgbaImage{width, height, std::vector<std::uint8_t>(sink.stride * height)};
    } else {
        const PixelSize fitted = fit_size(width, height, STILL_BOX_WIDTH, STILL_BOX_HEIGHT);
        sink.reducer.emplace(width, height, fitted.width, fitted.height);
    }
    std::vector<std::uint8_t> rows(sink.stride * kRowBatch);
    state.rows = rows.data();
    state.row_capacity = kRowBatch;
    state.sink_context = &sink;
    state.sink = [](void* context, std::uint8_t* batch, unsigned count) {
        auto* k = static_cast<Sink*>(context);
        if (k->cmyk) cmyk_to_rgba(batch, k->stride * count, k->inverted);
        for (unsigned i = 0; i < count; ++i) {
            std::uint8_t* row = batch + k->stride * i;
            if (k->reducer) {
                k->reducer->push(row);
            } else if (k->filled < k->whole.pixels.size()) {
                std::memcpy(k->whole.pixels.data() + k->filled, row, k->stride);
                k->filled += k->stride;
            }
        }
    };
    if (!run_stage(&state, Stage::Read)) return failure();
    if (sink.reducer) return DecodedImage{DecodedImage::Still{std::move(*sink.reducer).finish()}};
    return finish_still(std::move(sink.whole), orientation);
}

}  // namespace lorvane::images::detail
