// The root of every frame: the layout flags read from the App, the one call that draws the whole
// screen, and the screen geometry the App is given so that it lays out exactly as drawn.
#pragma once

#include <memory>
#include <optional>

#include "lorvane/app/app.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/app/layout.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/ui/message_lines.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {

// What the App shows besides the panes that are always there. The drawing and the App's
// geometry both take the flags from here.
LayoutFlags layout_flags(const app::App& app);

// What drawing keeps from one frame to the next so that a frame costs what it shows rather than
// the whole history: the layout of the open conversation's message lines. The program owns one
// and hands it to every frame. It changes how fast a frame is drawn, never what is drawn.
//
// It also remembers what the last frame drawn through it showed, region by region, so that a
// frame drawn over that one's cells (term::Frame::over_last) draws again only the regions whose
// content changed.
class View {
public:
    MessageLineCache& message_lines() { return *message_lines_; }

    // What a frame drew in the regions it may leave alone in the next frame. Held only for a
    // frame whose cells are exactly its regions' (no overlay, popup or image over them).
    struct Drawn {
        const term::Buffer* buffer = nullptr;
        std::uint64_t serial = 0;
        term::Rect area;
        ScreenLayout layout;
        SidebarContent sidebar;
        std::uint64_t messages = 0;  // the generation of the message pane's content
    };

private:
    friend std::unique_ptr<app::ScreenGeometry> make_screen_geometry(View& view);
    friend DrawOutput draw(term::Frame& frame, const app::App& app, View& view);
    // Shared with the geometry made from this view, which may outlive it.
    std::shared_ptr<MessageLineCache> message_lines_ = std::make_shared<MessageLineCache>();
    std::optional<Drawn> drawn_;
    MessagePaneKept message_pane_;
};

// Draws the whole screen over the frame's area and reports the frame's regions, image
// placements, message viewport and overlay scroll limit. Only reads the App: the output is a
// function of the App alone, whatever `view` kept from earlier frames.
//
// A frame over the cells of the last one drawn through `view` may be drawn in part: the
// sidebar and the message pane only when their content changed, the strips and the composer
// always, and the frame names the rects drawn (term::Frame::set_redrawn). The cells, cursor
// and output are those of a whole draw. Whenever anything floats or the layout moved, the whole
// screen is drawn.
DrawOutput draw(term::Frame& frame, const app::App& app, View& view);
// The same, for a bare buffer: the text cursor the composer asks for is not kept.
DrawOutput draw(term::Buffer& buf, const app::App& app, View& view);

// The geometry the program gives the App: the same layout, sidebar scrolling and message view
// as the drawing, computed from the App alone (it keeps nothing between questions, so each
// question about the message view counts the whole conversation).
std::unique_ptr<app::ScreenGeometry> make_screen_geometry();
// The same answers, counted with the lines `view` keeps for drawing: a question costs what
// changed since the last frame rather than the whole conversation.
std::unique_ptr<app::ScreenGeometry> make_screen_geometry(View& view);

}  // namespace lorvane::ui
