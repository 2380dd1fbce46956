/*
 * Moves the calling thread to SCHED_FIFO; a refusal returns false and leaves its scheduling
 * unchanged.
 */
#include "audio/real_time.hpp"

#include <pthread.h>
#include <sched.h>

namespace lorvane::voice {

bool ask_real_time_priority(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace lorvane::voice
