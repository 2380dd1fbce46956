// A key source for unit tests: the test presses and releases keys; the sources its factory makes
// read that state from any thread. Opening can be made to fail or to hang until let go.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string_view>

#include "lorvane/platform/key_source.hpp"

namespace lorvane::testing {

class FakeKeySource {
public:
    FakeKeySource() : state_(std::make_shared<State>()) {}

    void press(std::string_view key) { set(key, true); }
    void release(std::string_view key) { set(key, false); }
    void fail_open(bool fail) { state_->fail_open = fail; }
    // Until let_go(), opening a source blocks.
    void hang_open() { state_->hang = true; }
    void let_go() {
        state_->hang = false;
        state_->hang.notify_all();
    }
    int sources_made() const { return state_->made; }

    platform::KeySourceFactory factory() const {
        return [state = state_]() -> Result<std::unique_ptr<platform::KeySource>> {
            state->hang.wait(true);
            if (state->fail_open) return err("no keyboard");
            ++state->made;
            return std::unique_ptr<platform::KeySource>(std::make_unique<Source>(state));
        };
    }

private:
    struct State {
        std::array<std::atomic<bool>, 256> held{};
        std::atomic<bool> fail_open{false};
        std::atomic<bool> hang{false};
        std::atomic<int> made{0};
    };

    class Source final : public platform::KeySource {
    public:
        explicit Source(std::shared_ptr<State> state) : state_(std::move(state)) {}
        platform::HeldKeys held_keys() override {
            platform::HeldKeys keys;
            for (std::size_t i = 0; i < state_->held.size(); ++i)
                keys.set(i, state_->held[i]);
            return keys;
        }

    private:
        std::shared_ptr<State> state_;
    };

    void set(std::string_view key, bool held) {
        state_->held[*platform::parse_keycode(key)] = held;
    }

    std::shared_ptr<State> state_;
};

}  // namespace lorvane::testing
