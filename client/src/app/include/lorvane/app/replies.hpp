// Replies to requests and the texts they show. A reply first takes its pending request and the
// intents that request left behind; the arm of its kind then changes the App.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/protocol/message.hpp"

namespace lorvane::app {

inline constexpr std::string_view kRadioTrackQueued = "Radio track queued";
inline constexpr std::string_view kReconnected = "reconnected";
inline constexpr std::string_view kVoiceJoinUnauthorized =
    "Voice join did not include an authorized local session";
inline constexpr std::string_view kInvalidReservationResponse =
    "Invalid attachment reservation response";
inline constexpr std::string_view kAttachmentConnectionGone =
    "Attachment connection is no longer available";
inline constexpr std::string_view kInvalidAttachmentTicket = "Invalid attachment ticket";
inline constexpr std::string_view kInvalidGifResults = "The server returned invalid GIF results";
inline constexpr std::string_view kInvalidGifReply = "Invalid GIF search reply";
inline constexpr std::size_t kMaxGifHits = 25;
inline constexpr std::size_t kMaxTicketBytes = 256;

// The server features the client knows; every other announced name is dropped.
inline constexpr std::array<std::string_view, 9> kKnownCapabilities = {
    "attachments", "giphy", "reactions", "emoji-reactions", "radio",
    "radio-links", "voice", "replies",   "typing"};

// "could not {}: {}" with the request's label and the server's text.
std::string could_not_text(const protocol::ClientRequest& request, std::string_view server_text);
// "No GIFs found for '{}'".
std::string no_gifs_text(std::string_view query);

}  // namespace lorvane::app
