// Where the program's files live on this platform: the executable's own path and the user's
// configuration folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "lorvane/common/result.hpp"

namespace lorvane::platform {

// Reads one environment variable (nullptr when unset).
using EnvLookup = std::function<const char*(const char*)>;

// The full path of the running executable.
Result<std::filesystem::path> executable_path();

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config; nothing when
// neither can be found.
std::optional<std::filesystem::path> user_config_folder(const EnvLookup& env);
std::optional<std::filesystem::path> user_config_folder();

}  // namespace lorvane::platform
