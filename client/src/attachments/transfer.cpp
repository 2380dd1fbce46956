/*
 * Moves attachment bytes over a connection opened for one transfer. Both directions check the
 * size, connect, and send the ticket, and no attachment bytes flow until the server has confirmed
 * the same size. An upload then writes the bytes and waits for a second reply; a download reads
 * exactly the agreed count and decodes it. Failures become fixed texts, except that a server's
 * refusal is passed on after cleaning. The upload also reports, through a reference, whether the
 * server may already hold the message.
 */
#include "transfer.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "lorvane/attachments/paths.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::attachments {

std::string server_refusal_text(std::string_view message) {
    return strip_control_chars(message, kMaxRefusalChars);
}

Result<net::SharedTlsConfig> load_attachment_ca(const std::optional<std::filesystem::path>& ca,
                                                runtime::Permit permit) {
    // Gives the permit back on each return path, after the return value has been built.
    struct ReleaseAtEnd {
        runtime::Permit& permit;
        ~ReleaseAtEnd() { permit.release(); }
    } release{permit};
    if (ca) {
        // Checked before the file is loaded, because opening something like a named pipe could
        // block the pool thread. stat follows symbolic links, so a link to a regular file is
        // accepted.
        struct stat st {};
        if (::stat(ca->c_str(), &st) != 0) return err(std::string(kCaInspectFailed));
        if (!S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > net::kMaxExtraCaFileBytes) {
            return err(std::string(kCaNotRegularOrTooLarge));
        }
    }
    return net::tls_client_config_from_path(ca);
}

asio::awaitable<Result<net::SideConnection>> connect_attachment_transport(
    const AttachmentContext& ctx, const config::ServerEndpoint& endpoint) {
    // An invalid host name is refused before a permit is taken or a connection opened.
    auto name = net::make_tls_server_name(endpoint.host);
    if (!name) co_return err(std::string(kInvalidServerName));

    auto permit = co_await ctx.blocking_permits.acquire();
    if (!permit) co_return err(std::string(kTlsUnavailable));
    // A loader in the context replaces the default one. Either way the permit is handed over, and
    // the loader decides when it is released.
    LoadTransferTls load = ctx.load_ca ? ctx.load_ca : LoadTransferTls(load_attachment_ca);
    auto job = runtime::spawn_blocking(
        *ctx.rt, [load = std::move(load), ca = endpoint.ca_cert,
                  permit = std::move(*permit)]() mutable { return load(ca, std::move(permit)); });
    auto config = co_await job.join();
    // Two layers of failure: the outer one means the job itself gave no result, the inner one
    // carries the loader's own error text.
    if (!config) co_return err(std::string(kTlsInitFailed));
    if (!*config) co_return err(std::move(config->error()));

    auto conn = co_await net::SideConnection::open(*ctx.rt, endpoint.host, endpoint.port,
                                                   std::move(**config), std::move(*name));
    if (!conn) {
        switch (conn.error()) {
            case net::SideConnectFailure::Connect:
                co_return err(std::string(kConnectFailed));
            case net::SideConnectFailure::NoDelay:
                co_return err(std::string(kNoDelayFailed));
            case net::SideConnectFailure::Handshake:
                co_return err(std::string(kHandshakeFailed));
        }
    }
    co_return std::move(*conn);
}

// Tells a connection that ended early from a frame with a bad length or unreadable content, so
// that each gets its own text.
asio::awaitable<Result<protocol::ServerMessage>> read_transfer_reply(net::SideConnection& conn) {
    auto frame = co_await net::read_side_frame(conn, kMinReplyLength, kMaxReplyLength);
    if (!frame) {
        using Kind = net::SideFrameFailure::Kind;
        switch (frame.error().kind) {
            case Kind::EndedInPrefix:
            case Kind::EndedInBody:
                co_return err(std::string(kReplyInterrupted));
            case Kind::BadLength:
                co_return err(std::string(kInvalidReplyLength));
            case Kind::BadFrame:
                co_return err(std::string(kInvalidReply));
        }
    }
    // The authorisation is the only request frame sent on a connection, so the later upload
    // acknowledgement must carry the same id.
    if (frame->request_id != kTransferRequestId) co_return err(std::string(kInvalidCorrelation));
    auto message = protocol::decode_server_message(*frame);
    if (!message) co_return err(std::string(kInvalidReply));
    co_return std::move(*message);
}

// The caller must have opened the connection and must not send or read attachment bytes unless
// this succeeds.
asio::awaitable<Result<void>> authorize_transfer(net::SideConnection& conn,
                                                 const protocol::SecretString& ticket,
                                                 std::uint64_t size,
                                                 std::pmr::memory_resource* frame_memory) {
    // Held until the reply has been handled; released (and wiped) on every way out, including
    // an abort while the reply is awaited.
    auto frame =
        net::encode_secret_frame(protocol::ClientRequest::AuthorizeAttachmentTransfer{ticket},
                                 kTransferRequestId, frame_memory);
    if (!frame) co_return err(std::string(kInvalidTicket));
    if (!co_await conn.write_all(frame->bytes())) co_return err(std::string(kAuthorizeFailed));
    auto reply = co_await read_transfer_reply(conn);
    if (!reply) co_return err(std::move(reply.error()));
    if (const auto* refused = reply->get_if<protocol::ServerMessage::Error>()) {
        co_return err(server_refusal_text(refused->message));
    }
    const auto* ready = reply->get_if<protocol::ServerMessage::AttachmentReady>();
    // A different message type and a different size are refused alike: with `size` 5,000, a
    // confirmation of 4,999 stops the transfer before any bytes move.
    if (ready == nullptr || ready->confirm != size) co_return err(std::string(kInvalidReadiness));
    co_return Result<void>{};
}

// `delivery_unknown` is not touched before authorisation succeeds, so the caller must set it to
// false first.
asio::awaitable<Result<void>> upload_attachment(const AttachmentContext& ctx,
                                                const config::ServerEndpoint& endpoint,
                                                const protocol::SecretString& ticket,
                                                const PreparedAttachment& prepared,
                                                std::uint64_t size, bool& delivery_unknown) {
    if (auto ok = check_attachment_size(size); !ok) co_return ok;
    // Also covers an attachment without bytes: its size() is 0, while `size` is known to be
    // non-zero, so the dereference in the write below is never reached with a null pointer.
    if (size != prepared.size()) co_return err(std::string(kSizeChanged));
    auto conn = co_await connect_attachment_transport(ctx, endpoint);
    if (!conn) co_return err(std::move(conn.error()));
    if (auto ok = co_await authorize_transfer(*conn, ticket, size); !ok) co_return ok;

    // Set before the first byte is written. As a reference, it keeps this value for the caller
    // even if the deadline aborts the coroutine during the write or the wait for the reply.
    delivery_unknown = true;
    if (!co_await conn->write_all(*prepared.bytes)) co_return err(std::string(kUploadInterrupted));
    auto reply = co_await read_transfer_reply(*conn);
    if (!reply) co_return err(std::move(reply.error()));
    if (reply->is<protocol::ServerMessage::MessageAccepted>()) co_return Result<void>{};
    if (const auto* refused = reply->get_if<protocol::ServerMessage::Error>()) {
        // An explicit refusal settles that the message was not accepted. A lost, malformed or
        // unexpected reply settles nothing, so the flag stays true on those paths.
        delivery_unknown = false;
        co_return err(server_refusal_text(refused->message));
    }
    co_return err(std::string(kInvalidAcknowledgement));
}

asio::awaitable<Result<images::DecodedImage>> download_attachment(
    const AttachmentContext& ctx, const config::ServerEndpoint& endpoint,
    const protocol::SecretString& ticket, std::uint64_t size) {
    if (auto ok = check_attachment_size(size); !ok) co_return err(std::move(ok.error()));
    auto conn = co_await connect_attachment_transport(ctx, endpoint);
    if (!conn) co_return err(std::move(conn.error()));
    if (auto ok = co_await authorize_transfer(*conn, ticket, size); !ok) {
        co_return err(std::move(ok.error()));
    }
    // The buffer is allocated only after the size has passed the limit and the server has
    // confirmed it. It must have its full length now, since read_exact fills it rather than
    // growing it.
    std::vector<std::uint8_t> bytes(size);
    if (!co_await conn->read_exact(bytes)) co_return err(std::string(kDownloadInterrupted));
    // The connection stays open until decoding has ended.
    co_return co_await images::decode_image(*ctx.rt, ctx.decode_permits, std::move(bytes));
}

}  // namespace lorvane::attachments
