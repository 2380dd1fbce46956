// termdemo: shows the terminal layer at work. It draws a rounded panel with titles and a
// braille line chart and prints every decoded input event, until Ctrl+C.
//
//   termdemo [--log FILE]    also appends each event's description to FILE

// asio decides how it allocates from libstdc++'s configuration: a standard header must come
// first, or this file and the library would disagree (an allocation/free mismatch).
#include <unistd.h>

#include <cstddef>

#include <asio.hpp>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/term/event_stream.hpp"
#include "lorvane/term/terminal.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/term/widgets.hpp"

namespace {

using namespace lorvane::term;

constexpr Rgb kText = rgb(0xcdd6f4);
constexpr Rgb kBack = rgb(0x1e1e2e);
constexpr Rgb kBorder = rgb(0x45475a);
constexpr Rgb kAccent = rgb(0x89b4fa);
constexpr Rgb kDim = rgb(0x6c7086);
constexpr Rgb kStrip = rgb(0x313244);

// Holds what the screen shows: the latest event texts, which main trims to 200, and a total that
// goes on counting after old texts are dropped.
struct Demo {
    std::deque<std::string> events;
    std::size_t count = 0;

    // Paints the whole frame from the current state, background first, so the border, chart and
    // list are laid over it. It changes nothing in Demo.
    void draw(Frame& f) const {
        Buffer& b = f.buffer();
        Rect area = f.area();
        b.fill(area, fg_bg(kText, kBack));
        BorderTitles titles;
        titles.top_left = {Span(" termdemo ", fg(kAccent).with_bold())};
        titles.top_right = {Span(" " + std::to_string(count) + " events ", fg(kDim))};
        titles.bottom_left = {Span(" Ctrl+C quits ", fg(kDim))};
        titles.bottom_right = {Span(" \u25CF live ", fg(rgb(0xa6e3a1)))};
        Rect inner = draw_rounded_border(b, area, fg(kBorder), titles);
        // A small area can leave no room inside the border; the chart and list are then skipped.
        if (inner.empty()) return;

        // The chart takes a third of the rows, rounded down, but only from 8 rows up. With 24
        // inner rows it gets 8 and the list 16; with 7 it gets none and the list has them all.
        std::uint16_t chart_rows = inner.height >= 8 ? inner.height / 3 : 0;
        if (chart_rows > 0) {
            Rect chart{inner.x, inner.y, inner.width, chart_rows};
            b.fill(chart, fg_bg(kText, kStrip));
            std::vector<ChartPoint> pts;
            for (int i = 0; i < 128; ++i) {
                // Dividing by 127 puts the first of the 128 points at 0 and the last exactly at 1.
                // The height stays between 0.05 and 0.95, inside the 0 to 1 range passed to the
                // chart, and each event shifts the wave by 0.3 radians.
                double x = i / 127.0;
                pts.push_back({x, 0.5 + 0.45 * std::sin(x * 12.0 + double(count) * 0.3)});
            }
            draw_braille_line_chart(b, chart, pts, 0, 1, 0, 1, fg(kAccent));
        }
        Rect list{inner.x, static_cast<std::uint16_t>(inner.y + chart_rows), inner.width,
                  static_cast<std::uint16_t>(inner.height - chart_rows)};
        std::vector<Line> lines;
        // Only the newest events that fit are listed, oldest of them on top: 200 stored events and
        // 16 rows start the loop at index 184.
        std::size_t shown = std::min<std::size_t>(events.size(), list.height);
        for (std::size_t i = events.size() - shown; i < events.size(); ++i) {
            lines.emplace_back(events[i]);
        }
        draw_lines(b, list, lines, fg(kText));
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string log_path;
    // Stopping one short of the last argument keeps argv[i + 1] a real value. If the option is
    // repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--log") log_path = argv[i + 1];
    }
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path, std::ios::app);

    auto opened = Terminal::open();
    if (!opened) {
        std::fprintf(stderr, "termdemo: %s\n", opened.error().c_str());
        return 1;
    }
    Terminal& term = *opened;
    // Restores the terminal before printing, so the message is not written while the demo's screen
    // modes are on. The returned 1 is main's exit code.
    auto fail = [&](const std::string& what) {
        term.restore();
        std::fprintf(stderr, "termdemo: %s\n", what.c_str());
        return 1;
    };
    // In raw mode Ctrl+C arrives as a key event, which pump looks for, instead of raising a
    // signal.
    if (auto r = term.enable_raw_mode(); !r) return fail(r.error());
    if (auto r = term.set_alternate_screen(true); !r) return fail(r.error());
    if (auto r = term.set_bracketed_paste(true); !r) return fail(r.error());
    if (auto r = term.set_cursor_visible(false); !r) return fail(r.error());
    if (auto r = term.set_mouse_capture(true); !r) return fail(r.error());

    Demo demo;
    auto redraw = [&] { return term.draw([&](Frame& f) { demo.draw(f); }); };
    if (auto r = redraw(); !r) return fail(r.error());
    // Written once the modes are set and the first frame is drawn; std::endl flushes, so a process
    // watching the log sees it at once.
    if (log) log << "pid " << ::getpid() << "\nready" << std::endl;

    lorvane::runtime::Runtime rt;
    EventStream stream(rt, term);
    std::string error;
    bool quit = false;
    // Drains the items that are ready, then either registers itself for the next wakeup or stops
    // the loop. It is a named std::function because it has to pass itself to on_ready, and it
    // captures locals by reference, so they must outlive rt.run().
    std::function<void()> pump = [&] {
        while (!quit) {
            std::optional<StreamItem> item = stream.try_next();
            if (!item) break;
            if (const auto* e = std::get_if<Event>(&*item)) {
                std::string text = describe(*e);
                if (log) log << text << std::endl;
                demo.events.push_back(text);
                // The 201st text pushes out the oldest, which bounds memory in a long session.
                if (demo.events.size() > 200) demo.events.pop_front();
                ++demo.count;
                // The modifiers must equal kControl exactly, so Ctrl+C with a further modifier
                // does not quit. The quitting key has already been logged and counted by now.
                if (const auto* k = std::get_if<KeyEvent>(e);
                    k && k->code == KeyCode::Char && k->ch == 'c' && k->modifiers == kControl) {
                    quit = true;
                }
            } else if (const auto* err = std::get_if<StreamError>(&*item)) {
                error = err->message;
                quit = true;
            } else {
                // An item that is neither an event nor an error ends the demo without a message,
                // so the exit code is 0 unless the redraw below fails.
                quit = true;
            }
            if (auto r = redraw(); !r) {
                error = r.error();
                quit = true;
            }
        }
        if (quit) {
            rt.io_context().stop();
        } else {
            stream.on_ready(pump);
        }
    };
    // The first call is made by hand: it handles what is already waiting and registers the
    // callback that later wakeups use.
    pump();
    rt.run();
    term.restore();
    if (!error.empty()) {
        std::fprintf(stderr, "termdemo: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
