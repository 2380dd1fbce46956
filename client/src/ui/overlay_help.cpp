// The help overlay: the slash commands and the main keys.
#include <algorithm>

#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

// The length in the type must match the rows: one row too many fails to compile, while a length
// that is too high leaves blank entries that help_body still turns into lines. The order here is
// the order on screen.
const std::array<HelpRow, 28> kHelpRows = {{
    {"/join name", "join or switch to a room"},
    {"/create name", "create a room and join it"},
    {"/msg user [text]", "open a DM, send text if given"},
    {"/topic text", "set the room topic"},
    {"/members", "who is in this room"},
    {"/list", "what rooms exist"},
    {"/kick user", "remove a user (owner only)"},
    {"/ban user", "remove and block a user (owner only)"},
    {"/unban user", "lift a ban (owner only)"},
    {"/notices", "review sends with unknown outcome"},
    {"/typing on|off", "share or hide typing activity"},
    {"/emoji [search]", "insert an emoji at the cursor"},
    {"/image [url|clear]", "load a selected image or clear previews"},
    {"/attach path|clipboard", "stage an image or GIF; Enter sends"},
    {"/voice on|off", "join or leave push-to-talk voice"},
    {"/voice members", "voice roster and local volumes"},
    {"/voice devices", "microphone and playback devices"},
    {"/radio on|off", "listen to room radio or stop"},
    {"/radio upload path", "add a local audio track"},
    {"/radio add url", "add a YouTube or Spotify track"},
    {"/radio queue", "show queued tracks and skip votes"},
    {"/radio skip", "vote to skip the playing track"},
    {"/radio remove id", "remove a track from this room"},
    {"/radio spectrum", "show or hide the live frequency plot"},
    {"/radio volume 0-100; /radio mute", "personal listening controls"},
    {"/leave", "leave this room"},
    {"/giphy query", "choose a GIF attachment"},
    {"/quit", "exit"},
}};

// Kept apart from the commands because help_body draws these labels in another colour, below a
// blank line. The length in the type has to change together with the rows.
const std::array<HelpRow, 11> kKeyHelpRows = {{
    {"Ctrl-N Ctrl-P", "next, previous conversation"},
    {"Ctrl-K", "find a conversation"},
    {"Ctrl-E", "open emoji picker"},
    {"Ctrl-Up Ctrl-Down", "select older, newer message"},
    {"r / e / i", "reply / react / image for selection"},
    {"Tab", "complete names and commands"},
    {"PgUp PgDn", "scroll, fetch older history"},
    {"Esc", "jump to newest, close popup"},
    {"Up Down", "recall sent lines"},
    {"F9 (default)", "hold to talk while joined to voice"},
    {"Ctrl-C", "quit"},
}};

namespace {
constexpr std::size_t kHelpIndent = 2;
// Labels of up to 18 columns share one text column, which starts at 2 + 19 = 21.
constexpr std::size_t kHelpLabelWidth = 19;
}  // namespace

// Lays out indent, padded label and text on one line, and only the text gives way when space is
// short. "/join name" is padded to 19 columns, so its text starts at column 21. The 32-column
// "/radio volume 0-100; /radio mute" gets 33 columns and pushes its text to column 35, which
// leaves 25 columns for it at an inner width of 60.
std::vector<term::Line> help_row(std::size_t inner_width, std::string_view label,
                                 std::string_view text, term::Rgb label_colour) {
    // A label too long for its column still keeps one space before its text.
    const std::size_t label_columns = std::max(kHelpLabelWidth, text_width(label) + 1);
    return one_line(term::Line({
        term::Span(std::string(kHelpIndent, ' ')),
        term::Span(pad_right(label, label_columns), term::fg(label_colour)),
        term::Span(truncate_to_width(text, sat_sub(inner_width, kHelpIndent + label_columns)),
                   term::fg(palette::kSecondary)),
    }));
}

// Builds the whole list from the two tables on each call and keeps nothing between calls. The body
// is not marked selectable, and width matters only for cutting the description texts in help_row.
OverlayBody help_body(std::size_t width) {
    OverlayBody body;
    body.title = std::string(kHelpTitle);
    body.hint = std::string(kEscClose);
    for (const auto& row : kHelpRows)
        body.items.push_back(help_row(width, row.label, row.text, palette::kAccent));
    // An empty line as an item of its own separates the commands from the keys.
    body.items.push_back(one_line(term::Line()));
    for (const auto& row : kKeyHelpRows)
        body.items.push_back(help_row(width, row.label, row.text, palette::kYellow));
    return body;
}

}  // namespace lorvane::ui
