// A signed-in App with two rooms for the radio and voice tests, the commands typed into its
// composer, and the effects they are expected to give.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/support/harness.hpp"

namespace lorvane::apptest {

inline constexpr std::uint64_t kLobby = 1;  // the room shown at start
inline constexpr std::uint64_t kMusic = 2;

struct RadioVoiceWorld {
    AppHarness h;
    FakeNetwork network;

    // Signed in as "alice" in session 1 with rooms 1 "lobby" and 2 "music", lobby shown, and
    // the "radio", "radio-links" and "voice" capabilities.
    RadioVoiceWorld();

    app::App& app() { return h.app(); }
    // Types the line and presses Enter.
    app::Effects command(std::string_view line);
    void show_room(std::uint64_t room_id);
    // The request numbered last, once the effects have gone to the network.
    const FakeNetwork::Numbered& send(app::Effects effects);
    // The status text, empty without one.
    std::string status() const;
    bool status_is_error() const;
};

app::Effect request_effect(protocol::ClientRequest request,
                           std::optional<std::uint64_t> room_id = std::nullopt,
                           std::uint64_t session = 1);
app::Effect radio_effect(radio::RadioCommand command);
app::Effect voice_effect(voice::VoiceCommand command);

}  // namespace lorvane::apptest
