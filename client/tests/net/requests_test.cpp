/*
 * Checks how client requests get their ids, are turned into frames within the server's limits, and
 * are cleared of secrets. Encoding returns either the frame bytes or an error text, and the tests
 * compare that text word for word. The last tests cover requests that carry passwords: first the
 * wiping of the request itself, then the buffer that holds the encoded sign-in frame.
 */
#include "lorvane/net/requests.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/frame.hpp"

namespace lorvane::net {
namespace {

using protocol::ClientRequest;

TEST(RequestIds, CountFromOneUntilTheSpaceIsUsedUp) {
    RequestIds ids;
    EXPECT_EQ(ids.next(), 1u);
    EXPECT_EQ(ids.next(), 2u);
    EXPECT_EQ(ids.next(), 3u);

    // The constructor argument is the first id to be handed out, so two ids are left here:
    // 4294967294 and 4294967295.
    RequestIds last(std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_EQ(last.next(), 4294967294u);
    EXPECT_EQ(last.next(), 4294967295u);
    EXPECT_EQ(last.next(), std::nullopt);
    // Asking again still gives nothing: the counter stays used up instead of wrapping round to ids
    // that were already handed out.
    EXPECT_EQ(last.next(), std::nullopt);
}

TEST(EncodeRequestFrame, MessageLimitAppliesToRoomAndDirectMessagesOnly) {
    const std::string at_limit(4000, 'x');
    const std::string over(4001, 'x');
    // The arguments after the request are its id, the message limit and the frame limit. 4000
    // bytes against a limit of 4000 is accepted, so the limit is inclusive.
    auto ok = encode_request_frame(ClientRequest::SendRoomMessage{7, at_limit}, 3, 4000, 1048576);
    ASSERT_TRUE(ok) << ok.error();
    auto frame = protocol::decode_frame(*ok);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id, 3u);
    EXPECT_EQ(frame->opcode, ClientRequest(ClientRequest::SendRoomMessage{}).opcode());

    auto room = encode_request_frame(ClientRequest::SendRoomMessage{7, over}, 3, 4000, 1048576);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error(), "Message exceeds the server's 4000-byte limit");
    auto direct =
        encode_request_frame(ClientRequest::SendDirectMessage{"bob", over}, 3, 4000, 1048576);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Message exceeds the server's 4000-byte limit");
    // A topic is not a message: only the frame limit applies.
    EXPECT_TRUE(
        encode_request_frame(ClientRequest::SetTopic{7, std::string(200, 't')}, 3, 10, 1048576));
}

TEST(EncodeRequestFrame, FrameLimitComparesTheLengthField) {
    // Find the length field of a message frame, then set the limit to it and one below.
    auto wire = encode_request_frame(ClientRequest::SendRoomMessage{7, std::string(50, 'a')}, 1,
                                     4000, 1048576);
    ASSERT_TRUE(wire);
    // The length field does not count its own four bytes, so its value is the whole frame less 4.
    std::uint64_t length_field = wire->size() - 4;
    EXPECT_TRUE(encode_request_frame(ClientRequest::SendRoomMessage{7, std::string(50, 'a')}, 1,
                                     4000, length_field));
    // Equal to the limit passes above and one more than the limit fails here, although the whole
    // frame is four bytes longer than the value compared.
    auto over = encode_request_frame(ClientRequest::SendRoomMessage{7, std::string(50, 'a')}, 1,
                                     4000, length_field - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Request exceeds the server's frame-size limit");
}

// These four kinds are the ones refusal() turns away when they arrive through the request queue;
// an ordinary request such as ListRooms must not be counted among them.
TEST(ConnectionRequests, OnlyTheTaskSendsThem) {
    EXPECT_TRUE(is_connection_request(ClientRequest::Hello{}));
    EXPECT_TRUE(is_connection_request(ClientRequest::Ping{}));
    EXPECT_TRUE(is_connection_request(ClientRequest::Login{"a", "b"}));
    EXPECT_TRUE(is_connection_request(ClientRequest::Register{"a", "b", "c"}));
    EXPECT_FALSE(is_connection_request(ClientRequest::ListRooms{}));
}

TEST(WipeRequestSecrets, PasswordAndInviteAreEmptiedUserNameKept) {
    ClientRequest login = ClientRequest::Login{"alice", "correct horse"};
    // The request is changed in place and keeps its kind, so get_if still finds a Login
    // afterwards.
    wipe_request_secrets(login);
    EXPECT_TRUE(login.get_if<ClientRequest::Login>()->password.empty());
    EXPECT_EQ(login.get_if<ClientRequest::Login>()->username, "alice");

    ClientRequest reg = ClientRequest::Register{"alice", "correct horse", "0123456789abcdef"};
    wipe_request_secrets(reg);
    EXPECT_TRUE(reg.get_if<ClientRequest::Register>()->password.empty());
    EXPECT_TRUE(reg.get_if<ClientRequest::Register>()->invite.empty());
    EXPECT_EQ(reg.get_if<ClientRequest::Register>()->username, "alice");
}

// The task's own frames (Hello, Login, Register, Ping) are encoded straight into a wiping
// buffer sized exactly, so it never reallocates and leaves no copy behind.
TEST(OwnFrames, SignInFrameLivesInAnExactlySizedSecretBuffer) {
    ClientRequest login = ClientRequest::Login{"alice", "hunter2hunter2"};
    auto frame = protocol::encode_request_secret(login, 2);
    // Checked at compile time: returning an ordinary byte container instead would break the build.
    static_assert(std::is_same_v<std::decay_t<decltype(*frame)>, SecretBuffer>);
    ASSERT_TRUE(frame);
    // Spare capacity would mean the buffer was not sized for this frame in advance.
    EXPECT_EQ(frame->size(), frame->capacity());
    // The password stands in the frame as clear text, which is why the frame needs a wiping
    // buffer.
    EXPECT_NE(frame->view().find("hunter2hunter2"), std::string_view::npos);
    // The ordinary encoding path must give the same bytes; only the kind of buffer differs.
    auto plain = protocol::encode_request(login, 2);
    ASSERT_TRUE(plain);
    auto wire = protocol::encode_frame(*plain);
    ASSERT_TRUE(wire);
    EXPECT_TRUE(
        std::equal(wire->begin(), wire->end(), frame->data(), frame->data() + frame->size()));

    // Taken before clear(), because the size no longer tells how many bytes to inspect afterwards.
    // Reading through this pointer depends on clear() keeping the storage allocated.
    const std::uint8_t* data = frame->data();
    const std::size_t capacity = frame->capacity();
    frame->clear();
    EXPECT_TRUE(std::all_of(data, data + capacity, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace lorvane::net
