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
    // The whole second of the wall clock the clock text and the date were read at; not shown.
    std::uint64_t wall_second = 0;

    bool operator==(const TimeShown& o) const {
        return clock == o.clock && today == o.today && retry_seconds == o.retry_seconds &&
               radio_seconds == o.radio_seconds;
    }
};

// Reads the App's wall clock once. The clock text and the date follow the whole second, so
// when `last` was read in the same second they are taken from it rather than worked out from
// the time zone again (the loop asks at every tick).
TimeShown time_shown(const app::App& app, const TimeShown* last = nullptr);

}  // namespace lorvane::ui
