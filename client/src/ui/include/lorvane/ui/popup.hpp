// The command completion popup: floats over the bottom of the message pane while the composer
// holds a slash command, listing matching commands or the typed command's usage and help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/commands/tables.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kPopupDetailTitle = " command ";
inline constexpr std::string_view kPopupListTitle = " commands ";
inline constexpr std::string_view kPopupClose = " x ";
inline constexpr std::string_view kPopupCloseNarrow = "x";
inline constexpr std::string_view kNoMatchingCommand = " No matching command";

// " 3/21 ": the highlighted row among all rows.
std::string popup_position(std::size_t highlighted, std::size_t count);

// The usage (accent) and, with `with_help`, the help (secondary) of a row, wrapped to `width`
// with a one-space indent, at most `max_lines` lines.
std::vector<term::Line> popup_detail_lines(const commands::CommandEntry& row, std::size_t width,
                                           std::size_t max_lines, bool with_help);

void draw_command_popup(const app::App& app, term::Buffer& buf, term::Rect anchor, ClickSink& out);

}  // namespace lorvane::ui
