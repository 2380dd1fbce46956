// The hit decoder on the whole input; the link and query rules on it read as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "lorvane/protocol/gif.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto hit = decode_gif_hit(ByteSpan(data, size))) {
        FUZZ_CHECK(validate_gif_hit(*hit).ok());
        FUZZ_CHECK(is_allowed_gif_url(hit->url));
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (is_allowed_gif_url(text)) {
        FUZZ_CHECK(text.size() <= MAX_GIF_URL_LEN);
        FUZZ_CHECK(text.find('#') == std::string_view::npos);
    }
    if (auto query = validate_gif_query(text)) {
        FUZZ_CHECK(!query->empty() && query->size() <= text.size());
    }
    return 0;
}
