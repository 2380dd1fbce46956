/*
 * Builds the error texts of the network code, either a fixed prefix with the given reason after it
 * or a byte limit set into a sentence. Each call returns a new string and keeps no state.
 */
#include "lorvane/net/messages.hpp"

namespace lorvane::net {
namespace {

// Reserving the joined size first lets both appends run without another allocation. An empty
// reason leaves the bare prefix.
std::string with_reason(std::string_view prefix, std::string_view reason) {
    std::string text;
    text.reserve(prefix.size() + reason.size());
    text.append(prefix).append(reason);
    return text;
}

}  // namespace

std::string connect_failed_text(std::string_view error) {
    return with_reason("Connection failed: ", error);
}

std::string socket_config_failed_text(std::string_view error) {
    return with_reason("Could not configure socket: ", error);
}

std::string tls_failed_text(std::string_view error) {
    return with_reason("TLS handshake failed: ", error);
}

std::string write_failed_text(std::string_view error) {
    return with_reason("Write failed: ", error);
}

std::string read_failed_text(std::string_view error) {
    return with_reason("Read failed: ", error);
}

std::string malformed_frame_text(std::string_view error) {
    return with_reason("Malformed server frame: ", error);
}

std::string tls_configure_failed_text(std::string_view error) {
    return with_reason(kTlsConfigureFailed, error);
}

// The limit is printed as plain decimal digits, so 4000 gives "4000-byte limit".
std::string message_exceeds_limit_text(std::uint64_t limit) {
    return "Message exceeds the server's " + std::to_string(limit) + "-byte limit";
}

}  // namespace lorvane::net
