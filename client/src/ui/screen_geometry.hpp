// The App's screen geometry as the drawing code implements it.
#pragma once

#include "lorvane/app/app.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/ui/message_lines.hpp"

namespace lorvane::ui {

// The message line cache of the App's geometry when the drawing code made it, else none.
MessageLineCache* shared_line_cache(const app::App& app);

}  // namespace lorvane::ui
