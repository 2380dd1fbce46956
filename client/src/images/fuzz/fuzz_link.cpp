// Hostile link text: the policy answers with a link or a message, and a link it accepts is
// stable: checking its normalized text again gives the same text, so the download parses
// exactly what was checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvane/images/link_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane::images;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto link = check_preview_url(text); link.ok()) {
        const auto again = check_preview_url(link->text);
        if (!again.ok() || again->text != link->text || again->host != link->host) __builtin_trap();
    }
    (void)check_preview_link(text);
    (void)check_fetch_url(text, true, true);
    if (find_direct_image_links(text).size() > MAX_DIRECT_IMAGE_LINKS) __builtin_trap();
    return 0;
}
