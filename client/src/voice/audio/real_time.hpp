// Real-time scheduling for the threads whose lateness is heard: the voice audio thread and the
// device layer's stream threads. Where the system refuses it (an ordinary user without a
// real-time allowance), a thread simply runs as it is.
#pragma once

namespace lorvane::voice {

// The lowest real-time priority: above every ordinary thread, below a sound server's own.
inline constexpr int kAudioThreadPriority = 1;

// Asks first-in-first-out real-time scheduling for the calling thread; true when granted.
bool ask_real_time_priority(int priority = kAudioThreadPriority);

}  // namespace lorvane::voice
