/*
 * Checks how server message payloads are decoded: well-formed bytes must give the expected value,
 * and malformed ones must give one particular error. Sample values go through the test encoder and
 * back, while a second table spells out the bytes by hand, so the decoder is not judged only
 * against an encoder that could share its mistakes. Whole messages pass through small helpers that
 * wrap a payload in a frame; the later tests call the nested record decoders directly, with no
 * frame or opcode. Errors are compared together with their details, such as the tag, the number
 * found and the permitted width.
 */
#include "lorvane/protocol/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/reference_decoder.hpp"
#include "support/server_encoder.hpp"
#include "test_bytes.hpp"

namespace lorvane::protocol {
namespace {

using namespace test;
using M = ServerMessage;
using T = ConversationTarget;
using PE = ProtocolError;

// The argument changes only the id, so two hits in one list differ and a round trip that swapped
// or repeated them would fail. The tests of the GIF limits start from this value too, so it must
// itself stay acceptable to the decoder.
GifHit sample_hit(int n = 0) {
    return GifHit{"abc_" + std::to_string(n),
                  "A cat",
                  "https://media2.giphy.com/media/abc/giphy.gif",
                  480,
                  270,
                  123456};
}

// Fills the optional reply and carries two reactions, one with two users and one with none, so a
// round trip covers both nested kinds and an empty user list. The second key is a multi-byte UTF-8
// sequence, which must come through the text check unchanged.
MessageRecord sample_record() {
    return MessageRecord{
        77,
        "ann",
        "hello there",
        1700000000123ULL,
        ReplyPreview{70, "bob", "earlier"},
        {ReactionSummary{"thumbsup", {"bob", "cid"}}, ReactionSummary{"\xF0\x9F\x98\x80", {}}}};
}

RadioTrack sample_track(std::uint64_t id) {
    return RadioTrack{id, "Song", "ann", 180000, 5};
}

// The order must be that of the alternatives in ServerMessage, because the round-trip test
// compares each position with the variant index. Ack, for example, stands at position 7, so its
// index must be 7 and entry 7 of the opcode array there must be 0x0005. A new kind goes into both
// lists at the same position.
std::vector<ServerMessage> all_kinds() {
    return {
        M::GifResults{{sample_hit(1), sample_hit(2)}},
        M::Welcome{1, "Test server", 4000, 1048576},
        M::Pong{},
        M::VoiceJoined{5, 9, "voice-token", 4433, {VoiceParticipant{9, "ann", false, true}}},
        M::VoiceParticipants{
            5,
            {VoiceParticipant{9, "ann", true, false}, VoiceParticipant{10, "bob", false, false}}},
        M::VoiceAuthorized{123},
        M::Capabilities{{"gif", "voice", "radio"}},
        M::Ack{},
        M::Error{9, "no such room"},
        M::Authenticated{"ann", {RoomInfo{1, "lobby", "hi", "ann", 3}}, {DirectPeer{"bob", 4}}},
        M::RoomList{{RoomInfo{1, "lobby", "", "ann", 3}, RoomInfo{2, "dev", "code", "bob", 9}}},
        M::RoomJoined{RoomInfo{2, "dev", "code", "bob", 9}, {RoomMember{"bob", true}}},
        M::RoomMembers{2, {RoomMember{"bob", true}, RoomMember{"cid", false}}},
        M::MemberJoined{2, "dan"},
        M::MemberLeft{2, "dan", 1},
        M::TopicChanged{2, "new topic", "aux"},
        M::RemovedFromRoom{2, "bob", true},
        M::PresenceChanged{"bob", false},
        M::MessageAccepted{1, 2},
        M::History{{sample_record(), MessageRecord{78, "bob", "x", 1, std::nullopt, {}}}, true},
        M::RoomMessage{2, sample_record()},
        M::DirectMessage{"bob", sample_record()},
        M::TypingChanged{T::Peer{"bob"}, "bob", true},
        M::ReactionsChanged{T::Room{2}, 77, {ReactionSummary{"heart", {"ann"}}}},
        M::RadioQueue{RadioQueueState{
            2, sample_track(1), {sample_track(2), sample_track(3)}, 1000, 4, 1, 3, true}},
        M::MediaTicket{"media-ticket", 0},
        M::MediaReady{55},
        M::AttachmentTicket{"att-ticket", 2048},
        M::AttachmentReady{66},
        M::RadioAudio{1, 2, 3, 48000, 2, Bytes{1, 2, 3, 4}},
    };
}

// The request id is fixed at 0 because it has no influence on the decoded message, as
// RequestIdIsNotLookedAt checks.
Result<ServerMessage, ProtocolError> decode(std::uint16_t opcode, const Bytes& payload) {
    return decode_server_message(Frame{frame_bytes(payload), 0, opcode});
}

// For payloads that must be refused. If decoding succeeds after all, EXPECT_FALSE records the
// failure but lets the function run on, so something must still be returned, and Truncated is only
// a filler. A test that expects Truncated fails even then, because the failure has already been
// recorded.
ProtocolError decode_error(std::uint16_t opcode, const Bytes& payload) {
    auto r = decode(opcode, payload);
    EXPECT_FALSE(r) << "opcode " << opcode;
    return r ? ProtocolError(PE::Truncated{}) : r.error();
}

TEST(DecodeServerMessageTest, EveryKindRoundTrips) {
    const auto messages = all_kinds();
    // The opcode array below has to grow together with the samples: the loop reads opcodes[i] for
    // each message, and this check looks only at the sample list.
    ASSERT_EQ(messages.size(), SERVER_MESSAGE_KINDS);
    const std::uint16_t opcodes[] = {0x0910, 0x0002, 0x0004, 0x0710, 0x0711, 0x0712, 0x0008, 0x0005,
                                     0x0006, 0x0103, 0x0202, 0x0204, 0x020C, 0x0210, 0x0211, 0x0212,
                                     0x0213, 0x0214, 0x0302, 0x0304, 0x0310, 0x0410, 0x0510, 0x0511,
                                     0x0610, 0x0611, 0x0612, 0x0810, 0x0811, 0x0613};
    // Catches two kinds that share an opcode: the set would then end up smaller than the number of
    // kinds, even if the array and the code agreed on the repeated value.
    std::set<std::uint16_t> distinct;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        EXPECT_EQ(message.value.index(), i);
        EXPECT_EQ(message.opcode(), opcodes[i]) << message.kind_name();
        EXPECT_EQ(server_message_opcode(i), opcodes[i]);
        distinct.insert(message.opcode());
        // The results are tested with ASSERT before they are dereferenced, since an error result
        // holds no frame or message to compare.
        auto frame = testing::encode_server_message(message, 17);
        ASSERT_TRUE(frame) << message.kind_name();
        auto back = decode_server_message(*frame);
        ASSERT_TRUE(back) << message.kind_name() << ": " << back.error().message();
        EXPECT_EQ(*back, message) << message.kind_name();
    }
    EXPECT_EQ(distinct.size(), SERVER_MESSAGE_KINDS);
}

// The same kinds again, each payload laid out by hand from the field tables (numbers in
// narrow widths, fields out of wire order), so a tag or type that the decoder and the test
// encoder both got wrong still shows.
TEST(DecodeServerMessageTest, EveryKindFromHandLaidBytes) {
    // The last argument of uint_field is the width in bytes: 10 goes out in one byte, 20 in two
    // and 30 in four. The decoder must accept a number in any of these widths as long as its value
    // fits the field.
    const Bytes hit =
        cat({str_field(1, "id-1"), str_field(2, "t"), str_field(3, "https://i.giphy.com/x.gif"),
             uint_field(4, 10, 1), uint_field(5, 20, 2), uint_field(6, 30, 4)});
    const Bytes participant =
        cat({uint_field(1, 9, 1), str_field(2, "ann"), bool_field(3, true), bool_field(4, false)});
    const Bytes room = cat({uint_field(1, 3, 2), str_field(2, "lobby"), str_field(3, "topic"),
                            str_field(4, "own"), uint_field(5, 12, 1)});
    const Bytes member = cat({str_field(1, "bob"), bool_field(2, true)});
    const Bytes reply = cat({uint_field(1, 70, 1), str_field(2, "bob"), str_field(3, "ex")});
    // Tag 2 occurs twice and is not a duplicate, because the users form a list: each occurrence
    // adds one element, in wire order, which gives u1 and then u2.
    const Bytes reaction = cat({str_field(1, "like"), str_field(2, "u1"), str_field(2, "u2")});
    // The tags run 6, 4, 5, 3, 2, 1, so a decoder that read fields by position instead of by tag
    // would fail here. The time 1000 takes two bytes although the field also holds far larger
    // millisecond values.
    const Bytes record =
        cat({struct_field(6, reaction), uint_field(4, 1000, 2), struct_field(5, reply),
             str_field(3, "text"), str_field(2, "ann"), uint_field(1, 77, 1)});
    // One track serves twice in the radio queue row, as the playing track under tag 2 and as a
    // queued one under tag 3. Its 180000 is above 65535, the most that two bytes hold, so it is
    // written in four.
    const Bytes track = cat({uint_field(1, 5, 1), str_field(2, "Song"), str_field(3, "cid"),
                             uint_field(4, 180000, 4), uint_field(5, 1, 1)});
    // Inside a chat target the tag decides the kind: tag 2 with a text means a peer, tag 1 with a
    // number means a room. The typing and reaction rows wrap these bytes in a struct field.
    const Bytes peer_target = str_field(2, "bob");
    const Bytes room_target = uint_field(1, 2, 1);

    const MessageRecord expected_record{77,
                                        "ann",
                                        "text",
                                        1000,
                                        ReplyPreview{70, "bob", "ex"},
                                        {ReactionSummary{"like", {"u1", "u2"}}}};
    const RadioTrack expected_track{5, "Song", "cid", 180000, 1};
    const VoiceParticipant expected_participant{9, "ann", true, false};

    // Each row holds an opcode, a payload and the message it must give. The room list repeats one
    // room on purpose: equal elements are both kept. The MemberLeft row sends its 2 in eight bytes
    // for a field limited to one byte, which is accepted because the value fits.
    const std::tuple<std::uint16_t, Bytes, ServerMessage> cases[] = {
        {0x0910, struct_field(1, hit),
         M::GifResults{{GifHit{"id-1", "t", "https://i.giphy.com/x.gif", 10, 20, 30}}}},
        {0x0002,
         cat({uint_field(4, 65536, 4), uint_field(3, 4000, 2), str_field(2, "srv"),
              uint_field(1, 1, 1)}),
         M::Welcome{1, "srv", 4000, 65536}},
        {0x0004, {}, M::Pong{}},
        {0x0710,
         cat({uint_field(1, 4, 1), uint_field(2, 9, 2), str_field(3, "tok"), uint_field(4, 4433, 2),
              struct_field(5, participant)}),
         M::VoiceJoined{4, 9, "tok", 4433, {expected_participant}}},
        {0x0711, cat({uint_field(1, 4, 1), struct_field(2, participant)}),
         M::VoiceParticipants{4, {expected_participant}}},
        {0x0712, uint_field(1, 11, 1), M::VoiceAuthorized{11}},
        {0x0008, cat({str_field(1, "gif"), str_field(1, "voice")}),
         M::Capabilities{{"gif", "voice"}}},
        {0x0005, {}, M::Ack{}},
        {0x0006, cat({uint_field(1, 8, 1), str_field(2, "gone")}), M::Error{8, "gone"}},
        {0x0103,
         cat({str_field(1, "ann"), struct_field(2, room),
              struct_field(3, cat({str_field(1, "bob"), uint_field(2, 4, 1)}))}),
         M::Authenticated{
             "ann", {RoomInfo{3, "lobby", "topic", "own", 12}}, {DirectPeer{"bob", 4}}}},
        {0x0202, cat({struct_field(1, room), struct_field(1, room)}),
         M::RoomList{
             {RoomInfo{3, "lobby", "topic", "own", 12}, RoomInfo{3, "lobby", "topic", "own", 12}}}},
        {0x0204, cat({struct_field(2, member), struct_field(1, room)}),
         M::RoomJoined{RoomInfo{3, "lobby", "topic", "own", 12}, {RoomMember{"bob", true}}}},
        {0x020C, cat({uint_field(1, 3, 1), struct_field(2, member)}),
         M::RoomMembers{3, {RoomMember{"bob", true}}}},
        {0x0210, cat({uint_field(1, 3, 1), str_field(2, "dan")}), M::MemberJoined{3, "dan"}},
        {0x0211, cat({uint_field(1, 3, 1), str_field(2, "dan"), uint_field(3, 2, 8)}),
         M::MemberLeft{3, "dan", 2}},
        {0x0212, cat({uint_field(1, 3, 1), str_field(2, "new"), str_field(3, "aux")}),
         M::TopicChanged{3, "new", "aux"}},
        {0x0213, cat({uint_field(1, 3, 1), str_field(2, "bob"), bool_field(3, true)}),
         M::RemovedFromRoom{3, "bob", true}},
        {0x0214, cat({str_field(1, "bob"), bool_field(2, true)}), M::PresenceChanged{"bob", true}},
        {0x0302, cat({uint_field(1, 1, 1), uint_field(2, 2, 1)}), M::MessageAccepted{1, 2}},
        {0x0304, cat({struct_field(1, record), bool_field(2, true)}),
         M::History{{expected_record}, true}},
        {0x0310, cat({uint_field(1, 3, 1), struct_field(2, record)}),
         M::RoomMessage{3, expected_record}},
        {0x0410, cat({str_field(1, "bob"), struct_field(2, record)}),
         M::DirectMessage{"bob", expected_record}},
        {0x0510, cat({struct_field(1, peer_target), str_field(2, "bob"), bool_field(3, true)}),
         M::TypingChanged{T::Peer{"bob"}, "bob", true}},
        {0x0511,
         cat({struct_field(1, room_target), uint_field(2, 77, 1), struct_field(3, reaction)}),
         M::ReactionsChanged{T::Room{2}, 77, {ReactionSummary{"like", {"u1", "u2"}}}}},
        {0x0610,
         struct_field(1, cat({uint_field(1, 3, 1), struct_field(2, track), struct_field(3, track),
                              uint_field(4, 500, 2), uint_field(5, 6, 1), uint_field(6, 1, 1),
                              uint_field(7, 2, 1), bool_field(8, true)})),
         M::RadioQueue{RadioQueueState{3, expected_track, {expected_track}, 500, 6, 1, 2, true}}},
        {0x0611, cat({str_field(1, "mt"), uint_field(2, 0, 1)}), M::MediaTicket{"mt", 0}},
        {0x0612, uint_field(1, 12, 1), M::MediaReady{12}},
        {0x0810, cat({str_field(1, "at"), uint_field(2, 2048, 2)}),
         M::AttachmentTicket{"at", 2048}},
        {0x0811, uint_field(1, 13, 1), M::AttachmentReady{13}},
        {0x0613,
         cat({uint_field(1, 1, 1), uint_field(2, 2, 1), uint_field(3, 3, 1),
              uint_field(4, 44100, 4), uint_field(5, 2, 1), field(6, 4, Bytes{9, 8})}),
         M::RadioAudio{1, 2, 3, 44100, 2, Bytes{9, 8}}},
    };
    // This counts rows and does not tell kinds apart, so a new kind needs a row of its own; a
    // second row for an existing kind would satisfy the count just as well.
    ASSERT_EQ(std::size(cases), SERVER_MESSAGE_KINDS);
    for (const auto& [opcode, payload, expected] : cases) {
        auto decoded = decode(opcode, payload);
        ASSERT_TRUE(decoded) << expected.kind_name() << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, expected) << expected.kind_name();
    }
}

// An acknowledgement reads no fields, so a text, a number and an empty struct under a high tag are
// all skipped. This tolerance covers meaning only: the payload must still be a valid field
// sequence, and TruncatedLastFieldUnderAnyOpcode shows the same opcode failing on a cut field.
TEST(DecodeServerMessageTest, AckIgnoresAnyFields) {
    EXPECT_TRUE(decode(0x0005, {})->is<M::Ack>());
    EXPECT_TRUE(decode(0x0005, cat({str_field(1, "x"), uint_field(9, 1, 2), struct_field(200, {})}))
                    ->is<M::Ack>());
}

TEST(DecodeServerMessageTest, UnknownOpcodes) {
    // Some of these are opcodes of client requests: 0x0001 is Hello and 0x0301 is SendRoomMessage.
    // A request arriving in the server's direction must be refused like a number that nobody uses.
    for (std::uint16_t opcode : {0x0001, 0x0009, 0x0301, 0xFFFF, 0x0000}) {
        EXPECT_EQ(decode_error(opcode, {}), ProtocolError(PE::UnknownOpcode{opcode}));
    }
    // The text pads the opcode to four hexadecimal digits and writes the letters in upper case, so
    // 1 appears as 0x0001 and 2571 as 0x0A0B.
    EXPECT_EQ(decode_error(0x0001, {}).message(), "unknown opcode 0x0001");
    EXPECT_EQ(decode_error(0x0A0B, {}).message(), "unknown opcode 0x0A0B");
    // The payload is judged first, whatever the opcode.
    EXPECT_EQ(decode_error(0x0009, Bytes{1, 3, 0, 5, 'a'}), ProtocolError(PE::Truncated{}));
}

TEST(DecodeServerMessageTest, WelcomeNumbersInAnyWidth) {
    // Takes the version as a finished field, so that each check can choose its width and value
    // while the other fields stay valid and cannot cause the error.
    auto welcome = [](Bytes version) {
        return cat({version, str_field(2, "srv"), uint_field(3, 4000, 4), uint_field(4, 6, 1)});
    };
    auto v2 = decode(0x0002, welcome(uint_field(1, 2, 2)));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->get_if<M::Welcome>()->version, 2);
    auto wide = decode(0x0002, welcome(uint_field(1, 1, 8)));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->get_if<M::Welcome>()->version, 1);
    EXPECT_EQ(wide->get_if<M::Welcome>()->max_frame_length, 6u);
    // 65536 is one more than two bytes can hold. The error names tag 1, the value found and the
    // limit of 2 bytes. The limit applies to the value and not to the encoded width, since a 1
    // sent in eight bytes was accepted just above.
    EXPECT_EQ(decode_error(0x0002, welcome(uint_field(1, 65536, 4))),
              ProtocolError(PE::UintOverflow{1, 65536, 2}));
}

TEST(DecodeServerMessageTest, FieldErrorsInTagOrder) {
    // The overflow rows sit just past or above a limit: 256 for a one-byte field, 70000 for two
    // bytes and 4294967296, which is 2 to the power 32, for four. A chat target fails both with
    // two tags and with none. In the last row the record lacks its required fields as well, yet
    // the bad text is reported, because the whole payload is validated before any field is read.
    const std::tuple<std::uint16_t, Bytes, ProtocolError> cases[] = {
        {0x0006, uint_field(1, 8, 2), PE::MissingField{2}},
        {0x0006, cat({uint_field(1, 8, 2), uint_field(1, 9, 2), str_field(2, "x")}),
         PE::DuplicateField{1}},
        {0x0006, cat({uint_field(1, 70000, 4), str_field(2, "x")}), PE::UintOverflow{1, 70000, 2}},
        // Tag 1 is read before tag 2, whatever the wire order.
        {0x0006, cat({str_field(2, "x"), str_field(1, "y")}),
         PE::WrongType{1, FieldType::Uint, FieldType::Str}},
        {0x0211, cat({uint_field(1, 1, 8), str_field(2, "u"), uint_field(3, 256, 2)}),
         PE::UintOverflow{3, 256, 1}},
        {0x0214, str_field(1, "u"), PE::MissingField{2}},
        {0x0310, uint_field(1, 1, 8), PE::MissingField{2}},
        {0x0310, cat({uint_field(1, 1, 8), str_field(2, "not a record")}),
         PE::WrongType{2, FieldType::Struct, FieldType::Str}},
        {0x0202, str_field(1, "x"), PE::WrongType{1, FieldType::Struct, FieldType::Str}},
        {0x0008, uint_field(1, 1, 1), PE::WrongType{1, FieldType::Str, FieldType::Uint}},
        {0x0613,
         cat({uint_field(1, 1, 8), uint_field(2, 1, 8), uint_field(3, 1, 8),
              uint_field(4, 4294967296ULL, 8), uint_field(5, 2, 1), field(6, 4, {})}),
         PE::UintOverflow{4, 4294967296ULL, 4}},
        {0x0510,
         cat({struct_field(1, cat({uint_field(1, 1, 8), str_field(2, "bob")})), str_field(2, "u"),
              bool_field(3, true)}),
         PE::InvalidValue{invalid::kChatTarget}},
        {0x0511, cat({struct_field(1, {}), uint_field(2, 1, 8)}),
         PE::InvalidValue{invalid::kChatTarget}},
        // Bad UTF-8 deep inside a record fails the whole message.
        {0x0304,
         cat({struct_field(1, struct_field(6, field(1, 3, Bytes{0xFF}))), bool_field(2, false)}),
         PE::InvalidUtf8{}},
    };
    for (const auto& [opcode, payload, error] : cases) {
        EXPECT_EQ(decode_error(opcode, payload), error) << opcode << " " << error.debug();
    }
}

// Nested records are read from the one validation of the payload: the errors inside them, and
// which of several comes first, are still those of reading each record field by field (as the
// plain decoder over the getters does).
TEST(DecodeServerMessageTest, NestedRecordErrorsInTheirOrder) {
    // Holds the four fields a record cannot do without; the reply and the reactions may be absent.
    // The variants below each add or leave out one thing, so the error each must cause is known.
    const Bytes good_record =
        cat({uint_field(1, 5, 8), str_field(2, "bob"), str_field(3, "hi"), uint_field(4, 1, 8)});
    const Bytes duplicate_author = cat({good_record, str_field(2, "eve")});
    const Bytes no_text = cat({uint_field(1, 5, 8), str_field(2, "bob"), uint_field(4, 1, 8)});
    // The added header announces five bytes of text but only one follows, inside a struct whose
    // own length is correct. Only a check that descends into the struct can notice it.
    const Bytes truncated_inside = cat({good_record, Bytes{1, 3, 0, 5, 'a'}});
    // C0 80 is an overlong form that UTF-8 forbids. It sits under tag 9, which a record does not
    // read, so validation is the only step that can reject it.
    const Bytes bad_utf8_inside = cat({good_record, field(9, 3, Bytes{0xC0, 0x80})});
    // Several rows hold two faults, and the expected error fixes which one wins. In the reply row
    // the bad reaction comes first on the wire, but tag 5 is read before tag 6, so
    // DuplicateField{5} results. In the list row the empty third reaction alone would give
    // MissingField{1}, but the wrong type before it is reported. With two broken records,
    // validation in wire order would say Truncated; InvalidUtf8 shows that the later one is
    // examined first.
    const std::tuple<const char*, std::uint16_t, Bytes, ProtocolError> cases[] = {
        {"the first record's fault, in wire order", 0x0304,
         cat({struct_field(1, duplicate_author), struct_field(1, no_text), bool_field(2, true)}),
         PE::DuplicateField{2}},
        {"a later record's fault once the earlier ones read", 0x0304,
         cat({struct_field(1, good_record), struct_field(1, no_text), bool_field(2, true)}),
         PE::MissingField{3}},
        {"a record's tags in ascending order: the repeated reply before the bad reactions", 0x0310,
         cat({uint_field(1, 1, 8),
              struct_field(2, cat({good_record, str_field(6, "not a reaction"),
                                   struct_field(5, cat({uint_field(1, 1, 8), str_field(2, "a"),
                                                        str_field(3, "b")})),
                                   struct_field(5, {})}))}),
         PE::DuplicateField{5}},
        {"a list stops at its first element of the wrong type", 0x0310,
         cat({uint_field(1, 1, 8),
              struct_field(2, cat({good_record, struct_field(6, str_field(1, "ok")),
                                   str_field(6, "not a reaction"), struct_field(6, {})}))}),
         PE::WrongType{6, FieldType::Struct, FieldType::Str}},
        {"users of a reaction are texts", 0x0511,
         cat({struct_field(1, uint_field(1, 2, 8)), uint_field(2, 9, 8),
              struct_field(3, cat({str_field(1, "heart"), uint_field(2, 1, 1)}))}),
         PE::WrongType{2, FieldType::Str, FieldType::Uint}},
        {"the second of two nested sequences is examined first", 0x0304,
         cat({struct_field(1, truncated_inside), struct_field(1, bad_utf8_inside),
              bool_field(2, true)}),
         PE::InvalidUtf8{}},
        {"tags a record does not read are ignored, but still validated", 0x0310,
         cat({uint_field(1, 1, 8), struct_field(2, cat({good_record, field(7, 2, Bytes{2})}))}),
         PE::InvalidBool{2}},
    };
    for (const auto& [what, opcode, payload, error] : cases) {
        EXPECT_EQ(decode_error(opcode, payload), error) << what << ": " << error.debug();
        const Frame frame{frame_bytes(payload), 0, opcode};
        // The same frame goes through the plain decoder, which must report the identical error. A
        // change to the order of checks therefore has to be made in both decoders, or these rows
        // fail.
        auto reference = testing::reference_decode_server_message(frame);
        ASSERT_FALSE(reference) << what;
        EXPECT_EQ(reference.error(), error) << what << " (the plain decoder)";
    }
    // Unknown tags of any valid type, in and around the records, change nothing.
    const Bytes extra = cat({field(0, 4, Bytes{1}), field(200, 5, {}), uint_field(7, 1, 1)});
    // The added tags 0, 200 and 7 lie outside those the message reads, 1 and 2, and those a record
    // reads, 1 to 6. They are placed in front of the real fields, so reading by position would
    // break here.
    auto decoded = decode(
        0x0310, cat({extra, uint_field(1, 1, 8), struct_field(2, cat({extra, good_record}))}));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded,
              ServerMessage(M::RoomMessage{1, MessageRecord{5, "bob", "hi", 1, std::nullopt, {}}}));
}

// A list whose tag never occurs is empty and not a missing field, so a history needs only its flag
// and GIF results may have no payload at all. The audio bytes are a different case: their field is
// present with length zero.
TEST(DecodeServerMessageTest, EmptyListsAndEmptyBytes) {
    auto history = decode(0x0304, bool_field(2, false));
    ASSERT_TRUE(history);
    EXPECT_EQ(*history, ServerMessage(M::History{{}, false}));
    auto gifs = decode(0x0910, {});
    ASSERT_TRUE(gifs);
    EXPECT_TRUE(gifs->get_if<M::GifResults>()->hits.empty());
    auto audio =
        decode(0x0613, cat({uint_field(1, 1, 8), uint_field(2, 0, 8), uint_field(3, 0, 8),
                            uint_field(4, 48000, 4), uint_field(5, 2, 4), field(6, 4, {})}));
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->get_if<M::RadioAudio>()->pcm.empty());
}

TEST(DecodeServerMessageTest, GifResultsCountAndHitRules) {
    // Builds n hits of which only the last is chosen by the caller. The test for zero matters
    // because n is unsigned: n - 1 would wrap round to a huge count.
    auto results = [](std::size_t n, const GifHit& last) {
        std::vector<GifHit> hits(n > 0 ? n - 1 : 0, sample_hit());
        if (n > 0) hits.push_back(last);
        return *testing::encode_server_payload(M::GifResults{hits});
    };
    auto ok = decode(0x0910, results(25, sample_hit()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->get_if<M::GifResults>()->hits.size(), 25u);
    // 25 hits are the most a message may carry. With 26 the whole message is refused; the list is
    // not cut down to the limit.
    EXPECT_EQ(decode_error(0x0910, results(26, sample_hit())),
              ProtocolError(PE::InvalidValue{invalid::kTooManyGifResults}));
    EXPECT_EQ(decode_error(0x0910, results(26, sample_hit())).message(),
              "invalid field value: too many GIF results");
    // The tab is a control character in the title of the third hit only, and that is enough to
    // refuse the message although the two hits before it are good. The test encoder lets the title
    // through, so the refusal comes from the decoder.
    GifHit bad = sample_hit();
    bad.title = "tab\there";
    EXPECT_EQ(decode_error(0x0910, results(3, bad)),
              ProtocolError(PE::InvalidValue{invalid::kGifHit}));
}

TEST(DecodeServerMessageTest, TruncatedLastFieldUnderAnyOpcode) {
    // Removing the last byte leaves a text field that announces three bytes and holds two.
    Bytes payload = cat({uint_field(1, 1, 8), str_field(2, "abc")});
    payload.pop_back();
    // The opcodes stand for a message that ignores its fields, one for which the uncut payload
    // would be valid, and one that is unknown. All must give Truncated, since validation comes
    // before the opcode is considered.
    for (std::uint16_t opcode : {0x0005, 0x0210, 0x0009}) {
        EXPECT_EQ(decode_error(opcode, payload), ProtocolError(PE::Truncated{}));
    }
}

// Uses the smallest and the largest 32-bit id. Matching a reply to its request is left to whoever
// holds the frame, as the decoded message carries no id.
TEST(DecodeServerMessageTest, RequestIdIsNotLookedAt) {
    auto a = decode_server_message(Frame{{}, 0, 0x0004});
    auto b = decode_server_message(Frame{{}, 0xFFFFFFFF, 0x0004});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// ---- nested records ----

Bytes record_bytes(const MessageRecord& r) {
    return *testing::encode_message_record(r);
}

TEST(RecordsTest, MessageRecordReplyAndReactions) {
    MessageRecord plain{1, "a", "t", 5, std::nullopt, {}};
    auto decoded = decode_message_record(record_bytes(plain));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->reply.has_value());
    EXPECT_TRUE(decoded->reactions.empty());

    // 1700000000 is below 4294967296 and so fits in four bytes; the decoder must widen it to the
    // field's full size.
    const Bytes base = cat(
        {uint_field(1, 1, 8), str_field(2, "a"), str_field(3, "t"), uint_field(4, 1700000000, 4)});
    auto narrow_time = decode_message_record(base);
    ASSERT_TRUE(narrow_time);
    EXPECT_EQ(narrow_time->sent_at_ms, 1700000000u);

    // A reply may occur once at most, while tag 6 may repeat because reactions form a list. Both
    // copies here are valid and equal, so the repetition alone causes the error.
    const Bytes reply = *testing::encode_reply_preview(ReplyPreview{1, "b", "e"});
    EXPECT_EQ(
        decode_message_record(cat({base, struct_field(5, reply), struct_field(5, reply)})).error(),
        ProtocolError(PE::DuplicateField{5}));
    EXPECT_EQ(decode_message_record(cat({base, str_field(5, "x")})).error(),
              ProtocolError(PE::WrongType{5, FieldType::Struct, FieldType::Str}));
    // The second reaction has a user but no key. The error names tag 1 of the reaction and not tag
    // 6 of the record: errors from nested records come out unchanged, without a hint of the level
    // they arose at.
    EXPECT_EQ(decode_message_record(cat({base, struct_field(6, str_field(1, "k")),
                                         struct_field(6, str_field(2, "no key"))}))
                  .error(),
              ProtocolError(PE::MissingField{1}));
}

TEST(RecordsTest, ReactionSummaryWithoutUsers) {
    auto r = decode_reaction_summary(str_field(1, "heart"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "heart");
    EXPECT_TRUE(r->users.empty());
}

TEST(RecordsTest, RadioQueueState) {
    // Tags 2 and 3 are left out, which means that nothing is playing and the queue is empty. The
    // numbers and the flag must be present even when they are zero or false.
    const Bytes minimal = cat({uint_field(1, 4, 8), uint_field(4, 0, 8), uint_field(5, 0, 4),
                               uint_field(6, 0, 4), uint_field(7, 0, 4), bool_field(8, false)});
    auto state = decode_radio_queue_state(minimal);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->playing.has_value());
    EXPECT_TRUE(state->queue.empty());
    // Cuts off exactly the last field: a bool takes five bytes, four for tag, type and length and
    // one for the value. Cutting fewer would give Truncated instead of a missing tag 8. Reordering
    // the fields of the minimal state would break this.
    Bytes no_voted(minimal.begin(), minimal.end() - 5);
    EXPECT_EQ(decode_radio_queue_state(no_voted).error(), ProtocolError(PE::MissingField{8}));
    const Bytes big_listeners =
        cat({uint_field(1, 4, 8), uint_field(4, 0, 8), uint_field(5, 1ULL << 32, 8),
             uint_field(6, 0, 4), uint_field(7, 0, 4), bool_field(8, false)});
    EXPECT_EQ(decode_radio_queue_state(big_listeners).error(),
              ProtocolError(PE::UintOverflow{5, 1ULL << 32, 4}));
    // An error inside a queued track passes through unchanged.
    const Bytes bad_track = cat({uint_field(1, 4, 8), struct_field(3, uint_field(1, 1, 8))});
    // The track has an id and no title, hence tag 2. The state itself also lacks tag 4, but the
    // queue under tag 3 is read earlier, so the track's error comes first.
    EXPECT_EQ(decode_radio_queue_state(bad_track).error(), ProtocolError(PE::MissingField{2}));
}

TEST(RecordsTest, SmallRecords) {
    // The empty topic is accepted because its field is present; a required text may be empty but
    // not absent.
    auto room = decode_room_info(cat({uint_field(1, 7, 1), str_field(2, "r"), str_field(3, ""),
                                      str_field(4, "o"), uint_field(5, 1, 2)}));
    ASSERT_TRUE(room);
    EXPECT_EQ(*room, (RoomInfo{7, "r", "", "o", 1}));
    // Tags 4 and 5 are both absent, and the lower one is reported.
    EXPECT_EQ(
        decode_room_info(cat({uint_field(1, 7, 1), str_field(2, "r"), str_field(3, "")})).error(),
        ProtocolError(PE::MissingField{4}));
    // A bool must be exactly one byte long. Two bytes give the length error, whereas a single byte
    // holding 2 gives InvalidBool, as in the nested record test.
    EXPECT_EQ(decode_voice_participant(cat({uint_field(1, 1, 8), str_field(2, "u"),
                                            field(3, 2, Bytes{0, 1}), bool_field(4, false)}))
                  .error(),
              ProtocolError(PE::InvalidValue{invalid::kBoolLength}));
    EXPECT_EQ(decode_direct_peer(str_field(1, "bob")).error(), ProtocolError(PE::MissingField{2}));
    EXPECT_EQ(decode_room_member(cat({str_field(1, "u"), bool_field(2, true)}))->online, true);
    EXPECT_EQ(decode_radio_track(cat({uint_field(1, 1, 8), str_field(2, "t"), str_field(3, "a"),
                                      uint_field(4, 1, 8)}))
                  .error(),
              ProtocolError(PE::MissingField{5}));
}

}  // namespace
}  // namespace lorvane::protocol
