#include "lorvane/net/event_queue.hpp"

#include <variant>

#include "lorvane/protocol/heap_size.hpp"

namespace lorvane::net {
namespace {

using protocol::heap_bytes_of;

// Each binds every member, so a member added to an event does not compile until it is counted.
std::size_t held(const NetEvent::Progress& e) {
    const auto& [session, step] = e;
    return heap_bytes_of(session, step);
}
std::size_t held(const NetEvent::Message& e) {
    const auto& [message, session, request_id] = e;
    return heap_bytes_of(message, session, request_id);
}
// The message is the only member of a Message event that can own memory.
static_assert(protocol::heap_bytes(std::uint64_t{}) == 0 &&
              protocol::heap_bytes(std::uint32_t{}) == 0);
std::size_t held(const NetEvent::Sent& e) {
    const auto& [request, conversation, session, request_id] = e;
    return heap_bytes_of(request, conversation, session, request_id);
}
std::size_t held(const NetEvent::Failed& e) {
    const auto& [request, conversation, error, request_id, session] = e;
    return heap_bytes_of(request, conversation, error, request_id, session);
}
std::size_t held(const NetEvent::Disconnected& e) {
    const auto& [error, retry_delay, session] = e;
    return heap_bytes_of(error, retry_delay, session);
}
std::size_t held(const NetEvent::Closed& e) {
    const auto& [error, session, registering] = e;
    return heap_bytes_of(error, session, registering);
}

}  // namespace

std::size_t event_cost(const NetEvent& event) {
    return sizeof(NetEvent) + std::visit([](const auto& e) { return held(e); }, event.value);
}

std::size_t message_event_cost(const protocol::ServerMessage& message) {
    return sizeof(NetEvent) + heap_bytes_of(message);
}

runtime::Queue<NetEvent> make_event_queue(runtime::Runtime& rt) {
    return runtime::make_queue<NetEvent>(rt, kEventQueueCapacity,
                                         {event_cost, kEventQueueByteBudget});
}

}  // namespace lorvane::net
