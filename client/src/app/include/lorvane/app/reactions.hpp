// Reactions and emoji insertion: the emoji picker's two modes, the quick-reaction picker and
// the reaction toggle.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kReactionsCapability = "reactions";
inline constexpr std::string_view kEmojiReactionsCapability = "emoji-reactions";
inline constexpr std::string_view kQuickReactionsOnly =
    "This server supports the six quick reactions only";
inline constexpr std::string_view kReconnectBeforeReacting = "Reconnect before reacting";
inline constexpr std::string_view kComposerFull = "The composer is full; emoji was not inserted";
inline constexpr std::string_view kDraftChanged = "The draft changed; emoji was not inserted";

// Byte positions in the composer text that a picked emoji replaces.
using ReplacedRange = std::pair<std::size_t, std::size_t>;

// Opens the emoji picker to insert into the composer (over `range`, else at the cursor), or to
// react to the selected message.
void open_emoji_picker(App& app, bool react, std::string_view query, std::vector<Effect>& effects,
                       std::optional<ReplacedRange> range = std::nullopt);
// The rows the emoji picker shows and picks from.
inline constexpr std::size_t kEmojiRows = 128;

// Acts on the picker's row: reacts or inserts as the picker was opened for, and closes it.
void pick_emoji(App& app, std::size_t row, std::vector<Effect>& effects);
// Replaces the composer bytes from `start` to `end` by the emoji.
void insert_emoji(App& app, std::size_t start, std::size_t end, std::string_view emoji,
                  std::vector<Effect>& effects);
// Toggles the user's reaction on a message of the current conversation; `text` is an emoji, a
// shortcode or a reaction name.
void send_reaction(App& app, std::uint64_t message_id, std::string_view text,
                   std::vector<Effect>& effects);
// Entries of the quick-reaction picker: six, and "More emoji..." with "emoji-reactions".
std::size_t quick_reaction_count(const App& app);
// A key while the quick-reaction picker is open.
void quick_reaction_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);

}  // namespace lorvane::app
