// The radio worker task: started by the main loop after the network worker, it owns the player
// thread, the stream and upload tasks and the spectrum analyser until its command queue closes.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "lorvane/config/settings.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/runtime/queue.hpp"

namespace lorvane::voice {
class AudioHost;
}

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::radio {

struct RadioWorkerOptions {
    config::ServerEndpoint endpoint;  // until a SetServer command replaces it
    std::shared_ptr<voice::AudioHost> host;
};

// Ends at once, without an event, when the player thread cannot be started.
asio::awaitable<void> radio_worker(runtime::Runtime& rt, runtime::Receiver<Command> commands,
                                   runtime::Sender<Event> events, RadioWorkerOptions options);

}  // namespace lorvane::radio
