// Transfer connections: each upload or download opens its own TLS connection to the chat
// server, authorises it with the server's ticket, then moves the raw attachment bytes.
// None of these has a deadline of its own: the operation's deadline bounds them all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/net/side_connection.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments {

inline constexpr std::string_view kInvalidServerName = "Invalid TLS server hostname";
inline constexpr std::string_view kTlsUnavailable = "Attachment TLS is unavailable";
inline constexpr std::string_view kTlsInitFailed = "Could not initialize attachment TLS";
inline constexpr std::string_view kCaInspectFailed = "Could not inspect attachment CA certificate";
inline constexpr std::string_view kCaNotRegularOrTooLarge =
    "Attachment CA certificate must be a regular file of at most 1 MiB";
inline constexpr std::string_view kConnectFailed = "Attachment connection failed";
inline constexpr std::string_view kNoDelayFailed = "Could not configure attachment connection";
inline constexpr std::string_view kHandshakeFailed = "Attachment TLS handshake failed";
inline constexpr std::string_view kReplyInterrupted = "Attachment reply was interrupted";
inline constexpr std::string_view kInvalidReplyLength = "Invalid attachment reply length";
inline constexpr std::string_view kInvalidReply = "Invalid attachment reply";
inline constexpr std::string_view kInvalidCorrelation = "Invalid attachment request correlation";
inline constexpr std::string_view kInvalidTicket = "Invalid attachment transfer ticket";
inline constexpr std::string_view kAuthorizeFailed = "Could not authorize attachment transfer";
inline constexpr std::string_view kInvalidReadiness = "Invalid attachment transfer readiness reply";
inline constexpr std::string_view kSizeChanged = "Attachment size changed before upload";
inline constexpr std::string_view kUploadInterrupted = "Attachment upload was interrupted";
inline constexpr std::string_view kInvalidAcknowledgement =
    "Invalid attachment upload acknowledgement";
inline constexpr std::string_view kDownloadInterrupted = "Attachment download was interrupted";

inline constexpr std::uint32_t kTransferRequestId = 1;
inline constexpr std::uint32_t kMinReplyLength = 6;
inline constexpr std::uint32_t kMaxReplyLength = 8192;
inline constexpr std::size_t kMaxRefusalChars = 256;

// The server's refusal without control characters, cut after 256 characters.
std::string server_refusal_text(std::string_view message);

// Blocking: the TLS configuration of one transfer, with the optional extra CA file (a regular
// file of at most 1 MiB). Gives `permit` back when it ends.
Result<net::SharedTlsConfig> load_attachment_ca(const std::optional<std::filesystem::path>& ca,
                                                runtime::Permit permit);

asio::awaitable<Result<net::SideConnection>> connect_attachment_transport(
    const AttachmentContext& ctx, const config::ServerEndpoint& endpoint);

// One reply frame of 6 to 8,192 bytes with request id 1, decoded.
asio::awaitable<Result<protocol::ServerMessage>> read_transfer_reply(net::SideConnection& conn);

// Sends the ticket and waits for the server to confirm `size`. The encoded request lives in
// `frame_memory` and is wiped before it goes back, on every way out.
asio::awaitable<Result<void>> authorize_transfer(
    net::SideConnection& conn, const protocol::SecretString& ticket, std::uint64_t size,
    std::pmr::memory_resource* frame_memory = std::pmr::new_delete_resource());

// Sets `delivery_unknown` once the server is ready for the bytes, and clears it only when the
// server refuses them with an error.
asio::awaitable<Result<void>> upload_attachment(const AttachmentContext& ctx,
                                                const config::ServerEndpoint& endpoint,
                                                const protocol::SecretString& ticket,
                                                const PreparedAttachment& prepared,
                                                std::uint64_t size, bool& delivery_unknown);

asio::awaitable<Result<images::DecodedImage>> download_attachment(
    const AttachmentContext& ctx, const config::ServerEndpoint& endpoint,
    const protocol::SecretString& ticket, std::uint64_t size);

}  // namespace lorvane::attachments
