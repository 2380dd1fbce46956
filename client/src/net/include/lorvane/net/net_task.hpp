// The network task: owns the one TLS connection to the chat server.
//
// The main loop creates the command queue (64) and the event queue (make_event_queue in
// event_queue.hpp: 256 events and a byte budget) and spawns
//     runtime::spawn(rt, net::net_task(rt, std::move(commands), std::move(events)));
// The task runs until Shutdown, until either queue closes, or until the main loop stops taking
// events for event_timeout; it then ends without a further event.
#pragma once

#include <asio/awaitable.hpp>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/options.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::net {

inline constexpr std::size_t kCommandQueueCapacity = 64;
inline constexpr std::size_t kEventQueueCapacity = 256;

// With the built-in options.
asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events);

// With other options (tests); they are validated like the built-in ones.
asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events, NetOptions options);

}  // namespace lorvane::net
