/*
 * Drives the push-to-talk state machine in two ways: by calling a poller by hand with the key up
 * or down, and by starting the real key thread on a fake keyboard. Both act on one set of shared
 * flags, through which the tests also play the audio thread's part and read the result. A press
 * while armed sets talking, opens the capture gate and adds one to the talk counter; the end of
 * the spurt undoes the first two and adds one more. The counter thus shows whether a start or an
 * end was counted twice or missed.
 */
#include "audio/push_to_talk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_key_source.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::FakeKeySource;

// The flags of one joined session. Capture is allowed from the start, so a test that wants a
// refusal has to withdraw it.
struct Session {
    CaptureFlags flags = new_capture_flags(new_flag(), new_counter(), new_flag());
    Session() { flags.capture_allowed->store(true); }
    bool talking() const { return flags.talking->load(); }
    bool open() const { return flags.capture_open->load(); }
    std::uint64_t counter() const { return flags.talk_counter->load(); }
    // What the audio thread does on a mute or deafen change.
    void set_allowed(bool allowed) {
        flags.capture_allowed->store(allowed);
        // Moves on every call, even if the allowed value is the same as before, so a poller can
        // notice a change it did not see happen.
        flags.allow_counter->fetch_add(1);
        flags.capture_open->store(false);
        // Adds to the counter only if a spurt was running: muting while talking takes it from 1 to
        // 2, and the unmute that follows leaves it at 2.
        end_talk_spurt(*flags.talking, *flags.talk_counter);
    }
};

// Real time for the key thread's 10 ms polls.
struct StepClock final : ThreadClock {
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::steady_clock::duration d) override {
        std::this_thread::sleep_for(d);
    }
};

// Waits, within a generous bound, for another thread to make `done` true.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PushToTalk, AcceptsExactlyF3ToF12) {
    for (const char* key : {"F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"}) {
        EXPECT_TRUE(is_push_to_talk_key(key)) << key;
    }
    // Near misses: wrong case, the neighbours F2 and F13, a leading zero, stray spaces and
    // incomplete names.
    for (const char* key : {"f9", "F2", "F13", "F1", "F09", " F9", "F9 ", "", "F", "9"}) {
        EXPECT_FALSE(is_push_to_talk_key(key)) << key;
    }
}

TEST(PushToTalk, RefusedKeyNamesStartNoThread) {
    FakeKeySource keyboard;
    PushToTalkEnvironment env{keyboard.factory(), std::make_shared<StepClock>()};
    for (const char* key : {"f9", "F2", "F13"}) {
        Session s;
        auto started = start_push_to_talk(key, s.flags, env);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "Push-to-talk key must be F3 through F12");
        // A bad key name is refused without marking the device failed, unlike a key source that
        // cannot start.
        EXPECT_FALSE(s.flags.device_failed->load());
    }
    // The name is checked before the factory is asked for a source.
    EXPECT_EQ(keyboard.sources_made(), 0);
}

TEST(PushToTalk, AKeyHeldWhileJoiningCountsOnlyAfterItIsPressedAgain) {
    Session s;
    PushToTalkPoller poller(s.flags, /*held_at_start=*/true);
    poller.poll(true);
    poller.poll(true);
    EXPECT_FALSE(s.talking());
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.counter(), 0u);
    // The release arms the poller; only the press after it counts.
    poller.poll(false);
    poller.poll(true);
    EXPECT_TRUE(s.talking());
    EXPECT_TRUE(s.open());
    EXPECT_EQ(s.counter(), 1u);
    poller.poll(true);  // still held: nothing new
    EXPECT_EQ(s.counter(), 1u);
    poller.poll(false);
    EXPECT_FALSE(s.talking());
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.counter(), 2u);
}

TEST(PushToTalk, MutingWhileHeldClosesTheGateAndTheKeyMustBePressedAnew) {
    Session s;
    PushToTalkPoller poller(s.flags, false);
    poller.poll(true);
    ASSERT_TRUE(s.talking());
    s.set_allowed(false);  // mute
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.counter(), 2u);
    poller.poll(true);
    EXPECT_FALSE(s.talking());
    s.set_allowed(true);  // unmute with the key still held
    poller.poll(true);
    poller.poll(true);
    EXPECT_FALSE(s.talking());
    EXPECT_FALSE(s.open());
    poller.poll(false);
    poller.poll(true);
    EXPECT_TRUE(s.talking());
    // Press 1, mute 2, new press 3: neither the unmute nor the polls with the key still held added
    // anything.
    EXPECT_EQ(s.counter(), 3u);
}

TEST(PushToTalk, AnAllowChangeBetweenPollsDisarmsEvenWhenCaptureStaysAllowed) {
    Session s;
    PushToTalkPoller poller(s.flags, false);
    poller.poll(false);
    // Only the counter moves here while capture stays allowed, so the flag's value alone would not
    // reveal the change. The press seen in the same poll is ignored.
    s.flags.allow_counter->fetch_add(1);
    poller.poll(true);
    EXPECT_FALSE(s.talking());
    EXPECT_FALSE(poller.armed());
}

TEST(PushToTalk, FailureOrStopDisallowsTalking) {
    for (int which = 0; which < 2; ++which) {
        Session s;
        PushToTalkPoller poller(s.flags, false);
        poller.poll(true);
        ASSERT_TRUE(s.talking());
        (which == 0 ? s.flags.device_failed : s.flags.audio_stop)->store(true);
        // The key is still down, so the end of the spurt can only come from the flag just set.
        poller.poll(true);
        EXPECT_FALSE(s.talking());
        EXPECT_FALSE(s.open());
        EXPECT_EQ(s.counter(), 2u);
    }
}

TEST(PushToTalk, ReleasingTheHandleWhileTalkingCountsTheEndOnce) {
    Session s;
    {
        // The handle gets an empty thread, so what changes when it goes out of scope is its own
        // doing and not a key thread's. The session is declared outside the block so its flags can
        // be read afterwards.
        PushToTalkHandle handle(new_flag(), s.flags, std::thread{}, new_flag());
        PushToTalkPoller poller(s.flags, false);
        poller.poll(true);
        ASSERT_TRUE(s.talking());
        ASSERT_EQ(s.counter(), 1u);
    }
    EXPECT_FALSE(s.talking());
    EXPECT_FALSE(s.open());
    EXPECT_FALSE(s.flags.capture_allowed->load());
    EXPECT_EQ(s.counter(), 2u);
}

TEST(PushToTalk, AKeySourceThatCannotStartFailsTheSession) {
    FakeKeySource keyboard;
    keyboard.fail_open(true);
    PushToTalkEnvironment env{keyboard.factory(), std::make_shared<StepClock>()};
    Session s;
    auto started = start_push_to_talk("F9", s.flags, env);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Global push-to-talk initialization failed");
    EXPECT_TRUE(s.flags.device_failed->load());
    EXPECT_FALSE(s.flags.capture_allowed->load());
}

TEST(PushToTalk, WithoutAnXDisplayTheStartFails) {
    const char* old = std::getenv("DISPLAY");
    // Copied, because changing the environment may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DISPLAY");
    Session s;
    auto started = start_push_to_talk(
        "F9", s.flags, {platform::open_x11_key_source, std::make_shared<StepClock>()});
    // Restored before the assertions: a failing ASSERT returns at once and would leave later tests
    // without the variable.
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Global push-to-talk initialization failed");
    EXPECT_TRUE(s.flags.device_failed->load());
}

TEST(PushToTalk, NoAnswerWithinTheStartLimitFailsTheSession) {
    FakeKeySource keyboard;
    keyboard.hang_open();
    // A zero limit stands for the second that passed without an answer.
    PushToTalkEnvironment env{keyboard.factory(), std::make_shared<StepClock>(), 0s};
    Session s;
    // Set by hand with the counter at 0, so the failed start has a spurt to end and the counter
    // must read 1.
    s.flags.talking->store(true);
    auto started = start_push_to_talk("F9", s.flags, env);
    // Comes before the assertions, since a failing ASSERT would return and skip it.
    keyboard.let_go();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Global push-to-talk initialization failed");
    EXPECT_TRUE(s.flags.device_failed->load());
    EXPECT_FALSE(s.talking());
    EXPECT_EQ(s.counter(), 1u);
}

TEST(PushToTalk, TheKeyThreadFollowsTheKeyboard) {
    FakeKeySource keyboard;
    PushToTalkEnvironment env{keyboard.factory(), std::make_shared<StepClock>()};
    Session s;
    auto started = start_push_to_talk("F9", s.flags, env);
    ASSERT_TRUE(started) << started.error();
    // F8 stays down for the whole test; the count of 2 after F9 is released shows that it added
    // nothing.
    keyboard.press("F8");
    keyboard.press("F9");
    EXPECT_TRUE(eventually([&] { return s.talking() && s.open(); }));
    keyboard.release("F9");
    EXPECT_TRUE(eventually([&] { return !s.talking() && !s.open(); }));
    EXPECT_EQ(s.counter(), 2u);
    keyboard.press("F9");
    // The second spurt must have begun before the handle is released, or there would be no end to
    // count.
    EXPECT_TRUE(eventually([&] { return s.talking(); }));
    { auto handle = std::move(*started); }
    // F9 was never released, so releasing the handle ended the spurt: the second press made 3,
    // this end 4.
    EXPECT_FALSE(s.talking());
    EXPECT_EQ(s.counter(), 4u);
}

}  // namespace
}  // namespace lorvane::voice
