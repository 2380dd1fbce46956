// The program's image renderer behind the loop's ImageOverlay: the App's previews and drafts
// as the painter's sources.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/images/renderer.hpp"

namespace lorvane::main {

// What the painter reads of the App.
class AppImageSources final : public images::ImageSources {
public:
    explicit AppImageSources(const app::App& app) : app_(app) {}
    const images::PreviewState* preview(std::string_view url) const override;
    std::optional<images::DraftPreview> draft_preview(std::string_view url) const override;
    bool paused(std::string_view url) const override;

private:
    const app::App& app_;
};

class RendererOverlay final : public ImageOverlay {
public:
    // `renderer` must outlive this.
    explicit RendererOverlay(images::ImageRenderer& renderer) : renderer_(renderer) {}
    std::optional<term::Event> filter_event(term::Event event) override {
        return renderer_.filter_event(std::move(event));
    }
    void on_resize() override { renderer_.on_resize(); }
    // Without building a deque for every turn (an empty one allocates).
    void take_held_events(std::deque<term::Event>& into) override {
        std::deque<term::Event>& held = renderer_.held_events();
        for (term::Event& e : held)
            into.push_back(std::move(e));
        held.clear();
    }
    std::string paint(term::Buffer& buf, const app::App& app,
                      const std::vector<ui::ImagePlacement>& placements) override;
    std::optional<runtime::Instant> probe_deadline() const override {
        return renderer_.probe_deadline();
    }

private:
    images::ImageRenderer& renderer_;
};

}  // namespace lorvane::main
