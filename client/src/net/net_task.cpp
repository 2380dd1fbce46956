#include "lorvane/net/net_task.hpp"

#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/wait.hpp"
#include "task_core.hpp"

namespace lorvane::net {
namespace {

// The task's port on the runtime: its clock, its queues and its wait mechanism.
class RuntimePort final : public TaskPort {
public:
    RuntimePort(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                runtime::Sender<NetEvent> events)
        : rt_(rt), commands_(std::move(commands)), events_(std::move(events)) {}

    TimePoint now() override { return rt_.now(); }

    void arm() override {
        armed_ = runtime::WaitSet{};
        runtime::on_receive(commands_).watch(armed_);
        runtime::on_closed(events_).watch(armed_);
        runtime::on_room(events_).watch(armed_);
        armed_.watch(io_, nullptr);
    }

    bool command_ready() override { return commands_.is_ready(); }

    std::optional<NetCommand> take_command() override {
        auto r = commands_.try_receive();
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    bool events_closed() override { return events_.is_closed(); }

    bool try_emit(NetEvent& event) override {
        auto r = events_.try_send(std::move(event));
        if (r) return true;
        event = std::move(r.error().value);
        return false;
    }

    asio::awaitable<void> wait(std::optional<TimePoint> deadline) override {
        if (deadline) armed_.wake_at(*deadline);
        co_await runtime::wait(rt_, std::move(armed_));
    }

    void wake() override { io_.notify_all(); }

    std::uint64_t random_below(std::uint64_t n) override {
        return rt_.pick_start(static_cast<std::size_t>(n)) % n;
    }

    void* io_context() override { return &rt_.io_context(); }

private:
    runtime::Runtime& rt_;
    runtime::Receiver<NetCommand> commands_;
    runtime::Sender<NetEvent> events_;
    runtime::WaitList io_;
    runtime::WaitSet armed_;
};

}  // namespace

asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events) {
    NetOptions options = NetOptions::defaults();
    co_await net_task(rt, std::move(commands), std::move(events), std::move(options));
}

asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events, NetOptions options) {
    RuntimePort port(rt, std::move(commands), std::move(events));
    co_await run_net_task(port, std::move(options));
}

}  // namespace lorvane::net
