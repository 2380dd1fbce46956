// Shortcode tokens come from typed text and from reaction keys sent by the server.
// Besides crashes, this checks that the three functions agree with each other and with the
// database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lorvane/protocol/emoji.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view token(reinterpret_cast<const char*>(data), size);
    auto emoji = lookup_shortcode(token);
    auto key = reaction_key(token);
    std::string expanded = expand_shortcode(token);
    if (!emoji) {
        if (key || expanded != token) __builtin_trap();
        return 0;
    }
    if (token.empty() || token.size() > MAX_SHORTCODE_TOKEN_BYTES) __builtin_trap();
    if (expanded != emoji->text() || !key) __builtin_trap();
    auto same = emoji_by_text(emoji->text());
    if (!same || *same != *emoji) __builtin_trap();
    // A key names the same emoji again, and is its own key.
    auto again = lookup_shortcode(*key);
    if (!again || *again != *emoji || reaction_key(*key) != key) __builtin_trap();
    return 0;
}
