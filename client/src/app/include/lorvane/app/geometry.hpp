// The screen geometry the application core needs from the drawing code. The drawing code
// depends on the application core, never the reverse: the program gives the App an
// implementation at construction; tests give a simple fake.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lorvane/app/layout.hpp"
#include "lorvane/term/geometry.hpp"

namespace lorvane::app {

struct App;

// Where the message view shows one image preview: its first line and height in lines.
struct PreviewSlot {
    std::uint64_t first_line = 0;
    std::uint64_t height = 0;

    bool operator==(const PreviewSlot&) const = default;
};

struct SidebarScroll {
    std::uint64_t first_row = 0;  // first visible sidebar row
    std::uint64_t max_first_row = 0;

    bool operator==(const SidebarScroll&) const = default;
};

class ScreenGeometry {
public:
    virtual ~ScreenGeometry() = default;

    virtual ScreenLayout compute_layout(term::Rect area, LayoutFlags flags) const = 0;
    // The sidebar's first visible row and its largest value for the sidebar rectangle.
    virtual SidebarScroll sidebar_scroll_offset(const App& app, term::Rect sidebar,
                                                bool border) const = 0;
    // Every place where the current conversation's message view shows `link`, in view order,
    // laid out for the App's terminal size and flags.
    virtual std::vector<PreviewSlot> message_view_geometry(const App& app,
                                                           std::string_view link) const = 0;
};

}  // namespace lorvane::app
