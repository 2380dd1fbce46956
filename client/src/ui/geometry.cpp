#include <memory>

#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/sidebar.hpp"
#include "screen_geometry.hpp"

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
    std::vector<app::PreviewSlot> message_view_geometry(const app::App& app,
                                                        std::string_view link) const override {
        return ui::message_view_geometry(app, link, cache_);
    }

    MessageLineCache& cache() const { return cache_; }

private:
    // Laid-out lines are not part of the geometry's meaning: every answer is what a fresh
    // layout would give. Drawing and the App's questions run on the main thread only.
    mutable MessageLineCache cache_;
};

}  // namespace

MessageLineCache* shared_line_cache(const app::App& app) {
    const auto* geometry = dynamic_cast<const DrawnGeometry*>(app.geometry.get());
    return geometry != nullptr ? &geometry->cache() : nullptr;
}

std::unique_ptr<app::ScreenGeometry> make_screen_geometry() {
    return std::make_unique<DrawnGeometry>();
}

}  // namespace lorvane::ui
