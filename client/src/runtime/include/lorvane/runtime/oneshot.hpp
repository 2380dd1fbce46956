// A one-shot reply: the sender sets the value once, the receiver awaits it.
//
//   auto [reply_tx, reply_rx] = make_oneshot<Answer>(rt);
//   std::move(reply_tx).send(answer);              // hands the value back if the receiver is gone
//   std::optional<Answer> a = co_await reply_rx.receive();  // nullopt: sender dropped unsent
#pragma once

#include <optional>
#include <utility>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/queue.hpp"

namespace lorvane::runtime {

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    // Sets the reply and gives up the sender; the value comes back when the receiver is gone.
    lorvane::Result<void, T> send(T value) && {
        Sender<T> tx = std::move(tx_);
        auto r = tx.try_send(std::move(value));
        if (!r) return lorvane::err(std::move(r.error().value));
        return {};
    }
    bool is_closed() const { return !tx_.valid() || tx_.is_closed(); }
    // Waits until the receiver is gone.
    asio::awaitable<void> closed() const { return tx_.closed(); }
    bool valid() const { return tx_.valid(); }

private:
    Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

    // The reply, or std::nullopt when the sender was dropped without sending (or close() came
    // first).
    asio::awaitable<std::optional<T>> receive() { return rx_.receive(); }
    // Empty: not sent yet; Closed: the sender is gone without sending, close() was called, or
    // the reply was already taken.
    lorvane::Result<T, ReceiveFailure> try_receive() { return rx_.try_receive(); }
    // Readiness for select: the reply is there or will never come.
    bool is_ready() const { return rx_.is_ready(); }
    // Stops a later send from succeeding (the sender gets its value back); a reply already sent
    // can still be taken.
    void close() { rx_.close(); }

    Receiver<T>& queue() { return rx_; }

private:
    Receiver<T> rx_;
};

template <class T>
struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> make_oneshot(Runtime& rt) {
    auto [tx, rx] = make_queue<T>(rt, 1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

// Ready when the reply is there or the sender is gone; takes it (nullopt: gone unsent).
template <class T>
ReceiveBranch<T> on_reply(OneshotReceiver<T>& rx) {
    return {&rx.queue()};
}

}  // namespace lorvane::runtime
