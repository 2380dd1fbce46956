// The radio worker's loop: waits on its five sources from a random start and carries out what
// RadioCore decides.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <variant>

#include "lorvane/config/settings.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/radio/spectrum_tap.hpp"
#include "lorvane/runtime/queue.hpp"
#include "media.hpp"
#include "player_messages.hpp"
#include "upload.hpp"

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::radio {

inline constexpr std::chrono::seconds kCheckPeriod{1};
inline constexpr std::chrono::milliseconds kSpectrumPeriod{50};

// Everything the loop talks to. The player end may be a real player thread or a test's queue.
struct RadioWorkerIo {
    config::ServerEndpoint endpoint;
    runtime::Receiver<RadioCommand> commands;
    runtime::Sender<RadioEvent> events;
    runtime::Sender<PlayerCommand> player;
    runtime::Receiver<PlayerError> player_errors;
    std::shared_ptr<SpectrumTap> tap;
};

// Runs until the command queue closes or the player's report queue does. On the way out it
// aborts and waits for its tasks, queues a last Stop and releases its player sender.
asio::awaitable<void> run_radio_worker(runtime::Runtime& rt, RadioWorkerIo io);

}  // namespace lorvane::radio
