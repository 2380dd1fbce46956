// `Command`: one composer line read as a chat message or one slash command, with the argument
// forms of the /radio and /voice families. Plain values: parsing checks only the line's form,
// whether a command may run now is the App's decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lorvane/common/variant.hpp"

namespace lorvane::commands {

// What follows "/radio".
struct RadioSubcommand : VariantAccess<RadioSubcommand> {
    // Carries an explicit state, so repeating the command asks for the same state again rather
    // than flipping it.
    struct Listen {
        bool on = false;
        bool operator==(const Listen&) const = default;
    };
    struct Upload {
        std::string path;
        bool operator==(const Upload&) const = default;
    };
    struct Add {
        std::string link;
        bool operator==(const Add&) const = default;
    };
    // An empty struct: the choice of alternative is the whole message, and two values of it are
    // always equal.
    struct Queue {
        bool operator==(const Queue&) const = default;
    };
    struct Skip {
        bool operator==(const Skip&) const = default;
    };
    struct Remove {
        // The initial 0 is only a placeholder; whoever builds a Remove must supply the real id.
        std::uint64_t track_id = 0;  // never 0
        bool operator==(const Remove&) const = default;
    };
    struct Volume {
        // The type does not enforce the range, since a uint8_t goes up to 255; the code that fills
        // it in must.
        std::uint8_t percent = 0;  // 0 to 100
        bool operator==(const Volume&) const = default;
    };
    struct Mute {
        bool operator==(const Mute&) const = default;
    };
    struct Spectrum {
        // Three states: true and false set it, while an empty optional asks for the opposite of
        // the current state, which the receiver has to know.
        std::optional<bool> on;  // none: toggle
        bool operator==(const Spectrum&) const = default;
    };
    using Value = std::variant<Listen, Upload, Add, Queue, Skip, Remove, Volume, Mute, Spectrum>;

    Value value;

    // Not explicit, so code can return RadioSubcommand::Skip{} where a RadioSubcommand is
    // expected. The constraint limits this to the alternatives; an unconstrained template would
    // also compete with the copy constructor.
    template <AlternativeOf<Value> V>
    RadioSubcommand(V&& v) : value(std::forward<V>(v)) {}

    // Equal means the same alternative with equal fields: Remove with id 7 differs from Remove
    // with id 8, and Skip differs from Queue. An alternative without its own operator== would
    // leave this one deleted.
    bool operator==(const RadioSubcommand&) const = default;
};

// What follows "/voice".
struct VoiceSubcommand : VariantAccess<VoiceSubcommand> {
    struct Active {
        bool on = false;
        bool operator==(const Active&) const = default;
    };
    // A different type from the radio's Mute despite the shared name, so the two families cannot
    // be mixed up in a visitor.
    struct Mute {
        bool operator==(const Mute&) const = default;
    };
    struct Deafen {
        bool operator==(const Deafen&) const = default;
    };
    struct Members {
        bool operator==(const Members&) const = default;
    };
    struct Devices {
        bool operator==(const Devices&) const = default;
    };
    struct Key {
        // Kept as text and compared exactly, so "F3" and "f3" would be different values.
        std::string name;  // "F3" to "F12"
        bool operator==(const Key&) const = default;
    };
    struct Input {
        // An empty optional and an empty string are different values; only the former selects the
        // default.
        std::optional<std::string> device;  // none: the system default
        bool operator==(const Input&) const = default;
    };
    struct Output {
        std::optional<std::string> device;  // none: the system default
        bool operator==(const Output&) const = default;
    };
    // Applies to one named user, unlike the radio's volume. Its upper limit of 200 still fits in a
    // uint8_t.
    struct Volume {
        std::string user;
        std::uint8_t percent = 0;  // 0 to 200
        bool operator==(const Volume&) const = default;
    };
    struct Test {
        bool operator==(const Test&) const = default;
    };
    using Value =
        std::variant<Active, Mute, Deafen, Members, Devices, Key, Input, Output, Volume, Test>;

    // There is no default constructor, so a subcommand always starts out as a chosen alternative.
    Value value;

    template <AlternativeOf<Value> V>
    VoiceSubcommand(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const VoiceSubcommand&) const = default;
};

// Consumers pick the alternative with get_if or a visitor. /radio and /voice need two steps: first
// the family, then the alternative inside its `sub`.
struct Command : VariantAccess<Command> {
    struct Giphy {
        std::string query;  // trimmed, valid as a GIF search
        bool operator==(const Giphy&) const = default;
    };
    struct Emoji {
        std::string search;  // trimmed, may be empty
        bool operator==(const Emoji&) const = default;
    };
    struct Message {
        // Parsed text is at most kMaxParsedMessageBytes long, counted in bytes rather than
        // characters.
        std::string text;
        bool operator==(const Message&) const = default;
    };
    struct Join {
        std::string room;
        bool operator==(const Join&) const = default;
    };
    struct Create {
        std::string room;
        bool operator==(const Create&) const = default;
    };
    struct Leave {
        bool operator==(const Leave&) const = default;
    };
    struct Msg {
        // After parsing, this satisfies validate_username, which says nothing about whether such a
        // user exists.
        std::string user;
        // None means that only a user was given, which stays distinct from an empty text.
        std::optional<std::string> text;
        bool operator==(const Msg&) const = default;
    };
    struct Topic {
        std::string text;  // empty clears the topic
        bool operator==(const Topic&) const = default;
    };
    struct Kick {
        std::string user;
        bool operator==(const Kick&) const = default;
    };
    struct Ban {
        std::string user;
        bool operator==(const Ban&) const = default;
    };
    struct Unban {
        std::string user;
        bool operator==(const Unban&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Members {
        bool operator==(const Members&) const = default;
    };
    struct Help {
        bool operator==(const Help&) const = default;
    };
    struct Notices {
        bool operator==(const Notices&) const = default;
    };
    struct Typing {
        bool on = false;
        bool operator==(const Typing&) const = default;
    };
    struct Mouse {
        bool on = false;
        bool operator==(const Mouse&) const = default;
    };
    // Has no default value because RadioSubcommand has none. A Skip must be wrapped in Radio
    // before it can become a Command, as it is not itself an alternative of Command.
    struct Radio {
        RadioSubcommand sub;
        bool operator==(const Radio&) const = default;
    };
    struct Voice {
        VoiceSubcommand sub;
        bool operator==(const Voice&) const = default;
    };
    struct Image {
        std::string argument;  // trimmed, may be empty
        bool operator==(const Image&) const = default;
    };
    // Same shape as Image but its own type, so the receiver can tell which of the two commands was
    // typed.
    struct Attach {
        std::string argument;  // trimmed, may be empty
        bool operator==(const Attach&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    using Value =
        std::variant<Giphy, Emoji, Message, Join, Create, Leave, Msg, Topic, Kick, Ban, Unban, List,
                     Members, Help, Notices, Typing, Mouse, Radio, Voice, Image, Attach, Quit>;

    Value value;

    // Accepts the alternatives listed in Value, so a new command must be added to that list before
    // it can be returned as a Command.
    template <AlternativeOf<Value> V>
    Command(V&& v) : value(std::forward<V>(v)) {}

    // Compares nested subcommands too, so two Radio commands are equal only if their `sub` values
    // are.
    bool operator==(const Command&) const = default;
};

}  // namespace lorvane::commands
