// The message pane: the conversation's title and status, the part of its lines that the scroll
// position shows, the click regions of messages, image links, preview controls and reaction
// chips, and where the image painter puts the previews.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/ui/message_lines.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kSelectionHint = " r reply · e react · i image · Esc cancel ";
inline constexpr std::string_view kScrolledHint = " ↓ Esc ";
inline constexpr std::string_view kPartiallyVisible = "Image (partially visible)";
inline constexpr std::string_view kOnlineMark = "● ";
inline constexpr std::string_view kOfflineMark = "○ ";

std::string server_title(std::string_view server_name);                  // " lorvane "
std::string room_title(std::string_view name);                           // " #general "
std::string topic_title(std::string_view topic);                         // "· topic "
std::string direct_title(std::string_view peer);                         // " @bob "
std::string online_count_text(std::size_t online, std::size_t members);  // " 2/5 online "
std::string member_count_text(std::uint32_t members);                    // " 5 members "
std::string new_below_text(std::uint32_t count);                         // " ↓ 3 new · Esc "

struct MessagePaneTitle {
    std::vector<term::Span> left;
    std::vector<term::Span> right;   // the room's member count
    std::vector<term::Span> status;  // selection hint or scroll state

    bool operator==(const MessagePaneTitle&) const = default;
};
MessagePaneTitle message_pane_title(const app::App& app);

// The area the lines are drawn in: inside the panel when roomy, below the header row otherwise,
// without its first column when that leaves at least one.
term::Rect message_text_area(term::Rect rect, bool roomy);

struct MessagePaneOutput {
    std::optional<std::uint64_t> selection_scroll;
    std::vector<app::ClickRegion> click_regions;
    std::vector<ImagePlacement> image_placements;
    MessageViewport viewport;
};

MessagePaneOutput draw_message_pane(const app::App& app, term::Buffer& buf, term::Rect rect,
                                    bool roomy, MessageLineCache& cache);

// Everything the pane's cells are made from: two equal contents draw the same cells over a
// blank area.
struct MessagePaneContent {
    term::Rect rect;
    bool roomy = false;
    MessagePaneTitle title;
    std::vector<term::Line> lines;  // the shown rows, top to bottom

    bool operator==(const MessagePaneContent&) const = default;
};
// draw_message_pane in two steps: what the pane shows and reports, then its cells.
MessagePaneOutput message_pane(const app::App& app, term::Rect rect, bool roomy,
                               MessageLineCache& cache, MessagePaneContent& content);
void paint_message_pane(term::Buffer& buf, const MessagePaneContent& content);

// What the pane showed last, kept between frames: a frame at the same place over the lines of
// the last window is reported from it without asking for the lines again. The window's first
// line is the cache's to keep (MessageLineCache::same_window).
struct MessagePaneKept {
    MessagePaneContent content;
    MessagePaneOutput output;
    std::size_t total = 0;
    std::uint64_t window = 0;      // the cache's number of the window shown; 0: none
    std::uint64_t generation = 0;  // raised whenever `content` changes
};
// message_pane through `kept`: afterwards kept.content and kept.output are this frame's.
void message_pane(const app::App& app, term::Rect rect, bool roomy, MessageLineCache& cache,
                  MessagePaneKept& kept);

// Where the message view shows `link` when laid out for the App's terminal size: each slot's
// link line and number of reserved rows.
std::vector<app::PreviewSlot> message_view_geometry(const app::App& app, std::string_view link,
                                                    MessageLineCache& cache);

}  // namespace lorvane::ui
