// The network task's event queue as the main loop makes it.
//
// The task decodes every frame before it queues the event, and a decoded frame can hold many
// times the frame's size (an empty 4-byte text field becomes a 32-byte string), so a count of
// events alone does not bound memory: 256 events of hostile 1 MB frames came to about 2 GB.
// The queue therefore also counts as full while the events waiting in it hold
// kEventQueueByteBudget bytes or more, and the task waits for room exactly as it does when
// 256 events wait. At most one event beyond the budget is let in (see runtime::QueueBudget).
#pragma once

#include <cstddef>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::net {

inline constexpr std::size_t kEventQueueByteBudget = 64 * 1024 * 1024;

// An upper bound of the memory one queued event holds: the event object and every heap block
// it owns, each with the allocator's overhead (protocol::heap_bytes says why it is a bound).
std::size_t event_cost(const NetEvent& event);
// What event_cost gives for a NetEvent::Message that carries `message`.
std::size_t message_event_cost(const protocol::ServerMessage& message);

// kEventQueueCapacity events, and full also while the waiting events cost the budget.
runtime::Queue<NetEvent> make_event_queue(runtime::Runtime& rt);

}  // namespace lorvane::net
