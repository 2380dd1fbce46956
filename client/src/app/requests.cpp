/*
 * Turns requests into the short texts used in failure messages, and compares requests with the
 * attachment intents saved for them. request_label supplies the action, which not_sent_text wraps
 * in a full sentence. session_identity builds the identity of a connection from its parameters.
 * Nothing here keeps or changes state.
 */
#include "lorvane/app/requests.hpp"

#include "lorvane/common/ascii.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;

// Has to read well after "could not ", like the other labels.
constexpr std::string_view kCompleteRequest = "complete request";

// Starts from an owned string because string_view has no operator+ to join two views.
std::string label_with(std::string_view prefix, std::string_view inserted) {
    std::string label(prefix);
    label += inserted;
    return label;
}

}  // namespace

// The label is a bare action without a capital or full stop, because callers put "could not "
// before it and a reason after it. Names of rooms and users go in exactly as the request holds
// them.
std::string request_label(const protocol::ClientRequest& request) {
    // There is no catch-all arm, so a new request kind fails to compile until it gets a label
    // here. std::visit needs one return type from all arms, hence the explicit std::string on
    // those that return a literal.
    return std::visit(
        Overloaded{
            [](const R::GifSearch&) -> std::string { return "search GIPHY"; },
            [](const R::VoiceJoin&) -> std::string { return "join voice"; },
            [](const R::VoiceLeave&) -> std::string { return "leave voice"; },
            [](const R::GetVoiceParticipants&) -> std::string { return "load voice participants"; },
            [](const R::SetVoiceState&) -> std::string { return "update voice mute state"; },
            [](const R::ListRooms&) -> std::string { return "list rooms"; },
            [](const R::CreateRoom& r) { return label_with("create #", r.name); },
            [](const R::JoinRoom& r) { return label_with("join #", r.name); },
            [](const R::LeaveRoom&) -> std::string { return "leave room"; },
            [](const R::SetTopic&) -> std::string { return "set topic"; },
            [](const R::KickMember& r) { return label_with("kick ", r.user); },
            [](const R::BanMember& r) { return label_with("ban ", r.user); },
            [](const R::UnbanMember& r) { return label_with("unban ", r.user); },
            [](const R::GetRoomMembers&) -> std::string { return "load members"; },
            [](const R::SendRoomMessage&) -> std::string { return "send message"; },
            [](const R::GetRoomHistory&) -> std::string { return "load history"; },
            [](const R::SendDirectMessage& r) { return label_with("send PM to ", r.peer); },
            [](const R::GetDirectHistory&) -> std::string { return "load history"; },
            [](const R::SendReply&) -> std::string { return "send reply"; },
            [](const R::SetReaction&) -> std::string { return "set reaction"; },
            [](const R::GetRadioQueue&) -> std::string { return "load radio queue"; },
            [](const R::SetRadioListening& r) -> std::string {
                // One request kind serves both directions, so the flag picks the text; a failed
                // tune-out must not read as a failed tune-in.
                return r.listening ? "tune in to radio" : "leave radio";
            },
            [](const R::StartRadioUpload&) -> std::string { return "upload track"; },
            [](const R::OpenRadioStream&) -> std::string { return "connect radio stream"; },
            [](const R::VoteSkipTrack&) -> std::string { return "vote to skip"; },
            [](const R::RemoveTrack&) -> std::string { return "remove track"; },
            [](const R::AddRadioLink&) -> std::string { return "add radio link"; },
            [](const R::ReserveAttachment&) -> std::string { return "reserve attachment upload"; },
            [](const R::DownloadAttachment&) -> std::string { return "download attachment"; },
            // The nine kinds without a label of their own (none shows a secret).
            [](const R::Hello&) { return std::string(kCompleteRequest); },
            [](const R::Ping&) { return std::string(kCompleteRequest); },
            [](const R::GetCapabilities&) { return std::string(kCompleteRequest); },
            [](const R::VoiceAuthorize&) { return std::string(kCompleteRequest); },
            [](const R::Register&) { return std::string(kCompleteRequest); },
            [](const R::Login&) { return std::string(kCompleteRequest); },
            [](const R::SetTyping&) { return std::string(kCompleteRequest); },
            [](const R::MediaAuthorize&) { return std::string(kCompleteRequest); },
            [](const R::AuthorizeAttachmentTransfer&) { return std::string(kCompleteRequest); },
        },
        request.value);
}

// A download intent matches on the attachment id alone, so its url and preview id play no part. A
// reserve intent holds the full request and needs equality of the whole, so two reservations that
// differ in one compared field do not match.
bool request_matches(const AttachmentIntent& intent, const protocol::ClientRequest& request) {
    return std::visit(Overloaded{
                          [&](const AttachmentIntent::Download& d) {
                              const auto* download = request.get_if<R::DownloadAttachment>();
                              return download != nullptr &&
                                     download->attachment_id == d.attachment_id;
                          },
                          [&](const AttachmentIntent::Reserve& r) { return r.request == request; },
                      },
                      intent.value);
}

// The host is lowered so that "LocalHost" and "localhost" give the same identity. The user name
// keeps its case, and a different port gives a different identity.
Identity session_identity(const net::ConnectParams& params) {
    return Identity{ascii_lowered(params.host), params.username, params.port};
}

// For a request that did not leave the client, so the reason is a local error and stands in
// brackets. A failed ListRooms with the error "queue full" reads "could not list rooms: not sent
// (queue full)".
std::string not_sent_text(const protocol::ClientRequest& request, std::string_view error) {
    std::string text = "could not ";
    text += request_label(request);
    text += ": not sent (";
    text += error;
    text += ")";
    return text;
}

}  // namespace lorvane::app
