#include "lorvane/term/event_stream.hpp"

#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <vector>

#include "lorvane/platform/tty.hpp"
#include "lorvane/runtime/wait.hpp"
#include "lorvane/term/terminal.hpp"

namespace lorvane::term {

struct EventStream::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, Terminal& t, std::size_t max)
        : io(io), terminal(t), max_queued(max), input(io), winch(io, SIGWINCH), escape_timer(io) {}

    asio::io_context& io;
    Terminal& terminal;
    std::size_t max_queued;
    asio::posix::stream_descriptor input;
    asio::signal_set winch;
    asio::steady_timer escape_timer;
    bool stopped = false;
    bool waiting_for_input = false;
    std::optional<StreamItem> end;  // StreamEnd or StreamError once input is over
    std::function<void()> wake;
    runtime::WaitList waiters;
    std::optional<StreamItem> peeked;

    std::deque<Event>& queue() { return terminal.queued(); }

    void start() {
        int fd = ::dup(terminal.tty().input_fd());
        if (fd < 0) {
            finish(StreamError{platform::os_error("cannot watch terminal input", errno)});
            return;
        }
        asio::error_code ec;
        input.assign(fd, ec);
        if (ec) {
            ::close(fd);
            finish(StreamError{"cannot watch terminal input: " + ec.message()});
            return;
        }
        wait_signal();
        // Bytes held by synchronous reads still need their time-out.
        if (terminal.decoder().has_pending()) arm_escape_timer();
        wait_input();
        notify();
    }

    void stop() {
        // A peeked event goes back to the front: the next reader sees it first.
        if (peeked) {
            if (auto* e = std::get_if<Event>(&*peeked)) queue().push_front(std::move(*e));
            peeked.reset();
        }
        stopped = true;
        wake = nullptr;
        asio::error_code ec;
        input.cancel(ec);
        input.close(ec);
        winch.cancel(ec);
        escape_timer.cancel();
    }

    bool ready() const {
        return peeked.has_value() || !terminal.queued().empty() || end.has_value();
    }

    void notify() {
        if (!ready()) return;
        waiters.notify_all();
        if (!wake) return;
        auto w = std::move(wake);
        wake = nullptr;
        w();
    }

    void finish(StreamItem item) {
        if (!end) end = std::move(item);
        notify();
    }

    void wait_input() {
        if (stopped || end || waiting_for_input || !input.is_open()) return;
        if (queue().size() >= max_queued) return;  // resumed by try_next
        waiting_for_input = true;
        input.async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this()](const asio::error_code& ec) {
                self->waiting_for_input = false;
                if (self->stopped) return;
                if (ec) {
                    if (ec != asio::error::operation_aborted) {
                        self->finish(StreamError{"cannot read terminal input: " + ec.message()});
                    }
                    return;
                }
                self->read_available();
            });
    }

    void read_available() {
        std::array<char, 4096> buf;
        std::vector<Event> out;
        while (queue().size() < max_queued) {
            ssize_t n = ::read(input.native_handle(), buf.data(), buf.size());
            if (n > 0) {
                terminal.last_input() = std::chrono::steady_clock::now();
                terminal.decoder().feed(std::string_view(buf.data(), std::size_t(n)), out);
                continue;
            }
            if (n == 0) {
                terminal.decoder().flush(out);
                queue().insert(queue().end(), out.begin(), out.end());
                finish(StreamEnd{});
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            int e = errno;
            queue().insert(queue().end(), out.begin(), out.end());
            finish(StreamError{platform::os_error("cannot read terminal input", e)});
            return;
        }
        queue().insert(queue().end(), out.begin(), out.end());
        if (terminal.decoder().has_pending()) arm_escape_timer();
        wait_input();
        notify();
    }

    void arm_escape_timer() {
        escape_timer.expires_at(terminal.last_input() + terminal.escape_timeout());
        escape_timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->stopped) return;
            auto& t = self->terminal;
            if (!t.decoder().has_pending()) return;
            if (std::chrono::steady_clock::now() - t.last_input() < t.escape_timeout()) {
                self->arm_escape_timer();  // more input came meanwhile
                return;
            }
            std::vector<Event> out;
            t.decoder().flush(out);
            self->queue().insert(self->queue().end(), out.begin(), out.end());
            self->notify();
        });
    }

    void wait_signal() {
        winch.async_wait([self = shared_from_this()](const asio::error_code& ec, int) {
            if (ec || self->stopped) return;
            auto size = self->terminal.size();
            if (size) self->queue().push_back(ResizeEvent{size->columns, size->rows});
            self->notify();
            self->wait_signal();
        });
    }
};

EventStream::EventStream(asio::io_context& io, Terminal& terminal, std::size_t max_queued)
    : impl_(std::make_shared<Impl>(io, terminal, max_queued == 0 ? 1 : max_queued)) {
    impl_->start();
}

EventStream::~EventStream() {
    impl_->stop();
}

bool EventStream::ready() const {
    return impl_->ready();
}

const StreamItem* EventStream::peek() {
    if (!impl_->peeked) impl_->peeked = try_next();
    return impl_->peeked ? &*impl_->peeked : nullptr;
}

void EventStream::watch(runtime::WaitSet& ws) {
    ws.watch(impl_->waiters, impl_);
}

std::optional<StreamItem> EventStream::try_next() {
    if (impl_->peeked) {
        std::optional<StreamItem> item = std::move(impl_->peeked);
        impl_->peeked.reset();
        return item;
    }
    auto& q = impl_->queue();
    if (!q.empty()) {
        StreamItem item{std::move(q.front())};
        q.pop_front();
        impl_->wait_input();
        return item;
    }
    if (impl_->end) return *impl_->end;
    return std::nullopt;
}

void EventStream::on_ready(std::function<void()> wake) {
    if (impl_->ready()) {
        impl_->wake = nullptr;
        asio::post(impl_->io, std::move(wake));
        return;
    }
    impl_->wake = std::move(wake);
}

void EventStream::cancel_wake() {
    impl_->wake = nullptr;
}

}  // namespace lorvane::term
