// What the voice audio thread reports to the voice worker. A plain record without the thread,
// the devices or the runtime, so the worker's own events can reuse its kinds.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"
#include "lorvane/runtime/instant.hpp"

namespace lorvane::voice {

using runtime::Instant;

inline constexpr std::uint8_t FRAME_KIND_AUDIO = 0;
inline constexpr std::uint8_t FRAME_KIND_EMPTY = 1;

// Holds exactly one of the records below. Those with a `generation` carry it themselves, since the
// event has no common field for it.
struct AudioEvent : VariantAccess<AudioEvent> {
    struct Started {
        std::uint64_t generation = 0;
        bool operator==(const Started&) const = default;
    };
    // Owns its payload bytes, so the event can be queued and read after the buffer they were
    // encoded into has been reused.
    struct Frame {
        std::vector<std::uint8_t> payload;  // 0 to 512 bytes
        Instant captured_at{};
        std::uint64_t generation = 0;
        std::uint64_t talk_counter = 0;
        std::uint32_t sequence = 0;
        // 20 ms is 960 samples; the 32-bit count wraps after 4294967296 samples, a little under 25
        // hours.
        std::uint32_t timestamp = 0;  // in 48 kHz samples
        std::uint8_t kind = FRAME_KIND_AUDIO;
        bool operator==(const Frame&) const = default;
    };
    // One record serves both edges: `talking` tells a start from an end.
    struct TalkStateChanged {
        std::uint64_t generation = 0;
        bool talking = false;
        bool operator==(const TalkStateChanged&) const = default;
    };
    struct Level {
        std::uint64_t generation = 0;  // 0 for the microphone test
        std::uint8_t percent = 0;
        bool operator==(const Level&) const = default;
    };
    struct Talking {
        std::string user;
        std::uint64_t generation = 0;
        bool operator==(const Talking&) const = default;
    };
    // Equality compares the lists in order, so the same devices listed differently count as a
    // change.
    struct Devices {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        bool operator==(const Devices&) const = default;
    };
    struct Failed {
        std::string message;
        std::uint64_t generation = 0;
        bool operator==(const Failed&) const = default;
    };
    using Value = std::variant<Started, Frame, TalkStateChanged, Level, Talking, Devices, Failed>;

    Value value;

    // Lets a record be passed where an event is expected. AudioEvent itself is excluded, because
    // for a non-const event this template would otherwise be a better match than the copy
    // constructor.
    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AudioEvent>>>
    AudioEvent(V&& v) : value(std::forward<V>(v)) {}

    // The defaulted comparison takes in the base as well, so VariantAccess must be comparable;
    // events holding different kinds of record are unequal.
    bool operator==(const AudioEvent&) const = default;
};

}  // namespace lorvane::voice
