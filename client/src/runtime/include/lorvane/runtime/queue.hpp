// Bounded multi-producer queues.
//
//   auto [tx, rx] = make_queue<Command>(rt, 64);
//   if (auto r = tx.try_send(cmd); !r) { r.error().reason (Full/Closed), r.error().value }
//   co_await tx.send(cmd);                    // waits for room; hands the value back if closed
//   co_await tx.send_until(ev, rt.now() + 5s);// hands the value back on Closed or TimedOut
//   std::optional<Command> c = co_await rx.receive();   // nullopt: closed and empty
//
// Closing: the queue closes for the receiver when the last Sender is gone (items already queued
// are still received first), and for the senders when the Receiver is gone or close()d.
//
// A queue can also be bounded in what its items cost (typically the bytes they hold):
//   auto [tx, rx] = make_queue<Event>(rt, 256, {.cost = bytes_held, .limit = 64 << 20});
// It then also counts as full while the items waiting in it cost `limit` or more; senders wait
// for room exactly as they do when the queue holds `capacity` items.
//
// The queue locks, so either end may live on another thread: a dedicated thread uses try_send /
// send_blocking / send_blocking_for and try_receive / receive_blocking / receive_blocking_for
// (real time), while the runtime side uses the waiting coroutines. Deadlines of the coroutines
// use the runtime's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {

enum class SendFailure { Full, Closed, TimedOut };
enum class ReceiveFailure { Empty, Closed };

// A send that did not happen hands its value back.
template <class T>
struct SendError {
    SendFailure reason;
    T value;
};

template <class T>
using SendResult = lorvane::Result<void, SendError<T>>;

// The second bound of a queue: the queue counts as full while the items waiting in it cost
// `limit` or more in total. Room does not depend on the item about to be sent, so every sender
// and every select branch sees the same room: the items waiting cost less than `limit` plus the
// cost of the last one let in, and an item that costs more than the whole budget still passes
// once the queue has drained below the limit (at the latest when it is empty), so nothing waits
// for ever. `cost` runs once per item, under the queue's lock, when the item is let in (never
// for a send that finds the queue full); it must not touch the queue. The costs of the items
// waiting must fit in a std::size_t together.
template <class T>
struct QueueBudget {
    std::function<std::size_t(const T&)> cost;
    std::size_t limit = 0;
};

namespace detail {

// First in, first out, in one block that grows by doubling and is reused as items come and go:
// a queue that stays busy allocates nothing per item (a deque allocates and frees a node every
// few large items).
template <class E>
class Ring {
public:
    Ring() = default;
    Ring(Ring&& o) noexcept { swap(o); }
    Ring& operator=(Ring&& o) noexcept {
        Ring(std::move(o)).swap(*this);
        return *this;
    }
    ~Ring() { clear(); }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    E& front() { return *slots_[head_]; }
    template <class... A>
    void emplace_back(A&&... args) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()].emplace(std::forward<A>(args)...);
        ++size_;
    }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    void clear() {
        while (!empty())
            pop_front();
    }
    void swap(Ring& o) noexcept {
        slots_.swap(o.slots_);
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

private:
    void grow() {
        std::vector<std::optional<E>> bigger(slots_.empty() ? 4 : 2 * slots_.size());
        for (std::size_t i = 0; i < size_; ++i) {
            auto& from = slots_[(head_ + i) % slots_.size()];
            bigger[i].emplace(std::move(*from));
            from.reset();
        }
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<E>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
struct QueueState {
    QueueState(Runtime& r, std::size_t cap) : rt(&r), capacity(cap) {}

    struct Entry {
        Entry(T&& v, std::size_t c) : value(std::move(v)), cost(c) {}
        T value;
        std::size_t cost;
    };

    Runtime* rt;
    std::mutex m;
    std::condition_variable cv;  // for dedicated threads
    Ring<Entry> items;
    std::size_t capacity;
    std::function<std::size_t(const T&)> cost_of;  // empty: no budget; fixed once made
    std::size_t cost_limit = 0;
    std::size_t queued_cost = 0;  // of the items waiting
    std::size_t senders = 0;
    bool receiver_open = true;  // false once the Receiver is gone or close()d
    WaitList readable{&m};      // an item arrived, the last sender went or the receiver closed
    WaitList writable{&m};      // room was made or the receiver went
    WaitList receiver_gone{&m};

    bool send_closed() const { return !receiver_open; }
    // Nothing more can arrive: no sender is left, or the receiver closed its end.
    bool recv_closed() const { return senders == 0 || !receiver_open; }
    bool has_room() const {
        return items.size() < capacity && (!cost_of || queued_cost < cost_limit);
    }
    // Only when there is room.
    void push(T&& value) { push(std::move(value), cost_of ? cost_of(value) : 0); }
    // `value_cost`: what cost_of gives for the value, known to the caller already.
    void push(T&& value, std::size_t value_cost) {
        items.emplace_back(std::move(value), value_cost);
        queued_cost += value_cost;
        changed_for_receiver();
    }
    T pop() {
        T value = std::move(items.front().value);
        queued_cost -= items.front().cost;
        items.pop_front();
        changed_for_senders();
        return value;
    }
    void changed_for_receiver() {
        readable.notify_all();
        cv.notify_all();
    }
    void changed_for_senders() {
        writable.notify_all();
        cv.notify_all();
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {
        std::lock_guard lk(st_->m);
        ++st_->senders;
    }
    Sender(const Sender& o) : st_(o.st_), open_epoch_(o.open_epoch_) {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        ++st_->senders;
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)), open_epoch_(o.open_epoch_) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        std::swap(open_epoch_, o.open_epoch_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this handle (the queue closes for the receiver when it was the last).
    void reset() {
        if (!st_) return;
        auto st = std::move(st_);
        std::lock_guard lk(st->m);
        if (--st->senders == 0) st->changed_for_receiver();
    }
    bool valid() const { return st_ != nullptr; }

    // Never waits. Full or Closed hand the value back.
    SendResult<T> try_send(T value) {
        std::lock_guard lk(st_->m);
        if (st_->send_closed()) return fail(SendFailure::Closed, std::move(value));
        if (!st_->has_room()) return fail(SendFailure::Full, std::move(value));
        st_->push(std::move(value));
        return {};
    }
    // The same for a queue with a budget, by a sender that already knows what the value costs
    // (exactly what the queue's cost function gives for it): the value is not looked at again.
    SendResult<T> try_send(T value, std::size_t cost) {
        std::lock_guard lk(st_->m);
        if (st_->send_closed()) return fail(SendFailure::Closed, std::move(value));
        if (!st_->has_room()) return fail(SendFailure::Full, std::move(value));
        st_->push(std::move(value), st_->cost_of ? cost : 0);
        return {};
    }

    // Waits for room; Closed hands the value back.
    asio::awaitable<SendResult<T>> send(T value) { return send_impl(st_, std::move(value), {}); }

    // Waits for room until `deadline`; Closed or TimedOut hand the value back. Room that
    // appears exactly at the deadline is used.
    asio::awaitable<SendResult<T>> send_until(T value, Instant deadline) {
        return send_impl(st_, std::move(value), deadline);
    }

    // Dedicated threads only: block until there is room (or the queue closes).
    SendResult<T> send_blocking(T value) {
        std::unique_lock lk(st_->m);
        st_->cv.wait(lk, [&] { return st_->send_closed() || st_->has_room(); });
        if (st_->send_closed()) return fail(SendFailure::Closed, std::move(value));
        st_->push(std::move(value));
        return {};
    }
    SendResult<T> send_blocking_for(T value, std::chrono::nanoseconds limit) {
        std::unique_lock lk(st_->m);
        st_->cv.wait_for(lk, limit, [&] { return st_->send_closed() || st_->has_room(); });
        if (st_->send_closed()) return fail(SendFailure::Closed, std::move(value));
        if (!st_->has_room()) return fail(SendFailure::TimedOut, std::move(value));
        st_->push(std::move(value));
        return {};
    }

    // True once the receiver is gone or closed: nothing sent will be received. A queue found
    // open stays so until `receiver_gone` is announced, so looking again takes no lock.
    bool is_closed() const {
        if (st_->receiver_gone.epoch() == open_epoch_) return false;
        std::lock_guard lk(st_->m);
        const bool closed = st_->send_closed();
        open_epoch_ = closed ? kNotOpen : st_->receiver_gone.epoch();
        return closed;
    }
    // Readiness for select: a try_send now would not fail with Full.
    bool has_room_or_closed() const {
        std::lock_guard lk(st_->m);
        return st_->send_closed() || st_->has_room();
    }
    std::size_t capacity() const { return st_->capacity; }

    // Waits until the receiver is gone or closed.
    asio::awaitable<void> closed() const { return closed_impl(st_); }

    const std::shared_ptr<detail::QueueState<T>>& state() const { return st_; }

private:
    // A queue found empty and open stays so until something is announced to the receiver
    // (an item, the last sender leaving, a close): every such change moves `readable`'s epoch.
    // So a select that looks at an idle queue again and again takes its lock only once.
    static constexpr std::uint64_t kNotQuiet = ~std::uint64_t{0};
    bool still_quiet() const { return st_->readable.epoch() == quiet_epoch_; }
    // Under the lock.
    void note_if_quiet() const {
        quiet_epoch_ =
            st_->items.empty() && !st_->recv_closed() ? st_->readable.epoch() : kNotQuiet;
    }

    static SendResult<T> fail(SendFailure why, T value) {
        return lorvane::err(SendError<T>{why, std::move(value)});
    }
    static asio::awaitable<SendResult<T>> send_impl(std::shared_ptr<detail::QueueState<T>> st,
                                                    T value, std::optional<Instant> deadline) {
        for (;;) {
            WaitSet ws;
            {
                std::lock_guard lk(st->m);
                if (st->send_closed()) co_return fail(SendFailure::Closed, std::move(value));
                if (st->has_room()) {
                    st->push(std::move(value));
                    co_return SendResult<T>{};
                }
                ws.watch_locked(st->writable, st);
            }
            if (deadline) {
                if (st->rt->now() >= *deadline)
                    co_return fail(SendFailure::TimedOut, std::move(value));
                ws.wake_at(*deadline);
            }
            co_await wait(*st->rt, std::move(ws));
        }
    }

    static asio::awaitable<void> closed_impl(std::shared_ptr<detail::QueueState<T>> st) {
        for (;;) {
            WaitSet ws;
            {
                std::lock_guard lk(st->m);
                if (st->send_closed()) co_return;
                ws.watch_locked(st->receiver_gone, st);
            }
            co_await wait(*st->rt, std::move(ws));
        }
    }

    static constexpr std::uint64_t kNotOpen = ~std::uint64_t{0};
    std::shared_ptr<detail::QueueState<T>> st_;
    // The `receiver_gone` epoch at which the queue was last found open.
    mutable std::uint64_t open_epoch_ = kNotOpen;
    // The `readable` epoch at which the queue was last found empty and open.
    mutable std::uint64_t quiet_epoch_ = kNotQuiet;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), quiet_epoch_(o.quiet_epoch_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
            quiet_epoch_ = o.quiet_epoch_;
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops the receiver: the queue closes for the senders and queued items are dropped.
    void reset() {
        if (!st_) return;
        detail::Ring<typename detail::QueueState<T>::Entry> dropped;
        {
            std::lock_guard lk(st_->m);
            close_locked();
            dropped.swap(st_->items);
            st_->queued_cost = 0;
        }
        st_ = {};
    }
    bool valid() const { return st_ != nullptr; }

    // Closes the queue for the senders; items already queued can still be received, after which
    // receives report the close instead of waiting for items that can no longer come.
    void close() {
        std::lock_guard lk(st_->m);
        close_locked();
    }

    lorvane::Result<T, ReceiveFailure> try_receive() {
        std::lock_guard lk(st_->m);
        return take_locked();
    }

    // Waits for an item; std::nullopt once the queue is closed and empty.
    asio::awaitable<std::optional<T>> receive() { return receive_impl(st_); }

    // Like receive(), but gives up at `deadline` with ReceiveFailure::Empty.
    asio::awaitable<lorvane::Result<T, ReceiveFailure>> receive_until(Instant deadline) {
        return receive_until_impl(st_, deadline);
    }

    // Dedicated threads only.
    std::optional<T> receive_blocking() {
        std::unique_lock lk(st_->m);
        st_->cv.wait(lk, [&] { return !st_->items.empty() || st_->recv_closed(); });
        auto r = take_locked();
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // Empty when nothing came within `limit`, Closed when closed and empty.
    lorvane::Result<T, ReceiveFailure> receive_blocking_for(std::chrono::nanoseconds limit) {
        std::unique_lock lk(st_->m);
        st_->cv.wait_for(lk, limit, [&] { return !st_->items.empty() || st_->recv_closed(); });
        return take_locked();
    }

    // Readiness for select: an item is queued, or the queue is closed (a receive would not wait).
    bool is_ready() const {
        if (still_quiet()) return false;
        std::lock_guard lk(st_->m);
        note_if_quiet();
        return !st_->items.empty() || st_->recv_closed();
    }
    // An item is queued (whether or not the queue is closed).
    bool has_items() const {
        if (still_quiet()) return false;
        std::lock_guard lk(st_->m);
        note_if_quiet();
        return !st_->items.empty();
    }
    // Nothing more can arrive: no sender is left or close() was called (items may still be
    // queued).
    bool is_closed() const {
        std::lock_guard lk(st_->m);
        return st_->recv_closed();
    }
    std::size_t size() const {
        std::lock_guard lk(st_->m);
        return st_->items.size();
    }
    // What the items waiting cost together (0 for a queue without a budget).
    std::size_t queued_cost() const {
        std::lock_guard lk(st_->m);
        return st_->queued_cost;
    }

    const std::shared_ptr<detail::QueueState<T>>& state() const { return st_; }

private:
    // A queue found empty and open stays so until something is announced to the receiver
    // (an item, the last sender leaving, a close): every such change moves `readable`'s epoch.
    // So a select that looks at an idle queue again and again takes its lock only once.
    static constexpr std::uint64_t kNotQuiet = ~std::uint64_t{0};
    bool still_quiet() const { return st_->readable.epoch() == quiet_epoch_; }
    // Under the lock.
    void note_if_quiet() const {
        quiet_epoch_ =
            st_->items.empty() && !st_->recv_closed() ? st_->readable.epoch() : kNotQuiet;
    }

    void close_locked() {
        if (!st_->receiver_open) return;
        st_->receiver_open = false;
        st_->receiver_gone.notify_all();
        st_->changed_for_senders();
        st_->changed_for_receiver();
    }

    lorvane::Result<T, ReceiveFailure> take_locked() {
        if (st_->items.empty()) {
            return lorvane::err(st_->recv_closed() ? ReceiveFailure::Closed
                                                   : ReceiveFailure::Empty);
        }
        return lorvane::Result<T, ReceiveFailure>(std::in_place, st_->pop());
    }

    static asio::awaitable<std::optional<T>> receive_impl(
        std::shared_ptr<detail::QueueState<T>> st) {
        for (;;) {
            WaitSet ws;
            {
                std::lock_guard lk(st->m);
                if (!st->items.empty()) co_return std::optional<T>(st->pop());
                if (st->recv_closed()) co_return std::nullopt;
                ws.watch_locked(st->readable, st);
            }
            co_await wait(*st->rt, std::move(ws));
        }
    }

    static asio::awaitable<lorvane::Result<T, ReceiveFailure>> receive_until_impl(
        std::shared_ptr<detail::QueueState<T>> st, std::optional<Instant> deadline) {
        for (;;) {
            WaitSet ws;
            {
                std::lock_guard lk(st->m);
                if (!st->items.empty()) {
                    co_return lorvane::Result<T, ReceiveFailure>(std::in_place, st->pop());
                }
                if (st->recv_closed()) co_return lorvane::err(ReceiveFailure::Closed);
                ws.watch_locked(st->readable, st);
            }
            if (deadline) {
                if (st->rt->now() >= *deadline) co_return lorvane::err(ReceiveFailure::Empty);
                ws.wake_at(*deadline);
            }
            co_await wait(*st->rt, std::move(ws));
        }
    }

    std::shared_ptr<detail::QueueState<T>> st_;
    // The `readable` epoch at which the queue was last found empty and open.
    mutable std::uint64_t quiet_epoch_ = kNotQuiet;
};

// The two ends of one queue, as make_queue gives them (auto [tx, rx] = make_queue<T>(...)).
template <class T>
struct Queue {
    Sender<T> sender;
    Receiver<T> receiver;
};
template <class T>
using Channel = Queue<T>;

// A queue of `capacity` (at least 1) items.
template <class T>
Queue<T> make_queue(Runtime& rt, std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
    auto st = std::make_shared<detail::QueueState<T>>(rt, capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// A queue of `capacity` items that also counts as full while its items cost `budget.limit`
// (at least 1) or more; see QueueBudget.
template <class T>
Queue<T> make_queue(Runtime& rt, std::size_t capacity, QueueBudget<T> budget) {
    if (!budget.cost || budget.limit == 0) {
        throw std::invalid_argument("queue budget needs a cost function and a limit of at least 1");
    }
    auto queue = make_queue<T>(rt, capacity);
    auto& st = *queue.sender.state();
    st.cost_of = std::move(budget.cost);
    st.cost_limit = budget.limit;
    return queue;
}

// Select branches.
template <class T>
struct ReceiveBranch {
    using Output = std::optional<T>;  // std::nullopt: closed and empty
    Receiver<T>* rx;
    void watch(WaitSet& ws) const { ws.watch(rx->state()->readable, rx->state()); }
    bool ready() const { return rx->is_ready(); }
    Output take() {
        auto r = rx->try_receive();
        if (!r) return std::nullopt;
        return std::move(*r);
    }
};
// Ready when an item is queued or the queue is closed; takes the item.
template <class T>
ReceiveBranch<T> on_receive(Receiver<T>& rx) {
    return {&rx};
}

template <class T>
struct ClosedBranch {
    using Output = QueueClosed;
    Sender<T>* tx;
    void watch(WaitSet& ws) const { ws.watch(tx->state()->receiver_gone, tx->state()); }
    bool ready() const { return tx->is_closed(); }
    Output take() { return {}; }
};
// Ready when the receiver of the sender's queue is gone or closed.
template <class T>
ClosedBranch<T> on_closed(Sender<T>& tx) {
    return {&tx};
}

template <class T>
struct RoomBranch {
    using Output = Ready;
    Sender<T>* tx;
    void watch(WaitSet& ws) const { ws.watch(tx->state()->writable, tx->state()); }
    bool ready() const { return tx->has_room_or_closed(); }
    Output take() { return {}; }
};
// Ready when the queue has room or is closed; the winner then calls try_send (which cannot
// fail with Full as long as nothing else ran on this thread in between).
template <class T>
RoomBranch<T> on_room(Sender<T>& tx) {
    return {&tx};
}

}  // namespace lorvane::runtime
