#include "lorvane/app/previews.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {

// The image commands come with the image preview actions; the command line already routes here.
Result<void> run_image_command(App&, std::string_view, Effects&) {
    return {};
}

// Requesting previews comes with the image commands.
Result<void> request_image_preview(App&, std::string_view, Effects&) {
    return {};
}

void apply_image_result(App& app, images::ImagePreviewReply reply) {
    // Only a scrolled-up view without a selected message is kept steady; its slots are measured
    // before and after the change.
    ConversationView* view =
        app.conversation ? conversation_state(app, *app.conversation) : nullptr;
    const bool keep_steady =
        app.geometry && view != nullptr && view->scroll != 0 && !app.selected_message_id;
    std::vector<PreviewSlot> before;
    if (keep_steady) before = app.geometry->message_view_geometry(app, reply.url);
    const std::string url = reply.url;
    if (!app.previews.complete(std::move(reply)) || !keep_steady) return;
    const std::vector<PreviewSlot> after = app.geometry->message_view_geometry(app, url);
    const std::uint64_t top =
        sat_sub(sat_sub<std::uint64_t>(app.message_lines, app.message_rows), view->scroll);
    std::uint64_t growth = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
        if (before[i].first_line >= top && after[i].height >= before[i].height) {
            growth = sat_add(growth, after[i].height - before[i].height);
        }
    }
    view->scroll = sat_add(view->scroll, growth);
}

// Opening a message's image comes with the image commands.
void open_message_image(App&, std::uint64_t, std::string_view, Effects&) {}

}  // namespace lorvane::app
