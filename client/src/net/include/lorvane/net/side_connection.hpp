// A side connection to the chat server: a TLS stream over TCP opened for one transfer (an
// attachment upload or download, a radio stream or track upload), authorised with one request,
// then carrying frames or raw bytes. Each user maps the failures below to its own texts.
//
// Every wait is an asio operation awaited in a runtime task: aborting the task (or a time-out
// around it) cancels the operation and unwinds, releasing the connection. Releasing never sends
// a TLS closure alert first.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>

#include "lorvane/common/result.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/net/frame_read.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::net {

enum class SideConnectFailure { Connect, NoDelay, Handshake };

class SideConnection {
public:
    SideConnection(SideConnection&&) noexcept;
    SideConnection& operator=(SideConnection&&) noexcept;
    ~SideConnection();

    // Resolves the host, tries each address in turn, sets TCP_NODELAY and runs the TLS client
    // handshake with `config` against `name`.
    static asio::awaitable<Result<SideConnection, SideConnectFailure>> open(runtime::Runtime& rt,
                                                                            std::string host,
                                                                            std::uint16_t port,
                                                                            SharedTlsConfig config,
                                                                            TlsServerName name);

    // Writes every byte; false when a write fails or takes nothing.
    asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes);
    // Fills `out` exactly; false on an I/O error or the end of the stream before it is full.
    asio::awaitable<bool> read_exact(std::span<std::uint8_t> out);

private:
    struct Impl;
    explicit SideConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The encoded frame of an authorising request (it carries a ticket or token): wiped over its
// whole capacity when released. The memory resource is the caller's (tests watch releases).
using SecretFrame = BasicSecretBuffer<std::pmr::polymorphic_allocator<std::uint8_t>>;

// The complete wire bytes of `request` with `request_id`, in a buffer of exactly their size.
Result<SecretFrame, protocol::EncodeError> encode_secret_frame(
    const protocol::ClientRequest& request, std::uint32_t request_id,
    std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

// A side connection says nothing of why a read failed: read_error stays empty.
using SideFrameFailure = FrameReadFailure;

// Reads one frame whose length field lies in [min_length, max_length], through
// read_length_prefixed_frame.
asio::awaitable<Result<protocol::Frame, SideFrameFailure>> read_side_frame(
    SideConnection& conn, std::uint32_t min_length, std::uint32_t max_length);

}  // namespace lorvane::net
