// Images in the terminal: which drawing method and cell size the terminal supports (asked once
// at start-up and again after resizes, with the answers taken out of the key input), and the
// painter that draws the frame's image placements into the cell buffer, with the encoding done
// on the "image-encoder" thread.
//
// The main loop:
//   auto renderer = ImageRenderer::create(rt, probe_io);          // after terminal set-up
//   if (auto e = renderer.filter_event(event)) { ...deliver *e... }  // every terminal event
//   renderer.on_resize();                     // after a delivered resize became the App's
//   for (auto& e : renderer.take_held_events()) pending.push_back(e); // once per turn
//   paint_image_overlays(sources, buffer, draw_output.image_placements, renderer);
//   write renderer.take_terminal_output(), then the frame's bytes.
//   wake up for a frame at renderer.probe_deadline(), when there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/term/style.hpp"

namespace lorvane::images {

// LORVANE_IMAGE_PROTOCOL.
enum class ImageProtocol : std::uint8_t { Auto, Off, Halfblocks, Sixel, Kitty, Iterm2 };

// A drawing method, numbered as the encoders number them.
enum class ImageMethod : std::uint8_t { Halfblocks = 0, Sixel = 1, Kitty = 2, Iterm2 = 3 };

struct CellSize {
    std::uint16_t width = 10;
    std::uint16_t height = 20;
    friend bool operator==(const CellSize&, const CellSize&) = default;
};

// An image area in cells.
struct AreaSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const AreaSize&, const AreaSize&) = default;
};

inline constexpr std::string_view kImageProtocolVar = "LORVANE_IMAGE_PROTOCOL";
inline constexpr std::string_view kImageCellSizeVar = "LORVANE_IMAGE_CELL_SIZE";
inline constexpr std::string_view kPreviewUnavailable = "Image preview unavailable";

// Kitty graphics query (image 31, 1 x 1, RGB), primary device attributes, cell size report,
// device status report: one write.
inline constexpr std::string_view kCapabilityQuery =
    "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c\x1b[16t\x1b[5n";
static_assert(kCapabilityQuery.size() == 47);
// The same without the kitty graphics part, for inside a terminal multiplexer: tmux and GNU
// screen take an APC string for a title, and kitty graphics do not pass through them.
inline constexpr std::string_view kMultiplexerCapabilityQuery = "\x1b[c\x1b[16t\x1b[5n";
static_assert(kCapabilityQuery.ends_with(kMultiplexerCapabilityQuery));

inline constexpr std::chrono::milliseconds kProbeLimit{500};
// Bytes of a possible answer held before they are given back as keys.
inline constexpr std::size_t kMaxReplyBytes = 256;

inline constexpr std::size_t kMaxEncodedEntries = 24;
inline constexpr std::size_t kMaxEncodedLruItems = 128;
inline constexpr std::uint64_t kMaxEncodedLruCost = 67'108'864;
inline constexpr std::size_t kEncodeRequestQueue = 1;
inline constexpr std::size_t kEncodeReplyQueue = 24;

// Environment lookup: the value, or nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// The pure steps of detection.
ImageProtocol parse_image_protocol(const std::optional<std::string>& value);
std::optional<CellSize> parse_cell_size(const std::optional<std::string>& value);
std::optional<ImageMethod> apply_term_overrides(std::optional<ImageMethod> detected,
                                                std::string_view term,
                                                std::string_view term_program);
// Inside tmux or GNU screen: TMUX or STY set (not empty), or TERM beginning with "tmux" or
// "screen".
bool inside_multiplexer(const std::optional<std::string>& tmux,
                        const std::optional<std::string>& sty,
                        const std::optional<std::string>& term);
// The capability query to write: kMultiplexerCapabilityQuery inside a multiplexer.
std::string_view capability_query(bool in_multiplexer);

// One outstanding capability query.
struct CapabilityProbe {
    std::string reply;
    std::vector<term::Event> reply_events;
    std::vector<term::Event> passed_events;
    std::optional<CellSize> cell_size;
    bool done = false;
    std::optional<ImageMethod> detected;
};

void feed_capability_reply(CapabilityProbe& probe, term::Event event);

struct ProbeOutcome {
    std::vector<term::Event> events;  // to hand on, in order
    std::optional<ImageMethod> detected;
    std::optional<CellSize> cell_size;
};
ProbeOutcome probe_outcome(CapabilityProbe&& probe);

// What detection needs of the terminal.
class ProbeIo {
public:
    virtual ~ProbeIo() = default;
    // Standard input and standard output are both terminals.
    virtual bool is_terminal() = 0;
    // One write, flushed.
    virtual Result<void> write(std::string_view bytes) = 0;
    // The next input event within `limit`; nothing when the time is up.
    virtual Result<std::optional<term::Event>> read_event(std::chrono::milliseconds limit) = 0;
};

// One finished encoding: raw bytes written at the area's top-left cell (sixel, kitty, iTerm2)
// or coloured half-block cells (half blocks).
struct Encoding {
    struct HalfCell {
        std::optional<term::Rgb> top;  // nothing: transparent
        std::optional<term::Rgb> bottom;
    };
    ImageMethod method = ImageMethod::Halfblocks;
    AreaSize cells;  // cells the drawing covers, from the area's top-left
    std::shared_ptr<const std::string> payload;
    std::vector<HalfCell> half_cells;  // cells.width x cells.height, rows top to bottom
    std::uint32_t kitty_id = 0;        // kitty only: the image id the payload places
};
using SharedEncoding = std::shared_ptr<const Encoding>;

enum class EncodedState : std::uint8_t { Unsent = 0, Requested = 1, Ready = 2, Failed = 3 };

struct PreviousPicture {
    SharedImage image;
    SharedEncoding encoded;
};

struct EncodedEntry {
    EncodedState state = EncodedState::Unsent;
    SharedImage image;
    std::uint64_t generation = 0;
    std::uint64_t last_frame = 0;
    std::optional<PreviousPicture> previous;
    AreaSize area_size;
    SharedEncoding encoded;  // Ready only
};

struct EncodedLruItem {
    std::string url;
    std::weak_ptr<const RgbaImage> image;
    SharedEncoding encoded;
    std::uint64_t cost = 0;
    AreaSize area_size;
};

struct Playback {
    runtime::Duration position{};
    runtime::Instant last_tick{};
    std::shared_ptr<const Animation> animation;
    std::uint64_t last_frame = 0;
    SharedImage shown;
    SharedImage frozen;
    bool paused = false;
};

struct EncodeRequest {
    std::string url;
    SharedImage image;
    std::uint64_t generation = 0;
    AreaSize area_size;
};

struct EncodeReply {
    std::string url;
    std::uint64_t generation = 0;
    SharedEncoding encoded;  // null: both encoders failed
};

// The painter's side of the two encoder queues.
struct EncoderLink {
    runtime::Sender<EncodeRequest> requests;
    runtime::Receiver<EncodeReply> replies;
};

// The encoder's side, handed to the thread.
struct EncoderThreadArgs {
    runtime::Receiver<EncodeRequest> requests;
    runtime::Sender<EncodeReply> replies;
    CellSize cell_size;
    ImageMethod method = ImageMethod::Halfblocks;
};

// Starts the encoder thread; false when it cannot be started. Tests give a fake.
using EncoderStarter = std::function<bool(EncoderThreadArgs)>;
// Starts a detached thread named "image-encoder" running image_encoder_thread.
bool start_encoder_thread(EncoderThreadArgs args);
// The thread body: encodes requests until the request queue or the reply queue closes.
void image_encoder_thread(EncoderThreadArgs args);

// What the painter reads of the application: the preview cache and the attachment drafts.
struct DraftPreview {
    SharedImage still;
    std::shared_ptr<const Animation> animation;
};
class ImageSources {
public:
    virtual ~ImageSources() = default;
    virtual const PreviewState* preview(std::string_view url) const = 0;
    // The prepared preview of the draft a "lorvane-draft:" link names.
    virtual std::optional<DraftPreview> draft_preview(std::string_view url) const = 0;
    // Whether the animation of the link is paused.
    virtual bool paused(std::string_view url) const = 0;
};

class ImageRenderer {
public:
    struct Options {
        EnvLookup env = process_environment();
        EncoderStarter start_encoder = start_encoder_thread;
    };

    // Reads the environment (whether it runs inside a multiplexer too, once), may write the
    // query and wait up to 500 ms of the runtime's clock for the answers. Never fails. `rt` and
    // `io` must outlive the renderer.
    static ImageRenderer create(runtime::Runtime& rt, ProbeIo& io, Options options);
    static ImageRenderer create(runtime::Runtime& rt, ProbeIo& io) { return create(rt, io, {}); }

    ImageRenderer(ImageRenderer&&) noexcept = default;
    ImageRenderer& operator=(ImageRenderer&&) noexcept = default;
    ~ImageRenderer() = default;

    // The event the application should see now, if any.
    std::optional<term::Event> filter_event(term::Event event);
    void on_resize();
    // Events held back during a query, oldest first; the caller takes them all.
    std::deque<term::Event>& held_events() { return held_events_; }
    std::deque<term::Event> take_held_events() { return std::exchange(held_events_, {}); }

    // Painting one frame (paint_image_overlays runs these).
    void prune(const ImageSources& sources);
    void begin_frame();
    bool render_still(term::Buffer& buf, std::string_view url, const SharedImage& image,
                      term::Rect area);
    void render_animation(term::Buffer& buf, std::string_view url,
                          const std::shared_ptr<const Animation>& animation, term::Rect area,
                          bool paused);
    void end_frame();
    void stop_encoder();

    // Bytes to write to the terminal before the frame's own: deletions of kitty images that
    // the frame no longer draws.
    std::string take_terminal_output() { return std::exchange(terminal_output_, {}); }

    // Detection state.
    bool enabled() const { return enabled_; }
    ImageMethod protocol() const { return protocol_; }
    CellSize cell_size() const { return cell_size_; }
    bool probed() const { return probed_; }
    bool probe_outstanding() const { return probe_.has_value(); }
    // When an outstanding query is given up (at the first frame from then on): the main loop
    // draws a frame by then, so that an Escape key held meanwhile is not held longer.
    std::optional<runtime::Instant> probe_deadline() const {
        return probe_ ? std::optional<runtime::Instant>(probe_deadline_) : std::nullopt;
    }

    // Painting state, for tests and benchmarks.
    const std::map<std::string, EncodedEntry, std::less<>>& entries() const { return entries_; }
    const std::deque<EncodedLruItem>& encoded_lru() const { return encoded_lru_; }
    const std::map<std::string, Playback, std::less<>>& playbacks() const { return playbacks_; }
    bool encoder_running() const { return encoder_.has_value(); }
    bool encoder_unavailable() const { return encoder_unavailable_; }
    std::uint64_t frame_number() const { return frame_number_; }

private:
    ImageRenderer(runtime::Runtime& rt, ProbeIo& io, Options options);

    void start_capability_probe();
    void finish_capability_probe();
    // Applies a method and size from a finished query, resetting the caches on a change.
    void apply_detection(ImageMethod method, CellSize size);
    void reset_to_defaults();
    std::optional<ImageMethod> resolve_method(std::optional<ImageMethod> detected) const;
    void trim_encoded_lru();
    void draw_encoding(term::Buffer& buf, const Encoding& e, term::Rect area);

    runtime::Runtime* rt_;
    ProbeIo* io_;
    Options options_;

    CellSize cell_size_;
    ImageMethod protocol_ = ImageMethod::Halfblocks;
    bool enabled_ = true;
    bool probed_ = false;
    bool cell_size_from_env_ = false;
    std::optional<ImageMethod> forced_protocol_;
    std::string_view query_ = kCapabilityQuery;
    std::optional<CapabilityProbe> probe_;
    runtime::Instant probe_deadline_{};
    bool requery_ = false;
    std::deque<term::Event> held_events_;

    std::optional<EncoderLink> encoder_;
    bool encoder_unavailable_ = false;
    std::map<std::string, EncodedEntry, std::less<>> entries_;
    std::deque<EncodedLruItem> encoded_lru_;
    std::map<std::string, Playback, std::less<>> playbacks_;
    std::uint64_t frame_number_ = 0;
    std::uint64_t generation_ = 0;

    // Kitty image ids drawn by the last frame and by the frame being painted.
    std::vector<std::uint32_t> kitty_shown_;
    std::vector<std::uint32_t> kitty_drawn_;
    std::string terminal_output_;
};

// One placement: what the preview cache or the drafts hold for the link, drawn into the area.
void paint_image_placement(const ImageSources& sources, term::Buffer& buf, std::string_view url,
                           term::Rect area, ImageRenderer& renderer);

// Paints every placement of a frame (elements with `url` and `rect`), in order.
template <class Placements>
void paint_image_overlays(const ImageSources& sources, term::Buffer& buf,
                          const Placements& placements, ImageRenderer& renderer) {
    renderer.prune(sources);
    renderer.begin_frame();
    for (const auto& p : placements)
        paint_image_placement(sources, buf, p.url, p.rect, renderer);
    renderer.end_frame();
}

}  // namespace lorvane::images
