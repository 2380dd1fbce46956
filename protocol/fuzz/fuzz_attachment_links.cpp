/*
 * Fuzzes attachment links, parsing the input as one link and then searching it as a message.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "lorvane/protocol/attachment.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto link = parse_attachment_url(text)) {
        auto rebuilt = attachment_url(link->id, link->file_name);
        // Only the canonical spelling may parse, so rebuilding must return the input itself.
        FUZZ_CHECK(rebuilt.ok() && *rebuilt == text);
    }
    const auto links = find_attachment_links(text);
    FUZZ_CHECK(links.size() <= MAX_ATTACHMENT_LINKS);
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto rebuilt = attachment_url(links[i].id, links[i].file_name);
        FUZZ_CHECK(rebuilt.ok());
        FUZZ_CHECK(text.find(*rebuilt) != std::string_view::npos);
        // Compares each link with the earlier ones, which covers every pair once.
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(!(links[i] == links[j]));
    }
    return 0;
}
