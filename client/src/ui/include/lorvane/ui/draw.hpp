// What one frame of drawing reports back, the screen layout and the bordered panel that every
// pane shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/app/click_target.hpp"
#include "lorvane/app/layout.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/geometry.hpp"
#include "lorvane/term/text.hpp"

namespace lorvane::ui {

// The frame's clickable regions and the scroll offset the message pane drew with; the App
// receives exactly this pair after each frame.
struct ClickSink {
    std::optional<std::uint64_t> selection_scroll;
    std::vector<app::ClickRegion> click_regions;

    // Appends a region unless the rect is empty: an empty rect can never be hit.
    void push_click_region(term::Rect rect, app::ClickTarget target);
};

// An image the painter draws over the frame after it is written.
struct ImagePlacement {
    std::string url;
    term::Rect rect;

    bool operator==(const ImagePlacement&) const = default;
};

struct MessageViewport {
    std::uint64_t visible_rows = 0;
    std::uint64_t total_lines = 0;

    bool operator==(const MessageViewport&) const = default;
};

struct DrawOutput {
    ClickSink sink;
    std::vector<ImagePlacement> image_placements;
    MessageViewport message_viewport;
    std::uint64_t overlay_scroll_limit = 0;
};

// A count as a cell coordinate or size, stopping at 65535.
constexpr std::uint16_t clamp_u16(std::size_t v) {
    return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

// Display width of a group of pieces.
std::size_t spans_width(const std::vector<term::Span>& spans);

// Divides the terminal area into the panes; pure.
app::ScreenLayout compute_layout(term::Rect area, app::LayoutFlags flags);

// True when `area` cannot hold a bordered panel. The panel drawer and every geometry computed
// for the App use this one rule, so they agree on where content starts.
constexpr bool too_small_for_panel(term::Rect area) {
    return area.width <= 2 || area.height < 3;
}
// The content area of a panel drawn over `area`.
constexpr term::Rect panel_inner(term::Rect area) {
    return too_small_for_panel(area) ? area : area.inner(1);
}

struct PanelSpec {
    std::vector<term::Span> top_left, top_right, bottom_left, bottom_right;
    term::Style border_style;
};

// Draws a rounded border with the fitted title groups and returns the inner area; an area too
// small for a border is left alone and returned whole.
term::Rect draw_panel(term::Buffer& buf, const PanelSpec& spec, term::Rect area);

// The pieces kept whole while they fit in max_width; the first one that does not is cut
// with "…" to the width left, the rest dropped.
std::vector<term::Span> fit_spans(const std::vector<term::Span>& spans, std::size_t max_width);
// Both groups within max_width with one column between them; the right group is fitted first.
std::pair<std::vector<term::Span>, std::vector<term::Span>> fit_left_right(
    const std::vector<term::Span>& left, const std::vector<term::Span>& right,
    std::size_t max_width);

}  // namespace lorvane::ui
