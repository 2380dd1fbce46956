// AppEvent: the one input of the application core. The main loop builds it from terminal
// input, the workers' events, the tick and the reports of each drawn frame; the effect
// dispatcher builds it for every effect that could not be carried out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/click_target.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/conversation.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/runtime/instant.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::app {

// An instant of the runtime's clock.
using runtime::Instant;

struct AppEvent : VariantAccess<AppEvent> {
    struct Key {
        term::KeyEvent key;
    };
    struct Mouse {
        term::MouseEvent mouse;
    };
    // What the frame just drawn reported: the message view's scroll offset when the drawing
    // moved it, and every clickable region in drawing order. The regions are shared, never
    // copied: the loop reports the same frame again on every turn that does not draw.
    struct ClickRegions {
        std::optional<std::uint64_t> drawn_scroll;
        std::shared_ptr<const std::vector<ClickRegion>> regions;
    };
    struct Paste {
        std::string text;
    };
    struct Network {
        net::NetEvent event;
    };
    struct Radio {
        radio::RadioEvent event;
    };
    struct Voice {
        voice::VoiceEvent event;
    };
    struct Image {
        images::ImagePreviewReply reply;
    };
    struct Attachment {
        attachments::AttachmentEvent event;
    };
    // A clipboard picture for the conversation (and session) that asked for it.
    struct ClipboardImage {
        protocol::ConversationKey conversation;
        attachments::AttachmentSource::ClipboardImage image;
        std::uint64_t session = 0;
    };
    struct Tick {
        Instant now;
    };
    struct Resize {
        std::uint16_t columns = 0;
        std::uint16_t rows = 0;
    };
    struct MessageViewport {
        std::uint64_t visible_rows = 0;
        std::uint64_t total_lines = 0;
    };
    struct OverlayScrollLimit {
        std::uint64_t max_scroll = 0;
    };
    // What carrying out an effect came to, for the App to take in (the effect dispatcher writes
    // nothing of the App itself).
    // A status line to show; its lifetime counts from the latest tick, or from the instant the
    // dispatcher read when it is given.
    struct EffectStatus {
        std::string text;
        bool error = true;
        std::optional<Instant> from;
        std::chrono::steady_clock::duration lifetime{};
    };
    // The terminal did not switch mouse reporting: capture is off, whatever was asked, and the
    // status line says why.
    struct MouseCaptureFailed {
        std::string status;
    };
    // A request the network task never took: each feature withdraws what it filed for it. The
    // failure itself follows as NetEvent::Failed.
    struct RequestUnsent {
        protocol::ClientRequest request;
    };
    using Value = std::variant<Key, Mouse, ClickRegions, Paste, Network, Radio, Voice, Image,
                               Attachment, ClipboardImage, Tick, Resize, MessageViewport,
                               OverlayScrollLimit, EffectStatus, MouseCaptureFailed, RequestUnsent>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AppEvent>>>
    AppEvent(V&& v) : value(std::forward<V>(v)) {}
};

}  // namespace lorvane::app
