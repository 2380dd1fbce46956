// Effects: everything the application core asks of the outside. `handle_app_event` returns
// them in the order decided; the main loop's effect dispatcher carries them out in that order
// and feeds every failure back as an AppEvent.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/types.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::app {

struct Effect : VariantAccess<Effect> {
    struct SetMouseCapture {
        bool enabled = false;
        bool operator==(const SetMouseCapture&) const = default;
    };
    struct CopyText {
        std::string text;
        bool operator==(const CopyText&) const = default;
    };
    struct PasteClipboardText {
        bool operator==(const PasteClipboardText&) const = default;
    };
    struct Radio {
        radio::RadioCommand command;
        bool operator==(const Radio&) const = default;
    };
    struct Voice {
        voice::VoiceCommand command;
        bool operator==(const Voice&) const = default;
    };
    struct Image {
        images::ImagePreviewRequest request;
        bool operator==(const Image&) const = default;
    };
    struct Attachment {
        attachments::AttachmentRequest request;
        bool operator==(const Attachment&) const = default;
    };
    // An image (or, when allowed, text) from the clipboard for that conversation and session.
    struct PasteClipboard {
        std::optional<ConversationKey> conversation;
        std::uint64_t session = 0;
        bool allow_text = false;
        bool operator==(const PasteClipboard&) const = default;
    };
    struct Connect {
        net::ConnectParams params;
        bool operator==(const Connect& other) const;
    };
    struct Request {
        net::OutgoingRequest request;
        bool operator==(const Request& other) const;
    };
    struct SaveConfig {
        config::ClientConfig config;
        bool operator==(const SaveConfig&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    using Value = std::variant<SetMouseCapture, CopyText, PasteClipboardText, Radio, Voice, Image,
                               Attachment, PasteClipboard, Connect, Request, SaveConfig, Quit>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, Effect>>>
    Effect(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const Effect&) const = default;
};

using Effects = std::vector<Effect>;

// The only way a protocol request leaves the App: appends Effect::Request carrying the request
// to send, an independent copy of it with its conversation (handed back in NetEvent::Sent and
// NetEvent::Failed), and the session it was made for. Checks nothing.
void queue_request(std::uint64_t session, std::optional<ConversationKey> conversation,
                   protocol::ClientRequest request, Effects& effects);

}  // namespace lorvane::app
