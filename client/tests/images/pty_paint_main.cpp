// Painter of the pty test: runs on a pseudo-terminal as the program would, detects the drawing
// method, paints one generated picture through paint_image_overlays until its encoding is on
// screen, then reads input for a while. Writes what it found to the file named by argv[1]:
//   method <n>
//   cell <w>x<h>
//   event <description>      (one line per event the application would have seen)
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lorvane/images/renderer.hpp"
#include "lorvane/images/term_io.hpp"
#include "lorvane/term/terminal.hpp"
#include "term_image_fixtures.hpp"

namespace {

using namespace lorvane;

struct OnePicture final : images::ImageSources {
    std::optional<images::PreviewState> state;
    const images::PreviewState* preview(std::string_view url) const override {
        return url == "pic" && state ? &*state : nullptr;
    }
    std::optional<images::DraftPreview> draft_preview(std::string_view) const override {
        return std::nullopt;
    }
    bool paused(std::string_view) const override { return false; }
};

struct Placement {
    std::string url;
    term::Rect rect;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ofstream report(argv[1]);
    auto terminal = term::Terminal::open();
    if (!terminal || !terminal->enable_raw_mode()) return 3;
    runtime::Runtime rt;
    images::TerminalProbeIo io(*terminal);
    images::ImageRenderer renderer = images::ImageRenderer::create(rt, io);
    report << "method " << static_cast<int>(renderer.protocol()) << "\n";
    report << "cell " << renderer.cell_size().width << "x" << renderer.cell_size().height << "\n";
    std::vector<term::Event> seen;
    for (auto& e : renderer.take_held_events())
        seen.push_back(e);

    OnePicture sources;
    sources.state = images::PreviewState::Still{
        std::make_shared<const images::RgbaImage>(images::test::gradient_image(64, 40))};
    const std::vector<Placement> placements{{"pic", term::Rect{1, 1, 6, 2}}};
    // Frames until the encoder's answer is on screen (the encoder runs on its own thread).
    bool shown = false;
    for (int i = 0; i < 2000 && !shown; ++i) {
        auto frame = terminal->begin_frame();
        if (!frame) return 4;
        paint_image_overlays(sources, (*frame)->buffer(), placements, renderer);
        if (!terminal->write(renderer.take_terminal_output())) return 5;
        if (!terminal->end_frame()) return 6;
        auto it = renderer.entries().find("pic");
        shown = it != renderer.entries().end() && it->second.state == images::EncodedState::Ready;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report << "shown " << (shown ? 1 : 0) << "\n";

    // Input until the harness's closing "x" (at most 3 s).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool got_x = false;
    while (!got_x && std::chrono::steady_clock::now() < until) {
        auto ev = terminal->read_event(std::chrono::milliseconds(50));
        if (!ev) break;
        if (!*ev) continue;
        if (auto e = renderer.filter_event(**ev)) seen.push_back(*e);
        for (auto& e : renderer.take_held_events())
            seen.push_back(e);
        for (const auto& e : seen) {
            if (e == term::Event(term::char_key('x'))) got_x = true;
        }
    }
    for (const auto& e : seen)
        report << "event " << term::describe(e) << "\n";
    report.close();
    terminal->restore();
    return 0;
}
