// The commands the voice worker takes and the events it reports: the records the application
// core and the main loop exchange with it (no audio, no QUIC here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/protocol/records.hpp"
#include "lorvane/protocol/secret_string.hpp"
#include "lorvane/voice/audio/audio_event.hpp"

namespace lorvane::voice {

// Reported by the main loop for a command the worker can no longer take.
inline constexpr std::string_view kWorkerUnavailable = "Voice worker is unavailable";

// Each command holds its strings, lists and token as its own members, so a queued command does not
// depend on buffers of the sender. A new kind needs both a struct here and an entry in `Value`;
// without the entry the converting constructor does not accept it.
struct VoiceCommand : VariantAccess<VoiceCommand> {
    struct SetServer {
        config::ServerEndpoint endpoint;
        bool operator==(const SetServer&) const = default;
    };
    struct Join {
        protocol::SecretString token;
        std::string ptt_key;
        std::vector<protocol::VoiceParticipant> participants;
        std::optional<std::string> input_device;
        std::optional<std::string> output_device;
        std::uint64_t session_number = 0;
        // Number of this join. `Participants` and the events `Connected`, `Ended` and
        // `Transmitting` carry a generation too, so that a message about an earlier join can be
        // told from one about the current join.
        std::uint64_t generation = 0;
        std::uint64_t room = 0;
        std::uint64_t voice_session = 0;  // the own voice session id
        std::uint16_t port = 0;
        bool muted = false;
        bool deafened = false;
        bool operator==(const Join&) const = default;
    };
    struct Leave {
        bool operator==(const Leave&) const = default;
    };
    struct SetMuted {
        bool muted = false;
        bool operator==(const SetMuted&) const = default;
    };
    struct SetDeafened {
        bool deafened = false;
        bool operator==(const SetDeafened&) const = default;
    };
    struct SetUserVolume {
        std::string user;
        // The type reaches 255, but the mixer's range is 0 to 200 and it stores anything higher as
        // 200.
        std::uint8_t percent = 100;
        bool operator==(const SetUserVolume&) const = default;
    };
    struct Participants {
        std::uint64_t generation = 0;
        std::vector<protocol::VoiceParticipant> participants;
        // The lists are compared element by element in order, so the same participants in another
        // order count as different.
        bool operator==(const Participants&) const = default;
    };
    struct ListDevices {
        bool operator==(const ListDevices&) const = default;
    };
    struct MicTest {
        std::optional<std::string> input_device;
        bool operator==(const MicTest&) const = default;
    };
    using Value = std::variant<SetServer, Join, Leave, SetMuted, SetDeafened, SetUserVolume,
                               Participants, ListDevices, MicTest>;

    Value value;

    // Implicit on purpose of use: a plain `VoiceCommand::Leave{}` can be passed where a command is
    // expected. The second condition leaves copies and moves to the ordinary constructors. As no
    // default constructor exists, a command starts out with one of its kinds.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, VoiceCommand>>>
    VoiceCommand(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const VoiceCommand&) const = default;
};

// The first five kinds carry the join generation they concern.
struct VoiceEvent : VariantAccess<VoiceEvent> {
    struct Connected {
        std::uint64_t generation = 0;
        bool operator==(const Connected&) const = default;
    };
    struct Ended {
        std::string message;
        std::uint64_t generation = 0;
        bool operator==(const Ended&) const = default;
    };
    struct Transmitting {
        std::uint64_t generation = 0;
        bool on = false;
        bool operator==(const Transmitting&) const = default;
    };
    // The audio thread's own reports, passed on as they are.
    using InputLevel = AudioEvent::Level;
    using Talking = AudioEvent::Talking;
    using Devices = AudioEvent::Devices;
    // Has no generation, so a receiver cannot tie a notice to a particular join.
    struct Notice {
        std::string message;
        bool error = false;
        bool operator==(const Notice&) const = default;
    };
    struct MicTestLevel {
        std::uint8_t percent = 0;
        bool operator==(const MicTestLevel&) const = default;
    };
    using Value = std::variant<Connected, Ended, Transmitting, InputLevel, Talking, Devices, Notice,
                               MicTestLevel>;

    Value value;

    // Lets one of the event structs, including the aliases of the audio thread's reports, be
    // passed directly as an event. Copying or moving a whole `VoiceEvent` does not go through
    // here.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, VoiceEvent>>>
    VoiceEvent(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const VoiceEvent&) const = default;
};

// The worker's queues, named as every worker names them.
using Command = VoiceCommand;
using Event = VoiceEvent;
inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kEventQueueCapacity = 64;

}  // namespace lorvane::voice
