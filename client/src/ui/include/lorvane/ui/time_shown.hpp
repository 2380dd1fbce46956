// What a frame shows that follows the clocks rather than the App's events. Two frames drawn
// from the same App revision in the same terminal size are identical when these are equal,
// so the main loop can leave an unchanged screen alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/ui/message_lines.hpp"

namespace lorvane::ui {

struct TimeShown {
    std::string clock;  // the local clock time beside the composer and on unsent lines
    LocalDate today;    // what the day separators compare with
    std::optional<std::uint64_t> retry_seconds;  // the reconnect countdown
    std::vector<std::uint64_t> radio_seconds;    // whole seconds into each room's playing track

    bool operator==(const TimeShown&) const = default;
};

// Reads the App's wall clock once.
TimeShown time_shown(const app::App& app);

}  // namespace lorvane::ui
