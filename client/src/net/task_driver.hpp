// The network task on any kind of stream: net_task() opens TLS connections, the network tests
// open in-memory ones.
#pragma once

#include <asio/awaitable.hpp>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/options.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "stream.hpp"

namespace lorvane::net {

// Runs the task until it ends; `options` are validated first. `connector` gives the TLS
// configuration and the stream of each connection attempt.
asio::awaitable<void> run_net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                                   runtime::Sender<NetEvent> events, NetOptions options,
                                   Connector connector);

}  // namespace lorvane::net
