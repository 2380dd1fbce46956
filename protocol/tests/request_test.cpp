/*
 * Checks how client requests are turned into frames, and how the secret string and the chat target
 * behave that some of them rely on. One table pairs a sample of each request with its opcode and
 * hand-built payload; the field test compares the encoder with it, and the secret-encoding test
 * reuses it to compare the two encoders with each other. Further tests pin exact bytes, so that a
 * mistake shared by the encoder and the byte helpers still shows. Requests that cannot be sent
 * must yield an error and no frame.
 */
#include "lorvane/protocol/request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_bytes.hpp"

namespace lorvane::protocol {
namespace {

using namespace test;
using R = ClientRequest;
using T = ConversationTarget;
using PE = ProtocolError;
using EE = EncodeError;

Bytes target_field(std::uint8_t tag, const Bytes& nested) {
    return struct_field(tag, nested);
}
// Ids are written in eight bytes however small they are. The decoder takes narrower numbers, but
// the encoder has one form, and the tables below compare it byte for byte.
Bytes room_target(std::uint64_t id) {
    return uint_field(1, id, 8);
}
Bytes peer_target(std::string_view name) {
    return str_field(2, name);
}

// Ties a request to the opcode and the exact payload that encoding it must produce.
struct RequestCase {
    ClientRequest request;
    std::uint16_t opcode;
    Bytes payload;
};

// Entries follow the order of the alternatives in ClientRequest, since the test compares the
// position with the variant index. The GIF query carries spaces that its payload lacks, because
// encoding trims it. An empty topic is still written as a field of length zero, while an absent
// optional value leaves no field and the later tags keep their numbers: room history goes from tag
// 1 to tag 3.
std::vector<RequestCase> all_kinds() {
    return {
        {R::GifSearch{"  cats  "}, 0x0901, str_field(1, "cats")},
        {R::Hello{1}, 0x0001, cat({field(1, 4, str_value("LRVN")), uint_field(2, 1, 2)})},
        {R::Ping{}, 0x0003, {}},
        {R::GetCapabilities{}, 0x0007, {}},
        {R::VoiceJoin{42}, 0x0701, uint_field(1, 42, 8)},
        {R::VoiceLeave{}, 0x0702, {}},
        {R::GetVoiceParticipants{43}, 0x0703, uint_field(1, 43, 8)},
        {R::SetVoiceState{true, false}, 0x0704, cat({bool_field(1, true), bool_field(2, false)})},
        {R::VoiceAuthorize{"tok"}, 0x0705, str_field(1, "tok")},
        {R::Register{"ann", "password1", "0123456789abcdef"}, 0x0101,
         cat({str_field(1, "ann"), str_field(2, "password1"), str_field(3, "0123456789abcdef")})},
        {R::Login{"ann", "password1"}, 0x0102,
         cat({str_field(1, "ann"), str_field(2, "password1")})},
        {R::ListRooms{}, 0x0201, {}},
        {R::CreateRoom{"new"}, 0x0203, str_field(1, "new")},
        {R::JoinRoom{"old"}, 0x0205, str_field(1, "old")},
        {R::LeaveRoom{7}, 0x0206, uint_field(1, 7, 8)},
        {R::SetTopic{7, ""}, 0x0207, cat({uint_field(1, 7, 8), str_field(2, "")})},
        {R::KickMember{7, "bob"}, 0x0208, cat({uint_field(1, 7, 8), str_field(2, "bob")})},
        {R::BanMember{7, "bob"}, 0x0209, cat({uint_field(1, 7, 8), str_field(2, "bob")})},
        {R::UnbanMember{7, "bob"}, 0x020A, cat({uint_field(1, 7, 8), str_field(2, "bob")})},
        {R::GetRoomMembers{8}, 0x020B, uint_field(1, 8, 8)},
        {R::SendRoomMessage{8, "hello"}, 0x0301, cat({uint_field(1, 8, 8), str_field(2, "hello")})},
        {R::GetRoomHistory{8, std::nullopt, 100}, 0x0303,
         cat({uint_field(1, 8, 8), uint_field(3, 100, 2)})},
        {R::SendDirectMessage{"bob", "hi"}, 0x0401, cat({str_field(1, "bob"), str_field(2, "hi")})},
        {R::GetDirectHistory{"bob", 99, 100}, 0x0402,
         cat({str_field(1, "bob"), uint_field(2, 99, 8), uint_field(3, 100, 2)})},
        {R::SetTyping{T::Room{9}, true}, 0x0501,
         cat({target_field(1, room_target(9)), bool_field(2, true)})},
        {R::SendReply{T::Peer{"bob"}, "re", 5}, 0x0502,
         cat({target_field(1, peer_target("bob")), str_field(2, "re"), uint_field(3, 5, 8)})},
        {R::SetReaction{T::Peer{"bob"}, 6, "thumbsup", false}, 0x0503,
         cat({target_field(1, peer_target("bob")), uint_field(2, 6, 8), str_field(3, "thumbsup"),
              bool_field(4, false)})},
        {R::GetRadioQueue{3}, 0x0601, uint_field(1, 3, 8)},
        {R::SetRadioListening{3, true}, 0x0602, cat({uint_field(1, 3, 8), bool_field(2, true)})},
        {R::StartRadioUpload{3, "song.ogg", 1000}, 0x0603,
         cat({uint_field(1, 3, 8), str_field(2, "song.ogg"), uint_field(3, 1000, 8)})},
        {R::OpenRadioStream{3}, 0x0604, uint_field(1, 3, 8)},
        {R::VoteSkipTrack{3, 11}, 0x0605, cat({uint_field(1, 3, 8), uint_field(2, 11, 8)})},
        {R::RemoveTrack{3, 12}, 0x0606, cat({uint_field(1, 3, 8), uint_field(2, 12, 8)})},
        {R::MediaAuthorize{"ticket-m"}, 0x0607, str_field(1, "ticket-m")},
        {R::AddRadioLink{3, "https://example.org/a.ogg"}, 0x0608,
         cat({uint_field(1, 3, 8), str_field(2, "https://example.org/a.ogg")})},
        {R::ReserveAttachment{T::Room{2}, "cat.png", 512, "look", std::nullopt}, 0x0801,
         cat({target_field(1, room_target(2)), str_field(2, "cat.png"), uint_field(3, 512, 8),
              str_field(4, "look")})},
        {R::DownloadAttachment{std::string(32, 'a')}, 0x0802, str_field(1, std::string(32, 'a'))},
        {R::AuthorizeAttachmentTransfer{"ticket-a"}, 0x0803, str_field(1, "ticket-a")},
    };
}

TEST(EncodeRequestTest, EveryKindHasItsOpcodeAndFieldTable) {
    const auto cases = all_kinds();
    ASSERT_EQ(cases.size(), CLIENT_REQUEST_KINDS);
    std::set<std::uint16_t> opcodes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.request.value.index(), i) << "table order";
        EXPECT_EQ(c.request.opcode(), c.opcode) << c.request.kind_name();
        opcodes.insert(c.opcode);
        // The bytes of this id all differ, so one that was swapped or cut would not compare equal.
        auto frame = encode_request(c.request, 0x01020304);
        ASSERT_TRUE(frame) << c.request.kind_name();
        EXPECT_EQ(frame->opcode, c.opcode) << c.request.kind_name();
        EXPECT_EQ(frame->request_id, 0x01020304u);
        EXPECT_EQ(plain(frame->payload), c.payload) << c.request.kind_name();
        // Every encoded request is a valid field sequence.
        EXPECT_TRUE(validate_fields(frame->payload)) << c.request.kind_name();
    }
    EXPECT_EQ(opcodes.size(), CLIENT_REQUEST_KINDS);
}

TEST(EncodeRequestTest, PingFrameBytes) {
    auto frame = encode_request(R::Ping{}, 7);
    ASSERT_TRUE(frame);
    // The first four bytes are the length, 6, which counts the two opcode bytes and the four of
    // the request id but not the length itself. Ping adds no payload, so the frame is ten bytes
    // long.
    EXPECT_EQ(*encode_frame(*frame), (Bytes{0, 0, 0, 6, 0, 3, 0, 0, 0, 7}));
}

TEST(EncodeRequestTest, HelloPayloadBytes) {
    auto frame = encode_request(R::Hello{PROTOCOL_VERSION}, 1);
    ASSERT_TRUE(frame);
    // Each field starts with a tag, a type and a two-byte length, high byte first. Here tag 1 of
    // type 4 holds four bytes, and tag 2 of type 1 holds the version in two. Raising
    // PROTOCOL_VERSION changes the last bytes and this expectation with them.
    EXPECT_EQ(plain(frame->payload), (Bytes{1, 4, 0, 4, 'L', 'R', 'V', 'N', 2, 1, 0, 2, 0, 1}));
}

TEST(EncodeRequestTest, OptionalFieldsAppearOnlyWhenPresent) {
    auto with_before = encode_request(R::GetRoomHistory{8, 5, 100}, 1);
    ASSERT_TRUE(with_before);
    EXPECT_EQ(plain(with_before->payload),
              cat({uint_field(1, 8, 8), Bytes{2, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5},
                   uint_field(3, 100, 2)}));
    // Five fields are expected although the text under tag 4 is empty: an empty text is sent, and
    // only an absent optional is left out. The final value, 77, appears under tag 5.
    auto reply = encode_request(R::ReserveAttachment{T::Room{2}, "a", 1, "", 77}, 1);
    ASSERT_TRUE(reply);
    const auto fields = split_fields(reply->payload);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[4].tag, 5);
    EXPECT_EQ(*get_u64(fields, 5), 77u);
}

TEST(EncodeRequestTest, SetTypingRoomTargetLayout) {
    auto frame = encode_request(R::SetTyping{T::Room{9}, false}, 1);
    ASSERT_TRUE(frame);
    // The outer struct has length 12: four bytes of header for the room id and eight for the id
    // itself. The typing flag follows as its own field, outside the target.
    EXPECT_EQ(plain(frame->payload),
              (Bytes{1, 5, 0, 12, 1, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9, 2, 2, 0, 1, 0}));
}

TEST(EncodeRequestTest, GifQueryIsNormalisedOrRefused) {
    const std::string fifty(50, 'x');
    // Spaces at the ends are removed before the length is judged, so 50 letters with two spaces on
    // each side, 54 characters in all, are sent as 50. 51 letters are refused. A line break at the
    // end is not trimmed like a space but makes the query invalid, and so does a query that is
    // empty after trimming.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  cats  ", "cats"},     {"  " + fifty + "  ", fifty}, {"", std::nullopt},
        {"    ", std::nullopt},   {fifty + "y", std::nullopt},  {"ca\tts", std::nullopt},
        {"cats\n", std::nullopt},
    };
    for (const auto& [query, sent] : cases) {
        auto frame = encode_request(R::GifSearch{query}, 1);
        if (sent) {
            ASSERT_TRUE(frame) << query;
            EXPECT_EQ(plain(frame->payload), str_field(1, *sent));
        } else {
            ASSERT_FALSE(frame) << query;
            EXPECT_EQ(frame.error(), EncodeError(EE::InvalidValue{invalid::kGifQuery}));
            EXPECT_EQ(frame.error().message(), "invalid field value: invalid GIF query");
        }
    }
}

TEST(EncodeRequestTest, OverlongTextsAreRefused) {
    // A field length has two bytes and so reaches 65535; this text is one byte longer.
    const std::string big(65536, 'x');
    // The long text stands in different positions, among them a peer name inside a chat target.
    // There too the error gives 65536, the size of the text, and not that of the struct around it.
    const ClientRequest cases[] = {
        R::SendRoomMessage{1, big},
        R::Login{"ann", big},
        R::Register{big, "p", "i"},
        R::SetTopic{1, big},
        R::SendReply{T::Peer{big}, "x", 1},
        R::ReserveAttachment{T::Room{1}, "a", 1, big, std::nullopt},
        R::AuthorizeAttachmentTransfer{big},
    };
    for (const auto& request : cases) {
        auto frame = encode_request(request, 1);
        ASSERT_FALSE(frame) << request.kind_name();
        EXPECT_EQ(frame.error(), EncodeError(EE::FieldTooLarge{65536})) << request.kind_name();
        // The secret encoder must refuse the same requests with the same error, so a caller can
        // switch between the two without new failure handling.
        auto secret = encode_request_secret(request, 1);
        ASSERT_FALSE(secret);
        EXPECT_EQ(secret.error(), EncodeError(EE::FieldTooLarge{65536}));
    }
}

TEST(EncodeRequestTest, SecretEncodingMatchesTheOrdinaryFrame) {
    // Both encoders must agree for each kind, which ties the secret one to the field table checked
    // above. The secret result is the complete frame with length, opcode and id, so the ordinary
    // frame has to pass through encode_frame before the two can be compared.
    for (const auto& c : all_kinds()) {
        auto frame = encode_request(c.request, 99);
        ASSERT_TRUE(frame);
        auto secret = encode_request_secret(c.request, 99);
        ASSERT_TRUE(secret) << c.request.kind_name();
        const Bytes expected = *encode_frame(*frame);
        EXPECT_EQ(Bytes(secret->bytes().begin(), secret->bytes().end()), expected)
            << c.request.kind_name();
        // Sized exactly up front: nothing was reallocated.
        EXPECT_EQ(secret->capacity(), secret->size());
    }
}

// The text is long enough to live on the heap, where a copy sharing storage with its source would
// be wiped along with it. Moving must also leave the source empty, which a plain std::string does
// not promise. The last assignment replaces a long value with a short one.
TEST(SecretStringTest, WipeClearsAndCopiesStayIndependent) {
    SecretString a("correct horse battery staple, long enough for the heap");
    SecretString b = a;
    a.wipe();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b, "correct horse battery staple, long enough for the heap");
    SecretString c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.view(), "correct horse battery staple, long enough for the heap");
    c = SecretString("short");
    EXPECT_EQ(c, "short");
}

TEST(SecretStringTest, WipeZeroesTheStorageItKeeps) {
    SecretString s(std::string(100, 's'));
    // The address is taken before the wipe, while the view still covers the text. 100 characters
    // exceed the usual inline buffer of a std::string, so it points to heap storage and not into
    // the object.
    const char* storage = s.view().data();
    s.wipe();
    // The heap block stays allocated after clear(), so it can be inspected.
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(storage[i], '\0') << i;
}

TEST(ConversationTargetTest, EncodesOneField) {
    // A target becomes a single field whose tag tells the kind: 1 for a room, 2 for a peer. The
    // bytes have no wrapper; a request that contains a target puts them into a struct field.
    EXPECT_EQ(*encode_conversation_target(T::Room{300}), uint_field(1, 300, 8));
    EXPECT_EQ(*encode_conversation_target(T::Peer{"bob"}), str_field(2, "bob"));
    EXPECT_EQ(encode_conversation_target(T::Peer{std::string(65536, 'p')}).error(),
              EncodeError(EE::FieldTooLarge{65536}));
}

TEST(ConversationTargetTest, Decoding) {
    // Presence decides the kind, not the value: room 0 and an empty peer name are both accepted.
    // An unknown tag beside the peer is ignored and does not count as a second choice.
    EXPECT_EQ(*decode_conversation_target(uint_field(1, 300, 2)), T(T::Room{300}));
    EXPECT_EQ(*decode_conversation_target(uint_field(1, 0, 1)), T(T::Room{0}));
    EXPECT_EQ(*decode_conversation_target(str_field(2, "")), T(T::Peer{""}));
    EXPECT_EQ(*decode_conversation_target(cat({str_field(2, "bob"), str_field(3, "x")})),
              T(T::Peer{"bob"}));

    // Exactly one of the two tags must occur. Both or neither give the chat target error, but a
    // repeated tag is reported as a duplicate and a wrong type as such. The last input stops after
    // three bytes, inside the four-byte field header, and so is truncated.
    const std::pair<Bytes, ProtocolError> failures[] = {
        {cat({uint_field(1, 1, 8), str_field(2, "bob")}), PE::InvalidValue{invalid::kChatTarget}},
        {Bytes{}, PE::InvalidValue{invalid::kChatTarget}},
        {cat({str_field(2, "a"), str_field(2, "b")}), PE::DuplicateField{2}},
        {cat({uint_field(1, 1, 8), uint_field(1, 2, 8)}), PE::DuplicateField{1}},
        {str_field(1, "x"), PE::WrongType{1, FieldType::Uint, FieldType::Str}},
        {uint_field(2, 1, 1), PE::WrongType{2, FieldType::Str, FieldType::Uint}},
        {Bytes{1, 1, 0}, PE::Truncated{}},
    };
    for (const auto& [bytes, error] : failures) {
        auto r = decode_conversation_target(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error) << error.debug();
    }
    EXPECT_EQ(ProtocolError(PE::InvalidValue{invalid::kChatTarget}).message(),
              "invalid field value: chat target must contain exactly one room id or peer");
}

}  // namespace
}  // namespace lorvane::protocol
