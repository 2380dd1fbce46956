/*
 * Serves one ChatState to many TLS connections, with mutex_ guarding the state, the links and the
 * stall flag. A request is decoded, handled under the lock, and the deliveries it causes are
 * queued as finished frames on the links of the sessions they name. A signal on a link's eventfd
 * then gets that connection's own thread to send them, so no other thread writes to its socket.
 * State changes notify changed_, on which the waiting calls re-check their conditions. A
 * connection that opens with a transfer ticket leaves this path and carries one file or a radio
 * stream.
 */
#include "support/chat_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "support/chat_server_requests.hpp"
#include "support/server_messages.hpp"

namespace lorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one hour at most while nothing happens: a wake or a stop ends the read sooner.
constexpr auto kIdleRead = std::chrono::hours(1);

// Adds one to the eventfd's counter. Signals add up until the next drain: after three of them a
// single read returns 3, so the owner wakes once and must then look at everything queued.
void signal_fd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// One read takes the whole count and resets it to zero. The fd is non-blocking, so draining an
// unsignalled one returns at once and serve can do it each round.
void drain_fd(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

// Waits until `wake` is readable, or `input` when it is not -1, or the server stops, in slices
// so that a stop is seen; whether `input` is readable.
bool wait_readable(int wake, int input, const ServerConnection& c) {
    while (!c.stopping()) {
        // poll skips an entry with a negative fd and leaves its revents at 0, so an `input` of -1
        // needs no case of its own.
        pollfd p[2] = {{wake, POLLIN, 0}, {input, POLLIN, 0}};
        // A wake alone gives false, a wake together with input gives true. After 50 ms without
        // either, poll returns 0 and the loop checks stopping() again.
        if (::poll(p, 2, 50) > 0) return (p[1].revents & POLLIN) != 0;
    }
    return false;
}

// Runs after the constructor has moved options.chat into state_, so it may read only the members
// that move leaves alone, such as cert and port.
TlsTestServer::Options tls_options(const ChatServer::Options& options) {
    TlsTestServer::Options o;
    o.cert = options.cert;
    o.port = options.port;
    return o;
}

}  // namespace

// ---- demo world ----

std::string demo::one_pixel_png() {
    static constexpr unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
        0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80, 0x84, 0xa9,
        0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // Built from a pair of iterators because the data holds zero bytes: taken as a C string it
    // would end after the first eight.
    return {std::begin(kPng), std::end(kPng)};
}

std::vector<std::string> demo::users() {
    return {"alice", "bob", "carol"};
}

void demo::seed(ChatState& state) {
    for (const auto& user : users())
        state.add_account(user, std::string(kPassword));
    state.add_invite(std::string(kInvite));
    // The id is kept because post addresses a room by id, not by name.
    const auto lobby =
        state.add_room(std::string(kLobby), std::string(kLobbyTopic), "alice", {"bob", "carol"});
    state.add_room(std::string(kRandom), "", "bob");
    state.post(protocol::ConversationTarget::Room{lobby}, "alice", std::string(kWelcomeText));
}

// ---- ChatServer ----

ChatServer::ChatServer(Options options)
    : state_(std::move(options.chat)), tls_(tls_options(options)) {
    tls_.set_default_script([this](ServerConnection& c) { serve(c); });
}

ChatServer::~ChatServer() {
    tls_.stop();
}

// `change` runs with the non-recursive mutex_ held, so it must work on the ChatState it is given
// and not call update, read, post or another locking method. Queuing in the same hold keeps the
// frames in each outbox in the order of the changes.
void ChatServer::update(const std::function<std::vector<Delivery>(ChatState&)>& change) {
    std::lock_guard lock(mutex_);
    deliver(change(state_));
    changed_.notify_all();
}

bool ChatServer::wait_until(const std::function<bool(const ChatState&)>& done,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait and once more at the limit. In between it is
    // tested after a notification, so a `done` that turns true merely because time passes may be
    // seen late.
    return changed_.wait_for(lock, limit, [&] { return done(state_); });
}

void ChatServer::add_account(const std::string& user, const std::string& password) {
    update([&](ChatState& s) {
        s.add_account(user, password);
        return std::vector<Delivery>{};
    });
}

void ChatServer::add_invite(const std::string& code) {
    update([&](ChatState& s) {
        s.add_invite(code);
        return std::vector<Delivery>{};
    });
}

std::uint64_t ChatServer::add_room(const std::string& name, const std::string& topic,
                                   const std::string& owner,
                                   const std::vector<std::string>& members) {
    std::uint64_t id = 0;
    update([&](ChatState& s) {
        id = s.add_room(name, topic, owner, members);
        // An empty list: sessions already open get no frame about the new room.
        return std::vector<Delivery>{};
    });
    return id;
}

std::uint64_t ChatServer::post(const protocol::ConversationTarget& target,
                               const std::string& author, const std::string& text) {
    std::uint64_t id = 0;
    update([&](ChatState& s) {
        auto posted = s.post(target, author, text);
        id = posted.message_id;
        // The explicit move is needed because a plain return of a local's member would copy the
        // vector.
        return std::move(posted.deliveries);
    });
    return id;
}

void ChatServer::drop(const std::string& user) {
    std::lock_guard lock(mutex_);
    for (auto& [id, link] : links_) {
        if (user.empty() || state_.user_of(id) == user) {
            // Only a mark: the connection's own thread sees it, leaves its loop without sending
            // what is still queued, and closes the socket.
            link->drop = true;
            signal_fd(link->wake_fd);
        }
    }
}

void ChatServer::set_stalled(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    // Both changes need the wake. A stall must pull threads out of their long read, and its end
    // must release those that no longer watch their input.
    wake_all();
}

bool ChatServer::wait_unread_input(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::ranges::any_of(links_, [](const auto& l) { return l.second->unread_input; });
    });
}

void ChatServer::set_refusing(bool refusing) {
    // Atomic, since serve reads it without the lock and before the handshake. Connections already
    // past that point carry on.
    refusing_ = refusing;
}

// The caller holds the lock, which keeps links_ and the wake fds in it alive during the loop.
void ChatServer::wake_all() {
    for (auto& [id, link] : links_)
        signal_fd(link->wake_fd);
}

void ChatServer::deliver(std::vector<Delivery> deliveries) {
    for (auto& d : deliveries) {
        auto it = links_.find(d.session);
        // A session whose connection has already removed its link is skipped and its delivery
        // lost.
        if (it == links_.end()) continue;
        it->second->outbox.push_back(server_frame(d.message, d.request_id));
        signal_fd(it->second->wake_fd);
    }
}

void ChatServer::transfer(ServerConnection& c, std::uint32_t request_id, std::string_view ticket,
                          bool media) {
    using M = protocol::ServerMessage;
    using Kind = Transfer::Kind;
    std::optional<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        // The lock covers the ticket lookup but not the sending and reading below, so a slow
        // transfer does not hold up the chat connections.
        t = state_.open_transfer(ticket);
    }
    // A ticket must come with the matching request: a Kind::Upload ticket presented through
    // MediaAuthorize gets the same NotFound as an unknown one.
    const bool media_kind = t && (t->kind == Kind::RadioUpload || t->kind == Kind::RadioStream);
    if (!t || media_kind != media) {
        c.send(M::Error{static_cast<std::uint16_t>(ChatError::NotFound),
                        std::string(chat_text::kBadTicket)},
               request_id);
        c.close_notify();
        return;
    }
    const bool ready = media ? c.send(M::MediaReady{t->size}, request_id)
                             : c.send(M::AttachmentReady{t->size}, request_id);
    if (!ready) return;
    switch (t->kind) {
        case Kind::Download:
            // The client closes once it has every byte.
            if (c.send_raw(t->bytes)) c.wait_closed();
            return;
        case Kind::RadioStream:
            stream_radio(c, t->room_id);
            return;
        case Kind::Upload:
        case Kind::RadioUpload:
            break;
    }
    auto bytes = c.read_exact(t->size);
    // A connection that ends before all t->size bytes have come leaves the state as it was: no
    // upload is finished and nothing is delivered.
    if (!bytes) return;
    std::uint64_t message_id = 0;
    {
        std::lock_guard lock(mutex_);
        if (t->kind == Kind::Upload) {
            auto posted = state_.finish_upload(*t, std::move(*bytes));
            message_id = posted.message_id;
            deliver(std::move(posted.deliveries));
        } else {
            deliver(state_.finish_radio_upload(*t));
        }
        changed_.notify_all();
    }
    const bool answered = t->kind == Kind::Upload
                              ? c.send(M::MessageAccepted{0, message_id}, request_id)
                              : c.send(M::Ack{}, request_id);
    if (answered) c.wait_closed();
}

void ChatServer::stream_radio(ServerConnection& c, std::uint64_t room_id) {
    // 20 ms of the tone at 48 kHz in stereo while a track plays; an empty chunk each second
    // while nothing does. A track's chunks follow each other without a gap, counted in frames
    // from where the client joined, and leave on a fixed beat: positions read from the clock at
    // each send would drift by the send's own time and break the tone at every chunk.
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint32_t kChannels = 2;
    constexpr std::uint64_t kFramesPerMs = kRate / 1000;
    constexpr auto kChunk = std::chrono::milliseconds(20);
    // 48 frames per ms times 20 gives 960 frames, which in two channels of two bytes make 3840
    // bytes of PCM.
    constexpr std::size_t kFrames = kFramesPerMs * 20;
    constexpr double kTwoPi = 6.283185307179586;
    auto next_idle = Clock::now();
    auto beat = Clock::now();
    std::uint64_t streaming = 0;  // the track being sent (0: none)
    std::uint64_t frame = 0;      // its next frame
    while (!c.stopping()) {
        std::pair<std::uint64_t, std::uint64_t> now;
        {
            std::lock_guard lock(mutex_);
            now = state_.radio_now(room_id);
        }
        const auto [track, position] = now;
        protocol::ServerMessage::RadioAudio chunk{room_id, track, position, kRate, kChannels, {}};
        if (track != 0) {
            if (track != streaming) {
                streaming = track;
                // A client joining at 1500 ms starts at frame 72000; the following chunk starts at
                // 72960, which is reported as 1520 ms.
                frame = position * kFramesPerMs;
            }
            chunk.position_ms = frame / kFramesPerMs;
            for (std::size_t i = 0; i < kFrames; ++i) {
                const auto sample = static_cast<std::int16_t>(
                    kRadioTonePeak *
                    std::sin(kTwoPi * kRadioToneHz * static_cast<double>(frame + i) / kRate));
                // Signed samples become two's complement and go out low byte first: -8000 is
                // 0xE0C0, sent as C0 E0, once for each channel.
                const auto u = static_cast<std::uint16_t>(sample);
                for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                    chunk.pcm.push_back(static_cast<std::uint8_t>(u & 0xff));
                    chunk.pcm.push_back(static_cast<std::uint8_t>(u >> 8));
                }
            }
            frame += kFrames;
        } else {
            streaming = 0;
            // Keeps the beat from falling behind during silence; otherwise the next track would
            // begin with a burst of chunks catching up.
            beat = Clock::now();
            // The room is looked at every 20 ms although idle chunks leave once a second, so a new
            // track starts promptly. The first idle chunk goes out at once.
            if (Clock::now() < next_idle) {
                std::this_thread::sleep_for(kChunk);
                continue;
            }
            next_idle = Clock::now() + std::chrono::seconds(1);
            chunk.position_ms = 0;
        }
        if (!c.send(chunk, 0)) return;
        beat += kChunk;
        std::this_thread::sleep_until(beat);
    }
}

void ChatServer::serve(ServerConnection& c) {
    if (refusing_) {
        c.reset();
        return;
    }
    if (!c.handshake()) return;
    // The first frame tells a transfer connection from a chat connection.
    auto first = c.read_frame(kIdleRead);
    if (!first) return;
    auto first_request = decode_client_request(*first);
    if (first_request) {
        using R = protocol::ClientRequest;
        if (const auto* t = first_request->get_if<R::AuthorizeAttachmentTransfer>()) {
            transfer(c, first->request_id, t->ticket.view(), false);
            return;
        }
        if (const auto* t = first_request->get_if<R::MediaAuthorize>()) {
            transfer(c, first->request_id, t->ticket.view(), true);
            return;
        }
    }

    // Transfers have returned by now, so links_ holds chat connections alone. A first frame that
    // failed to decode also comes here and is refused within a session.
    auto link = std::make_shared<Link>();
    link->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->wake_fd < 0) return;
    c.set_wake_fd(link->wake_fd);
    SessionId id = 0;
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        id = state_.open_session();
        // The link must be in the map before the first request is handled, as deliver would drop
        // the reply otherwise.
        links_.emplace(id, link);
        auto outcome = first_request ? state_.handle(id, first->request_id, *first_request)
                                     : state_.refuse_frame(id, first->request_id,
                                                           first_request.error().message());
        closing = outcome.close;
        deliver(std::move(outcome.deliveries));
        changed_.notify_all();
    }

    bool dropped = false;
    while (!c.stopping()) {
        // Drained before the outbox is taken: a frame queued later leaves its signal pending and
        // ends the next read. In the opposite order, a signal arriving between the two steps would
        // be swallowed and its frame left waiting.
        drain_fd(link->wake_fd);
        std::vector<protocol::Bytes> outgoing;
        bool stalled = false;
        {
            std::lock_guard lock(mutex_);
            dropped = link->drop;
            stalled = stalled_;
            if (!stalled) link->unread_input = false;
            // Swapped out under the lock and sent after its release, so a slow client does not
            // block the others.
            if (!stalled) outgoing.swap(link->outbox);
        }
        if (dropped) break;
        if (stalled) {
            // Input is noticed once, then only a wake ends the wait.
            if (wait_readable(link->wake_fd, link->unread_input ? -1 : c.fd(), c)) {
                std::lock_guard lock(mutex_);
                // Later rounds pass -1 instead of the socket; the unread bytes would otherwise
                // make poll return at once, again and again. Only this thread writes the flag, so
                // it may read it without the lock.
                link->unread_input = true;
                changed_.notify_all();
            }
            continue;
        }
        bool sent = true;
        for (const auto& bytes : outgoing)
            sent = sent && c.send_raw(bytes);
        // Checked after sending, so the replies queued along with a close request go out first.
        if (!sent || closing) break;

        auto frame = c.read_frame(kIdleRead);
        if (!frame) {
            // No frame can also mean a wake or a timeout; then the loop goes round to look at the
            // flags and the outbox.
            if (c.ended()) break;
            continue;
        }
        auto request = decode_client_request(*frame);
        std::lock_guard lock(mutex_);
        auto outcome = request
                           ? state_.handle(id, frame->request_id, *request)
                           : state_.refuse_frame(id, frame->request_id, request.error().message());
        closing = outcome.close;
        deliver(std::move(outcome.deliveries));
        changed_.notify_all();
    }

    {
        std::lock_guard lock(mutex_);
        // Erased first, so nothing more is queued for this session. Signals are sent only through
        // links_ under the lock, so none can reach the fd once it is closed below.
        links_.erase(id);
        deliver(state_.close_session(id));
        changed_.notify_all();
    }
    ::close(link->wake_fd);
    // A drop wins over a requested close, since it must end without close_notify.
    if (dropped) {
        c.close_abrupt();
    } else if (closing) {
        c.close_notify();
    }
}

}  // namespace lorvane::test
