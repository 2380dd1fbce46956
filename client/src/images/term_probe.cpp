// Detection of the terminal's drawing method and cell size.
#include "term_probe.hpp"

#include <cstdlib>
#include <utility>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/common/variant.hpp"

namespace lorvane::images {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kKittyAnswerStart = "\x1b_Gi=31;";
constexpr std::string_view kStringEnd = "\x1b\\";
constexpr std::string_view kAttributesStart = "\x1b[?";
constexpr std::string_view kCellSizeStart = "\x1b[6;";
constexpr std::string_view kStatusAnswer = "\x1b[0n";

// Bytes 0x40 to 0x7E end a control sequence. '[' (0x5B) lies in that range too, so both callers
// deal with the two-byte introducer before asking.
bool is_final_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x40 && b <= 0x7E;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// An optional "+", then one or more ASCII digits, within u16.
std::optional<std::uint16_t> parse_u16(std::string_view s, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v is at most 65535 before the next multiplication and
        // cannot overflow 32 bits. "65536" fails on its last digit.
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

bool valid_cell_size(std::uint16_t width, std::uint16_t height) {
    return width >= 1 && width <= 128 && height >= 1 && height <= 256;
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
// The size test comes first because s.size() - p.size() would wrap around for a shorter s.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

enum class ReplyKind { Wait, Answer, NotAnswer };

// Judges the reply collected so far, which begins with Escape. It runs after each added character,
// so a key sequence that turns out not to be an answer is given up at the first character that
// proves it.
ReplyKind classify_reply(std::string_view r) {
    if (r.size() == 1) return ReplyKind::Wait;
    if (r.size() == 2) {
        return (r[1] == '_' || r[1] == '[') ? ReplyKind::Wait : ReplyKind::NotAnswer;
    }
    // The limit applies only to unfinished replies. One that is completed by its last byte is
    // judged by its content, whatever its length.
    const bool may_wait = r.size() <= kMaxReplyBytes;
    if (starts_with(r, "\x1b[")) {
        if (!is_final_byte(r.back())) return may_wait ? ReplyKind::Wait : ReplyKind::NotAnswer;
        // The start and the final byte must both fit: "\x1b[?62;4c" is an answer, while "\x1b[A"
        // is complete but goes back as key presses.
        const bool answer = (starts_with(r, kAttributesStart) && r.back() == 'c') ||
                            (starts_with(r, kCellSizeStart) && r.back() == 't') ||
                            r == kStatusAnswer;
        return answer ? ReplyKind::Answer : ReplyKind::NotAnswer;
    }
    if (starts_with(r, "\x1b_G")) {
        if (ends_with(r, kStringEnd)) {
            // An error text after the "i=31;" start counts as an answer too. The parser turns it
            // into Other, so it is swallowed instead of reaching the application as typed keys.
            return (r.size() >= 8 && starts_with(r, kKittyAnswerStart)) ? ReplyKind::Answer
                                                                        : ReplyKind::NotAnswer;
        }
        return may_wait ? ReplyKind::Wait : ReplyKind::NotAnswer;
    }
    return ReplyKind::NotAnswer;
}

// Key presses without Control or Alt whose key is a character or Escape: the character.
std::optional<char32_t> candidate_char(const term::Event& event) {
    const auto* key = std::get_if<term::KeyEvent>(&event);
    if (key == nullptr || key->kind == term::KeyKind::Release) return std::nullopt;
    if (key->modifiers.control() || key->modifiers.alt()) return std::nullopt;
    // Escape arrives as a key code of its own; it is mapped back to its character so that the
    // reply can be rebuilt as bytes.
    if (key->code == term::KeyCode::Esc) return U'\x1b';
    if (key->code == term::KeyCode::Char) return key->ch;
    return std::nullopt;
}

// The order of the answers does not matter for the method: kitty replaces sixel, and sixel is
// taken only when nothing was detected yet. A cell size out of range is ignored and leaves an
// earlier one in place. Status marks the probe as done.
void apply_response(CapabilityProbe& probe, const CapabilityResponse& response) {
    std::visit(Overloaded{
                   [&](const CapabilityResponse::KittyAcknowledged&) {
                       probe.detected = ImageMethod::Kitty;
                   },
                   [&](const CapabilityResponse::SixelListed&) {
                       if (!probe.detected) probe.detected = ImageMethod::Sixel;
                   },
                   [&](const CapabilityResponse::ReportedCellSize& s) {
                       if (valid_cell_size(s.width, s.height)) {
                           probe.cell_size = CellSize{s.width, s.height};
                       }
                   },
                   [&](const CapabilityResponse::Status&) { probe.done = true; },
                   [](const CapabilityResponse::Other&) {},
               },
               response.value);
}

}  // namespace

// The length of buf_ is the state: empty means outside an answer, one byte means Escape was seen,
// and two or more mean inside a sequence whose kind is buf_[1].
std::optional<CapabilityResponse> CapabilityReplyParser::push(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (buf_.empty()) {
        if (c == kEsc) buf_.push_back(c);
        return std::nullopt;
    }
    if (buf_.size() == 1) {
        if (c == '[' || c == '_') {
            buf_.push_back(c);
        } else {
            buf_.clear();
            // In "\x1b\x1b[0n" the second Escape may be the real start, so it is kept and the
            // status answer is still recognised.
            if (c == kEsc) buf_.push_back(c);
        }
        return std::nullopt;
    }
    // Only the '[' form restarts on Escape. In the '_' form an Escape may be the first half of the
    // closing "\x1b\\" and has to be stored.
    const bool csi = buf_[1] == '[';
    if (csi && c == kEsc) {  // a broken sequence: the escape starts anew
        buf_.assign(1, c);
        return std::nullopt;
    }
    buf_.push_back(c);
    const bool complete = csi ? is_final_byte(c) : ends_with(buf_, kStringEnd);
    if (complete) {
        std::optional<CapabilityResponse> r = classify();
        buf_.clear();
        return r;
    }
    // Tested after completion, so an answer that ends exactly on byte 1025 is still classified.
    // Otherwise the buffer is dropped and the bytes that follow are ignored until the next Escape.
    if (buf_.size() > kMaxAnswer) buf_.clear();
    return std::nullopt;
}

// Expects a complete sequence in buf_, as push ensures; the fixed offsets and subtractions below
// rely on it.
std::optional<CapabilityResponse> CapabilityReplyParser::classify() const {
    const std::string_view s = buf_;
    if (s[1] == '_') {
        if (!starts_with(s, kKittyAnswerStart))
            return CapabilityResponse{CapabilityResponse::Other{}};
        // Cuts off the 8-byte start and the 2-byte end: the 12 bytes of "\x1b_Gi=31;OK\x1b\\"
        // leave "OK". The start ends in ';', so it cannot overlap the end and the length cannot
        // wrap.
        const std::string_view text = s.substr(
            kKittyAnswerStart.size(), s.size() - kKittyAnswerStart.size() - kStringEnd.size());
        if (text == "OK") return CapabilityResponse{CapabilityResponse::KittyAcknowledged{}};
        return CapabilityResponse{CapabilityResponse::Other{}};
    }
    if (s == kStatusAnswer) return CapabilityResponse{CapabilityResponse::Status{}};
    if (starts_with(s, kAttributesStart) && s.back() == 'c') {
        std::string_view params =
            s.substr(kAttributesStart.size(), s.size() - kAttributesStart.size() - 1);
        // Compares whole fields, so "62;4;6" lists sixel but "62;14" does not. For the last field
        // cut is npos, and substr then takes all that is left.
        for (;;) {
            const auto cut = params.find(';');
            if (params.substr(0, cut) == "4")
                return CapabilityResponse{CapabilityResponse::SixelListed{}};
            if (cut == std::string_view::npos) break;
            params.remove_prefix(cut + 1);
        }
        return CapabilityResponse{CapabilityResponse::Other{}};
    }
    if (starts_with(s, kCellSizeStart) && s.back() == 't') {
        const std::string_view params =
            s.substr(kCellSizeStart.size(), s.size() - kCellSizeStart.size() - 1);
        const auto cut = params.find(';');
        if (cut != std::string_view::npos) {
            // The terminal sends the height first: "\x1b[6;20;10t" is 10 wide and 20 high. A third
            // number makes the second parse fail, and the answer becomes Other. The range is
            // checked later, in apply_response.
            const auto height = parse_u16(params.substr(0, cut), false);
            const auto width = parse_u16(params.substr(cut + 1), false);
            if (height && width) {
                return CapabilityResponse{CapabilityResponse::ReportedCellSize{*width, *height}};
            }
        }
    }
    return CapabilityResponse{CapabilityResponse::Other{}};
}

// The name is copied because getenv needs a terminated string, and the value because later changes
// to the environment may overwrite it. A value that is not valid UTF-8 counts as unset.
EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
}

// Letter case is ignored but blanks are not, so "KITTY" matches and " kitty" does not. An unknown
// value acts like an unset one.
ImageProtocol parse_image_protocol(const std::optional<std::string>& value) {
    if (!value) return ImageProtocol::Auto;
    const std::string v = ascii_lowered(*value);
    if (v == "off") return ImageProtocol::Off;
    if (v == "halfblocks") return ImageProtocol::Halfblocks;
    if (v == "sixel") return ImageProtocol::Sixel;
    if (v == "kitty") return ImageProtocol::Kitty;
    if (v == "iterm2") return ImageProtocol::Iterm2;
    return ImageProtocol::Auto;
}

// Width comes first here, unlike in the terminal's answer: " 10x20 " gives width 10 and height 20.
// Blanks are trimmed only at the ends, so "10 x 20" is refused, as is "200x20", whose width is
// above 128.
std::optional<CellSize> parse_cell_size(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view v = trim(*value);
    const auto cut = v.find_first_of("xX");
    if (cut == std::string_view::npos) return std::nullopt;
    const auto width = parse_u16(v.substr(0, cut), true);
    const auto height = parse_u16(v.substr(cut + 1), true);
    if (!width || !height || !valid_cell_size(*width, *height)) return std::nullopt;
    return CellSize{*width, *height};
}

// The TERM tests come before the iTerm2 choice, so a kitty, ghostty or foot terminal keeps its
// detected method even when TERM_PROGRAM says "WezTerm". For iTerm.app and WezTerm the result is
// Iterm2 even if nothing was detected.
std::optional<ImageMethod> apply_term_overrides(std::optional<ImageMethod> detected,
                                                std::string_view term,
                                                std::string_view term_program) {
    if (term.find("kitty") != std::string_view::npos) return detected;
    if (term.find("ghostty") != std::string_view::npos) return detected;
    if (term_program == "ghostty") return detected;
    if (term == "foot" || term == "foot-extra") return detected;
    if (term_program == "iTerm.app" || term_program == "WezTerm") return ImageMethod::Iterm2;
    return detected;
}

bool inside_multiplexer(const std::optional<std::string>& tmux,
                        const std::optional<std::string>& sty,
                        const std::optional<std::string>& term) {
    // A variable that is present but empty counts as unset.
    const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    const std::string_view t = term ? std::string_view(*term) : std::string_view();
    return set(tmux) || set(sty) || t.starts_with("tmux") || t.starts_with("screen");
}

std::string_view capability_query(bool in_multiplexer) {
    return in_multiplexer ? kMultiplexerCapabilityQuery : kCapabilityQuery;
}

// The decoder resolves "\x1b[" or "\x1b_" that waited longer than its escape time-out (an
// answer split across slow reads) as Alt+"[" or Alt+"_": such a key may start an answer too.
// The key itself is what goes back to the application when no answer follows.
std::optional<std::string_view> split_answer_start(const CapabilityProbe& probe,
                                                   const term::Event& event) {
    const auto* key = std::get_if<term::KeyEvent>(&event);
    // Only tried while no reply is being collected, and only with Alt as the sole modifier. In the
    // middle of a reply an Alt key is passed on like other keys.
    if (!probe.reply.empty() || key == nullptr || key->kind == term::KeyKind::Release ||
        key->code != term::KeyCode::Char || key->modifiers != term::kAlt) {
        return std::nullopt;
    }
    if (key->ch == U'[') return std::string_view("\x1b[");
    if (key->ch == U'_') return std::string_view("\x1b_");
    return std::nullopt;
}

// Adds one event to the reply or passes it on. Every event that went into the reply is also kept
// in reply_events, so a false start can be handed back: Escape then 'j' gives "\x1bj", and both
// keys move to passed_events in order. An event that cannot belong to a reply is passed on at once
// and does not interrupt the one being collected.
void feed_capability_reply(CapabilityProbe& probe, term::Event event) {
    // Both results are taken before the event is moved away below.
    const std::optional<char32_t> ch = candidate_char(event);
    const std::optional<std::string_view> start = split_answer_start(probe, event);
    if (start) {
        probe.reply = *start;
    } else if (!ch || (probe.reply.empty() && *ch != U'\x1b')) {
        probe.passed_events.push_back(std::move(event));
        return;
    } else {
        append_utf8(probe.reply, *ch);
    }
    probe.reply_events.push_back(std::move(event));
    switch (classify_reply(probe.reply)) {
        case ReplyKind::Wait:
            return;
        case ReplyKind::Answer: {
            // A new parser for each answer, so nothing left from an earlier one can affect it.
            CapabilityReplyParser parser;
            for (char c : probe.reply) {
                if (auto r = parser.push(static_cast<std::uint8_t>(c))) apply_response(probe, *r);
            }
            probe.reply.clear();
            probe.reply_events.clear();
            return;
        }
        case ReplyKind::NotAnswer:
            for (auto& e : probe.reply_events)
                probe.passed_events.push_back(std::move(e));
            probe.reply_events.clear();
            probe.reply.clear();
            return;
    }
}

// Keys of an unfinished reply go after the passed events, so a lone Escape pressed during the
// probe is not lost. The done flag is not carried over; a caller that needs it must read it before
// this call.
ProbeOutcome probe_outcome(CapabilityProbe&& probe) {
    ProbeOutcome out;
    out.events = std::move(probe.passed_events);
    for (auto& e : probe.reply_events)
        out.events.push_back(std::move(e));
    out.detected = probe.detected;
    out.cell_size = probe.cell_size;
    return out;
}

// The renderer's detection half.

ImageRenderer::ImageRenderer(runtime::Runtime& rt, ProbeIo& io, Options options)
    : rt_(&rt), io_(&io), options_(std::move(options)) {}

// Decides the drawing method once at start-up. Off, Halfblocks, a forced method with a cell size
// from the environment, and a missing terminal all return before probed_ is set, and on_resize
// then does nothing.
ImageRenderer ImageRenderer::create(runtime::Runtime& rt, ProbeIo& io, Options options) {
    ImageRenderer r(rt, io, std::move(options));
    const EnvLookup& env = r.options_.env;
    // Read once: the query is the same at start-up and after every resize.
    r.query_ = capability_query(inside_multiplexer(env("TMUX"), env("STY"), env("TERM")));
    const ImageProtocol wanted = parse_image_protocol(env(kImageProtocolVar));
    if (wanted == ImageProtocol::Off) {
        r.enabled_ = false;
        return r;
    }
    if (wanted == ImageProtocol::Halfblocks) return r;
    const std::optional<CellSize> env_size = parse_cell_size(env(kImageCellSizeVar));
    switch (wanted) {
        case ImageProtocol::Sixel:
            r.forced_protocol_ = ImageMethod::Sixel;
            break;
        case ImageProtocol::Kitty:
            r.forced_protocol_ = ImageMethod::Kitty;
            break;
        case ImageProtocol::Iterm2:
            r.forced_protocol_ = ImageMethod::Iterm2;
            break;
        default:
            break;
    }
    // Recorded for an unforced protocol too: a size set by the user is not replaced after a
    // resize.
    r.cell_size_from_env_ = env_size.has_value();
    if (r.forced_protocol_ && env_size) {
        r.protocol_ = *r.forced_protocol_;
        r.cell_size_ = *env_size;
        return r;
    }
    if (!io.is_terminal()) return r;
    // Set before the write, so a failed query at start-up does not stop on_resize from asking
    // again.
    r.probed_ = true;

    CapabilityProbe probe;
    if (io.write(r.query_)) {
        // One deadline covers all reads, so keys typed meanwhile cannot prolong the probe.
        const runtime::Instant deadline = rt.now() + kProbeLimit;
        while (!probe.done) {
            const runtime::Instant now = rt.now();
            if (now >= deadline) break;
            // Rounded up: with 0.4 ms left the read gets 1 ms, where rounding down would give a
            // limit of zero.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            Result<std::optional<term::Event>> ev = io.read_event(left);
            // A failed read or one without an event ends the probe, but the answers received so
            // far are still used below.
            if (!ev || !*ev) break;
            feed_capability_reply(probe, std::move(**ev));
        }
    }
    ProbeOutcome outcome = probe_outcome(std::move(probe));
    for (auto& e : outcome.events)
        r.held_events_.push_back(std::move(e));
    const std::optional<ImageMethod> method = r.resolve_method(outcome.detected);
    const std::optional<CellSize> size = env_size ? env_size : outcome.cell_size;
    // Both are needed. If either is unknown, the renderer keeps its initial method and size.
    if (method && size) {
        r.protocol_ = *method;
        r.cell_size_ = *size;
    }
    return r;
}

std::optional<ImageMethod> ImageRenderer::resolve_method(
    std::optional<ImageMethod> detected) const {
    if (forced_protocol_) return forced_protocol_;
    // The strings from value_or are temporaries that live until the end of this statement; the
    // views into them are not kept.
    return apply_term_overrides(detected, options_.env("TERM").value_or(""),
                                options_.env("TERM_PROGRAM").value_or(""));
}

// Without a running probe the event comes straight back. During one, at most one event is returned
// per call and further ones wait in held_events_; nullopt means there is nothing to handle yet.
std::optional<term::Event> ImageRenderer::filter_event(term::Event event) {
    if (probe_) {
        feed_capability_reply(*probe_, std::move(event));
        for (auto& e : probe_->passed_events)
            held_events_.push_back(std::move(e));
        // The loop leaves moved-from events behind, which would otherwise be delivered again on
        // the next call.
        probe_->passed_events.clear();
        if (probe_->done) finish_capability_probe();
    } else {
        return event;
    }
    if (held_events_.empty()) return std::nullopt;
    term::Event first = std::move(held_events_.front());
    held_events_.pop_front();
    return first;
}

void ImageRenderer::on_resize() {
    if (!probed_ || cell_size_from_env_) return;
    // Answers to the running query may describe the old size. The resize is only noted, and
    // finish_capability_probe then asks again.
    if (probe_) {
        requery_ = true;
        return;
    }
    // Skipped when the defaults are already in force, since the reset empties the caches and stops
    // the encoder.
    if (protocol_ != ImageMethod::Halfblocks || cell_size_ != CellSize{}) reset_to_defaults();
    start_capability_probe();
}

void ImageRenderer::reset_to_defaults() {
    apply_detection(ImageMethod::Halfblocks, CellSize{});
}

// The caches and the encoder are dropped together with the old method and size, so that nothing
// made for them is drawn under the new ones.
void ImageRenderer::apply_detection(ImageMethod method, CellSize size) {
    protocol_ = method;
    cell_size_ = size;
    entries_.clear();
    encoded_lru_.clear();
    stop_encoder();
}

void ImageRenderer::start_capability_probe() {
    if (!io_->write(query_)) return;
    // Created only once the query is written; after a failed write filter_event goes on returning
    // events unchanged.
    probe_.emplace();
    probe_deadline_ = rt_->now() + kProbeLimit;
    requery_ = false;
}

void ImageRenderer::finish_capability_probe() {
    if (!probe_) return;
    // Read before probe_ is moved from and reset.
    const bool done = probe_->done;
    ProbeOutcome outcome = probe_outcome(std::move(*probe_));
    probe_.reset();
    for (auto& e : outcome.events)
        held_events_.push_back(std::move(e));
    // The outcome is dropped, except for its events, because the terminal was resized after the
    // query.
    if (requery_) {
        start_capability_probe();
        return;
    }
    // Without the status answer the replies may be incomplete, so the current settings stay. This
    // is stricter than create, which uses partial answers.
    if (!done) return;
    const std::optional<ImageMethod> method = resolve_method(outcome.detected);
    if (method && outcome.cell_size && (*method != protocol_ || *outcome.cell_size != cell_size_)) {
        apply_detection(*method, *outcome.cell_size);
    }
}

}  // namespace lorvane::images
