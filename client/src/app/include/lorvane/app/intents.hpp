// Intents: what a feature remembers about a request whose id the network task assigns later.
// An intent waits in a FIFO until `NetEvent::Sent` files it under the request id; the reply or
// the failure takes it out by id. When the effect dispatcher cannot hand a request over, the
// matching intent moves into the held slot, where the failure that follows finds it.
//
// Every lookup takes the intent out in the same step and gives an optional, so a caller never
// assumes an intent that might be missing.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace lorvane::app {

template <class T>
struct IntentQueue {
    std::deque<T> fifo;                // queued, not yet numbered
    std::map<std::uint32_t, T> by_id;  // numbered, waiting for the outcome
    std::optional<T> held;             // the request last refused by the dispatcher

    void push(T intent) { fifo.push_back(std::move(intent)); }

    // The oldest waiting intent that `match` accepts, filed under the request id.
    template <class Match>
    bool file_first(std::uint32_t request_id, Match&& match) {
        for (auto it = fifo.begin(); it != fifo.end(); ++it) {
            if (match(*it)) {
                by_id.insert_or_assign(request_id, std::move(*it));
                fifo.erase(it);
                return true;
            }
        }
        return false;
    }
    bool file_front(std::uint32_t request_id) {
        return file_first(request_id, [](const T&) { return true; });
    }

    std::optional<T> take_by_id(std::uint32_t request_id) {
        auto node = by_id.extract(request_id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }

    // The newest waiting intent that `match` accepts becomes the held one (replacing it).
    template <class Match>
    void hold_last(Match&& match) {
        for (auto it = fifo.rbegin(); it != fifo.rend(); ++it) {
            if (match(*it)) {
                held = std::move(*it);
                fifo.erase(std::next(it).base());
                return;
            }
        }
    }
    // The newest waiting intent becomes the held one; none held when nothing waits.
    void hold_back() {
        held.reset();
        hold_last([](const T&) { return true; });
    }

    // For a failure: by request id when it has one; else the held intent when `match`
    // accepts it, else the oldest waiting one that `match` accepts.
    template <class Match>
    std::optional<T> take_for_failure(std::optional<std::uint32_t> request_id, Match&& match) {
        if (request_id) return take_by_id(*request_id);
        if (held && match(*held)) return std::exchange(held, std::nullopt);
        for (auto it = fifo.begin(); it != fifo.end(); ++it) {
            if (match(*it)) {
                T found = std::move(*it);
                fifo.erase(it);
                return found;
            }
        }
        return std::nullopt;
    }
    std::optional<T> take_for_failure(std::optional<std::uint32_t> request_id) {
        return take_for_failure(request_id, [](const T&) { return true; });
    }

    std::size_t outstanding() const { return fifo.size() + (held ? 1 : 0) + by_id.size(); }

    void clear() {
        fifo.clear();
        by_id.clear();
        held.reset();
    }
};

}  // namespace lorvane::app
