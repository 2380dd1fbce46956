/*
 * Plays the server end of a QUIC voice connection on loopback, with ngtcp2 for the transport and
 * GnuTLS for TLS 1.3. One thread runs loop(): it reads both UDP sockets, hands each packet to its
 * session, answers the first whole frame as the test has scripted, relays datagrams between
 * authorized sessions, and then runs timers and sends. Sessions belong to that thread alone until
 * the destructor has joined it. The test's thread sets scripts and waits for results through the
 * fields guarded by the mutex `m`, which the loop thread signals with `cv`.
 */
#include "support/quic_voice_peer.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "support/server_messages.hpp"
#include "support/test_pki.hpp"

namespace lorvane::test {

namespace {

// QUIC carries TLS 1.3 only and forbids its middlebox compatibility mode, so both are fixed here.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view kAlpn = "lorvane-voice/1";
// This is both the size of the send buffer in flush() and the limit given to ngtcp2 in accept(),
// so keep the two equal.
constexpr std::size_t kUdpPayload = 1452;
constexpr std::uint16_t kVoiceAuthorizeOpcode = 0x0705;

// Each time given to ngtcp2 must come from this clock, because loop() compares it with the expiry
// times ngtcp2 returns.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const ngtcp2_sockaddr* sa() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
    // The lengths are compared first, so memcmp covers just the bytes that both addresses use.
    bool operator==(const Address& o) const {
        return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
    }
};

protocol::Bytes error_frame_of_length(std::uint32_t length) {
    // Grow the text until the frame's length field is `length`.
    std::string text;
    for (;;) {
        // The length field does not count its own 4 bytes. If the frame with empty text had length
        // 20 and 16384 were wanted, 16364 letters would be added and the next pass would return
        // the frame.
        protocol::Bytes f =
            server_frame(protocol::ServerMessage{protocol::ServerMessage::Error{1, text}}, 1);
        const std::size_t have = f.size() - 4;
        if (have >= length) return f;
        text.append(length - have, 'x');
    }
}

}  // namespace

struct QuicVoicePeer::Impl {
    // One client connection. ngtcp2 and GnuTLS keep raw pointers to this object and to its `ref`,
    // so it must stay at one address for as long as they live.
    struct Session {
        Impl* impl = nullptr;
        int fd = -1;
        Address local;
        Address remote;
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        // GnuTLS holds a pointer to this, and the ngtcp2 crypto helpers follow it through
        // get_conn() back to `conn`.
        ngtcp2_crypto_conn_ref ref{};
        std::vector<std::uint8_t> stream_in;
        // Stays -1 until stream data arrives; the stream that brings it becomes the one whose
        // bytes are kept and on which the reply goes out.
        std::int64_t stream_id = -1;
        bool stream_fin = false;
        bool answered = false;
        // ngtcp2 does not copy stream data and may send it again after a loss, so these bytes must
        // not change once flush() has passed them on. `answered` sees to that, as answer() fills
        // the reply once.
        protocol::Bytes reply;
        std::size_t reply_offset = 0;
        // Set only by the Authorized reply. It lets datagrams in and out of the session, and
        // record_close() uses it to keep authorized_now right.
        bool authorized = false;
        // Set once, by record_close(). The session is skipped from then on and is erased at the
        // end of the loop's pass.
        bool dead = false;
        std::deque<std::vector<std::uint8_t>> out_datagrams;

        ~Session() {
            // The connection goes first, because it was given `tls` as its native handle.
            if (conn != nullptr) ngtcp2_conn_del(conn);
            if (tls != nullptr) gnutls_deinit(tls);
        }
    };

    gnutls_certificate_credentials_t cred = nullptr;
    int fd_v4 = -1;
    int fd_v6 = -1;
    Address local_v4;
    Address local_v6;
    // An eventfd polled beside the sockets, so that the destructor can end a wait at once.
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    // Owning pointers keep each Session in place when the vector grows or erases.
    std::vector<std::unique_ptr<Session>> sessions;

    // Guards the fields from here down to `alpn`, which the loop thread and the test's thread
    // share.
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::uint64_t> known_tokens;
    VoiceReply reply = VoiceReply::Authorized;
    std::string error_text;
    // This list and the next two only grow, so a wait for `n` entries counts from the start of the
    // peer's life and not from the call.
    std::vector<PeerClose> closes;
    std::vector<std::string> tokens;
    std::vector<std::vector<std::uint8_t>> datagrams;
    // Sessions that were authorized and have not closed; unlike the lists, it can go down again.
    std::size_t authorized_now = 0;
    std::string alpn;

    // The result is ignored: to QUIC a datagram the socket refuses is a lost packet, and its loss
    // recovery deals with that.
    void send(Session& s, const std::uint8_t* data, std::size_t n) {
        (void)::sendto(s.fd, data, n, MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&s.remote.storage), s.remote.len);
    }

    void record_close(Session& s, bool peer_closed) {
        // Several paths may report the same end, and this check keeps it to one entry and one
        // decrement per session.
        if (s.dead) return;
        s.dead = true;
        PeerClose c;
        if (peer_closed) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(s.conn, &ccerr);
            c.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            c.code = ccerr.error_code;
            // The reason points into the connection's memory, which goes when the session is
            // erased, so it is copied.
            if (ccerr.reason != nullptr)
                c.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        } else {
            c.reason = "lost";
        }
        std::lock_guard lk(m);
        closes.push_back(c);
        if (s.authorized) --authorized_now;
        cv.notify_all();
    }

    // Writes packets until ngtcp2 has no more to send or may not send now. The rest of the reply
    // goes first, then queued datagrams, and then whatever ngtcp2 has of its own, such as
    // handshake data, acknowledgements and resent frames.
    void flush(Session& s) {
        if (s.dead) return;
        std::array<std::uint8_t, kUdpPayload> buf{};
        for (;;) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = 0;
            const std::uint64_t ts = now_ns();
            if (s.answered && s.reply_offset < s.reply.size()) {
                ngtcp2_vec v{s.reply.data() + s.reply_offset, s.reply.size() - s.reply_offset};
                ngtcp2_ssize datalen = -1;
                n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, buf.data(), buf.size(),
                                              &datalen, 0, s.stream_id, &v, 1, ts);
                // A packet may be filled with other frames and take no reply bytes; datalen then
                // stays -1 and the offset must not move.
                if (datalen > 0) s.reply_offset += static_cast<std::size_t>(datalen);
                // The stream takes no more, so the rest of the reply is given up. With the offset
                // at the end, the next pass takes another branch; otherwise the loop would repeat
                // the same call without end.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    s.reply_offset = s.reply.size();
                    continue;
                }
            } else if (!s.out_datagrams.empty()) {
                const auto& d = s.out_datagrams.front();
                ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
                int accepted = 0;
                n = ngtcp2_conn_writev_datagram(s.conn, &ps.path, &pi, buf.data(), buf.size(),
                                                &accepted, 0, 0, &v, 1, ts);
                // A datagram stays queued when the packet had no room for it, and a later call
                // tries again. One that ngtcp2 refuses with an error is dropped, so it cannot hold
                // up those behind it; if the connection itself has failed, the plain write below
                // reports it once the queue is empty.
                if (accepted != 0 || n < 0) s.out_datagrams.pop_front();
                if (n < 0) continue;
            } else {
                n = ngtcp2_conn_write_pkt(s.conn, &ps.path, &pi, buf.data(), buf.size(), ts);
            }
            if (n < 0) {
                record_close(s, false);
                return;
            }
            // Zero means nothing to send or no leave from congestion control; loop() calls again
            // on its next pass.
            if (n == 0) return;
            send(s, buf.data(), static_cast<std::size_t>(n));
        }
    }

    // Runs after each packet that was read without error. It does nothing until the stream holds a
    // whole frame, and nothing again once that frame has been answered.
    void answer(Session& s) {
        if (s.answered || s.stream_in.size() < 4) return;
        auto frame = protocol::decode_frame(s.stream_in);
        if (!frame) return;  // not whole yet
        // Stays empty when the frame has another opcode or no field 1. The empty token is still
        // recorded, so tokens() has an entry for each answered session.
        std::string token;
        if (frame->opcode == kVoiceAuthorizeOpcode) {
            const auto fields = protocol::split_fields(frame->payload);
            if (auto t = protocol::get_str(fields, 1)) token = std::move(*t);
        }
        std::uint64_t session = 0;
        VoiceReply script;
        std::string text;
        {
            // The script is copied under the lock and used after it, since the Authorized case
            // takes the same lock again and std::mutex cannot be locked twice by one thread.
            std::lock_guard lk(m);
            tokens.push_back(token);
            if (auto it = known_tokens.find(token); it != known_tokens.end()) session = it->second;
            script = reply;
            text = error_text;
        }
        s.answered = true;
        using protocol::ServerMessage;
        // The session counts as answered with an empty reply, so flush() sends no stream data and
        // later packets are not decoded again.
        if (script == VoiceReply::Silent) {
            s.reply.clear();
            return;
        }
        // Session 0 stands for an unknown token, so a token registered with session 0 is refused
        // as well. The other scripts do not need a known token.
        if (session == 0 && script == VoiceReply::Authorized) {
            s.reply =
                server_frame(ServerMessage{ServerMessage::Error{1, "unknown voice token"}}, 1);
            return;
        }
        switch (script) {
            case VoiceReply::Authorized:
                s.reply = server_frame(ServerMessage{ServerMessage::VoiceAuthorized{session}}, 1);
                // Set as soon as the reply is ready, before it is sent, so datagrams read later in
                // the same pass are already relayed.
                s.authorized = true;
                {
                    std::lock_guard lk(m);
                    ++authorized_now;
                    cv.notify_all();
                }
                break;
            case VoiceReply::OtherSession:
                // A token registered for session 7 is answered with 8, and an unknown one with 1.
                s.reply =
                    server_frame(ServerMessage{ServerMessage::VoiceAuthorized{session + 1}}, 1);
                break;
            case VoiceReply::WrongRequestId:
                // The request id is 2, where the other replies built from a server message carry
                // 1.
                s.reply = server_frame(ServerMessage{ServerMessage::VoiceAuthorized{session}}, 2);
                break;
            case VoiceReply::Error:
                s.reply = server_frame(ServerMessage{ServerMessage::Error{1, text}}, 1);
                break;
            case VoiceReply::Length5:
                // Written out by hand: a length field of 5, then five zero bytes.
                s.reply = {0, 0, 0, 5, 0, 0, 0, 0, 0};
                break;
            case VoiceReply::Length6:
                s.reply = raw_frame(0x0712, 1);
                break;
            case VoiceReply::Length16384:
                s.reply = error_frame_of_length(16'384);
                break;
            case VoiceReply::Length16385:
                s.reply = error_frame_of_length(16'385);
                break;
            case VoiceReply::Silent:
                break;
        }
    }

    // Runs inside ngtcp2's receive callback, where `data` is valid only for the length of the
    // call, so each use takes a copy. It only queues; loop() flushes the other sessions after the
    // sockets have been read.
    void relay(Session& from, const std::uint8_t* data, std::size_t n) {
        if (!from.authorized) return;
        {
            std::lock_guard lk(m);
            datagrams.emplace_back(data, data + n);
            cv.notify_all();
        }
        for (auto& other : sessions) {
            if (other.get() != &from && other->authorized && !other->dead) {
                other->out_datagrams.emplace_back(data, data + n);
            }
        }
    }

    // A session is known by its socket and the client's address, not by connection id, so packets
    // from a new address do not reach the old session. Dead ones are passed over, which lets a
    // client connect again from the same address before they are erased.
    Session* find(int fd, const Address& remote) {
        for (auto& s : sessions) {
            if (s->fd == fd && s->remote == remote && !s->dead) return s.get();
        }
        return nullptr;
    }

    Session* accept(int fd, const Address& remote, const std::uint8_t* pkt, std::size_t n);
    void on_packet(int fd, const Address& remote, const std::uint8_t* pkt, std::size_t n);
    void loop();
};

namespace {

using Session = QuicVoicePeer::Impl::Session;

Session* session_of(void* user) {
    return static_cast<Session*>(user);
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* user, void*) {
    Session& s = *session_of(user);
    if (s.stream_id < 0) s.stream_id = id;
    if (id == s.stream_id) s.stream_in.insert(s.stream_in.end(), data, data + len);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.stream_fin = true;
    // Gives back the window for the bytes just taken, on the stream and on the connection. Without
    // it the client would have to stop sending once the initial limits were used up.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                  void* user) {
    Session& s = *session_of(user);
    s.impl->relay(s, data, len);
    return 0;
}

// The protocol name belongs to the TLS session, so it is copied for last_alpn(), which may be
// called after that session has gone.
int handshake_completed(ngtcp2_conn*, void* user) {
    Session& s = *session_of(user);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s.tls, &proto) == 0) {
        std::lock_guard lk(s.impl->m);
        s.impl->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    return 0;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// ngtcp2 asks for both values here: a connection id of the length it names and the stateless reset
// token that belongs to it.
int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return session_of(ref->user_data)->conn;
}

// Returns the socket, or -1 with `out` unchanged. For port 0 the system picks a free port, so the
// address is read back after the bind and `out` holds the real one.
int bind_udp(int family, const char* ip, std::uint16_t port, Address& out) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    out.len = sizeof(out.storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.len);
    return fd;
}

std::uint16_t port_of(const Address& a) {
    if (a.storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

}  // namespace

// Starts a session from a client's first packet, which on_packet() then feeds to the new
// connection. Null means that the packet cannot open a connection or that ngtcp2 refused to create
// one; the unfinished Session is then freed here and never enters the list.
QuicVoicePeer::Impl::Session* QuicVoicePeer::Impl::accept(int fd, const Address& remote,
                                                          const std::uint8_t* pkt, std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, n) != 0) return nullptr;
    auto s = std::make_unique<Session>();
    s->impl = this;
    s->fd = fd;
    s->local = fd == fd_v4 ? local_v4 : local_v6;
    s->remote = remote;

    ngtcp2_callbacks cb{};
    // Key handling, encryption and the TLS exchange go to ngtcp2's own crypto helpers; the
    // callbacks defined above supply random bytes, connection ids and the handling of received
    // data.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid;
    cb.recv_stream_data = recv_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.handshake_completed = handshake_completed;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must be on the same clock as the times passed later, or the timers would be wrong from the
    // start.
    settings.initial_ts = now_ns();
    settings.max_tx_udp_payload_size = kUdpPayload;
    settings.no_pmtud = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_stream_data_bidi_remote = 65'536;
    params.initial_max_data = 1 << 20;
    // ngtcp2 counts in nanoseconds, so this is ten seconds.
    params.max_idle_timeout = 10'000'000'000ULL;
    // A value above zero is what tells the client that it may send DATAGRAM frames at all.
    params.max_datagram_frame_size = 1200;
    // The client compares this with the id it first sent to and ends the handshake if they differ.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
                     sizeof(params.stateless_reset_token));

    // The server's own id for the connection; the client's id, hd.scid, becomes the one that
    // packets to it carry.
    ngtcp2_cid scid;
    scid.datalen = 8;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(s->local.sa());
    path.local.addrlen = s->local.len;
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(s->remote.sa());
    path.remote.addrlen = s->remote.len;
    if (ngtcp2_conn_server_new(&s->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                               &params, nullptr, s.get()) != 0) {
        return nullptr;
    }
    gnutls_init(&s->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(s->tls, kPriority, nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(s->tls);
    s->ref.get_conn = get_conn;
    s->ref.user_data = s.get();
    // The ngtcp2 helpers expect the address of an ngtcp2_crypto_conn_ref here, not of the Session
    // or the connection.
    gnutls_session_set_ptr(s->tls, &s->ref);
    gnutls_credentials_set(s->tls, GNUTLS_CRD_CERTIFICATE, cred);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                              static_cast<unsigned>(kAlpn.size())};
    // With the mandatory flag, a client that offers no matching protocol fails the handshake.
    gnutls_alpn_set_protocols(s->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(s->conn, s->tls);
    sessions.push_back(std::move(s));
    return sessions.back().get();
}

void QuicVoicePeer::Impl::on_packet(int fd, const Address& remote, const std::uint8_t* pkt,
                                    std::size_t n) {
    Session* s = find(fd, remote);
    if (s == nullptr) s = accept(fd, remote, pkt, n);
    if (s == nullptr) return;
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(s->local.sa());
    path.local.addrlen = s->local.len;
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(s->remote.sa());
    path.remote.addrlen = s->remote.len;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(s->conn, &path, &pi, pkt, n, now_ns());
    // Draining means that the client sent a close, so its code and reason can be read. Other
    // errors are recorded as "lost".
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        record_close(*s, true);
    } else if (rv != 0) {
        record_close(*s, false);
    } else {
        answer(*s);
    }
}

void QuicVoicePeer::Impl::loop() {
    std::array<std::uint8_t, 65'536> buf{};
    while (!stop.load()) {
        // Waits at most 50 ms, or less when a live session has a timer due sooner.
        std::uint64_t next = now_ns() + 50'000'000;
        for (auto& s : sessions) {
            if (!s->dead) next = std::min<std::uint64_t>(next, ngtcp2_conn_get_expiry(s->conn));
        }
        const std::uint64_t now = now_ns();
        // Rounded up, so that poll does not return just before the timer is due: 2.4 ms left gives
        // a wait of 3. A timer already due gives 0.
        const int wait_ms = next > now ? static_cast<int>((next - now) / 1'000'000) + 1 : 0;
        // poll ignores a negative descriptor, so fd_v6 may be -1 here.
        std::array<pollfd, 3> fds{{{fd_v4, POLLIN, 0}, {fd_v6, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
        ::poll(fds.data(), fds.size(), wait_ms);
        for (int fd : {fd_v4, fd_v6}) {
            if (fd < 0) continue;
            // Reads until the socket is empty. `from` is made anew each time because recvfrom
            // overwrites its length, which must hold the full size before the call.
            for (;;) {
                Address from;
                from.len = sizeof(from.storage);
                const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from.storage), &from.len);
                if (n < 0) break;
                on_packet(fd, from, buf.data(), static_cast<std::size_t>(n));
            }
        }
        const std::uint64_t ts = now_ns();
        // Each live session is visited, not just those that received a packet, because relay() may
        // have queued datagrams for others. Timers run before flush(), so what they make due is
        // sent in the same pass.
        for (auto& s : sessions) {
            if (s->dead) continue;
            if (ngtcp2_conn_get_expiry(s->conn) <= ts &&
                ngtcp2_conn_handle_expiry(s->conn, ts) != 0) {
                record_close(*s, false);
                continue;
            }
            flush(*s);
        }
        // Erased only here, when no loop over the sessions is running and no pointer from find()
        // is still in use.
        std::erase_if(sessions, [](const auto& s) { return s->dead; });
    }
}

// The credentials, sockets and eventfd are all in place before the thread starts, so loop() reads
// them without a lock.
QuicVoicePeer::QuicVoicePeer() : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    gnutls_certificate_allocate_credentials(&i.cred);
    const auto& pki = test_pki();
    const gnutls_datum_t cert{
        reinterpret_cast<unsigned char*>(const_cast<char*>(pki.good.cert_pem.data())),
        static_cast<unsigned>(pki.good.cert_pem.size())};
    const gnutls_datum_t key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(pki.good.key_pem.data())),
        static_cast<unsigned>(pki.good.key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(i.cred, &cert, &key, GNUTLS_X509_FMT_PEM) != 0) {
        throw std::runtime_error("voice peer: certificate refused");
    }
    i.fd_v4 = bind_udp(AF_INET, "127.0.0.1", 0, i.local_v4);
    if (i.fd_v4 < 0) throw std::runtime_error("voice peer: cannot bind 127.0.0.1");
    port_v4_ = port_of(i.local_v4);
    // The same port on ::1 when it is free, so that "localhost" reaches the peer either way.
    i.fd_v6 = bind_udp(AF_INET6, "::1", port_v4_, i.local_v6);
    // With no IPv6 loopback this fails too, and the peer then serves IPv4 alone.
    if (i.fd_v6 < 0) i.fd_v6 = bind_udp(AF_INET6, "::1", 0, i.local_v6);
    if (i.fd_v6 >= 0) port_v6_ = port_of(i.local_v6);
    i.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { impl_->loop(); });
}

// The flag is set before the wake-up, so the loop sees it after the pass in hand. Only after the
// join may this thread touch the sessions, and they go before the credentials that their TLS
// sessions use. No close is sent to clients still connected.
QuicVoicePeer::~QuicVoicePeer() {
    impl_->stop.store(true);
    const std::uint64_t one = 1;
    (void)::write(impl_->wake_fd, &one, sizeof(one));
    thread_.join();
    impl_->sessions.clear();
    for (int fd : {impl_->fd_v4, impl_->fd_v6, impl_->wake_fd}) {
        if (fd >= 0) ::close(fd);
    }
    gnutls_certificate_free_credentials(impl_->cred);
}

void QuicVoicePeer::add_session(const std::string& token, std::uint64_t session) {
    std::lock_guard lk(impl_->m);
    impl_->known_tokens[token] = session;
}

// Applies to frames answered from now on; a session already answered keeps its reply.
void QuicVoicePeer::set_reply(VoiceReply reply, std::string error_text) {
    std::lock_guard lk(impl_->m);
    impl_->reply = reply;
    impl_->error_text = std::move(error_text);
}

// After the time limit this returns what there is, so the caller must check the size.
std::vector<PeerClose> QuicVoicePeer::wait_for_closes(std::size_t n,
                                                      std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->closes.size() >= n; });
    return impl_->closes;
}

std::vector<std::string> QuicVoicePeer::tokens() {
    std::lock_guard lk(impl_->m);
    return impl_->tokens;
}

// Returns the count at the end of the wait, which may be above `n`, or below it after a timeout.
std::size_t QuicVoicePeer::wait_for_authorized(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->authorized_now >= n; });
    return impl_->authorized_now;
}

// Holds only what authorized sessions sent, in the order it was read; a datagram that comes before
// the authorization is not kept.
std::vector<std::vector<std::uint8_t>> QuicVoicePeer::wait_for_datagrams(
    std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->datagrams.size() >= n; });
    return impl_->datagrams;
}

std::string QuicVoicePeer::last_alpn() {
    std::lock_guard lk(impl_->m);
    return impl_->alpn;
}

// The socket is bound but never read, so packets sent to it vanish without the "port unreachable"
// error that a closed port would return.
SilentUdpPort::SilentUdpPort(bool v6) {
    Address a;
    fd_ = v6 ? bind_udp(AF_INET6, "::1", 0, a) : bind_udp(AF_INET, "127.0.0.1", 0, a);
    if (fd_ < 0) throw std::runtime_error("silent port: cannot bind");
    port_ = port_of(a);
}

SilentUdpPort::~SilentUdpPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace lorvane::test
