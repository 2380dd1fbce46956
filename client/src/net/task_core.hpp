// The network task's logic over a TaskPort (see task_port.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include "lorvane/net/options.hpp"
#include "task_port.hpp"

namespace lorvane::net {

// Runs the task until it ends; `options` are validated first.
asio::awaitable<void> run_net_task(TaskPort& port, NetOptions options);

}  // namespace lorvane::net
