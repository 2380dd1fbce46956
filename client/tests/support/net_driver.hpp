// Runs the network task against a scripted server as the main loop would: the real sockets,
// the runtime on the test clock, and the event queue from make_event_queue. For targets that
// link lorvane_net; nothing here is compiled into the test support library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <asio/io_context.hpp>

#include "lorvane/net/event_queue.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/sign_in_server.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::test {

class NetDriver {
public:
    NetDriver() {
        auto commands = runtime::make_queue<net::NetCommand>(rt_, net::kCommandQueueCapacity);
        auto events = net::make_event_queue(rt_);
        commands_ = std::move(commands.sender);
        events_ = std::move(events.receiver);
        task_ = runtime::spawn(
            rt_, net::net_task(rt_, std::move(commands.receiver), std::move(events.sender)));
        ca_path_ = dir_.write("ca.pem", test_pki().ca_pem);
    }
    ~NetDriver() {
        if (!task_.is_finished()) {
            task_.abort();
            rt_.run_until_idle();
        }
    }
    NetDriver(const NetDriver&) = delete;
    NetDriver& operator=(const NetDriver&) = delete;

    runtime::Runtime& rt() { return rt_; }
    runtime::Receiver<net::NetEvent>& events() { return events_; }
    bool task_finished() const { return task_.is_finished(); }

    // Signs in as alice with the test CA trusted; false when the command was not queued.
    bool connect(std::uint16_t port) {
        net::ConnectParams p;
        p.host = "localhost";
        p.username = "alice";
        p.password = "correct horse battery";
        p.ca_cert = ca_path_;
        p.port = port;
        return commands_.try_send(net::NetCommand::Connect{std::move(p)}).ok();
    }

    // Runs ready work and at most one socket completion, waiting up to `real` for it.
    void pump(std::chrono::milliseconds real) {
        rt_.run_until_idle();
        auto& io = rt_.io_context();
        io.restart();
        io.run_one_for(real);
        rt_.run_until_idle();
    }

    // Pumps until `done()` holds or `limit` of real time has passed; whether it holds.
    template <class Done>
    bool pump_until(Done&& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            pump(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    runtime::Runtime rt_{runtime::test_clock};
    runtime::Sender<net::NetCommand> commands_;
    runtime::Receiver<net::NetEvent> events_;
    runtime::Task<void> task_;
    TempDir dir_;
    std::filesystem::path ca_path_;
};

// A client signed in to a scripted server that then sends one frame up to `count` times.
class RepeatedFrame {
public:
    RepeatedFrame(protocol::Bytes frame, std::size_t count) : frame_(std::move(frame)) {
        server_.add_script(
            [this, count](ServerConnection& c) { sign_in_and_repeat(c, frame_, count, sent_); });
        connected_ = driver_.connect(server_.port());
    }

    bool connected() const { return connected_; }
    std::size_t frame_size() const { return frame_.size(); }
    std::size_t sent() const { return sent_; }
    NetDriver& driver() { return driver_; }

private:
    const protocol::Bytes frame_;
    std::atomic<std::size_t> sent_{0};
    TlsTestServer server_;
    NetDriver driver_;
    bool connected_ = false;
};

}  // namespace lorvane::test
