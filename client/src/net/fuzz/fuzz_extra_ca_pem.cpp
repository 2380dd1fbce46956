// The extra CA file is user-supplied text: its parser must never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvane/net/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto certs = lorvane::net::parse_extra_ca_pem(text);
    // Every certificate found came from the input: its DER cannot be larger than the text.
    if (certs) {
        for (const auto& der : *certs) {
            if (der.size() > size) __builtin_trap();
        }
    }
    return 0;
}
