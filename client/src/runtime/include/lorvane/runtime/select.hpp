// Waiting on several sources at once, "in a fixed order" or "from a random start".
//
//   auto r = co_await select(rt, fixed_order, on_done(read), on_receive(commands),
//                            on_closed(events), on_deadline(rt, deadline));
//   switch (r.index()) {
//   case 0: handle_frame(std::get<0>(std::move(r))); break;      // JoinResult of the read task
//   case 1: if (auto cmd = std::get<1>(std::move(r))) ...;        // std::nullopt: queue closed
//   case 2: ...                                                   // event queue closed
//   case 3: ...                                                   // deadline reached
//   }
//
// Each turn checks the branches' readiness in order (from the chosen start, cyclically) and takes
// an item from the first ready branch only; a branch that is not chosen keeps its item. When none
// is ready the select watches every branch, checks again (so a change in between is not missed)
// and sleeps until any branch may have changed. The start is
// drawn once per call (random_start uses Runtime::pick_start, which tests can replace).
//
// A branch is any type with
//   using Output = ...;  void watch(WaitSet&);  bool ready();  Output take();
// where watch() is called before ready() so that a change in between is not missed.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {

struct SelectStart {
    enum class Kind { Fixed, Random, At };
    Kind kind;
    std::size_t at = 0;
};
// Branch 0 first, then 1, ...
inline constexpr SelectStart fixed_order{SelectStart::Kind::Fixed};
// A start drawn with Runtime::pick_start, then cyclically.
inline constexpr SelectStart random_start{SelectStart::Kind::Random};
// Branch k first, then cyclically.
constexpr SelectStart start_at(std::size_t k) {
    return {SelectStart::Kind::At, k};
}

// Outputs of branches that carry no value.
struct Ready {};
struct QueueClosed {};
struct DeadlineReached {};

namespace detail {

template <class Tuple, class Out, std::size_t... I>
bool try_take(Tuple& branches, std::size_t which, std::optional<Out>& out,
              std::index_sequence<I...>) {
    return ((which == I && std::get<I>(branches).ready() &&
             (out.emplace(std::in_place_index<I>, std::get<I>(branches).take()), true)) ||
            ...);
}

}  // namespace detail

template <class... B>
asio::awaitable<std::variant<typename B::Output...>> select(Runtime& rt, SelectStart start,
                                                            B... branches) {
    static_assert(sizeof...(B) > 0, "select needs at least one branch");
    using Out = std::variant<typename B::Output...>;
    constexpr std::size_t n = sizeof...(B);
    std::size_t first = 0;
    if (start.kind == SelectStart::Kind::Random) first = rt.pick_start(n) % n;
    if (start.kind == SelectStart::Kind::At) first = start.at % n;
    std::tuple<B...> bs(std::move(branches)...);
    for (;;) {
        // A first look without registering anything: when a branch is ready already (the
        // common case in a busy loop, and after a wake-up) no wait lists are watched at all.
        {
            std::optional<Out> out;
            for (std::size_t k = 0; k < n; ++k) {
                if (detail::try_take(bs, (first + k) % n, out, std::index_sequence_for<B...>{})) {
                    co_return std::move(*out);
                }
            }
        }
        WaitSet ws;
        ws.reserve(n);
        std::apply([&ws](auto&... b) { (b.watch(ws), ...); }, bs);
        std::optional<Out> out;
        for (std::size_t k = 0; k < n; ++k) {
            if (detail::try_take(bs, (first + k) % n, out, std::index_sequence_for<B...>{})) {
                co_return std::move(*out);
            }
        }
        co_await wait(rt, std::move(ws));
    }
}

// Ready once `rt.now()` has reached `deadline`.
struct DeadlineBranch {
    using Output = DeadlineReached;
    Runtime* rt;
    Instant deadline;
    void watch(WaitSet& ws) const { ws.wake_at(deadline); }
    bool ready() const { return rt->now() >= deadline; }
    Output take() { return {}; }
};
inline DeadlineBranch on_deadline(Runtime& rt, Instant deadline) {
    return {&rt, deadline};
}

// Ready at once when `ready` is true, never otherwise (for a condition that is fixed for the
// turn, such as "the request queue is not empty").
struct ReadyBranch {
    using Output = Ready;
    bool is_ready;
    void watch(WaitSet&) const {}
    bool ready() const { return is_ready; }
    Output take() { return {}; }
};
inline ReadyBranch on_ready(bool ready) {
    return {ready};
}

// `branch` when `enabled`, otherwise a branch that is never ready (switched off for the turn).
template <class B>
struct WhenBranch {
    using Output = typename B::Output;
    bool enabled;
    B branch;
    void watch(WaitSet& ws) {
        if (enabled) branch.watch(ws);
    }
    bool ready() { return enabled && branch.ready(); }
    Output take() { return branch.take(); }
};
template <class B>
WhenBranch<B> when(bool enabled, B branch) {
    return {enabled, std::move(branch)};
}

}  // namespace lorvane::runtime
