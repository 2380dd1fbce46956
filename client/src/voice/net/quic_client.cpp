/*
 * Runs one client-side QUIC connection over a UDP socket, with ngtcp2 for the protocol and GnuTLS
 * for TLS 1.3. start_quic_client builds the state, sends the first packet and spawns a driver task
 * that waits for packets, a timer or a wake-up. Incoming data passes from the socket through
 * ngtcp2 into callbacks, which fill queues and wake the handle's waiting calls; outgoing data is
 * queued by the handle and written by flush. Handle and driver share the state without a lock, so
 * both must stay on the runtime thread. Once an end text is recorded, the socket is closed and
 * nothing more is sent.
 */
#include "quic_client.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "lorvane/net/builtin_roots.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::voice {

// Owns the GnuTLS credentials with the trusted roots. Sessions refer to them without a copy, so
// each connection keeps a shared pointer to this object; copying is deleted because two owners
// would free the same handle.
class QuicClientConfig {
public:
    // A failed allocation leaves `cred_` null, which build_quic_client_config checks before it
    // adds certificates.
    QuicClientConfig() { gnutls_certificate_allocate_credentials(&cred_); }
    ~QuicClientConfig() { gnutls_certificate_free_credentials(cred_); }
    QuicClientConfig(const QuicClientConfig&) = delete;
    QuicClientConfig& operator=(const QuicClientConfig&) = delete;
    gnutls_certificate_credentials_t native() const { return cred_; }

private:
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// Code 7 with the reason "busy" gives "closed by the server with code 7: busy"; with an empty
// reason the text stops after the number.
std::string quic_peer_closed_text(std::uint64_t code, std::string_view reason) {
    std::string text = "closed by the server with code " + std::to_string(code);
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC does not use.
constexpr const char* kQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Size of the packet buffers in flush and write_close. The connection's max_tx_udp_payload_size is
// set to the same value, so the two must change together.
constexpr std::size_t kMaxUdpPayload = 1452;
// Announced to the server as the largest DATAGRAM frame accepted here. It limits what the server
// may send, not what send_datagram takes.
constexpr std::size_t kMaxDatagramFrame = 1200;
// Serves both as the flow-control window announced at the start and as the most bytes
// on_recv_stream_data stores for one stream.
constexpr std::size_t kStreamReceiveCap = 65'536;

// Only borrows the bytes: the datum is valid while `data` is. The const_cast is needed because
// GnuTLS uses one non-const type for input and output.
gnutls_datum_t datum(const void* data, std::size_t size) {
    return {static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned int>(size)};
}

}  // namespace

// The extra CA file is read before anything is allocated, so an unreadable file ends the call with
// the loader's text. Unlike a built-in root, a certificate from that file that cannot be used is
// an error, because the user asked for it explicitly.
Result<SharedQuicClientConfig, std::string> build_quic_client_config(
    const std::optional<std::filesystem::path>& extra_ca) {
    std::vector<net::DerCertificate> extra;
    if (extra_ca) {
        auto certs = net::load_extra_ca_file(*extra_ca);
        if (!certs) return err(std::move(certs).error());
        extra = std::move(*certs);
    }
    auto config = std::make_shared<QuicClientConfig>();
    if (config->native() == nullptr)
        return err(std::string(net::kTlsConfigureFailed) + "out of memory");
    for (const net::BuiltinRoot& root : net::builtin_roots()) {
        const gnutls_datum_t d = datum(root.der.data(), root.der.size());
        // A built-in root the library cannot use is left out, as on the TCP connections.
        (void)gnutls_certificate_set_x509_trust_mem(config->native(), &d, GNUTLS_X509_FMT_DER);
    }
    for (const net::DerCertificate& der : extra) {
        const gnutls_datum_t d = datum(der.data(), der.size());
        const int rv =
            gnutls_certificate_set_x509_trust_mem(config->native(), &d, GNUTLS_X509_FMT_DER);
        // The call returns how many certificates it added, or a negative error. Zero is therefore
        // a failure too, and gets its own error code because gnutls_strerror(0) would describe
        // success.
        if (rv <= 0) {
            return err(std::string(net::kCaInvalidCertificate) +
                       gnutls_strerror(rv < 0 ? rv : GNUTLS_E_NO_CERTIFICATE_FOUND));
        }
    }
    return SharedQuicClientConfig(std::move(config));
}

namespace {

using asio::ip::udp;

// ngtcp2 reads no clock itself, so it gets the runtime's time in nanoseconds. expiry() converts
// back on the same scale; a different clock in either place would make the timers fire at the
// wrong moment.
ngtcp2_tstamp stamp(runtime::Runtime& rt) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(rt.now().time_since_epoch()).count());
}

// Everything one connection holds; shared by the handle and its driver task.
struct ClientState {
    explicit ClientState(runtime::Runtime& r) : rt(&r), socket(r.io_context()) {}
    // The connection holds the native handle of the session, so it is deleted first. The members,
    // `config` with its credentials among them, are destroyed only after this body, hence after
    // the session that refers to them.
    ~ClientState() {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
    }

    runtime::Runtime* rt;
    udp::socket socket;
    udp::endpoint local;
    udp::endpoint remote;
    SharedQuicClientConfig config;
    // GnuTLS keeps a pointer to this text for the certificate check during the handshake, so it
    // lives here and must not change once the session is set up.
    std::string server_name;
    std::string alpn{kVoiceAlpn};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    // The session's user pointer refers to this member, and its own user pointer to the whole
    // state. The state must therefore keep its address, which holding it by shared pointer
    // ensures.
    ngtcp2_crypto_conn_ref conn_ref{};

    bool handshake_done = false;
    std::optional<std::string> end;  // set once the connection is over, with its text

    // Waiters of the handle: handshake, stream data, datagrams, the end.
    runtime::WaitList changed;
    // The driver: re-read the expiry (something was written).
    runtime::WaitList driver_wake;
    // Counts wake-ups. WakeBranch compares it with the value it saw earlier, so a wake-up that
    // comes before the driver is waiting is still noticed.
    std::uint64_t wake_seq = 0;
    // The socket became readable.
    runtime::WaitList readable_list;
    // True while an async_wait is outstanding, so that repeated rounds of the driver do not stack
    // up waits on the socket.
    bool wait_armed = false;
    bool readable = false;

    std::deque<std::vector<std::uint8_t>> rx_datagrams;
    // Sum of the sizes in `rx_datagrams`. It must change with each push and pop, since the receive
    // limit is checked against it alone; `tx_bytes` does the same for the send queue.
    std::size_t rx_bytes = 0;
    std::deque<std::vector<std::uint8_t>> tx_datagrams;
    std::size_t tx_bytes = 0;

    // Received bytes of one stream. Reading advances `consumed` and erases nothing, so the unread
    // part is data.size() - consumed.
    struct StreamIn {
        std::vector<std::uint8_t> data;
        std::size_t consumed = 0;
        bool fin = false;
    };
    std::map<std::int64_t, StreamIn> streams_in;
    // The one write in progress. `bytes` is the caller's memory, `offset` is how much of it ngtcp2
    // has taken, and `done` means that it took everything, not that the server has acknowledged
    // it.
    struct StreamOut {
        std::int64_t id = -1;
        std::span<const std::uint8_t> bytes;
        std::size_t offset = 0;
        bool fin = false;
        bool done = false;
    };
    std::optional<StreamOut> stream_out;

    void notify() { changed.notify_all(); }
    void wake_driver() {
        ++wake_seq;
        driver_wake.notify_all();
    }

    // The first text stands and later calls do nothing. `end` is set before the waiters are
    // notified, because their conditions test it. Closing the socket also cancels the outstanding
    // wait of ReadableBranch.
    void finish(std::string text) {
        if (end) return;
        end = std::move(text);
        asio::error_code ignored;
        socket.close(ignored);
        notify();
        wake_driver();
    }

    void send_packet(const std::uint8_t* data, std::size_t size) {
        asio::error_code ec;
        // A full socket buffer drops the packet; QUIC's recovery sends again.
        socket.send_to(asio::buffer(data, size), remote, 0, ec);
    }

    // Turns an ngtcp2 error into the end of the connection. The server is told first, as finish
    // closes the socket. No close packet is sent when the server has already closed, the
    // connection is being dropped or the idle limit has passed.
    void fatal(int rv) {
        if (conn != nullptr && !end && rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING &&
            rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_IDLE_CLOSE) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            write_close(ccerr);
        }
        if (rv == NGTCP2_ERR_IDLE_CLOSE) return finish(std::string(kQuicIdleTimedOut));
        // Draining follows a close received from the server, so the code and reason come from that
        // packet.
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            return finish(quic_peer_closed_text(
                ccerr.error_code,
                std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)));
        }
        // For a TLS failure the specific GnuTLS error is preferred. Without one the alert's name
        // is used, or the plain word "alert" if it has no name.
        if (rv == NGTCP2_ERR_CRYPTO) {
            const int tls = ngtcp2_conn_get_tls_error(conn);
            if (tls != 0)
                return finish(std::string("TLS handshake failed: ") + gnutls_strerror(tls));
            const auto alert =
                static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn));
            const char* name = gnutls_alert_get_name(alert);
            return finish(std::string("TLS handshake failed: ") + (name ? name : "alert"));
        }
        finish(ngtcp2_strerror(rv));
    }

    void write_close(const ngtcp2_connection_close_error& ccerr) {
        std::array<std::uint8_t, kMaxUdpPayload> buf{};
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        // Best effort: when ngtcp2 has nothing to write or reports an error, the connection ends
        // without a close packet.
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                                  buf.size(), &ccerr, stamp(*rt));
        if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    }

    // Writes every packet the connection has ready: the pending stream bytes, then queued
    // datagrams, then acknowledgements, retransmissions and keep-alives.
    void flush() {
        if (conn == nullptr || end) return;
        std::array<std::uint8_t, kMaxUdpPayload> buf{};
        // Lasts for this call only. It takes a blocked stream out of the loop, so that datagrams
        // and acknowledgements still go out; the next flush tries the stream again, for instance
        // after a packet that widened the window.
        bool stream_blocked = false;
        for (;;) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            const ngtcp2_tstamp ts = stamp(*rt);
            ngtcp2_ssize n = 0;
            if (stream_out && !stream_out->done && !stream_blocked) {
                StreamOut& s = *stream_out;
                const ngtcp2_vec v{const_cast<std::uint8_t*>(s.bytes.data()) + s.offset,
                                   s.bytes.size() - s.offset};
                ngtcp2_ssize datalen = -1;
                // The flag is given on each round, though several packets may be needed. ngtcp2
                // puts the FIN only on the packet that carries the last of the bytes offered.
                const std::uint32_t flags = s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
                n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &datalen,
                                              flags, s.id, &v, 1, ts);
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    stream_blocked = true;
                    continue;
                }
                if (n < 0) return fatal(static_cast<int>(n));
                // A value of -1 means that the packet carries no bytes of this stream. Otherwise a
                // 3,000-byte write of which 1,100 are taken continues at offset 1,100 with 1,900
                // left. An empty write with `fin` is done as soon as 0 is reported.
                if (datalen >= 0) {
                    s.offset += static_cast<std::size_t>(datalen);
                    if (s.offset == s.bytes.size()) {
                        s.done = true;
                        notify();
                    }
                }
            } else if (!tx_datagrams.empty()) {
                const std::vector<std::uint8_t>& d = tx_datagrams.front();
                const ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
                // ngtcp2 may fill a packet with other frames and leave the datagram out. Then
                // `accepted` stays 0, the packet is still sent and the datagram stays at the front
                // for the next round.
                int accepted = 0;
                n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                &accepted, 0, 0, &v, 1, ts);
                if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                    pop_tx();  // too large for the peer, or not allowed now: dropped
                    continue;
                }
                if (n < 0) return fatal(static_cast<int>(n));
                if (accepted != 0) pop_tx();
            } else {
                n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), ts);
                if (n < 0) return fatal(static_cast<int>(n));
            }
            // Zero means that nothing may or need be sent now, for example because the congestion
            // window is full. Queued datagrams stay for a later flush.
            if (n == 0) break;
            send_packet(buf.data(), static_cast<std::size_t>(n));
        }
        // Writing can move the connection's next expiry, while the driver may be sleeping until
        // the old one.
        wake_driver();
    }

    // The size is subtracted before the pop destroys the element. The queue must not be empty.
    void pop_tx() {
        tx_bytes -= tx_datagrams.front().size();
        tx_datagrams.pop_front();
    }

    // Reads until the socket has nothing left and flushes once at the end, so acknowledgements and
    // replies to a burst are written together. The loop must drain the socket because one readable
    // event can stand for several packets.
    void read_socket() {
        // Larger than the biggest possible UDP payload, so no received packet is cut short.
        std::array<std::uint8_t, 65'536> buf{};
        for (;;) {
            if (end) return;
            asio::error_code ec;
            udp::endpoint from;
            const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) break;
            if (from != remote) continue;  // only the server's packets
            ngtcp2_path path{};
            path.local.addr = const_cast<ngtcp2_sockaddr*>(
                reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
            path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
            path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(from.data());
            path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, buf.data(), n, stamp(*rt));
            // The error may have come from a callback as well as from the packet. It ends the
            // connection, so the flush below is skipped.
            if (rv != 0) return fatal(rv);
        }
        flush();
    }

    // Lets ngtcp2 handle the timers that are due, such as loss detection or the idle limit; the
    // flush then sends the packets this made necessary.
    void on_expiry() {
        if (end) return;
        const int rv = ngtcp2_conn_handle_expiry(conn, stamp(*rt));
        if (rv != 0) return fatal(rv);
        flush();
    }

    runtime::Instant expiry() const {
        const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn);
        // ngtcp2's value for no timer. Converting it would overflow the signed duration, so it
        // becomes the latest possible instant.
        if (e == UINT64_MAX) return runtime::Instant::max();
        return runtime::Instant(
            std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(e)));
    }
};

ClientState* state_of(void* user_data) {
    return static_cast<ClientState*>(user_data);
}

// The socket is readable: one async wait at a time, armed when the branch is watched.
struct ReadableBranch {
    using Output = runtime::Ready;
    std::shared_ptr<ClientState> st;
    void watch(runtime::WaitSet& ws) {
        ws.watch(st->readable_list, st);
        if (st->wait_armed || st->end) return;
        st->wait_armed = true;
        // The handler holds the state by shared pointer, so the state outlives the wait even if
        // handle and driver are gone. On an error, such as the cancellation by finish, `readable`
        // stays false but the waiters are still notified.
        st->socket.async_wait(udp::socket::wait_read, [s = st](const asio::error_code& ec) {
            s->wait_armed = false;
            if (!ec) s->readable = true;
            s->readable_list.notify_all();
        });
    }
    bool ready() const { return st->readable; }
    Output take() {
        // Cleared before read_socket drains the socket. A packet that arrives after the drain is
        // reported by the wait that the next watch() arms.
        st->readable = false;
        return {};
    }
};

// Something was written since the driver last looked at the expiry.
struct WakeBranch {
    using Output = runtime::Ready;
    std::shared_ptr<ClientState> st;
    std::uint64_t seen;
    void watch(runtime::WaitSet& ws) const { ws.watch(st->driver_wake, st); }
    // The end counts as a wake-up too, so that the driver leaves its wait and sees that its loop
    // is over.
    bool ready() const { return st->wake_seq != seen || st->end.has_value(); }
    Output take() { return {}; }
};

// Each round builds the branches anew, so the deadline is the connection's current expiry. A
// wake-up needs no action of its own: going round again is enough to pick up the new deadline. The
// task's own shared pointer keeps the state alive while it waits.
asio::awaitable<void> drive(std::shared_ptr<ClientState> st) {
    runtime::Runtime& rt = *st->rt;
    while (!st->end) {
        auto r = co_await runtime::select(rt, runtime::fixed_order,
                                          ReadableBranch{
                                              st,
                                          },
                                          runtime::on_deadline(rt, st->expiry()),
                                          WakeBranch{st, st->wake_seq});
        switch (r.index()) {
            case 0:
                st->read_socket();
                break;
            case 1:
                st->on_expiry();
                break;
            default:
                break;
        }
    }
}

// Ready when `pred` holds; watches the connection's changes.
template <class P>
struct ConditionBranch {
    using Output = runtime::Ready;
    std::shared_ptr<ClientState> st;
    P pred;
    void watch(runtime::WaitSet& ws) const { ws.watch(st->changed, st); }
    bool ready() { return pred(); }
    Output take() { return {}; }
};

// Whoever makes the condition true must call notify(). Each condition used here also accepts
// `end`; otherwise a caller would wait forever on a connection that has failed.
template <class P>
asio::awaitable<void> wait_for(std::shared_ptr<ClientState> st, P pred) {
    co_await runtime::select(*st->rt, runtime::fixed_order,
                             ConditionBranch<P>{st, std::move(pred)});
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    state_of(user_data)->handshake_done = true;
    state_of(user_data)->notify();
    return 0;
}

// Appends at most what fits under the cap: with 65,000 bytes stored and 1,000 arriving, 536 are
// kept. Bytes already read still count, as they are not erased. Both flow-control windows are then
// opened by the full length received, not by the length stored.
int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                        void* user_data, void*) {
    ClientState& st = *state_of(user_data);
    auto& in = st.streams_in[stream_id];
    const std::size_t room = kStreamReceiveCap - std::min(kStreamReceiveCap, in.data.size());
    in.data.insert(in.data.end(), data, data + std::min(room, datalen));
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) in.fin = true;
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    st.notify();
    return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
    ClientState& st = *state_of(user_data);
    // A closed stream brings no more data. Marking it finished lets read_stream_exact return
    // instead of waiting for bytes that cannot come.
    st.streams_in[stream_id].fin = true;
    st.notify();
    return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                     void* user_data) {
    ClientState& st = *state_of(user_data);
    // Without this check a datagram larger than the whole buffer would empty the queue below and
    // then call front() on nothing.
    if (datalen > kDatagramReceiveBuffer) return 0;
    // Makes room from the oldest end. With 32,700 bytes queued in datagrams of 100 and another 100
    // arriving, 32,800 is over the limit of 32,768, so one is dropped and the total is 32,700
    // again.
    while (st.rx_bytes + datalen > kDatagramReceiveBuffer) {
        st.rx_bytes -= st.rx_datagrams.front().size();
        st.rx_datagrams.pop_front();
    }
    st.rx_datagrams.emplace_back(data, data + datalen);
    st.rx_bytes += datalen;
    st.notify();
    return 0;
}

void on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}

int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void*) {
    // Without random bytes the id and its reset token would be predictable. The failure goes back
    // through ngtcp2 to the call that needed the id, and fatal then ends the connection.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// The way from a TLS session back to its connection, used by the ngtcp2 crypto helpers. It gives
// null until start_quic_client has stored the connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return state_of(ref->user_data)->conn;
}

// The handle given to the worker. Its methods act on the shared state directly and call flush
// themselves, so sending does not wait for the driver's turn.
class NgtcpClient final : public QuicConnection {
public:
    NgtcpClient(std::shared_ptr<ClientState> st, runtime::Task<void> driver)
        : st_(std::move(st)), driver_(std::move(driver)) {}
    ~NgtcpClient() override {
        // close writes its packet at once and needs no driver, so the task can be aborted right
        // after it.
        close(kVoiceCloseCode, kVoiceCloseReason);
        driver_.abort();
    }

    asio::awaitable<Result<void, std::string>> handshake() override {
        // A copy for the coroutine's frame: the state stays valid across the wait even if the
        // handle is released meanwhile.
        auto st = st_;
        co_await wait_for(st, [st] { return st->handshake_done || st->end.has_value(); });
        // The end is tested first, so a connection that completed its handshake and then failed is
        // reported as failed.
        if (st->end) co_return err(*st->end);
        co_return Result<void, std::string>{};
    }

    Result<std::int64_t, std::string> open_bidi_stream() override {
        if (st_->end) return err(*st_->end);
        std::int64_t id = -1;
        // Fails while the server's stream limit does not allow another stream, which is the case
        // before the handshake has delivered that limit.
        const int rv = ngtcp2_conn_open_bidi_stream(st_->conn, &id, nullptr);
        if (rv != 0) return err(std::string(ngtcp2_strerror(rv)));
        // Creates the empty receive entry for the stream.
        st_->streams_in[id];
        return id;
    }

    asio::awaitable<Result<void, std::string>> write_stream(std::int64_t id,
                                                            std::span<const std::uint8_t> bytes,
                                                            bool fin) override {
        auto st = st_;
        if (st->end) co_return err(*st->end);
        // Replaces whatever write was recorded before, so only one write may be in progress on the
        // connection.
        st->stream_out = ClientState::StreamOut{id, bytes, 0, fin, false};
        st->flush();
        co_await wait_for(st, [st] { return st->end.has_value() || st->stream_out->done; });
        // A write whose bytes were all taken succeeds even if the connection ended by the time the
        // caller resumes.
        if (!st->stream_out->done) co_return err(*st->end);
        co_return Result<void, std::string>{};
    }

    // Takes either the full amount or nothing. After a read of 4 bytes from 20 received,
    // `consumed` is 4 and a read of 16 copies from offset 4. `out` must stay valid during the
    // wait.
    asio::awaitable<Result<void, std::string>> read_stream_exact(
        std::int64_t id, std::span<std::uint8_t> out) override {
        auto st = st_;
        auto ready = [st, id, need = out.size()] {
            const auto& in = st->streams_in[id];
            return in.data.size() - in.consumed >= need || in.fin || st->end.has_value();
        };
        co_await wait_for(st, ready);
        auto& in = st->streams_in[id];
        // Enough buffered data is delivered even after the end. Otherwise a finished stream gives
        // the text for an early end, and the connection's own text is used only if the stream had
        // not finished.
        if (in.data.size() - in.consumed < out.size()) {
            co_return err(st->end && !in.fin ? *st->end : std::string(kQuicStreamEnded));
        }
        std::memcpy(out.data(), in.data.data() + in.consumed, out.size());
        in.consumed += out.size();
        co_return Result<void, std::string>{};
    }

    void release_stream(std::int64_t id) override {
        // Done first, so that the flush at the end of this method no longer touches the caller's
        // bytes.
        if (st_->stream_out && st_->stream_out->id == id) st_->stream_out.reset();
        if (auto it = st_->streams_in.find(id); it != st_->streams_in.end()) {
            secure_wipe(it->second.data.data(), it->second.data.size());
            st_->streams_in.erase(it);
        }
        if (st_->end) return;
        // No retransmission reads the written bytes after this.
        (void)ngtcp2_conn_shutdown_stream(st_->conn, id, 0);
        st_->flush();
    }

    bool send_datagram(std::span<const std::uint8_t> bytes) override {
        if (st_->end || bytes.size() > kDatagramSendBuffer) return false;
        // The limit counts bytes, not datagrams: with 1,500 queued, one of 600 would make 2,100
        // and is refused. A true result tells that the datagram was queued; flush may leave it
        // waiting or discard it.
        if (st_->tx_bytes + bytes.size() > kDatagramSendBuffer) return false;
        st_->tx_datagrams.emplace_back(bytes.begin(), bytes.end());
        st_->tx_bytes += bytes.size();
        st_->flush();
        return true;
    }

    std::optional<Result<std::vector<std::uint8_t>, std::string>> try_receive_datagram() override {
        // Queued datagrams are handed out before the end is reported, so audio received before a
        // close is not lost. After that each call returns the end's text.
        if (!st_->rx_datagrams.empty()) {
            std::vector<std::uint8_t> d = std::move(st_->rx_datagrams.front());
            st_->rx_datagrams.pop_front();
            st_->rx_bytes -= d.size();
            return Result<std::vector<std::uint8_t>, std::string>(std::move(d));
        }
        if (st_->end) return Result<std::vector<std::uint8_t>, std::string>(err(*st_->end));
        return std::nullopt;
    }

    void watch_datagrams(runtime::WaitSet& ws) override { ws.watch(st_->changed, st_); }

    void close(std::uint64_t code, std::string_view reason) override {
        if (st_->end) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        // The order matters: finish closes the socket, after which the close packet could not be
        // sent.
        st_->write_close(ccerr);
        st_->finish(std::string(kQuicConnectionClosed));
    }

private:
    std::shared_ptr<ClientState> st_;
    runtime::Task<void> driver_;
};

// Stores pointers into `ep`, so the endpoint must outlive the use of the address.
void fill_addr(ngtcp2_addr& addr, const udp::endpoint& ep) {
    addr.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
    addr.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

}  // namespace

// Returns once the first packet has been written; the handshake is awaited separately through
// handshake(). Failures to open, bind or set up the socket have the kind Socket, all others
// Refused. Early returns need no clean-up, because the state already owns what was created.
Result<std::unique_ptr<QuicConnection>, QuicStartError> start_quic_client(
    runtime::Runtime& rt, SharedQuicClientConfig config, const VoiceAddress& remote,
    const std::string& host) {
    auto refused = [](std::string text) {
        return err(QuicStartError{QuicStartError::Kind::Refused, std::move(text)});
    };
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(remote.ip, ec);
    if (ec) return refused(ec.message());
    const std::optional<net::TlsServerName> name = net::make_tls_server_name(host);
    if (!name) return refused(std::string(kInvalidVoiceServerName));

    auto st = std::make_shared<ClientState>(rt);
    st->config = std::move(config);
    st->server_name = name->name;
    st->remote = udp::endpoint(ip, remote.port);
    const udp protocol = ip.is_v4() ? udp::v4() : udp::v6();
    st->socket.open(protocol, ec);
    if (!ec) st->socket.bind(udp::endpoint(protocol, 0), ec);
    if (!ec) st->socket.non_blocking(true, ec);
    // Read after the bind, when the system has chosen the port. ngtcp2 needs this address for its
    // path, and read_socket gives the same one with each packet.
    if (!ec) st->local = st->socket.local_endpoint(ec);
    if (ec) return err(QuicStartError{QuicStartError::Kind::Socket, ec.message()});

    // TLS session.
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session,
                    GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        return refused(std::string(net::kTlsConfigureFailed) + "out of memory");
    }
    // Handed over at once, so that each later return frees the session through the state's
    // destructor.
    st->session = session;
    if (int rv = gnutls_priority_set_direct(session, kQuicPriority, nullptr); rv != 0) {
        return refused(std::string(net::kTlsConfigureFailed) + gnutls_strerror(rv));
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        return refused(std::string(net::kTlsConfigureFailed) + "QUIC");
    }
    st->conn_ref.get_conn = get_conn;
    st->conn_ref.user_data = st.get();
    gnutls_session_set_ptr(session, &st->conn_ref);
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, st->config->native());
        rv != 0) {
        return refused(std::string(net::kTlsConfigureFailed) + gnutls_strerror(rv));
    }
    const gnutls_datum_t alpn = datum(st->alpn.data(), st->alpn.size());
    // With the mandatory flag the handshake fails if the server does not agree on this protocol.
    gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // Server name indication carries DNS names only, so it is left out for an IP literal.
    if (!name->is_ip) {
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, st->server_name.data(),
                               st->server_name.size());
    }
    // The certificate is checked against the name (an IP literal against its addresses).
    gnutls_session_set_verify_cert(session, st->server_name.c_str(), 0);

    // QUIC connection.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_new_connection_id;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_recv_stream_data;
    callbacks.stream_close = on_stream_close;
    callbacks.recv_datagram = on_recv_datagram;

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // QUIC requires an unpredictable first destination id of at least 8 bytes. The source id is
    // the one by which the server addresses packets to this client.
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    scid.datalen = 8;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
        return refused("random source failed");
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = stamp(rt);
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.no_pmtud = 1;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Zero for both kinds: the server may not open streams. The stream the client opens is
    // governed by the server's limits, and `bidi_local` sets how much the server may send on it.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = kStreamReceiveCap;
    params.initial_max_data = kStreamReceiveCap;
    params.max_idle_timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kQuicIdleTimeout).count();
    // Must be above zero, since the default tells the server that DATAGRAM frames are not
    // supported.
    params.max_datagram_frame_size = kMaxDatagramFrame;

    ngtcp2_path path{};
    fill_addr(path.local, st->local);
    fill_addr(path.remote, st->remote);
    ngtcp2_conn* conn = nullptr;
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, st.get());
        rv != 0) {
        return refused(ngtcp2_strerror(rv));
    }
    // Must come before the first flush: that call starts the TLS handshake, whose helpers reach
    // the connection through get_conn and the session through the native handle set next.
    st->conn = conn;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    // At 2 s this is well below the 10 s idle timeout set above, so a silent spell in the
    // conversation does not end a working connection.
    ngtcp2_conn_set_keep_alive_timeout(
        conn, std::chrono::duration_cast<std::chrono::nanoseconds>(kQuicKeepAlive).count());

    st->flush();  // the first Initial packet
    // A failure in the first write has already closed the socket, so no driver is started and the
    // recorded text is returned.
    if (st->end) return refused(*st->end);
    runtime::Task<void> driver = runtime::spawn(rt, drive(st));
    return std::unique_ptr<QuicConnection>(std::make_unique<NgtcpClient>(st, std::move(driver)));
}

}  // namespace lorvane::voice
