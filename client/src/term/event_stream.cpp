/*
 * Merges decoded terminal input, window size changes and the end of input into one stream that
 * tasks can poll, peek at or wait on. When the descriptor becomes readable, bytes are read,
 * decoded and appended to the terminal's own queue; try_next takes from its front and arms the
 * next wait. The end or error is kept apart from the queue and handed out only once the queue is
 * empty. Pending handlers share ownership of the state, so it can outlive the EventStream until
 * they have run.
 */
#include "lorvane/term/event_stream.hpp"

#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <span>
#include <vector>

#include "lorvane/platform/tty.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/wait.hpp"
#include "lorvane/term/terminal.hpp"

namespace lorvane::term {

struct EventStream::Impl : std::enable_shared_from_this<Impl> {
    Impl(runtime::Runtime& rt, Terminal& t, std::size_t max)
        : rt(rt),
          terminal(t),
          max_queued(max),
          input(rt.io_context()),
          winch(rt.io_context(), SIGWINCH) {}

    runtime::Runtime& rt;
    Terminal& terminal;
    std::size_t max_queued;
    asio::posix::stream_descriptor input;
    asio::signal_set winch;
    bool stopped = false;
    // Keeps at most one wait pending on the descriptor, since wait_input is called from several
    // places.
    bool waiting_for_input = false;
    std::optional<StreamItem> end;  // StreamEnd or StreamError once input is over
    runtime::WaitList waiters;
    // An item peek has taken off the queue but nobody has consumed; try_next returns it before
    // anything else.
    std::optional<StreamItem> peeked;
    runtime::Task<void> wake_task;

    std::deque<Event>& queue() { return terminal.queued(); }

    void start() {
        // The stream closes its own duplicate, leaving the terminal's descriptor open. Both share
        // status flags such as O_NONBLOCK, and read_waiting needs non-blocking reads to stop at
        // EAGAIN.
        int fd = ::dup(terminal.tty().input_fd());
        if (fd < 0) {
            finish(StreamError{platform::os_error(kCannotWatchInput, errno)});
            return;
        }
        asio::error_code ec;
        input.assign(fd, ec);
        // A failed assign does not take ownership, so the descriptor must be closed by hand.
        if (ec) {
            ::close(fd);
            finish(StreamError{platform::error_text(kCannotWatchInput, ec.message())});
            return;
        }
        wait_signal();
        wait_input();
        notify();
    }

    void stop() {
        // A peeked event goes back to the front: the next reader sees it first.
        if (peeked) {
            if (auto* e = std::get_if<Event>(&*peeked)) queue().push_front(std::move(*e));
            peeked.reset();
        }
        // Set before cancelling, so that handlers that run later return without touching the
        // queue.
        stopped = true;
        wake_task.abort();
        asio::error_code ec;
        input.cancel(ec);
        input.close(ec);
        winch.cancel(ec);
    }

    // Held input whose deadline has passed is resolved (bytes held by synchronous reads before
    // the stream started included), but only after what is waiting on the terminal has been
    // read: a loop that was busy past the deadline has not seen a pause in the input.
    void settle() {
        if (stopped) return;
        const std::optional<runtime::Instant> due = terminal.input_deadline();
        if (!due || rt.now() < *due) return;
        // With a full queue, bytes may still be unread, so a pause in the input is not yet proven.
        if (read_waiting() == Read::QueueFull) return;
        std::vector<Event> out;
        terminal.settle_input(rt.now(), out);
        terminal.queue_events(out);
    }

    // More than a query: settle may read the terminal, queue events or record the end.
    bool ready() {
        settle();
        return peeked.has_value() || !terminal.queued().empty() || end.has_value();
    }

    void watch(runtime::WaitSet& ws) {
        ws.watch(waiters, shared_from_this());
        // Without this timed wake, held bytes would stay unresolved until something else woke the
        // waiter.
        if (const std::optional<runtime::Instant> due = terminal.input_deadline()) {
            ws.wake_at(*due);
        }
    }

    // Waiters look again: an item may be ready, or held bytes have a new deadline to wake at.
    void notify() { waiters.notify_all(); }

    void finish(StreamItem item) {
        // The first end wins; a later error does not replace it.
        if (!end) end = std::move(item);
        notify();
    }

    void wait_input() {
        if (stopped || end || waiting_for_input || !input.is_open()) return;
        if (queue().size() >= max_queued) return;  // resumed by try_next
        waiting_for_input = true;
        input.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const asio::error_code& ec) {
                             self->waiting_for_input = false;
                             if (self->stopped) return;
                             if (ec) {
                                 // A cancelled wait says nothing about the input, so it does not
                                 // end the stream.
                                 if (ec != asio::error::operation_aborted) {
                                     self->finish(StreamError{platform::error_text(
                                         platform::kCannotReadInput, ec.message())});
                                 }
                                 return;
                             }
                             self->read_available();
                         });
    }

    enum class Read { AllRead, QueueFull, Ended };

    // Reads and decodes what is waiting on the terminal, without waiting for more.
    Read read_waiting() {
        if (end || !input.is_open()) return Read::Ended;
        std::array<char, 4096> buf;
        std::vector<Event> out;
        // The limit is checked before each read, not within one: a single block may decode to many
        // events and take the queue past max_queued.
        while (queue().size() < max_queued) {
            ssize_t n = ::read(input.native_handle(), buf.data(), buf.size());
            if (n > 0) {
                terminal.last_input() = rt.now();
                terminal.decoder().feed_and_wipe(std::span(buf.data(), std::size_t(n)),
                                                 terminal.last_input(), out);
                terminal.queue_events(out);
                continue;
            }
            if (n == 0) {
                // Whatever the decoder still holds is queued before the end is recorded, so
                // readers get those events first.
                terminal.decoder().flush(out);
                terminal.queue_events(out);
                finish(StreamEnd{});
                return Read::Ended;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::AllRead;
            finish(StreamError{platform::os_error(platform::kCannotReadInput, errno)});
            return Read::Ended;
        }
        return Read::QueueFull;
    }

    void read_available() {
        // No new wait is armed after the end, and finish has already notified the waiters.
        if (read_waiting() == Read::Ended) return;
        wait_input();
        notify();
    }

    // Ready when the stream has an item; takes nothing.
    struct ItemReady {
        using Output = runtime::Ready;
        std::shared_ptr<Impl> stream;
        void watch(runtime::WaitSet& ws) const { stream->watch(ws); }
        bool ready() const { return stream->ready(); }
        Output take() { return {}; }
    };

    // wake_task holds this coroutine, which holds Impl in turn; the cycle lasts until the task
    // finishes or is aborted, as stop does.
    static asio::awaitable<void> call_when_ready(std::shared_ptr<Impl> self,
                                                 std::function<void()> wake) {
        // Taken before self is moved into ItemReady, as both are arguments of the same call.
        runtime::Runtime& rt = self->rt;
        co_await runtime::select(rt, runtime::fixed_order, ItemReady{std::move(self)});
        wake();
    }

    void wait_signal() {
        winch.async_wait([self = shared_from_this()](const asio::error_code& ec, int) {
            if (ec || self->stopped) return;
            auto size = self->terminal.size();
            // Resizes skip the max_queued check, so they are queued even while reading is paused.
            if (size) self->queue().push_back(ResizeEvent{size->columns, size->rows});
            self->notify();
            // A signal wait fires once, so it is armed again each time.
            self->wait_signal();
        });
    }
};

EventStream::EventStream(runtime::Runtime& rt, Terminal& terminal, std::size_t max_queued)
    : impl_(std::make_shared<Impl>(rt, terminal, max_queued == 0 ? 1 : max_queued)) {
    // start uses shared_from_this, which works only once make_shared has returned, so it cannot
    // run in Impl's constructor.
    impl_->start();
}

EventStream::~EventStream() {
    impl_->stop();
}

bool EventStream::ready() const {
    return impl_->ready();
}

// Repeated calls give the same item; the pointer holds until try_next takes it.
const StreamItem* EventStream::peek() {
    if (!impl_->peeked) impl_->peeked = try_next();
    return impl_->peeked ? &*impl_->peeked : nullptr;
}

void EventStream::watch(runtime::WaitSet& ws) {
    impl_->watch(ws);
}

std::optional<StreamItem> EventStream::try_next() {
    if (impl_->peeked) {
        std::optional<StreamItem> item = std::move(impl_->peeked);
        // Moving from an optional leaves it engaged, so it must be emptied explicitly.
        impl_->peeked.reset();
        return item;
    }
    impl_->settle();
    auto& q = impl_->queue();
    if (!q.empty()) {
        StreamItem item{std::move(q.front())};
        q.pop_front();
        impl_->wait_input();
        return item;
    }
    // Copied, not moved: every later call reports the same end again.
    if (impl_->end) return *impl_->end;
    return std::nullopt;
}

void EventStream::on_ready(std::function<void()> wake) {
    // Only one wake is kept; a new request replaces the previous one.
    impl_->wake_task.abort();
    impl_->wake_task = runtime::spawn(impl_->rt, Impl::call_when_ready(impl_, std::move(wake)));
}

void EventStream::cancel_wake() {
    impl_->wake_task.abort();
}

}  // namespace lorvane::term
