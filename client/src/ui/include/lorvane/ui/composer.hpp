// The composer area: the input row with its prompt and length counter, the draft bar, reply
// banner and typing line above it, and the status line (the panel's lower border when roomy,
// a row of its own otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kNoConversationTitle = " no conversation ";
inline constexpr std::string_view kOfflineTitleMark = "· offline ";
inline constexpr std::string_view kEmojiButton = " 🙂 ";
inline constexpr std::string_view kCloseButton = " x ";
inline constexpr std::string_view kCloseButtonNarrow = "x";
inline constexpr std::string_view kDraftPromptOneRow = "[file] ▸ ";
inline constexpr std::string_view kReplyPromptOneRow = "reply ▸ ";
inline constexpr std::string_view kRoomyPrompt = " ▸ ";
inline constexpr std::string_view kCompactPrompt = "▸ ";
inline constexpr std::string_view kImageName = "image";
inline constexpr std::string_view kPhaseConnecting = " ◌ connecting… ";
inline constexpr std::string_view kPhaseSecuring = " ◌ securing… ";
inline constexpr std::string_view kPhaseSigningIn = " ◌ signing in… ";
inline constexpr std::string_view kPhaseConnected = " ● connected ";
inline constexpr std::string_view kRoomySeparator = "─";
inline constexpr std::string_view kCompactSeparator = "·";

// The conversation's short label: "#room", "room 7" for a room not in the list, "@peer".
std::string conversation_label(const app::App& app, const protocol::ConversationKey& key);

std::string composer_title(std::string_view label);  // " #general "
std::string compact_prompt(std::string_view label);  // "#general ▸ "
std::string draft_bar_text(std::string_view label, std::string_view name,
                           std::optional<std::uint64_t> size,
                           std::optional<std::string_view> error);
std::string reply_banner_text(std::string_view author, std::string_view text);
std::string typing_line_text(std::string_view text);
std::string length_counter_text(std::size_t len, std::size_t max);
std::string phase_retry_text(std::uint64_t seconds);  // " ○ offline · retry in 5s "
std::string status_message_text(std::string_view text, bool error);
std::string account_text(std::string_view username, std::string_view host);
std::string unread_text(std::uint32_t unread);
std::string notices_text(std::size_t count);
std::string clock_text(std::string_view clock);

struct StatusLine {
    std::vector<term::Span> left;
    std::vector<term::Span> right;
};

// Appends the separator and the item when the item is present.
void push_status_item(std::vector<term::Span>& spans, std::string_view separator,
                      const std::optional<term::Span>& item);

StatusLine draw_status_line(const app::App& app, std::uint16_t width, std::string_view separator,
                            std::string_view clock);

void draw_composer(const app::App& app, term::Frame& frame, term::Rect rect,
                   std::optional<term::Rect> status, bool roomy, ClickSink& out);

}  // namespace lorvane::ui
