// Fakes for the terminal image tests: a scripted terminal for detection, an environment, and an
// encoder thread stand-in that lets the test take requests and answer them by hand.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/images/renderer.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/term/input.hpp"

namespace lorvane::images::test {

// What the terminal decoder makes of `bytes` (answers arrive as Esc plus plain keys).
inline std::vector<term::Event> decoded(std::string_view bytes) {
    term::InputDecoder d;
    std::vector<term::Event> out;
    d.feed(bytes, {}, out);
    d.flush(out);
    return out;
}

// A terminal whose input arrives as scripted: each event after a delay on the test clock.
class ScriptedTerminal final : public ProbeIo {
public:
    explicit ScriptedTerminal(runtime::Runtime& rt) : rt_(rt) {}

    void add(std::vector<term::Event> events, std::chrono::milliseconds after = {}) {
        for (auto& e : events) {
            script_.push_back({after, std::move(e)});
            after = {};
        }
    }
    void add_bytes(std::string_view bytes, std::chrono::milliseconds after = {}) {
        add(decoded(bytes), after);
    }

    bool terminal = true;
    bool write_fails = false;
    std::vector<std::string> writes;

    bool is_terminal() override { return terminal; }
    Result<void> write(std::string_view bytes) override {
        if (write_fails) return err(std::string("write failed"));
        writes.emplace_back(bytes);
        return {};
    }
    Result<std::optional<term::Event>> read_event(std::chrono::milliseconds limit) override {
        if (script_.empty() || script_.front().after > limit) {
            if (!script_.empty()) script_.front().after -= limit;
            rt_.advance(limit);
            return std::optional<term::Event>{};
        }
        rt_.advance(script_.front().after);
        term::Event e = std::move(script_.front().event);
        script_.pop_front();
        return std::optional<term::Event>{std::move(e)};
    }
    std::size_t left() const { return script_.size(); }

private:
    struct Step {
        std::chrono::milliseconds after;
        term::Event event;
    };
    runtime::Runtime& rt_;
    std::deque<Step> script_;
};

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Holds the encoder ends instead of running a thread; `fail` makes starts fail.
struct FakeEncoder {
    bool fail = false;
    int starts = 0;
    std::optional<EncoderThreadArgs> ends;

    EncoderStarter starter() {
        return [this](EncoderThreadArgs args) {
            ++starts;
            if (fail) return false;
            ends.emplace(std::move(args));
            return true;
        };
    }
    std::optional<EncodeRequest> take() {
        auto r = ends->requests.try_receive();
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // A reply carrying a small payload encoding tagged `text`.
    void answer(const EncodeRequest& req, std::string text, std::uint32_t kitty_id = 0) {
        Encoding e;
        e.method = kitty_id != 0 ? ImageMethod::Kitty : ImageMethod::Sixel;
        e.cells = req.area_size;
        e.payload = std::make_shared<const std::string>(std::move(text));
        e.kitty_id = kitty_id;
        (void)ends->replies.try_send(
            EncodeReply{req.url, req.generation, std::make_shared<const Encoding>(std::move(e))});
    }
    void fail_reply(const EncodeRequest& req) {
        (void)ends->replies.try_send(EncodeReply{req.url, req.generation, nullptr});
    }
    // The renderer dropped its link: the request queue is closed for the thread.
    bool closed() const { return ends->replies.is_closed(); }
};

}  // namespace lorvane::images::test
