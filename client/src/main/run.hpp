// The program's lifetime on the runtime: terminal set-up, the five workers, the App, the loop,
// and the shutdown in its fixed order.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::main {

asio::awaitable<Result<void>> run(runtime::Runtime& rt, config::ClientConfig config,
                                  std::filesystem::path config_path);

}  // namespace lorvane::main
