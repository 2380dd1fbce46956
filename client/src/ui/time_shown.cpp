/*
 * Gathers the time-dependent values of the screen into one TimeShown: clock text, date, retry
 * countdown and the positions of the playing radios in whole seconds.
 */
#include "lorvane/ui/time_shown.hpp"

#include "lorvane/app/radio.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

TimeShown time_shown(const app::App& app, const TimeShown* last) {
    TimeShown shown;
    const std::uint64_t wall = app.unix_ms();
    shown.wall_second = wall / 1000;
    // Within one wall second the clock text and date stay the same, so the last ones are copied
    // instead of converted again.
    if (last != nullptr && last->wall_second == shown.wall_second) {
        shown.clock = last->clock;
        shown.today = last->today;
    } else {
        shown.clock = local_clock_time(wall);
        shown.today = local_date(wall).value_or(LocalDate{});
    }
    if (const auto* retry = app.connection.phase.get_if<app::ConnectionPhase::RetryAt>()) {
        shown.retry_seconds = retry_seconds(app.now, retry->at);
    }
    for (const auto& [room_id, entry] : app.radio.session.states) {
        if (entry.state.playing)
            shown.radio_seconds.push_back(app::radio_position_ms(app, room_id) / 1000);
    }
    return shown;
}

}  // namespace lorvane::ui
