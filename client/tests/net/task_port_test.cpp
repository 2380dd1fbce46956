// The network task's waits over a port the test drives by hand: every sleep must be prepared by
// arm(), also when a command arrives right as the task arms (a send from another thread) and
// handling it needs a wait of its own.
#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "task_core.hpp"

namespace lorvane::net {
namespace {

class ScriptedPort final : public TaskPort {
public:
    // Runs inside the first arm(): commands that arrive just as the task arms.
    std::vector<NetCommand> burst;
    std::deque<NetCommand> commands;
    std::vector<NetEvent> emitted;
    int unarmed_waits = 0;

    TimePoint now() override { return TimePoint{}; }
    void arm() override {
        armed_ = true;
        for (NetCommand& c : burst)
            commands.push_back(std::move(c));
        burst.clear();
    }
    bool command_ready() override { return !commands.empty() || commands_closed_; }
    std::optional<NetCommand> take_command() override {
        if (commands.empty()) return std::nullopt;
        NetCommand c = std::move(commands.front());
        commands.pop_front();
        return c;
    }
    bool events_closed() override { return false; }
    bool try_emit(NetEvent& event) override {
        if (room_ == 0) return false;
        --room_;
        emitted.push_back(std::move(event));
        return true;
    }
    // The first sleep ends with room for one event; every later one with plenty of room and
    // the command queue closed, so the task runs to its end.
    asio::awaitable<void> wait(std::optional<TimePoint>) override {
        if (!armed_) ++unarmed_waits;
        armed_ = false;
        if (waits_++ == 0) {
            room_ = 1;
        } else {
            room_ = 100'000;
            commands_closed_ = true;
        }
        co_return;
    }
    void wake() override {}
    std::uint64_t random_below(std::uint64_t) override { return 0; }
    void* io_context() override { return nullptr; }

    void run() {
        asio::io_context io;
        asio::co_spawn(io, run_net_task(*this, NetOptions::defaults()), asio::detached);
        io.run();
    }

private:
    bool armed_ = false;
    bool commands_closed_ = false;
    std::size_t room_ = 0;
    int waits_ = 0;
};

NetCommand request(std::uint64_t room_id) {
    protocol::ClientRequest r = protocol::ClientRequest::GetRoomMembers{room_id};
    return NetCommand::Request{OutgoingRequest{protocol::PendingRequest{r, std::nullopt}, r, 0}};
}

const std::string& error_of(const NetEvent& e) {
    static const std::string none;
    if (auto* f = e.get_if<NetEvent::Failed>()) return f->error;
    if (auto* c = e.get_if<NetEvent::Closed>()) return c->error;
    return none;
}

TEST(TaskWaits, IdleRefusalThatWaitsForRoomDoesNotLeaveAStaleWait) {
    ScriptedPort port;
    port.burst.push_back(request(1));
    port.run();
    EXPECT_EQ(port.unarmed_waits, 0);
    ASSERT_EQ(port.emitted.size(), 1u);
    EXPECT_EQ(error_of(port.emitted[0]), "Not connected");
}

TEST(TaskWaits, QueueFullReportThatWaitsForRoomDoesNotLeaveAStaleWait) {
    ScriptedPort port;
    ConnectParams params;
    params.host = "bad host";
    port.commands.push_back(NetCommand::Connect{std::move(params)});
    // While the first Progress waits for room: 256 requests fill the queue, the 257th is refused.
    for (std::uint64_t i = 0; i <= kRequestQueueCapacity; ++i)
        port.burst.push_back(request(i));
    port.run();
    EXPECT_EQ(port.unarmed_waits, 0);
    ASSERT_EQ(port.emitted.size(), kRequestQueueCapacity + 3);
    EXPECT_EQ(error_of(port.emitted[0]), "Network request queue is full");
    EXPECT_TRUE(port.emitted[1].is<NetEvent::Progress>());
    for (std::size_t i = 2; i < kRequestQueueCapacity + 2; ++i)
        EXPECT_EQ(error_of(port.emitted[i]), "Connection ended before this request was sent");
    EXPECT_EQ(error_of(port.emitted.back()), "Invalid TLS server hostname");
}

}  // namespace
}  // namespace lorvane::net
