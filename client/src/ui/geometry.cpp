/*
 * Answers the app's questions about pane layout, sidebar scroll and message rows by forwarding
 * each to the `ui` function of the same name. One factory gives an object without a line cache, so
 * message geometry is worked out afresh on each call. The other hands over the view's cache, which
 * later calls reuse.
 */
#include <memory>
#include <utility>

#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {

namespace {

class DrawnGeometry final : public app::ScreenGeometry {
public:
    DrawnGeometry() = default;
    explicit DrawnGeometry(std::shared_ptr<MessageLineCache> kept) : kept_(std::move(kept)) {}

    app::ScreenLayout compute_layout(term::Rect area, app::LayoutFlags flags) const override {
        // The `ui::` prefix is needed: the bare name would find this member first and call itself
        // without end.
        return ui::compute_layout(area, flags);
    }
    app::SidebarScroll sidebar_scroll_offset(const app::App& app, term::Rect sidebar,
                                             bool border) const override {
        return ui::sidebar_scroll_offset(app, sidebar, border);
    }
    // Asked when a preview arrives while the view is scrolled up. The kept lines answer as a
    // fresh count of every line would.
    std::vector<app::PreviewSlot> message_view_geometry(const app::App& app,
                                                        std::string_view link) const override {
        if (kept_) return ui::message_view_geometry(app, link, *kept_);
        MessageLineCache fresh;
        return ui::message_view_geometry(app, link, fresh);
    }

private:
    // Null when made without a view. Shared ownership keeps the cache alive even if the view goes
    // first.
    std::shared_ptr<MessageLineCache> kept_;
};

}  // namespace

std::unique_ptr<app::ScreenGeometry> make_screen_geometry() {
    return std::make_unique<DrawnGeometry>();
}

std::unique_ptr<app::ScreenGeometry> make_screen_geometry(View& view) {
    return std::make_unique<DrawnGeometry>(view.message_lines_);
}

}  // namespace lorvane::ui
