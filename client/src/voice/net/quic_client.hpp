// The QUIC client on ngtcp2 with GnuTLS: the only place that knows the QUIC library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/net/quic_connection.hpp"
#include "lorvane/voice/net/voice_connection.hpp"

namespace lorvane::voice {

// The client's TLS trust in the QUIC library's TLS form: the built-in roots plus the optional
// extra CA file, TLS 1.3 only, ALPN "lorvane-voice/1". Immutable once built; blocking to build.
class QuicClientConfig;
using SharedQuicClientConfig = std::shared_ptr<const QuicClientConfig>;

Result<SharedQuicClientConfig, std::string> build_quic_client_config(
    const std::optional<std::filesystem::path>& extra_ca);

// Creates the local UDP endpoint (unspecified address of the remote's family, port 0) and
// starts a connection to `remote` with `host` as the TLS server name. The handshake runs from
// here on; QuicConnection::handshake waits for it.
struct QuicStartError {
    enum class Kind { Socket, Refused };
    Kind kind;
    std::string text;
};
Result<std::unique_ptr<QuicConnection>, QuicStartError> start_quic_client(
    runtime::Runtime& rt, SharedQuicClientConfig config, const VoiceAddress& remote,
    const std::string& host);

}  // namespace lorvane::voice
