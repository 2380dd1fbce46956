// One QUIC connection of the voice session, as the rest of the program sees it. The QUIC library
// (pre-1.0, its API moves between versions) stays behind this interface; only net/ knows it.
//
// Everything here belongs to the runtime thread. Waiting for a datagram is a select branch
// (on_datagram), so the worker can wait for it beside its other sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::voice {

inline constexpr std::string_view kVoiceAlpn = "lorvane-voice/1";
inline constexpr std::chrono::seconds kQuicIdleTimeout{10};
inline constexpr std::chrono::seconds kQuicKeepAlive{2};
// Our own datagram queues: received datagrams waiting for the worker, and datagrams waiting for
// room in the congestion window. A full receive queue drops its oldest datagrams (the newest
// audio is the one worth playing); a full send queue refuses the new datagram (the queued ones
// are older and next on the wire, and nothing waits on the audio path).
inline constexpr std::size_t kDatagramReceiveBuffer = 32'768;
inline constexpr std::size_t kDatagramSendBuffer = 2'048;

inline constexpr std::uint64_t kVoiceCloseCode = 0;
inline constexpr std::string_view kVoiceCloseReason = "voice ended";

// Transport texts (the wording is ours).
inline constexpr std::string_view kQuicConnectionClosed = "connection closed";
inline constexpr std::string_view kQuicIdleTimedOut = "connection timed out";
inline constexpr std::string_view kQuicStreamEnded = "stream ended early";
// "closed by the server with code {code}" plus ": {reason}" when it gave one.
std::string quic_peer_closed_text(std::uint64_t code, std::string_view reason);

class QuicConnection {
public:
    virtual ~QuicConnection() = default;

    // Waits until the handshake is complete; the transport's text when it failed.
    virtual asio::awaitable<Result<void, std::string>> handshake() = 0;

    // Bidirectional stream: open, write everything (and finish when `fin`), read exactly
    // out.size() bytes, release both sides. The bytes given to write_stream must stay valid and
    // unchanged until release_stream or the connection's end: the transport may send them again.
    virtual Result<std::int64_t, std::string> open_bidi_stream() = 0;
    virtual asio::awaitable<Result<void, std::string>> write_stream(
        std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) = 0;
    virtual asio::awaitable<Result<void, std::string>> read_stream_exact(
        std::int64_t id, std::span<std::uint8_t> out) = 0;
    virtual void release_stream(std::int64_t id) = 0;

    // Unreliable datagrams. send_datagram never waits: false when the datagram was dropped
    // (send queue full, too large, connection closed).
    virtual bool send_datagram(std::span<const std::uint8_t> bytes) = 0;
    // A received datagram, or the text of the connection's end; nullopt when nothing is queued.
    virtual std::optional<Result<std::vector<std::uint8_t>, std::string>>
    try_receive_datagram() = 0;
    // Notified when a datagram arrives or the connection ends.
    virtual void watch_datagrams(runtime::WaitSet& ws) = 0;

    // Closes with an application error code and reason; later calls do nothing.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// select() branch: one received datagram, or the connection's end.
struct DatagramBranch {
    using Output = Result<std::vector<std::uint8_t>, std::string>;
    QuicConnection* conn;
    std::optional<Output> pending;
    void watch(runtime::WaitSet& ws) { conn->watch_datagrams(ws); }
    bool ready() {
        if (!pending) pending = conn->try_receive_datagram();
        return pending.has_value();
    }
    Output take() {
        Output out = std::move(*pending);
        pending.reset();
        return out;
    }
};
inline DatagramBranch on_datagram(QuicConnection& conn) {
    return {&conn, std::nullopt};
}

// An established voice connection, held by the worker for the session. Releasing it closes
// the connection with code 0 and "voice ended" (the endpoint, its socket, goes with it).
class VoiceLink {
public:
    VoiceLink() = default;
    explicit VoiceLink(std::unique_ptr<QuicConnection> conn) : conn_(std::move(conn)) {}
    VoiceLink(VoiceLink&&) noexcept = default;
    VoiceLink& operator=(VoiceLink&& other) noexcept {
        if (this != &other) {
            close_voice_link(*this);
            conn_ = std::move(other.conn_);
        }
        return *this;
    }
    ~VoiceLink() { close_voice_link(*this); }

    QuicConnection& connection() { return *conn_; }
    QuicConnection* get() { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

    friend void close_voice_link(VoiceLink& link) {
        if (!link.conn_) return;
        link.conn_->close(kVoiceCloseCode, kVoiceCloseReason);
        link.conn_.reset();
    }

private:
    std::unique_ptr<QuicConnection> conn_;
};

}  // namespace lorvane::voice
