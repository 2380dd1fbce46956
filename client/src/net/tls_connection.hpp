// The real server stream: a TCP socket and an OpenSSL session through asio, on the runtime's
// io_context. Destroying it closes the socket; completions that arrive afterwards touch only
// the shared state they hold.
//
// Only the network module includes this header (it pulls in no asio header itself).
#pragma once

#include <memory>

#include "lorvane/runtime/runtime.hpp"
#include "stream.hpp"

namespace lorvane::net {

class TlsConnection final : public ServerStream {
public:
    explicit TlsConnection(runtime::Runtime& rt);
    ~TlsConnection() override;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    void start_connect(const std::string& host, std::uint16_t port) override;
    std::optional<IoResult> connect_result() const override;
    IoResult set_no_delay() override;
    bool start_handshake(const TlsClientConfig& config, const TlsServerName& name) override;
    std::optional<IoResult> handshake_result() const override;
    void ensure_read() override;
    bool read_done() const override;
    ReadResult take_read() override;
    void start_write(std::vector<std::uint8_t> bytes) override;
    void start_write(SecretBuffer bytes) override;
    std::optional<IoResult> write_result() const override;
    void clear_write() override;
    void watch(runtime::WaitSet& ws) override;

private:
    void begin_write(const std::uint8_t* data, std::size_t size);
    void close();

    struct State;
    std::shared_ptr<State> state_;
};

// Opens TlsConnections on the runtime's io_context.
StreamFactory tls_stream_factory(runtime::Runtime& rt);

}  // namespace lorvane::net
