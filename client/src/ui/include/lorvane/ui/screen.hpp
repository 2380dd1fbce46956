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
app::LayoutFlags layout_flags(const app::App& app);

// What drawing keeps from one frame to the next so that a frame costs what it shows rather than
// the whole history: the layout of the open conversation's message lines. The program owns one
// and hands it to every frame. It changes how fast a frame is drawn, never what is drawn.
//
// It also remembers what the last frame drawn through it showed, region by region, so that a
// frame drawn over that one's cells (term::Frame::over_last) draws again only the regions whose
// content changed.
//
// Five shortcuts skip or shorten the work of a frame. When something is not drawn again as it
// should be, these are the places to look; in the order a frame meets them:
//
// 1. The loop's frame key (FrameKey, client/src/main/loop.cpp) keeps the App's revision, the
//    terminal's size and what the clocks show (TimeShown) as of the last frame drawn. A turn with
//    the same key draws nothing and reports the last frame again. It no longer holds when the
//    revision moves (any change of the App), the size changes (read at least once a wall-clock
//    second) or the clock texts do, nor while the last frame had images or an image question is
//    open. Checked against a whole drawing after every tick by QuietLoop.*
//    (client/tests/main/loop_test.cpp).
// 2. View::Drawn (screen.cpp) keeps the last frame drawn through this view: its buffer and
//    serial, area, layout, sidebar content and the message pane's generation. The next frame,
//    when it is over that one's cells in the same layout with nothing floating and no image,
//    draws the sidebar again only if its content changed and the message pane only if its
//    generation moved (the strips and the composer always). It no longer holds after a frame
//    that is not over the last (a resize, a disturbed terminal), another layout, an overlay, a
//    popup or an image, or a frame not drawn through this view. Checked by PartialFrames.*
//    (client/tests/ui/screen_test.cpp), which draws every frame whole beside it.
// 3. The message pane's kept content (MessagePaneKept, message_pane.hpp) keeps what the pane's
//    cells are made from (rect, title, shown rows), its report, the line total and the number of
//    the cache's window it showed. A frame at the same rect, title and total whose window the
//    line cache calls the same (4) takes them as they are, without asking for lines; the
//    generation moves whenever the content differs, which is what 2 reads. Checked by
//    PartialFrames.*.
// 4. The line cache's kept window (MessageLineCache, message_line_cache.cpp) keeps the key of
//    the last window (WindowKey: its first and last line, the header's makings, each message's
//    id and first line, the pending sends shown) and each message of it as laid out (Built),
//    for the context it was laid out in (BuiltContext: width, gutter, day, own name, selection,
//    previews on or off). same_window answers 3 from the key; a message shown again unchanged
//    is copied rather than laid out. A change in any of those makings undoes it, and a window
//    with a notice or an image link has no key. The cache's line counts follow every change of
//    the App. Checked against a whole build by MessageLinesTest.TheCacheAnswersAsAFullBuild and
//    MessageLinesTest.TheCacheAnswersAsAFullBuildAfterAFirstCount
//    (client/tests/ui/message_lines_test.cpp), and by PartialFrames.*.
// 5. The writer's redrawn rects (term::Frame::set_redrawn, term::Screen in
//    client/src/term/writer.cpp): the writer keeps what the terminal shows and the last frame's
//    cells, and a frame drawn over them that names the rects it drew again is compared with
//    the terminal there alone. A resize or Screen::invalidate (the terminal disturbed) makes the
//    next frame whole. Checked by WriterOverLast.RedrawnRectsWriteWhatTheWholeDiffWrites
//    (client/tests/term/writer_test.cpp), and by PartialFrames.*, which compares the bytes.
class View {
public:
    MessageLineCache& message_lines() { return *message_lines_; }

    // What a frame drew in the regions it may leave alone in the next frame. Held only for a
    // frame whose cells are exactly its regions' (no overlay, popup or image over them).
    struct Drawn {
        const term::Buffer* buffer = nullptr;
        std::uint64_t serial = 0;
        term::Rect area;
        app::ScreenLayout layout;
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
