// Response head lines and redirect targets from an untrusted server: the head reader, then the
// redirect judgement of its Location against a fixed link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane::images;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ResponseHeadReader reader;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        reader.feed(text.substr(start, end - start));
        start = end;
    }
    const ResponseHead& head = reader.head();
    for (std::size_t hop = 0; hop <= 3; ++hop) {
        auto next = follow_redirect("https://images.example.com/a/b.png?x=1", head.location, hop,
                                    hop % 2 == 1);
        // A followed redirect is always a link that the policy accepts on its own.
        if (next && !check_preview_url(next->text)) __builtin_trap();
    }
    return 0;
}
