// The click regions of the frame drawn last, as the App keeps them. They are shared with the
// main loop, which reports the same frame again on every turn that draws nothing: keeping them
// copies nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "lorvane/app/click_target.hpp"

namespace lorvane::app {

class ShownClickRegions {
public:
    using Regions = std::vector<ClickRegion>;
    using Shared = std::shared_ptr<const Regions>;

    ShownClickRegions() = default;
    // A frame's regions as its report carries them.
    ShownClickRegions(Shared regions) : regions_(std::move(regions)) {}
    // Regions made here rather than reported (scenarios set up a frame this way).
    ShownClickRegions(Regions regions)
        : regions_(std::make_shared<const Regions>(std::move(regions))) {}

    // None until the next frame reports its own: a click meanwhile hits nothing.
    void clear() { regions_.reset(); }
    const Regions& get() const { return regions_ ? *regions_ : none(); }
    operator const Regions&() const { return get(); }
    bool empty() const { return get().empty(); }
    std::size_t size() const { return get().size(); }
    Regions::const_iterator begin() const { return get().begin(); }
    Regions::const_iterator end() const { return get().end(); }

    friend bool operator==(const ShownClickRegions& a, const Regions& b) { return a.get() == b; }

private:
    static const Regions& none() {
        static const Regions empty;
        return empty;
    }

    Shared regions_;
};

}  // namespace lorvane::app
