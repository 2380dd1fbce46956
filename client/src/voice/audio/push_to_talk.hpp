// The push-to-talk key thread "lorvane-ptt": polls the global key state every 10 ms and, while
// the key is held and capture is allowed, opens the capture gate and raises `talking`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "audio/devices/devices.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/platform/key_source.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"

namespace lorvane::voice {

inline constexpr std::string_view kPushToTalkKeyInvalid = "Push-to-talk key must be F3 through F12";
inline constexpr std::string_view kPushToTalkInitFailed =
    "Global push-to-talk initialization failed";

inline constexpr std::chrono::milliseconds PUSH_TO_TALK_POLL{10};
inline constexpr std::chrono::seconds PUSH_TO_TALK_START_LIMIT{1};

// Exactly "F3" to "F12".
bool is_push_to_talk_key(std::string_view name);

// The decisions of one key poll, apart from the waiting and the key reading.
class PushToTalkPoller {
public:
    // `held_at_start`: a key already held when the thread starts counts only after a release.
    PushToTalkPoller(CaptureFlags flags, bool held_at_start);

    // One poll with the key's state now.
    void poll(bool held);
    // The thread's end: gate shut, a talk spurt in progress ended.
    void finish();

    bool armed() const { return armed_; }

private:
    void release();

    CaptureFlags flags_;
    bool armed_ = false;
    std::uint64_t last_allow_ = 0;
};

// The running key thread. Releasing it disallows capture, ends a talk spurt and tells the thread
// to stop; the thread is joined only if it has already finished.
class PushToTalkHandle {
public:
    PushToTalkHandle(SharedFlag stop, CaptureFlags flags, std::thread thread, SharedFlag finished);
    PushToTalkHandle(PushToTalkHandle&&) noexcept;
    PushToTalkHandle& operator=(PushToTalkHandle&&) = delete;
    ~PushToTalkHandle();

    const CaptureFlags& flags() const { return flags_; }

private:
    SharedFlag stop_;
    CaptureFlags flags_;
    std::thread thread_;
    SharedFlag finished_;
};

struct PushToTalkEnvironment {
    platform::KeySourceFactory key_source;
    std::shared_ptr<ThreadClock> clock;
    // How long the start waits for the thread's answer.
    std::chrono::steady_clock::duration start_limit = PUSH_TO_TALK_START_LIMIT;
};

Result<PushToTalkHandle> start_push_to_talk(std::string key, const CaptureFlags& flags,
                                            const PushToTalkEnvironment& environment);

}  // namespace lorvane::voice
