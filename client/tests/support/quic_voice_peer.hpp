// A QUIC voice server for tests: ngtcp2's server side with GnuTLS on 127.0.0.1 and ::1 (ephemeral
// ports, the test PKI's good leaf). It requires the ALPN "lorvane-voice/1" and datagrams,
// answers the authorisation stream as scripted, relays datagrams between authorised sessions
// (a voice room) and records how each connection was closed. It runs on a thread of its own in
// real time; the waits of its accessors are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::test {

enum class VoiceReply {
    Authorized,      // VoiceAuthorized with the token's session id
    OtherSession,    // VoiceAuthorized with another id
    WrongRequestId,  // VoiceAuthorized with request id 2
    Error,           // Error with the scripted text
    Length5,         // a length prefix of 5
    Length6,         // a frame of length 6 (no payload)
    Length16384,     // an Error frame of length 16,384 (its text padded)
    Length16385,     // an Error frame of length 16,385
    Silent,          // never answers the stream
};

struct PeerClose {
    bool application = false;  // an application close (else a transport error or time-out)
    std::uint64_t code = 0;
    std::string reason;
};

class QuicVoicePeer {
public:
    QuicVoicePeer();
    ~QuicVoicePeer();
    QuicVoicePeer(const QuicVoicePeer&) = delete;
    QuicVoicePeer& operator=(const QuicVoicePeer&) = delete;

    std::uint16_t port_v4() const { return port_v4_; }
    std::uint16_t port_v6() const { return port_v6_; }

    // A token the peer accepts, with the voice session id it stands for.
    void add_session(const std::string& token, std::uint64_t session);
    void set_reply(VoiceReply reply, std::string error_text = {});

    // The closes seen so far, after waiting (real time, at most `limit`) until there are `n`.
    std::vector<PeerClose> wait_for_closes(std::size_t n, std::chrono::milliseconds limit);
    // Tokens received on authorisation streams, in order.
    std::vector<std::string> tokens();
    // Authorised sessions connected now, after waiting until there are `n` (bounded).
    std::size_t wait_for_authorized(std::size_t n, std::chrono::milliseconds limit);
    // Datagrams received from authorised sessions, after waiting until there are `n`.
    std::vector<std::vector<std::uint8_t>> wait_for_datagrams(std::size_t n,
                                                              std::chrono::milliseconds limit);
    // The ALPN of the last completed handshake.
    std::string last_alpn();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_v4_ = 0;
    std::uint16_t port_v6_ = 0;
    std::thread thread_;
};

// A bound UDP socket on a loopback address that never answers: a firewall dropping packets.
class SilentUdpPort {
public:
    explicit SilentUdpPort(bool v6 = false);
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace lorvane::test
