// heap_bytes must cover every block a decoded message (or a request) holds, as the allocator
// hands it out: this test counts the blocks that stay alive while a value is made.
#include "lorvane/protocol/heap_size.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "support/server_encoder.hpp"
#include "test_bytes.hpp"

namespace {
// Switched on only while a value is being made, so allocations by GoogleTest and the test's own
// setup stay out of the totals. Its constant initialiser means it already reads false if operator
// new runs during static initialisation.
std::atomic<bool> g_counting{false};
// A running balance, not a total: a temporary block freed inside the counted window cancels out.
std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_live_blocks{0};
std::atomic<long long> g_live_mapped{0};  // blocks large enough to be mapped on their own

// A block as the allocator hands it out: glibc's chunk is the usable size plus its 8-byte
// header (under the address sanitizer, the requested size plus 8).
long long footprint(void* p) {
    return static_cast<long long>(malloc_usable_size(p) + sizeof(void*));
}
// Takes +1 right after an allocation and -1 just before a release, as malloc_usable_size needs a
// live block. Deleting null is legal and must not be counted. A block allocated before counting
// began but freed during it would push the balance too low, so the code being measured should
// release only what it allocated itself.
void count(void* p, int sign) {
    if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
    g_live_bytes += sign * footprint(p);
    g_live_blocks += sign;
    if (malloc_usable_size(p) >= lorvane::protocol::kMappedBlockFrom) g_live_mapped += sign;
}
}  // namespace

// Replaces the global allocation function for the whole program, and the default array form
// forwards here as well. A zero-byte request is raised to 1 because malloc(0) may return null,
// which would look like exhausted memory.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    count(p, 1);
    return p;
}
// The block has to be counted before it is freed; afterwards its size can no longer be asked for.
void operator delete(void* p) noexcept {
    count(p, -1);
    std::free(p);
}
// The size argument goes unused, since the allocator reports the real block size; both forms
// therefore subtract exactly what operator new added.
void operator delete(void* p, std::size_t) noexcept {
    count(p, -1);
    std::free(p);
}

namespace lorvane::protocol {
namespace {

using namespace test;
using M = ServerMessage;
using R = ClientRequest;
using T = ConversationTarget;

struct Held {
    long long bytes;
    long long blocks;
    long long mapped;
};

// What stays allocated once `make` has returned (it keeps its result alive in `out`).
template <class V, class F>
Held held_by(std::optional<V>& out, F&& make) {
    // The counters are cleared while counting is still off, so each measurement starts from zero.
    g_live_bytes = 0;
    g_live_blocks = 0;
    g_live_mapped = 0;
    g_counting = true;
    // The temporary returned by make is destroyed at the end of this statement, before counting
    // stops. Buffers moved into the optional stay counted once, and copies left behind in the
    // temporary are subtracted again. The optional's own storage belongs to the caller and is not
    // a heap block.
    out.emplace(make());
    g_counting = false;
    return {g_live_bytes, g_live_blocks, g_live_mapped};
}

// The estimate covers what is held, and exceeds it by no more than the overhead it adds per
// block beyond the allocator's own 8 bytes (a page more for a block that may be mapped).
template <class V>
void expect_bound(const V& value, Held held, const std::string& what) {
    // Cast to signed to match the counters, which can go down as well as up.
    const auto estimate = static_cast<long long>(heap_bytes(value));
    EXPECT_GE(estimate, held.bytes) << what;
    // For three held blocks, none of them mapped, the estimate may exceed the real footprint by at
    // most 3 * (kBlockOverhead - 8). Without this upper bound, a wildly inflated estimate would
    // pass.
    EXPECT_LE(estimate, held.bytes + held.blocks * static_cast<long long>(kBlockOverhead - 8) +
                            held.mapped * static_cast<long long>(kMappedBlockOverhead))
        << what;
}

// Long enough that every string is a heap block of its own.
std::string text(const char* what) {
    // The suffix alone is 42 characters, while libstdc++ keeps at most 15 inside the string
    // object.
    return std::string(what) + " -- long enough to leave the inline buffer";
}

// The identifier and link are long enough for the heap but stay within the GIF rules, because
// decode_gif_hit refuses a hit that breaks them.
GifHit hit(int n) {
    const std::string id = "abcdefghijklmnopqrstuvwxyz_" + std::to_string(n);
    return GifHit{id,  text("title"), "https://media2.giphy.com/media/" + id + "/giphy.gif",
                  480, 270,           99};
}
// Mixes long strings with the inline "x" and "k", and a filled user list with an empty one, so
// nested vectors are measured both with and without blocks of their own.
MessageRecord record(int n) {
    return MessageRecord{
        static_cast<std::uint64_t>(n),
        text("author"),
        text("body"),
        1700000000123ULL,
        ReplyPreview{70, text("bob"), text("excerpt")},
        {ReactionSummary{text("key"), {text("u1"), text("u2"), "x"}}, ReactionSummary{"k", {}}}};
}
RadioTrack track(std::uint64_t id) {
    return RadioTrack{id, text("title"), text("added by"), 180000, 5};
}
RoomInfo room(std::uint64_t id) {
    return RoomInfo{id, text("name"), text("topic"), text("owner"), 3};
}

// Holds a sample of every message kind, with its strings and lists filled in where it has them. A
// new kind needs an entry here, or the count at the end of CoversEveryDecodedKind fails.
std::vector<ServerMessage> rich_kinds() {
    return {
        M::GifResults{{hit(1), hit(2), hit(3)}},
        M::Welcome{1, text("server"), 4000, 1048576},
        M::Pong{},
        M::VoiceJoined{
            5, 9, text("voice token"), 4433, {VoiceParticipant{9, text("ann"), false, true}}},
        M::VoiceParticipants{5,
                             {VoiceParticipant{9, text("ann"), true, false},
                              VoiceParticipant{10, "bob", false, false}}},
        M::VoiceAuthorized{123},
        M::Capabilities{{text("gif"), "voice", text("radio")}},
        M::Ack{},
        M::Error{9, text("no such room")},
        M::Authenticated{text("ann"), {room(1), room(2)}, {DirectPeer{text("bob"), 4}}},
        M::RoomList{{room(1), room(2), room(3)}},
        M::RoomJoined{room(2), {RoomMember{text("bob"), true}, RoomMember{"cid", false}}},
        M::RoomMembers{2, {RoomMember{text("bob"), true}}},
        M::MemberJoined{2, text("dan")},
        M::MemberLeft{2, text("dan"), 1},
        M::TopicChanged{2, text("topic"), text("aux")},
        M::RemovedFromRoom{2, text("bob"), true},
        M::PresenceChanged{text("bob"), false},
        M::MessageAccepted{1, 2},
        M::History{{record(1), record(2), record(3)}, true},
        M::RoomMessage{2, record(4)},
        M::DirectMessage{text("bob"), record(5)},
        M::TypingChanged{T::Peer{text("bob")}, text("bob"), true},
        M::ReactionsChanged{T::Room{2}, 77, {ReactionSummary{text("heart"), {text("ann")}}}},
        M::RadioQueue{RadioQueueState{2, track(1), {track(2), track(3)}, 1000, 4, 1, 3, true}},
        M::MediaTicket{text("media ticket"), 10},
        M::MediaReady{55},
        M::AttachmentTicket{"short ticket", 2048},
        M::AttachmentReady{66},
        M::RadioAudio{1, 2, 3, 48000, 2, Bytes(3840, 7)},
    };
}

Frame frame_of(const ServerMessage& message) {
    return testing::encode_server_message(message, 0).value();
}

TEST(HeapBytes, CoversEveryDecodedKind) {
    const auto kinds = rich_kinds();
    std::set<std::size_t> seen;
    for (const ServerMessage& message : kinds) {
        seen.insert(message.value.index());
        // Encoded ahead of the measurement, so the frame's own buffer is not charged to the
        // decoded message.
        const Frame frame = frame_of(message);
        std::optional<ServerMessage> decoded;
        const Held held = held_by(decoded, [&] { return decode_server_message(frame).value(); });
        // Guards the measurement: a decode that dropped content would hold less memory and make
        // the bound meaningless.
        ASSERT_EQ(*decoded, message);
        expect_bound(*decoded, held, message.kind_name());
    }
    // Compares distinct variant indexes rather than the list length, so a duplicate entry cannot
    // stand in for a forgotten kind.
    EXPECT_EQ(seen.size(), SERVER_MESSAGE_KINDS);
}

// Frames whose decoded form is many times their size: empty strings (4 bytes on the wire, a
// 32-byte string in a vector that grew by doubling) and small records.
TEST(HeapBytes, CoversAmplifyingFrames) {
    // Stops one field short of what the payload limit allows for bare headers, to get as many
    // empty strings as possible into a legal frame.
    const std::size_t fields = (MAX_PAYLOAD_LEN / FIELD_HEADER_LEN) - 1;
    Bytes empties;
    for (std::size_t i = 0; i < fields; ++i)
        empties.insert(empties.end(), {1, 3, 0, 0});
    // A peer with an empty name and a one-byte zero is a tiny record on the wire, yet it decodes
    // into a full object.
    const Bytes peer = struct_field(3, cat({str_field(1, ""), uint_field(2, 0, 1)}));
    Bytes peers = cat({str_field(1, "ann")});
    // Testing the size before each insertion keeps the payload within the limit even when the last
    // record does not fit evenly.
    while (peers.size() + peer.size() <= MAX_PAYLOAD_LEN)
        peers.insert(peers.end(), peer.begin(), peer.end());

    for (const Frame& frame :
         {Frame{frame_bytes(empties), 0, 0x0008}, Frame{frame_bytes(peers), 0, 0x0103}}) {
        std::optional<ServerMessage> decoded;
        const Held held = held_by(decoded, [&] { return decode_server_message(frame).value(); });
        // Confirms that the input really is the hard case: a 1000-byte payload would have to hold
        // more than 2000 bytes once decoded. Otherwise the bound below would pass without testing
        // amplification.
        EXPECT_GT(held.bytes, static_cast<long long>(2 * frame.payload.size()))
            << "the frame amplifies";
        expect_bound(*decoded, held, decoded->kind_name());
    }
}

TEST(HeapBytes, CoversRequestsAndConversationKeys) {
    const std::vector<ClientRequest> requests = {
        R::GifSearch{text("cats")},
        R::Ping{},
        R::VoiceAuthorize{text("token")},
        R::Register{text("ann"), text("password"), "invite"},
        R::Login{text("ann"), "pw"},
        R::CreateRoom{text("new")},
        R::JoinRoom{text("old")},
        R::SetTopic{7, text("topic")},
        R::KickMember{7, text("bob")},
        R::BanMember{7, text("bob")},
        R::UnbanMember{7, text("bob")},
        R::SendRoomMessage{8, text("hello")},
        R::GetRoomHistory{8, 5, 100},
        R::SendDirectMessage{text("bob"), text("hello")},
        R::GetDirectHistory{text("bob"), std::nullopt, 50},
        R::SetTyping{T::Peer{text("bob")}, true},
        R::SendReply{T::Room{3}, text("reply"), 9},
        R::SetReaction{T::Peer{text("bob")}, 1, text("heart"), true},
        R::StartRadioUpload{1, text("song.mp3"), 100},
        R::MediaAuthorize{text("ticket")},
        R::AddRadioLink{1, text("https://example.com/a")},
        R::ReserveAttachment{T::Peer{text("bob")}, text("file.png"), 10, text("caption"), 4},
        R::DownloadAttachment{text("attachment")},
        R::AuthorizeAttachmentTransfer{text("ticket")},
    };
    for (const ClientRequest& request : requests) {
        std::optional<ClientRequest> copy;
        // The lambda returns by value, so the request is copied inside the counted window and the
        // copy's blocks are the ones measured.
        const Held held = held_by(copy, [&] { return request; });
        expect_bound(*copy, held, request.kind_name());
    }
    std::optional<ConversationKey> key;
    // The long name is also built inside the window, so its block is counted once it has been
    // moved into the key.
    const Held held =
        held_by(key, [&] { return ConversationKey(ConversationKey::Direct{text("bob")}); });
    expect_bound(*key, held, "Direct");
    // A room key holds just a number, so the estimate must be exactly zero, not merely within the
    // bound.
    EXPECT_EQ(heap_bytes(ConversationKey(ConversationKey::Room{4})), 0u);
}

}  // namespace
}  // namespace lorvane::protocol
