// The body of each overlay kind, one function per kind; draw_overlay_body picks one.
#pragma once

#include <cstddef>

#include "lorvane/app/app.hpp"
#include "lorvane/ui/overlays.hpp"

namespace lorvane::ui {

OverlayBody help_body(std::size_t width);
OverlayBody message_actions_body(const app::Overlay::MessageActions& menu);
OverlayBody reactions_body(const app::App& app, const app::Overlay::Reactions& picker,
                           std::size_t width);
OverlayBody emoji_body(const app::App& app, const app::Overlay::Emoji& picker, std::size_t width);
OverlayBody finder_body(const app::App& app, const app::Overlay::Conversations& finder,
                        std::size_t width);
OverlayBody rooms_body(const app::App& app, const app::Overlay::Rooms& rooms, std::size_t width);
OverlayBody members_body(const app::App& app, std::size_t width);
OverlayBody voice_members_body(const app::App& app, const app::Overlay::VoiceMembers& voice,
                               std::size_t width);
OverlayBody devices_body(const app::App& app, std::size_t width);
OverlayBody radio_queue_body(const app::App& app, const app::Overlay::RadioQueue& queue,
                             std::size_t width);
OverlayBody notices_body(const app::App& app, const app::Overlay::Notices& notices,
                         std::size_t width);
OverlayBody retry_body(const app::App& app, const app::Overlay::RetryConfirm& retry,
                       std::size_t width);

// One item of one line.
inline std::vector<term::Line> one_line(term::Line line) {
    return {std::move(line)};
}
// A single dim line, for empty and loading lists.
inline std::vector<term::Line> dim_item(std::string_view text, term::Rgb colour) {
    return one_line(term::Line({term::Span(std::string(text), term::fg(colour))}));
}
// The row marker in the accent colour: "▸ " for the selected index, else two spaces.
term::Span row_marker(std::size_t index, std::size_t selected);

}  // namespace lorvane::ui
