// The App the UI benchmarks start from: signed in as "alice" and connected, with the screen
// geometry the program uses and a wall clock that stands still.
#pragma once

#include <chrono>
#include <cstdint>

#include "lorvane/app/app.hpp"
#include "lorvane/ui/screen.hpp"

namespace lorvane::ui::bench {

inline app::App signed_in_app(std::uint64_t wall_ms, term::Size terminal) {
    config::ClientConfig config;
    config.server = "example.com";
    config.username = "alice";
    app::AppServices services;
    services.geometry = make_screen_geometry();
    services.wall_clock = [wall_ms] { return wall_ms; };
    services.start = app::Instant{} + std::chrono::hours(1);
    app::App app = app::App::create(config, std::move(services));
    app.connection.own_name = "alice";
    app.connection.phase = app::ConnectionPhase::Connected{};
    app.frame.terminal_size = terminal;
    return app;
}

}  // namespace lorvane::ui::bench
