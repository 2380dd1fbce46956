// Fuzz target for the settings file: any text is read without crashing or exhausting the stack,
// and settings that load are written back as a text that loads to the very same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvane/common/utf8.hpp"
#include "lorvane/config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane;
    using namespace lorvane::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // load_config refuses text that is not UTF-8 before parsing.
    if (!is_valid_utf8(text)) return 0;
    const std::filesystem::path path = "/home/user/.config/lorvane/config.toml";
    const auto config = parse_config(text, path);
    if (!config) return 0;
    const auto written = config_text(*config);
    if (!written) __builtin_trap();
    const auto again = parse_config(*written, path);
    if (!again || *again != *config) __builtin_trap();
    return 0;
}
