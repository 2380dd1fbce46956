// The root of every frame: the layout flags read from the App, the one call that draws the whole
// screen, and the screen geometry the App is given so that it lays out exactly as drawn.
#pragma once

#include <memory>

#include "lorvane/app/app.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/ui/layout.hpp"

namespace lorvane::ui {

// What the App shows besides the panes that are always there. The drawing and the App's
// geometry both take the flags from here.
LayoutFlags layout_flags(const app::App& app);

// Draws the whole screen over the frame's area and reports the frame's regions, image
// placements, message viewport and overlay scroll limit. Only reads the App; message lines are
// kept between frames by the App's geometry when it is the one make_screen_geometry gives.
DrawOutput draw(term::Frame& frame, const app::App& app);
// The same, for a bare buffer: the text cursor the composer asks for is not kept.
DrawOutput draw(term::Buffer& buf, const app::App& app);

// The geometry the program gives the App: the same layout, sidebar scrolling and message view
// as the drawing, sharing the drawing's message line cache.
std::unique_ptr<app::ScreenGeometry> make_screen_geometry();

}  // namespace lorvane::ui
