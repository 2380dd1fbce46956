// Request labels, attachment-intent matching and the session identity.
#include <gtest/gtest.h>

#include "app/support/printers.hpp"
#include "lorvane/app/requests.hpp"

namespace lorvane::apptest {
namespace {

using protocol::ClientRequest;
using protocol::ConversationKey;
using protocol::ConversationTarget;

// Checks the text for each row and then that the table reaches the end of the request variant. The
// labels are fragments that other texts wrap, so they start with a lower-case verb and have no
// full stop.
TEST(RequestLabel, EveryKind) {
    const ConversationTarget room = ConversationTarget::Room{7};
    // Several kinds share the fallback "complete request", while others put an argument into the
    // text, so CreateRoom{"new"} gives "create #new". SetRadioListening has two rows because its
    // flag picks between two labels.
    const std::pair<ClientRequest, std::string> cases[] = {
        {ClientRequest::GifSearch{"cats"}, "search GIPHY"},
        {ClientRequest::Hello{}, "complete request"},
        {ClientRequest::Ping{}, "complete request"},
        {ClientRequest::GetCapabilities{}, "complete request"},
        {ClientRequest::VoiceJoin{7}, "join voice"},
        {ClientRequest::VoiceLeave{}, "leave voice"},
        {ClientRequest::GetVoiceParticipants{7}, "load voice participants"},
        {ClientRequest::SetVoiceState{true, false}, "update voice mute state"},
        {ClientRequest::VoiceAuthorize{"token"}, "complete request"},
        {ClientRequest::Register{"alice", "password1", "invite"}, "complete request"},
        {ClientRequest::Login{"alice", "password1"}, "complete request"},
        {ClientRequest::ListRooms{}, "list rooms"},
        {ClientRequest::CreateRoom{"new"}, "create #new"},
        {ClientRequest::JoinRoom{"lobby"}, "join #lobby"},
        {ClientRequest::LeaveRoom{7}, "leave room"},
        {ClientRequest::SetTopic{7, "t"}, "set topic"},
        {ClientRequest::KickMember{7, "bob"}, "kick bob"},
        {ClientRequest::BanMember{7, "bob"}, "ban bob"},
        {ClientRequest::UnbanMember{7, "bob"}, "unban bob"},
        {ClientRequest::GetRoomMembers{7}, "load members"},
        {ClientRequest::SendRoomMessage{7, "hi"}, "send message"},
        {ClientRequest::GetRoomHistory{7, std::nullopt, 100}, "load history"},
        {ClientRequest::SendDirectMessage{"tester_2", "hi"}, "send PM to tester_2"},
        {ClientRequest::GetDirectHistory{"bob", std::nullopt, 100}, "load history"},
        {ClientRequest::SetTyping{room, true}, "complete request"},
        {ClientRequest::SendReply{room, "re", 1}, "send reply"},
        {ClientRequest::SetReaction{room, 1, "like", true}, "set reaction"},
        {ClientRequest::GetRadioQueue{7}, "load radio queue"},
        {ClientRequest::SetRadioListening{7, true}, "tune in to radio"},
        {ClientRequest::SetRadioListening{7, false}, "leave radio"},
        {ClientRequest::StartRadioUpload{7, "t.mp3", 10}, "upload track"},
        {ClientRequest::OpenRadioStream{7}, "connect radio stream"},
        {ClientRequest::VoteSkipTrack{7, 1}, "vote to skip"},
        {ClientRequest::RemoveTrack{7, 1}, "remove track"},
        {ClientRequest::MediaAuthorize{"ticket"}, "complete request"},
        {ClientRequest::AddRadioLink{7, "https://x/y.mp3"}, "add radio link"},
        {ClientRequest::ReserveAttachment{room, "a.png", 1, "", std::nullopt},
         "reserve attachment upload"},
        {ClientRequest::DownloadAttachment{std::string(32, 'a')}, "download attachment"},
        {ClientRequest::AuthorizeAttachmentTransfer{"ticket"}, "complete request"},
    };
    // Becomes the highest variant index seen, plus one.
    std::size_t kinds = 0;
    for (const auto& [request, label] : cases) {
        EXPECT_EQ(app::request_label(request), label) << describe(request);
        kinds = std::max(kinds, request.value.index() + 1);
    }
    // Variant indexes start at zero, so equality needs a row for the alternative with index
    // CLIENT_REQUEST_KINDS - 1. Adding a kind at the end of the variant means adding its row here
    // too.
    EXPECT_EQ(kinds, protocol::CLIENT_REQUEST_KINDS);
    // The label is embedded as "could not <label>: not sent (<reason>)", which is why it has to
    // read well after "could not".
    EXPECT_EQ(app::not_sent_text(ClientRequest::JoinRoom{"lobby"}, "busy"),
              "could not join #lobby: not sent (busy)");
}

// The intent carries a whole request, and a match means equality in every field varied here, not
// just the same kind or file name.
TEST(RequestMatches, AReserveIntentMatchesOnlyItsExactRequest) {
    const ConversationTarget room = ConversationTarget::Room{7};
    const ClientRequest reserve = ClientRequest::ReserveAttachment{room, "a.png", 10, "cap", 4};
    const app::AttachmentIntent intent =
        app::AttachmentIntent::Reserve{reserve, ConversationKey::Room{7}, 1};
    EXPECT_TRUE(app::request_matches(intent, reserve));
    // The first four differ from the reserved request in exactly one field: the fourth text, the
    // optional number, the size (11 against 10) or the target. The last is another kind
    // altogether.
    const ClientRequest others[] = {
        ClientRequest::ReserveAttachment{room, "a.png", 10, "other", 4},
        ClientRequest::ReserveAttachment{room, "a.png", 10, "cap", std::nullopt},
        ClientRequest::ReserveAttachment{room, "a.png", 11, "cap", 4},
        ClientRequest::ReserveAttachment{ConversationTarget::Peer{"bob"}, "a.png", 10, "cap", 4},
        ClientRequest::DownloadAttachment{std::string(32, 'a')},
    };
    for (const ClientRequest& other : others) {
        EXPECT_FALSE(app::request_matches(intent, other)) << describe(other);
    }
    // The reverse of the second case above: now the intent lacks the optional number and the
    // request has 4. An absent value is therefore no wildcard on either side.
    const ClientRequest no_reply = ClientRequest::ReserveAttachment{room, "a.png", 10, "cap", {}};
    EXPECT_FALSE(app::request_matches(
        app::AttachmentIntent::Reserve{no_reply, ConversationKey::Room{7}, 1}, reserve));
}

// Only the attachment id can decide this match, since the request carries neither the intent's
// "link" nor its 3.
TEST(RequestMatches, ADownloadIntentMatchesTheDownloadOfItsAttachment) {
    const std::string id(32, 'b');
    const app::AttachmentIntent intent = app::AttachmentIntent::Download{"link", 3, id};
    EXPECT_TRUE(app::request_matches(intent, ClientRequest::DownloadAttachment{id}));
    EXPECT_FALSE(
        app::request_matches(intent, ClientRequest::DownloadAttachment{std::string(32, 'c')}));
    // The id is passed as the file name here, so the same string in a request of another kind must
    // still not match.
    EXPECT_FALSE(app::request_matches(
        intent, ClientRequest::ReserveAttachment{ConversationTarget::Room{7}, id, 1, "", {}}));
}

// The expected identity keeps the capital in "Alice" while the host is folded, so names differing
// only in case give different identities.
TEST(SessionIdentity, OnlyTheHostsAsciiLettersAreLowered) {
    net::ConnectParams params;
    // The last two bytes are one UTF-8 character outside ASCII. Lowering that works on A to Z
    // alone leaves both bytes as they are.
    params.host = "Chat.EXAMPLE.org\xC3\x84";  // a capital A with diaeresis stays
    params.username = "Alice";
    params.password = protocol::SecretString("password1");
    params.port = 7000;
    EXPECT_EQ(app::session_identity(params),
              (app::Identity{"chat.example.org\xC3\x84", "Alice", 7000}));
}

}  // namespace
}  // namespace lorvane::apptest
