// The one modal panel that may be open over the main screen. It is replaced only through
// `set_overlay` (overlays.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

// Holds the state of the open panel as one variant, so two panels can never be open together and a
// panel's query or selection vanishes when another replaces it. Having no panel is itself an
// alternative, None, so closing means storing None. Panels that refer to a message, room or notice
// keep its id, not a pointer.
struct Overlay : VariantAccess<Overlay> {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Gif {
        std::uint64_t search_id = 0;
        bool operator==(const Gif&) const = default;
    };
    struct Emoji {
        std::string query;  // at most 64 bytes
        std::size_t selection = 0;
        bool react = false;  // react to the selected message instead of inserting
        bool operator==(const Emoji&) const = default;
    };
    struct Image {
        std::string url;
        bool operator==(const Image&) const = default;
    };
    struct MessageActions {
        std::uint64_t message_id = 0;
        // The numbers match kReplyAction, kReactAction and kCopyAction in overlays.hpp; reordering
        // the menu means changing both.
        std::size_t selection = 0;  // 0 Reply, 1 React, 2 Copy
        std::uint16_t column = 0;   // of the click that opened the menu
        std::uint16_t row = 0;
        bool operator==(const MessageActions&) const = default;
    };
    struct Conversations {
        std::string query;  // at most 64 bytes
        std::size_t selection = 0;
        bool operator==(const Conversations&) const = default;
    };
    struct Reactions {
        // Runs below quick_reaction_count: 0 to 5 for the six reactions, and 6 for "More emoji..."
        // with "emoji-reactions".
        std::size_t selection = 0;
        bool operator==(const Reactions&) const = default;
    };
    struct Members {
        bool operator==(const Members&) const = default;
    };
    struct RadioQueue {
        std::uint64_t room_id = 0;
        bool operator==(const RadioQueue&) const = default;
    };
    struct VoiceMembers {
        std::uint64_t room = 0;
        bool operator==(const VoiceMembers&) const = default;
    };
    struct VoiceDevices {
        bool operator==(const VoiceDevices&) const = default;
    };
    struct Rooms {
        std::vector<protocol::RoomInfo> rows;  // of the last list-rooms reply
        // An index into `rows`; it is 0 even when `rows` is empty, so check the size before
        // indexing.
        std::size_t selection = 0;
        bool operator==(const Rooms&) const = default;
    };
    struct Help {
        bool operator==(const Help&) const = default;
    };
    struct Notices {
        std::size_t selection = 0;
        bool operator==(const Notices&) const = default;
    };
    struct RetryConfirm {
        std::uint64_t notice_id = 0;
        // Starts false, so confirming needs a deliberate move to the retrying choice unless the
        // creator sets it.
        bool retry = false;  // the retrying choice is selected
        bool operator==(const RetryConfirm&) const = default;
    };
    using Value =
        std::variant<None, Gif, Emoji, Image, MessageActions, Conversations, Reactions, Members,
                     RadioQueue, VoiceMembers, VoiceDevices, Rooms, Help, Notices, RetryConfirm>;

    Value value;

    // Implicit, so a bare Overlay::Help{} can be passed where an Overlay is expected. Excluding
    // Overlay itself leaves copies and moves to the implicit constructors. There is no default
    // constructor: an empty overlay must be spelled None.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, Overlay>>>
    Overlay(V&& v) : value(std::forward<V>(v)) {}

    bool is_open() const { return !is<None>(); }

    // Compares contents too: two Emoji panels at selections 0 and 1 are unequal.
    bool operator==(const Overlay&) const = default;
};

}  // namespace lorvane::app
