/*
 * Runs the key thread from start to release. start_push_to_talk launches it and waits a limited
 * time for its answer, which comes through a promise once the key source works or has failed. The
 * thread then feeds key readings to a PushToTalkPoller, which decides when the gate opens and a
 * spurt begins or ends. The threads share only the flags, and each side holds its own copies of
 * the handles to them, so the key thread can be detached and still end by itself.
 */
#include "audio/push_to_talk.hpp"

#include <pthread.h>

#include <array>
#include <future>
#include <optional>
#include <system_error>

namespace lorvane::voice {

namespace {

constexpr std::array<std::string_view, 10> kPushToTalkKeys = {"F3", "F4", "F5",  "F6",  "F7",
                                                              "F8", "F9", "F10", "F11", "F12"};

// A failed start: the session cannot capture, and the audio thread sees why.
void fail_capture(const CaptureFlags& flags) {
    flags.device_failed->store(true);
    close_capture(flags);
}

using StartResult = std::optional<std::string>;  // an error text, or nothing for success

void push_to_talk_thread(std::promise<StartResult> started, std::string key, CaptureFlags flags,
                         SharedFlag stop, SharedFlag finished,
                         platform::KeySourceFactory key_source,
                         std::shared_ptr<ThreadClock> clock) {
    pthread_setname_np(pthread_self(), "lorvane-ptt");
    const auto code = is_push_to_talk_key(key) ? platform::parse_keycode(key)
                                               : Result<platform::KeyCode>(err("not a key"));
    // The key source is opened only for a valid key; otherwise an error takes its place and both
    // failures share one exit.
    auto source = code ? key_source() : err(std::string(platform::kParseKeycodeFailed));
    if (!code || !source) {
        // The flags are written before the answer is given, so a starter that reads the answer
        // finds capture already closed.
        fail_capture(flags);
        started.set_value(std::string(kPushToTalkInitFailed));
        PushToTalkPoller(flags, false).finish();
        finished->store(true);
        return;
    }
    auto held = [&] { return (*source)->held_keys().test(*code); };
    // The key is read before success is reported, so one held down at the start leaves the poller
    // unarmed.
    PushToTalkPoller poller(flags, held());
    started.set_value(std::nullopt);
    while (!stop->load()) {
        poller.poll(held());
        clock->sleep_for(PUSH_TO_TALK_POLL);
    }
    poller.finish();
    finished->store(true);
}

}  // namespace

bool is_push_to_talk_key(std::string_view name) {
    for (auto key : kPushToTalkKeys) {
        if (key == name) return true;
    }
    return false;
}

PushToTalkPoller::PushToTalkPoller(CaptureFlags flags, bool held_at_start)
    : flags_(std::move(flags)),
      armed_(flags_.capture_allowed->load() && !held_at_start),
      last_allow_(flags_.allow_counter->load()) {}

// A held key counts only if the poller was armed and allow_counter has not moved since the last
// poll. If it goes from 4 to 5 while the key is down, this poll disarms and releases; the next one
// sees 5 twice but is still unarmed, so talking needs a poll with the key up first.
void PushToTalkPoller::poll(bool held) {
    const std::uint64_t allow = flags_.allow_counter->load();
    const bool counts = armed_ && allow == last_allow_;
    last_allow_ = allow;
    auto disallowed = [&] {
        return !flags_.capture_allowed->load() || flags_.device_failed->load() ||
               flags_.audio_stop->load();
    };
    if (disallowed()) {
        armed_ = false;
        release();
    } else if (!held) {
        armed_ = true;
        release();
    } else if (!counts) {
        armed_ = false;
        release();
    } else if (!flags_.talking->load()) {
        // The start is counted before `talking` is raised, so no sample of the new spurt can
        // carry the old counter.
        flags_.talk_counter->fetch_add(1);
        flags_.talking->store(true);
        // The gate opens last, once the counter and `talking` already describe the new spurt;
        // release() goes the other way and shuts the gate first.
        flags_.capture_open->store(true);
        // Capture may have been disallowed between the test above and these writes.
        if (disallowed()) release();
    }
}

// Also runs on polls where no spurt is in progress, so it has to stay harmless when repeated.
void PushToTalkPoller::release() {
    flags_.capture_open->store(false);
    end_talk_spurt(*flags_.talking, *flags_.talk_counter);
}

void PushToTalkPoller::finish() {
    release();
}

PushToTalkHandle::PushToTalkHandle(SharedFlag stop, CaptureFlags flags, std::thread thread,
                                   SharedFlag finished)
    : stop_(std::move(stop)),
      flags_(std::move(flags)),
      thread_(std::move(thread)),
      finished_(std::move(finished)) {}

PushToTalkHandle::PushToTalkHandle(PushToTalkHandle&& other) noexcept = default;

PushToTalkHandle::~PushToTalkHandle() {
    if (!stop_) return;  // moved from
    // Closed here and not left to the thread, which may sleep up to a whole poll before it sees
    // the stop flag.
    close_capture(flags_);
    stop_->store(true);
    if (!thread_.joinable()) return;
    if (finished_->load()) {
        thread_.join();
    } else {
        thread_.detach();  // it ends at its next poll
    }
}

// A refused key or a thread that cannot be created returns with the flags untouched; from then on
// every failure marks the device failed.
Result<PushToTalkHandle> start_push_to_talk(std::string key, const CaptureFlags& flags,
                                            const PushToTalkEnvironment& environment) {
    if (!is_push_to_talk_key(key)) return err(std::string(kPushToTalkKeyInvalid));
    auto stop = new_flag();
    auto finished = new_flag();
    std::promise<StartResult> started;
    auto answer = started.get_future();
    std::thread thread;
    try {
        thread = std::thread(push_to_talk_thread, std::move(started), std::move(key), flags, stop,
                             finished, environment.key_source, environment.clock);
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
    const bool answered = answer.wait_for(environment.start_limit) == std::future_status::ready;
    // get() is reached only when the answer is ready, as it would otherwise block past the limit.
    // An empty answer means success.
    if (answered && !answer.get()) {
        return PushToTalkHandle(std::move(stop), flags, std::move(thread), std::move(finished));
    }
    // A thread that answers too late finds the stop flag at its loop test and finishes;
    // device_failed keeps a poll that slips in between from opening the gate.
    stop->store(true);
    fail_capture(flags);
    if (finished->load()) {
        thread.join();
    } else {
        thread.detach();
    }
    return err(std::string(kPushToTalkInitFailed));
}

}  // namespace lorvane::voice
