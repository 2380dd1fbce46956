/*
 * Finds the running executable through Linux's /proc and the user's configuration folder through
 * environment variables, without creating anything.
 */
#include "lorvane/platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace lorvane::platform {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ec.message());
    return p;
}

std::optional<std::filesystem::path> user_config_folder(const EnvLookup& env) {
    const char* xdg = env("XDG_CONFIG_HOME");
    // A relative value such as "conf" is ignored and HOME is tried instead.
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = env("HOME");
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_folder() {
    // Uses the real environment; the other overload accepts any lookup.
    return user_config_folder([](const char* name) { return std::getenv(name); });
}

}  // namespace lorvane::platform
