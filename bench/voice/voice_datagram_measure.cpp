// Measures what the voice workers add to a datagram's way: Alice's worker takes an encoded frame
// from her (fake) audio thread and sends it over QUIC through the relay peer on loopback; Bob's
// worker receives it and hands it to his (fake) audio thread. Against it, in the same run and
// interleaved, the same datagrams go over two bare voice connections through a relay peer (the
// workers left out) and through a plain UDP echo on loopback. Both are timed from
// the frame's hand-over to its arrival at the receiving thread, one datagram per 20 ms as a
// talker sends them. Run from a Release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/voice_room.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

// Also the number of slots in each Arrivals, so sequence numbers run from 0 to 999.
constexpr std::size_t kRounds = 1000;
constexpr auto kPace = 20ms;

int fail(const std::string& what) {
    std::fprintf(stderr, "voice_datagram_measure: %s\n", what.c_str());
    return 1;
}

// Steady-clock time as a plain integer, which fits in an atomic and can be subtracted from a
// reading taken on another thread.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Arrival instants by sequence number, written by one receiving thread.
struct Arrivals {
    // A slot of 0 means "not arrived yet". The vector gets its full size at once, since atomics
    // can't be moved to grow it later.
    std::vector<std::atomic<std::int64_t>> at = std::vector<std::atomic<std::int64_t>>(kRounds);
    void note(std::uint32_t seq) {
        // Numbers outside the rounds are ignored. A second arrival of the same number would
        // overwrite the first instant.
        if (seq < at.size()) at[seq].store(now_ns());
    }
    // Polls the slot until it is filled or the limit has passed. The receiving thread writes the
    // instant itself, so the delay in noticing it here doesn't enter the measured time. Unlike
    // note, this doesn't check the range: seq must be below kRounds.
    bool wait(std::uint32_t seq, std::chrono::milliseconds limit) const {
        const auto until = Clock::now() + limit;
        while (at[seq].load() == 0) {
            if (Clock::now() >= until) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// An audio side for the worker without devices: it answers Start at once, and notes when each
// packet handed to it arrives. The test feeds frames in through `events`.
struct FakeAudio {
    Arrivals arrivals;
    // Null until the starter has run, then points at events_store in this same object.
    std::atomic<runtime::Sender<voice::AudioEvent>*> events{nullptr};
    runtime::Sender<voice::AudioEvent> events_store;
    voice::SharedFlag talking;
    voice::SharedCounter talk_counter;

    // The returned function keeps a pointer to this object, and so does the thread it starts, so a
    // FakeAudio must outlive the room it is given to.
    voice::AudioStarter starter() {
        return [this](runtime::Runtime& rt,
                      runtime::Sender<voice::AudioEvent> ev) -> Result<voice::AudioThreadHandle> {
            // The sending end goes into the handle for the worker, the receiving end into the fake
            // thread.
            auto [ctx, crx] =
                runtime::make_queue<voice::AudioCommand>(rt, voice::AUDIO_COMMAND_CAPACITY);
            talking = voice::new_flag();
            talk_counter = voice::new_counter();
            auto stop = voice::new_flag();
            auto finished = voice::new_flag();
            events_store = ev;
            std::thread thread([this, crx = std::move(crx), ev, stop, finished]() mutable {
                while (!stop->load()) {
                    // The 20 ms limit brings the loop back to the stop flag even when no command
                    // comes.
                    auto c = crx.receive_blocking_for(20ms);
                    if (!c) continue;
                    if (const auto* p = std::get_if<voice::AudioCommand::Packet>(&c->value)) {
                        // The Started event repeats the generation from the Start command, so that
                        // it can be matched to that request. Commands other than Packet and Start
                        // are taken and dropped.
                        arrivals.note(p->packet.seq);
                    } else if (const auto* s = std::get_if<voice::AudioCommand::Start>(&c->value)) {
                        (void)ev.try_send(voice::AudioEvent::Started{s->generation});
                    }
                }
                finished->store(true);
            });
            // The pointer is stored after events_store has been filled, so a thread that reads a
            // non-null pointer finds a complete sender behind it.
            events.store(&events_store);
            return voice::AudioThreadHandle(std::move(ctx), talking, talk_counter, stop,
                                            std::move(thread), finished);
        };
    }
};

// A UDP echo on loopback and a client socket whose receiving thread notes arrivals.
class UdpEcho {
public:
    // Both sockets are bound and the client is connected to the echo's address before either
    // thread starts, because the threads read the descriptors straight away.
    UdpEcho() {
        echo_ = bound_socket();
        client_ = bound_socket();
        // The echo socket was bound without a fixed port, so its address has to be asked for
        // before the client can connect to it.
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(echo_, reinterpret_cast<sockaddr*>(&addr), &len);
        ::connect(client_, reinterpret_cast<sockaddr*>(&addr), len);
        // Sends each datagram back to the address it came from, unchanged.
        echo_thread_ = std::thread([this] {
            std::vector<std::uint8_t> buf(2048);
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(echo_, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0 || stop_) return;
                (void)::sendto(echo_, buf.data(), static_cast<std::size_t>(n), 0,
                               reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
        receive_thread_ = std::thread([this] {
            std::vector<std::uint8_t> buf(2048);
            for (;;) {
                const ssize_t n = ::recv(client_, buf.data(), buf.size(), 0);
                if (n <= 0 || stop_) return;
                // The buffer is cut to the datagram's length so that the decoder sees just the
                // received bytes. It has to grow back to 2048 afterwards, or the next receive
                // would be limited to the size of this one.
                buf.resize(static_cast<std::size_t>(n));
                if (auto p = protocol::decode_voice_packet(buf)) arrivals.note(p->seq);
                buf.resize(2048);
            }
        });
    }
    // stop_ is set before the shutdowns, so a thread woken by them finds it true and returns. The
    // descriptors are closed after both joins, when neither thread can still be using them.
    ~UdpEcho() {
        stop_ = true;
        ::shutdown(echo_, SHUT_RDWR);
        ::shutdown(client_, SHUT_RDWR);
        echo_thread_.join();
        receive_thread_.join();
        ::close(echo_);
        ::close(client_);
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        (void)::send(client_, bytes.data(), bytes.size(), 0);
    }
    Arrivals arrivals;

private:
    // Opens a UDP socket on loopback. The port stays 0 in the address, which makes the system pick
    // a free one. The caller owns the descriptor.
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    }
    int echo_ = -1;
    int client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread echo_thread_;
    std::thread receive_thread_;
};

// The same two hops without the workers: two voice connections of their own through a second
// relay peer, on a runtime of their own thread. Datagrams to send come in through a queue and
// received ones go out through another to a receiving thread, as the workers' do.
using Bytes = std::vector<std::uint8_t>;

// Carries both directions in one coroutine: bytes from the queue leave on one link, and datagrams
// that come in on the other go to the receiving thread's queue. It owns both links, so the
// connections last as long as it runs.
asio::awaitable<void> relay_bare(runtime::Runtime& rt, voice::VoiceLink from, voice::VoiceLink to,
                                 runtime::Receiver<Bytes> to_send,
                                 runtime::Sender<Bytes> received) {
    for (;;) {
        auto ready =
            co_await runtime::select(rt, runtime::fixed_order, runtime::on_receive(to_send),
                                     voice::on_datagram(to.connection()));
        if (ready.index() == 0) {
            auto bytes = std::get<0>(std::move(ready));
            // An empty receive means that the sending side of the queue is gone. This is how main
            // ends the links.
            if (!bytes) co_return;
            (void)from.connection().send_datagram(*bytes);
        } else {
            auto datagram = std::get<1>(std::move(ready));
            if (!datagram) co_return;
            (void)received.try_send(std::move(*datagram));
        }
    }
}

// Connects carol and then dave, and runs the relay with carol's link sending and dave's receiving.
// If either connection fails, the error is returned and connected stays false, so main gives up
// when its wait runs out.
asio::awaitable<Result<void>> bare_links(runtime::Runtime& rt, test::QuicVoicePeer& peer,
                                         std::filesystem::path ca, runtime::Receiver<Bytes> to_send,
                                         runtime::Sender<Bytes> received,
                                         std::atomic<bool>& connected) {
    const voice::VoiceAddress address{"127.0.0.1", peer.port_v4()};
    std::vector<voice::VoiceLink> links;
    // The tokens and session numbers must be the ones that main registers with the peer.
    for (const auto& [token, session] : {std::pair{"carol", 20}, std::pair{"dave", 21}}) {
        auto link = co_await voice::voice_connection(
            rt,
            voice::VoiceConnectionInputs{config::ServerEndpoint{"localhost", ca, 7000},
                                         address.port, protocol::SecretString(token),
                                         static_cast<std::uint64_t>(session)},
            voice::VoiceConnectOptions{testing::resolve_to(address), nullptr});
        if (!link) co_return err(std::move(link).error());
        links.push_back(std::move(*link));
    }
    // Set once both links are up, so that main's first datagram finds a sender and a receiver.
    connected = true;
    co_await relay_bare(rt, std::move(links[0]), std::move(links[1]), std::move(to_send),
                        std::move(received));
    co_return Result<void>{};
}

// Opus frames of a voiced tone, as the audio thread would hand them over.
std::vector<std::vector<std::uint8_t>> opus_frames(std::size_t count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> packet(voice::MAX_OPUS_PACKET);
    for (std::size_t n = 0; n < count; ++n) {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            const double t = static_cast<double>(n * 960 + i) / 48'000;
            pcm[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 1320 * t));
        }
        const int len = opus_encode_float(encoder, pcm.data(), 960, packet.data(),
                                          static_cast<opus_int32>(packet.size()));
        // The packet buffer is reused, so just the bytes written are copied out. A negative length
        // from a failed encode gives an empty frame.
        out.emplace_back(packet.begin(), packet.begin() + std::max(len, 0));
    }
    opus_encoder_destroy(encoder);
    return out;
}

struct Stats {
    double median, p10, p90, max;
};

// Takes the value at the rounded-down position q * (size - 1) of the sorted copy. For 1000 values
// the median is index 499, p10 index 99 and p90 index 899. The list must not be empty.
Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9), v.back()};
}

}  // namespace

int main() {
    // Declared before the room, so that they are destroyed after it: the starters handed to the
    // room point into these two objects.
    FakeAudio alice_audio;
    FakeAudio bob_audio;
    auto room = testing::VoiceRoom::start(
        {{"alice", 10, {}, {}, alice_audio.starter()}, {"bob", 11, {}, {}, bob_audio.starter()}});
    if (!room) return fail(room.error());
    UdpEcho echo;

    test::QuicVoicePeer bare_peer;
    bare_peer.add_session("carol", 20);
    bare_peer.add_session("dave", 21);
    test::TempDir dir;
    const auto ca = dir.write("ca.pem", test::test_pki().ca_pem);
    // The bare links get a runtime and a thread of their own, so they share neither with the
    // workers in the room.
    runtime::Runtime bare_rt;
    auto to_send = runtime::make_queue<Bytes>(bare_rt, 64);
    auto received = runtime::make_queue<Bytes>(bare_rt, 64);
    std::atomic<bool> connected{false};
    // The thread takes the receiving end of one queue and the sending end of the other. Main keeps
    // the sender that feeds the links, and closing it ends them.
    std::thread bare_thread([&, rx = std::move(to_send.receiver),
                             tx = std::move(received.sender)]() mutable {
        auto r = runtime::block_on(
            bare_rt, bare_links(bare_rt, bare_peer, ca, std::move(rx), std::move(tx), connected));
        if (!r) std::fprintf(stderr, "voice_datagram_measure: %s\n", r.error().c_str());
    });
    Arrivals bare_arrivals;
    // Ends when the links' side has dropped its sender and the queue is empty.
    std::thread bare_receiver([&bare_arrivals, rx = std::move(received.receiver)]() mutable {
        while (auto bytes = rx.receive_blocking()) {
            if (auto p = protocol::decode_voice_packet(*bytes)) bare_arrivals.note(p->seq);
        }
    });
    // However main ends: the bare links end once their queue closes.
    struct EndBare {
        runtime::Sender<Bytes>& to_send;
        std::thread& links;
        std::thread& receiver;
        ~EndBare() {
            // Closing the queue makes relay_bare return. That drops the sender of received
            // datagrams, which in turn ends the receiver's loop, so the joins follow in that
            // order.
            to_send = {};
            links.join();
            receiver.join();
        }
    } end_bare{to_send.sender, bare_thread, bare_receiver};
    const auto until = Clock::now() + 10s;
    while (!connected) {
        if (Clock::now() >= until) return fail("the bare voice connections did not connect");
        std::this_thread::sleep_for(10ms);
    }

    // One second of audio, used over and over: round 50 sends frame 0 again under a new sequence
    // number.
    const auto frames = opus_frames(50);
    alice_audio.talking->store(true);

    std::vector<double> worker_us, bare_us, udp_us;
    std::size_t payload_bytes = 0;
    auto next = Clock::now();
    // Each round sends one datagram along the three ways in turn and waits for its arrival before
    // starting the next, so the ways don't compete with each other and meet the same conditions on
    // the machine.
    for (std::uint32_t seq = 0; seq < kRounds; ++seq) {
        const auto& payload = frames[seq % frames.size()];
        payload_bytes += payload.size();
        // The workers' way.
        const auto captured = Clock::now();
        const std::int64_t sent = now_ns();
        auto* events = alice_audio.events.load();
        // The position in samples is seq * 960, so frame 3 starts at sample 2880.
        if (!events->try_send(voice::AudioEvent::Frame{payload, captured, 1,
                                                       alice_audio.talk_counter->load(), seq,
                                                       seq * 960, voice::FRAME_KIND_AUDIO})) {
            return fail("the worker took no frame");
        }
        if (!bob_audio.arrivals.wait(seq, 2s)) return fail("a frame was lost on the workers' way");
        // Nanoseconds to microseconds: a difference of 250,000 ns is stored as 250.
        worker_us.push_back(static_cast<double>(bob_audio.arrivals.at[seq].load() - sent) / 1e3);

        // The same datagram over QUIC without the workers.
        const auto bytes = protocol::encode_voice_packet(
            {payload, 10, seq, seq * 960, protocol::VoicePacketKind::Audio});
        // Read after the packet has been encoded, so the encoding is not part of the bare links'
        // time. The UDP echo below sends the same bytes.
        const std::int64_t bare_sent = now_ns();
        if (!to_send.sender.try_send(*bytes)) return fail("the bare links took no datagram");
        if (!bare_arrivals.wait(seq, 2s)) return fail("a datagram was lost on the bare links");
        bare_us.push_back(static_cast<double>(bare_arrivals.at[seq].load() - bare_sent) / 1e3);

        // And through the plain UDP echo.
        const std::int64_t udp_sent = now_ns();
        echo.send(*bytes);
        if (!echo.arrivals.wait(seq, 2s)) return fail("a datagram was lost on the UDP echo");
        udp_us.push_back(static_cast<double>(echo.arrivals.at[seq].load() - udp_sent) / 1e3);

        // The next start is counted from the previous planned one and not from now, so small
        // delays don't add up. After a round longer than 20 ms the sleep returns at once and the
        // loop catches up.
        next += kPace;
        std::this_thread::sleep_until(next);
    }

    const Stats w = stats_of(worker_us);
    const Stats b = stats_of(bare_us);
    const Stats u = stats_of(udp_us);
    std::printf("%zu datagrams of %zu bytes of Opus on average, one per 20 ms\n", kRounds,
                payload_bytes / kRounds);
    std::printf("workers + QUIC relay: median %.0f us (p10 %.0f, p90 %.0f, max %.0f)\n", w.median,
                w.p10, w.p90, w.max);
    std::printf("QUIC relay alone:     median %.0f us (p10 %.0f, p90 %.0f, max %.0f)\n", b.median,
                b.p10, b.p90, b.max);
    std::printf("plain UDP echo:       median %.0f us (p10 %.0f, p90 %.0f, max %.0f)\n", u.median,
                u.p10, u.p90, u.max);
    // The UDP echo is the floor for both differences. With medians of 400, 300 and 50 us it prints
    // 350 us in all, 100 us of them by the workers.
    std::printf(
        "added per datagram (difference of medians): %.0f us against the UDP echo, of "
        "which %.0f us by the workers themselves (against the QUIC relay alone)\n",
        w.median - u.median, w.median - b.median);
    alice_audio.talking->store(false);
    return 0;
}
