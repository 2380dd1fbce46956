#include <memory>

#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {

namespace {

class DrawnGeometry final : public app::ScreenGeometry {
public:
    ScreenLayout compute_layout(term::Rect area, LayoutFlags flags) const override {
        return ui::compute_layout(area, flags);
    }
    app::SidebarScroll sidebar_scroll_offset(const app::App& app, term::Rect sidebar,
                                             bool border) const override {
        return ui::sidebar_scroll_offset(app, sidebar, border);
    }
    // Counts every line of the conversation (without laying them out): asked only when a
    // preview arrives while the view is scrolled up.
    std::vector<app::PreviewSlot> message_view_geometry(const app::App& app,
                                                        std::string_view link) const override {
        MessageLineCache fresh;
        return ui::message_view_geometry(app, link, fresh);
    }
};

}  // namespace

std::unique_ptr<app::ScreenGeometry> make_screen_geometry() {
    return std::make_unique<DrawnGeometry>();
}

}  // namespace lorvane::ui
