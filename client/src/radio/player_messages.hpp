// What the radio worker and its stream task tell the player thread, and what the player
// reports back.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::radio {

inline constexpr std::size_t kPlayerCommandCapacity = 8;
inline constexpr std::size_t kPlayerErrorCapacity = 16;

struct PlayerCommand : VariantAccess<PlayerCommand> {
    // One checked chunk: interleaved 16-bit little-endian PCM; item 0 carries no audio.
    struct Play {
        protocol::Bytes samples;
        std::uint64_t item = 0;
        std::uint64_t offset = 0;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
        std::uint64_t generation = 0;
        bool operator==(const Play&) const = default;
    };
    struct SetVolume {
        float factor = 0.5F;
        bool operator==(const SetVolume&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    using Value = std::variant<Play, SetVolume, Stop>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, PlayerCommand>>>
    PlayerCommand(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const PlayerCommand&) const = default;
};

struct PlayerError {
    std::uint64_t generation = 0;
    std::string message;
    bool operator==(const PlayerError&) const = default;
};

}  // namespace lorvane::radio
