// A signed-in App and an in-memory frame for drawing overlays and media panes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"

namespace lorvane::ui::testing {

// Shared base of the overlay and pane tests. A test changes the app through h, draws, and then
// reads buffer, sink, limit and cursor, which hold the results of the latest draw.
class PaneTest : public ::testing::Test {
protected:
    PaneTest() { h.sign_in("alice"); }

    void open(app::Overlay overlay) { app::set_overlay(h.app(), std::move(overlay)); }
    void open_room(std::uint64_t id) {
        // Sets the current conversation directly; the room must already have been added to the
        // harness.
        h.app().conversations.current =
            protocol::ConversationKey{protocol::ConversationKey::Room{id}};
    }
    void reset(term::Rect screen) {
        // Everything from the previous draw is replaced, so a test can draw repeatedly without old
        // cells, regions or placements mixing into the new result.
        buffer = term::Buffer(screen);
        buffer.fill(buffer.area(), palette::kBase);
        sink = ClickSink{};
        placements.clear();
    }
    // Draws the open overlay within `area` on a screen of `screen`'s size.
    std::vector<std::string> overlay(term::Rect area, term::Rect screen = {0, 0, 80, 24}) {
        reset(screen);
        term::Frame frame(buffer);
        limit = draw_overlay(h.app(), frame, area, sink);
        // Empty when the overlay placed no cursor, so a stale position from an earlier draw cannot
        // remain.
        cursor = frame.has_cursor() ? std::optional<term::Position>(frame.cursor()) : std::nullopt;
        return rows(buffer);
    }
    std::vector<app::ClickTarget> targets() const {
        std::vector<app::ClickTarget> out;
        for (const auto& r : sink.click_regions)
            out.push_back(r.target);
        return out;
    }
    // The rects of regions with that target.
    std::vector<term::Rect> rects_of(const app::ClickTarget& target) const {
        // In drawing order; an empty result means no region has the target.
        std::vector<term::Rect> out;
        for (const auto& r : sink.click_regions)
            if (r.target == target) out.push_back(r.rect);
        return out;
    }

    apptest::AppHarness h;
    term::Buffer buffer;
    ClickSink sink;
    std::vector<ImagePlacement> placements;
    std::uint64_t limit = 0;
    std::optional<term::Position> cursor;
};

}  // namespace lorvane::ui::testing
