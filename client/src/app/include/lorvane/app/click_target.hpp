// What a click on a drawn region selects or triggers, and the regions of one frame. The
// drawing code pushes them; the application core hit-tests mouse events against the list of
// the last frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/conversation.hpp"
#include "lorvane/term/geometry.hpp"

namespace lorvane::app {

// Tags each clickable thing with its own small struct, so the alternative held says what was hit
// and its fields say which one. Drawing code wraps an alternative in a ClickTarget and pairs it
// with a rectangle as a ClickRegion; a later hit test hands back the target, and the handler
// branches on the alternative. Targets carry ids, keys, urls or indexes rather than pointers, so
// they own what they need and stay readable after the drawing that made them. Equality runs
// through every level, from alternative to region.
struct ClickTarget : VariantAccess<ClickTarget> {
    struct GifAction {
        std::uint64_t search_id = 0;
        std::uint8_t action = 0;
        // Each alternative needs its own equality: the variant's comparison is built from them,
        // and one alternative without it would take away ClickTarget's.
        bool operator==(const GifAction&) const = default;
    };
    struct EmojiButton {
        // With no fields, two values are always equal; the type alone is the whole message.
        bool operator==(const EmojiButton&) const = default;
    };
    struct Sidebar {
        bool operator==(const Sidebar&) const = default;
    };
    struct MessagePane {
        bool operator==(const MessagePane&) const = default;
    };
    struct OverlayPanel {
        bool operator==(const OverlayPanel&) const = default;
    };
    struct Conversation {
        // Names the conversation by key instead of by its row, so the target keeps its meaning
        // when the list is reordered.
        protocol::ConversationKey key;
        bool operator==(const Conversation&) const = default;
    };
    struct Message {
        std::uint64_t message_id = 0;
        bool operator==(const Message&) const = default;
    };
    struct ImagePreview {
        // The id is kept beside the url, so the same picture shown in two messages gives two
        // unequal targets.
        std::uint64_t message_id = 0;
        std::string url;
        bool operator==(const ImagePreview&) const = default;
    };
    struct HidePreview {
        std::string url;
        bool operator==(const HidePreview&) const = default;
    };
    struct LoadImage {
        std::string url;
        bool operator==(const LoadImage&) const = default;
    };
    struct TogglePause {
        // toggle_preview_pause takes a url of either kind: a draft link such as "lorvane-draft:7"
        // or that of a cached animation.
        std::string url;
        bool operator==(const TogglePause&) const = default;
    };
    struct ClearDraft {
        bool operator==(const ClearDraft&) const = default;
    };
    struct DraftPreview {
        std::uint64_t draft_id = 0;
        bool operator==(const DraftPreview&) const = default;
    };
    struct Reaction {
        std::uint64_t message_id = 0;
        std::string key;
        bool operator==(const Reaction&) const = default;
    };
    // A byte position in the composer, or in login field 1 to 4 when one is given.
    struct TextCursor {
        // Counts bytes, not characters or columns: in UTF-8 text, the position just after a
        // leading "é" is 2.
        std::uint64_t position = 0;
        std::optional<std::uint64_t> login_field;
        bool operator==(const TextCursor&) const = default;
    };
    struct LoginMode {
        bool register_mode = false;
        bool operator==(const LoginMode&) const = default;
    };
    struct LoginSubmit {
        bool operator==(const LoginSubmit&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    struct OverlayItem {
        std::uint64_t index = 0;
        bool operator==(const OverlayItem&) const = default;
    };
    struct CloseOverlay {
        bool operator==(const CloseOverlay&) const = default;
    };
    struct CancelReply {
        bool operator==(const CancelReply&) const = default;
    };
    struct CommandPopup {
        bool operator==(const CommandPopup&) const = default;
    };
    struct CommandSuggestion {
        std::uint64_t index = 0;
        bool operator==(const CommandSuggestion&) const = default;
    };
    struct DismissCommandPopup {
        bool operator==(const DismissCommandPopup&) const = default;
    };
    struct MessageAction {
        std::uint8_t action = 0;
        bool operator==(const MessageAction&) const = default;
    };
    struct RadioTune {
        std::uint64_t room_id = 0;
        bool operator==(const RadioTune&) const = default;
    };
    struct RadioMute {
        bool operator==(const RadioMute&) const = default;
    };
    struct RadioSkip {
        std::uint64_t room_id = 0;
        bool operator==(const RadioSkip&) const = default;
    };
    struct RadioQueue {
        std::uint64_t room_id = 0;
        bool operator==(const RadioQueue&) const = default;
    };
    struct RadioVolume {
        bool operator==(const RadioVolume&) const = default;
    };
    struct RadioSpectrum {
        bool operator==(const RadioSpectrum&) const = default;
    };
    struct VoiceJoin {
        std::uint64_t room_id = 0;
        bool operator==(const VoiceJoin&) const = default;
    };
    struct VoiceLeave {
        bool operator==(const VoiceLeave&) const = default;
    };
    struct VoiceMute {
        bool operator==(const VoiceMute&) const = default;
    };
    struct VoiceDeafen {
        bool operator==(const VoiceDeafen&) const = default;
    };
    struct VoiceMembers {
        std::uint64_t room_id = 0;
        bool operator==(const VoiceMembers&) const = default;
    };
    struct VoiceUserVolume {
        std::string user;
        bool operator==(const VoiceUserVolume&) const = default;
    };
    // No device: the system default.
    struct VoiceInputDevice {
        // Absent and an empty string are different values and compare unequal; only absent selects
        // the default.
        std::optional<std::string> device;
        bool operator==(const VoiceInputDevice&) const = default;
    };
    struct VoiceOutputDevice {
        std::optional<std::string> device;
        bool operator==(const VoiceOutputDevice&) const = default;
    };

    using Value = std::variant<
        GifAction, EmojiButton, Sidebar, MessagePane, OverlayPanel, Conversation, Message,
        ImagePreview, HidePreview, LoadImage, TogglePause, ClearDraft, DraftPreview, Reaction,
        TextCursor, LoginMode, LoginSubmit, Quit, OverlayItem, CloseOverlay, CancelReply,
        CommandPopup, CommandSuggestion, DismissCommandPopup, MessageAction, RadioTune, RadioMute,
        RadioSkip, RadioQueue, RadioVolume, RadioSpectrum, VoiceJoin, VoiceLeave, VoiceMute,
        VoiceDeafen, VoiceMembers, VoiceUserVolume, VoiceInputDevice, VoiceOutputDevice>;

    // Declaring the constructor below removes the default one, so a target cannot exist without a
    // chosen alternative.
    Value value;

    // Not explicit, so ClickTarget::Message{42} can be passed where a target is expected.
    // ClickTarget itself is excluded, which leaves copying and moving to the implicit
    // constructors. Temporaries are moved in, strings included.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ClickTarget>>>
    ClickTarget(V&& v) : value(std::forward<V>(v)) {}

    // Compares which alternative is held before its fields: LoadImage{"a"} and TogglePause{"a"}
    // differ despite equal urls. The base class takes part too, so it must stay comparable.
    bool operator==(const ClickTarget&) const = default;
};

// Derived from the variant, so it follows when an alternative is added; with the present 39,
// indexes run from 0 to 38.
inline constexpr std::size_t CLICK_TARGET_KINDS = std::variant_size_v<ClickTarget::Value>;

// A target and the cells it covers. Regions of one frame are kept in drawing order, so a
// region drawn later covers the ones drawn before it.
struct ClickRegion {
    // Has no default, so a region must be built with its target. If a Message region is pushed
    // after a MessagePane region around it, a click on the shared cells yields the Message.
    ClickTarget target;
    term::Rect rect;

    // Lets whole region lists be compared, as ShownClickRegions does; order counts, since it
    // decides which region wins.
    bool operator==(const ClickRegion&) const = default;
};

}  // namespace lorvane::app
