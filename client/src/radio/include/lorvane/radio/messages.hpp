// The commands the radio worker takes and the events it reports: the records the application
// core and the main loop exchange with it (no playback, no connections here).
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
#include "lorvane/protocol/request.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::radio {

// Shown by the main loop when the worker can no longer take commands.
inline constexpr std::string_view kWorkerUnavailable = "Radio worker is unavailable or busy.";

// SPECTRUM_BARS in spectrum.hpp is set from this, so a change here also resizes the analyser's bar
// and band arrays.
inline constexpr std::size_t kSpectrumBars = 128;

// Holds one of the records below in value. The converting constructor suppresses the default one,
// so a command has to start from a chosen record. Two commands are equal when they hold the same
// kind of record with equal fields.
struct RadioCommand : VariantAccess<RadioCommand> {
    struct SetServer {
        config::ServerEndpoint endpoint;
        bool operator==(const SetServer&) const = default;
    };
    struct Reset {
        std::uint64_t session_number = 0;
        bool operator==(const Reset&) const = default;
    };
    // An aggregate, so positional braces follow declaration order: here the session number comes
    // before the room, while in NowPlaying the room comes first. Both are 64-bit integers, so
    // swapping them still compiles.
    struct StartUpload {
        std::string path;
        std::uint64_t session_number = 0;
        std::uint64_t room_id = 0;
        bool operator==(const StartUpload&) const = default;
    };
    // A stream ticket carries the tune-in generation; an upload ticket none.
    struct MediaTicket {
        // An empty optional compares unequal to one holding 0, so generation 0 cannot be mistaken
        // for an upload ticket.
        std::optional<std::uint64_t> generation;
        protocol::SecretString ticket;
        std::uint64_t session_number = 0;
        std::uint64_t room_id = 0;
        std::uint64_t size = 0;
        bool operator==(const MediaTicket&) const = default;
    };
    struct NowPlaying {
        protocol::RadioQueueState state;
        std::uint64_t room_id = 0;
        std::uint64_t session_number = 0;
        std::uint64_t generation = 0;
        bool operator==(const NowPlaying&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct SetVolume {
        std::uint8_t percent = 50;
        bool operator==(const SetVolume&) const = default;
    };
    struct SetSpectrum {
        bool on = false;
        bool operator==(const SetSpectrum&) const = default;
    };
    struct SetMuted {
        bool muted = false;
        bool operator==(const SetMuted&) const = default;
    };
    struct SetDucked {
        bool ducked = false;
        bool operator==(const SetDucked&) const = default;
    };
    struct CancelUpload {
        bool operator==(const CancelUpload&) const = default;
    };
    // Travels to the worker, not from it, and names the stream by generation alone, without the
    // session number that NowPlaying and MediaTicket carry.
    struct StreamFailed {
        std::uint64_t generation = 0;
        bool operator==(const StreamFailed&) const = default;
    };
    using Value =
        std::variant<SetServer, Reset, StartUpload, MediaTicket, NowPlaying, Stop, SetVolume,
                     SetSpectrum, SetMuted, SetDucked, CancelUpload, StreamFailed>;

    Value value;

    // Lets a record be passed where a command is expected. The first condition removes the
    // template for types Value cannot be built from, so type traits answer correctly; the second
    // leaves copying a RadioCommand, even a non-const one, to the copy constructor.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, RadioCommand>>>
    RadioCommand(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const RadioCommand&) const = default;
};

// Every event carries the session number of the worker.
struct RadioEvent : VariantAccess<RadioEvent> {
    // Please send this request on the main connection.
    struct SendRequest {
        std::optional<std::uint64_t> generation;
        protocol::ClientRequest request;
        std::uint64_t session_number = 0;
        bool operator==(const SendRequest&) const = default;
    };
    struct Notice {
        std::string message;
        std::uint64_t session_number = 0;
        bool error = false;
        bool operator==(const Notice&) const = default;
    };
    struct Stopped {
        std::uint64_t session_number = 0;
        std::uint64_t generation = 0;
        bool operator==(const Stopped&) const = default;
    };
    // Levels are compared exactly, float by float. The type does not fix the vector's length, so
    // the sender must supply kSpectrumBars entries. Moving the event hands the buffer on without
    // copying it.
    struct Spectrum {
        std::vector<float> bars;  // kSpectrumBars levels from 0 to 1
        std::uint64_t session_number = 0;
        std::uint64_t generation = 0;
        bool operator==(const Spectrum&) const = default;
    };
    using Value = std::variant<SendRequest, Notice, Stopped, Spectrum>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, RadioEvent>>>
    RadioEvent(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const RadioEvent&) const = default;
};

// The worker's queues, named as every worker names them.
using Command = RadioCommand;
using Event = RadioEvent;
inline constexpr std::size_t kCommandQueueCapacity = 64;
// With one Spectrum event per 50 ms step, the bars alone would fill 256 places in 256 x 0.05 =
// 12.8 s if nothing took events out.
inline constexpr std::size_t kEventQueueCapacity = 256;

}  // namespace lorvane::radio
