// GIFs through giflib's low-level reader, in two passes: the first reads only descriptors and
// checks every limit, the second decodes and composes the frames itself.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images::detail {

namespace {

// The input and how far giflib has read it. giflib keeps a raw pointer to this object, so it must
// stay in place and outlive the GIF handle; both passes declare it before the handle.
struct Reader {
    Bytes bytes;
    std::size_t pos = 0;

    bool at_end() const { return pos >= bytes.size(); }
};

// The read callback for giflib. It copies what is left when less than length remains, and giflib
// treats the short count as a failed read.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
    auto* reader = static_cast<Reader*>(gif->UserData);
    // A negative length would become a huge size in the cast below.
    if (length <= 0) return 0;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(length), reader->bytes.size() - reader->pos);
    std::memcpy(out, reader->bytes.data() + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

// DGifOpen already reads the header and the screen descriptor, so the canvas size is available on
// return. On failure the pointer is empty.
GifPtr open_gif(Reader& reader) {
    int error = 0;
    return GifPtr(DGifOpen(&reader, read_bytes, &error));
}

// What a graphic control extension says about the next image.
struct FrameControl {
    std::uint32_t delay = 0;  // hundredths of a second
    // The canvas acts on 2, which clears the frame's area, and 3, which restores what was there
    // before; other values leave the frame in place.
    int disposal = 0;
    // Palette indices are never negative, so -1 matches no pixel.
    int transparent = -1;
};

// Reads one extension; updates the frame control or the loop count. False on a reader error.
bool read_extension(GifFileType* gif, FrameControl& control, std::optional<std::uint32_t>& loops) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    bool netscape = false;
    bool first = true;
    while (block != nullptr) {
        // The first byte of a block is its length and the data starts at block[1].
        const unsigned length = block[0];
        if (first && code == GRAPHICS_EXT_FUNC_CODE && length >= 4) {
            // The low byte comes first: 44 followed by 1 is 44 + 256 = 300, or three seconds.
            control.delay = block[2] | block[3] << 8;
            // Disposal sits in bits 2 to 4 and the transparency flag in bit 0. A packed byte of 9
            // gives disposal 2 with a transparent index.
            control.disposal = (block[1] >> 2) & 7;
            control.transparent = (block[1] & 1) != 0 ? block[4] : -1;
        } else if (first && code == APPLICATION_EXT_FUNC_CODE && length == 11) {
            // The first block just names the application; the loop count follows in a later block
            // that starts with the byte 1.
            netscape = std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0;
        } else if (!first && netscape && length >= 3 && block[1] == 1) {
            loops = block[2] | block[3] << 8;
        }
        first = false;
        // giflib sets block to null at the end of the extension, which ends the loop.
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// The canvas copies and clears rows without bounds checks of its own, so each frame must pass here
// before it is drawn. The sums use 64 bits so that they cannot overflow.
bool frame_within_canvas(const GifFileType* gif) {
    const GifImageDesc& d = gif->Image;
    return d.Left >= 0 && d.Top >= 0 && d.Width >= 0 && d.Height >= 0 &&
           std::int64_t{d.Left} + d.Width <= gif->SWidth &&
           std::int64_t{d.Top} + d.Height <= gif->SHeight;
}

struct Metadata {
    std::uint32_t frames = 0;
    // Running totals, not durations: the time in milliseconds at which each frame ends.
    std::vector<std::uint64_t> ends_ms;
    // 1 when the animation stops after the given plays, 0 when it repeats without end.
    std::uint32_t finite = 1;
    std::uint32_t plays = 1;
};

Result<Metadata> read_metadata(Bytes bytes) {
    Reader reader{bytes};
    GifPtr gif = open_gif(reader);
    if (!gif) return err(decode_text::kGifInvalid);
    // Negative sizes become 0 and are refused by the test below.
    const std::uint64_t width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    const std::uint64_t height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    if (width < 1 || width > MAX_IMAGE_SIDE || height < 1 || height > MAX_IMAGE_SIDE ||
        width * height > MAX_IMAGE_PIXELS) {
        return err(decode_text::kDimensions);
    }
    const std::uint64_t canvas = width * height;
    // Estimates the pixels the second pass will touch. A 100 by 100 canvas with one frame of 50 by
    // 20 counts 10000 + 10000 + 1000 = 21000.
    std::uint64_t work = canvas;
    std::uint64_t time = 0;
    Metadata meta;
    std::optional<std::uint32_t> loops;
    FrameControl control;
    for (;;) {
        // A stream that simply stops between blocks ends like one with a trailer.
        if (reader.at_end()) break;
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return err(decode_text::kGifFrameInvalid);
        }
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!read_extension(gif.get(), control, loops)) {
                return err(decode_text::kGifFrameInvalid);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return err(decode_text::kGifFrameInvalid);
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR || !frame_within_canvas(gif.get())) {
            return err(decode_text::kGifFrameInvalid);
        }
        const GifImageDesc& d = gif->Image;
        if (d.Width == 0 || d.Height == 0) return err(decode_text::kGifEmptyFrame);
        // Tested before the count goes up, so a file with exactly the limit is accepted.
        if (meta.frames == MAX_GIF_FRAMES) return err(decode_text::kGifTooManyFrames);
        work += canvas + std::uint64_t{static_cast<std::uint32_t>(d.Width)} *
                             static_cast<std::uint32_t>(d.Height);
        if (work > MAX_GIF_WORK) return err(decode_text::kGifTooMuchWork);
        // Delays are hundredths of a second with a floor of 50 ms: 10 becomes 100 ms, while 0 and
        // 3 become 50. The floor also keeps the total above zero.
        time += std::max<std::uint64_t>(std::uint64_t{control.delay} * 10, 50);
        meta.ends_ms.push_back(time);
        ++meta.frames;
        // A control extension applies to one image, so the next one starts from the defaults.
        control = FrameControl{};
        // Skip the compressed pixels without decoding them.
        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) {
            return err(decode_text::kGifFrameInvalid);
        }
        // All data blocks must be consumed to reach the next record; a null block marks the end of
        // the image.
        while (block != nullptr) {
            if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) {
                return err(decode_text::kGifFrameInvalid);
            }
        }
    }
    if (meta.frames == 0) return err(decode_text::kGifNoFrames);
    // A single frame is returned as a still, so its delay does not matter.
    if (meta.frames > 1 && time > MAX_GIF_PLAY_MS) return err(decode_text::kGifTooLong);
    if (loops && *loops == 0) {
        meta.finite = 0;
        meta.plays = 0;
    } else {
        meta.finite = 1;
        // The stored count is repeats after the first play: 3 means four plays, and no loop
        // extension means one.
        meta.plays = loops.value_or(0) + 1;
    }
    return meta;
}

struct Rect {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The canvas that frames are drawn onto, and what disposal needs of it.
class Canvas {
public:
    Canvas(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), pixels_(std::size_t{width} * height * 4, 0) {}

    // Undoes what the previous frame's disposal asks before the next frame is drawn.
    void dispose_previous() {
        // Clears to transparent black rather than to the file's background colour.
        if (disposal_ == 2) {
            for (std::uint32_t y = 0; y < rect_.height; ++y) {
                std::memset(row(rect_.top + y) + std::size_t{rect_.left} * 4, 0,
                            std::size_t{rect_.width} * 4);
            }
        } else if (disposal_ == 3 && !saved_.empty()) {
            // saved_ holds the rows of the old rectangle packed together, without the gaps of the
            // full canvas width.
            const std::size_t line = std::size_t{rect_.width} * 4;
            for (std::uint32_t y = 0; y < rect_.height; ++y) {
                std::memcpy(row(rect_.top + y) + std::size_t{rect_.left} * 4,
                            saved_.data() + y * line, line);
            }
        }
        saved_.clear();
    }

    void draw(const Rect& rect, const std::vector<std::uint8_t>& indices, const ColorMapObject& map,
              const FrameControl& control) {
        // The area has to be saved before any pixel is drawn, or the restore would bring back this
        // frame itself.
        if (control.disposal == 3) {
            const std::size_t line = std::size_t{rect.width} * 4;
            saved_.resize(line * rect.height);
            for (std::uint32_t y = 0; y < rect.height; ++y) {
                std::memcpy(saved_.data() + y * line,
                            row(rect.top + y) + std::size_t{rect.left} * 4, line);
            }
        }
        const int colours = std::max(map.ColorCount, 0);
        for (std::uint32_t y = 0; y < rect.height; ++y) {
            const std::uint8_t* src = indices.data() + std::size_t{y} * rect.width;
            std::uint8_t* dst = row(rect.top + y) + std::size_t{rect.left} * 4;
            for (std::uint32_t x = 0; x < rect.width; ++x, dst += 4) {
                const int index = src[x];
                // Transparent pixels and indices beyond the palette leave the canvas as it was,
                // which also keeps the lookup within the colour table.
                if (index == control.transparent || index >= colours) continue;
                const GifColorType& c = map.Colors[index];
                dst[0] = c.Red;
                dst[1] = c.Green;
                dst[2] = c.Blue;
                dst[3] = 255;
            }
        }
        // Kept for the next dispose_previous call, because disposal takes effect after this frame
        // has been shown.
        disposal_ = control.disposal;
        rect_ = rect;
    }

    // The canvas as it stands, fitted within the GIF box (reduced straight from the canvas
    // rows, without a full-size copy).
    SharedImage snapshot() const {
        const PixelSize size = fit_size(width_, height_, GIF_BOX_WIDTH, GIF_BOX_HEIGHT);
        RowReducer reducer(width_, height_, size.width, size.height);
        for (std::uint32_t y = 0; y < height_; ++y) {
            reducer.push(pixels_.data() + std::size_t{y} * width_ * 4);
        }
        return std::make_shared<const RgbaImage>(std::move(reducer).finish());
    }

private:
    std::uint8_t* row(std::uint32_t y) { return pixels_.data() + std::size_t{y} * width_ * 4; }

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint8_t> saved_;
    int disposal_ = 0;
    Rect rect_;
};

// Reads the pixel indices of the current image, de-interlacing when needed.
bool read_indices(GifFileType* gif, const Rect& rect, std::vector<std::uint8_t>& indices) {
    // The buffer is reused between frames, so it is resized and zeroed for each one.
    indices.assign(std::size_t{rect.width} * rect.height, 0);
    auto read_row = [&](std::uint32_t y) {
        return DGifGetLine(gif, indices.data() + std::size_t{y} * rect.width,
                           static_cast<int>(rect.width)) != GIF_ERROR;
    };
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    if (gif->Image.Interlace) {
        static constexpr std::uint32_t starts[] = {0, 4, 2, 1};
        static constexpr std::uint32_t steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint32_t y = starts[pass]; y < rect.height; y += steps[pass]) {
                if (!read_row(y)) return false;
            }
        }
        return true;
    }
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        if (!read_row(y)) return false;
    }
    return true;
}

// The second pass. It walks the records again with a fresh reader and must produce exactly the
// number of frames the first pass counted.
Result<std::vector<SharedImage>> read_frames(Bytes bytes, std::uint32_t expected) {
    Reader reader{bytes};
    GifPtr gif = open_gif(reader);
    if (!gif) return err(decode_text::kGifInvalid);
    if (gif->SWidth < 1 || gif->SWidth > static_cast<int>(MAX_IMAGE_SIDE) || gif->SHeight < 1 ||
        gif->SHeight > static_cast<int>(MAX_IMAGE_SIDE)) {
        return err(decode_text::kGifDecoderLimits);
    }
    Canvas canvas(static_cast<std::uint32_t>(gif->SWidth),
                  static_cast<std::uint32_t>(gif->SHeight));
    std::vector<SharedImage> frames;
    frames.reserve(expected);
    std::vector<std::uint8_t> indices;
    // read_extension needs a place for the loop count, but the value used comes from the first
    // pass.
    std::optional<std::uint32_t> loops;
    FrameControl control;
    for (;;) {
        if (reader.at_end()) break;
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        // An error between records ends the loop instead of failing at once; the frame count after
        // the loop then decides whether anything was lost.
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!read_extension(gif.get(), control, loops)) {
                return err(decode_text::kGifFrameFailed);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) break;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR || !frame_within_canvas(gif.get())) {
            return err(decode_text::kGifFrameFailed);
        }
        const GifImageDesc& d = gif->Image;
        const Rect rect{static_cast<std::uint32_t>(d.Left), static_cast<std::uint32_t>(d.Top),
                        static_cast<std::uint32_t>(d.Width), static_cast<std::uint32_t>(d.Height)};
        // A frame's own colour table takes precedence over the one shared by the file.
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        // The memory limit and the colour table are tested first, so read_indices does not
        // allocate or decode for a refused frame.
        if (std::uint64_t{rect.width} * rect.height * 4 > GIF_READER_MEMORY_BYTES ||
            map == nullptr || !read_indices(gif.get(), rect, indices)) {
            return err(decode_text::kGifFrameFailed);
        }
        // The order matters: undo the previous frame, draw this one, then take the snapshot.
        // control is reset after draw, which still needs it.
        canvas.dispose_previous();
        canvas.draw(rect, indices, *map, control);
        control = FrameControl{};
        frames.push_back(canvas.snapshot());
        if (frames.size() > expected) return err(decode_text::kGifInconsistent);
    }
    if (frames.size() < expected) return err(decode_text::kGifIncomplete);
    return frames;
}

}  // namespace

// Runs the metadata pass before the decoding pass, so the limits on frames, work and play time are
// settled before any pixels are decompressed.
Result<DecodedImage> decode_gif(Bytes bytes) {
    auto meta = read_metadata(bytes);
    if (!meta) return err(std::move(meta.error()));
    auto frames = read_frames(bytes, meta->frames);
    if (!frames) return err(std::move(frames.error()));
    if (frames->size() == 1) {
        // The shared frame is const, so its pixels are copied to give the still an image of its
        // own.
        RgbaImage still = *frames->front();
        return DecodedImage{DecodedImage::Still{std::move(still)}};
    }
    Animation animation;
    animation.frames = std::move(*frames);
    // There is one end time per frame, because read_frames returned as many frames as the first
    // pass counted.
    animation.ends_ms = std::move(meta->ends_ms);
    animation.finite = meta->finite;
    animation.plays = meta->plays;
    return DecodedImage{DecodedImage::Animated{std::move(animation)}};
}

}  // namespace lorvane::images::detail
