// A hostile server sends frames whose decoded form is many times their size while the main
// loop takes no events: the event queue stops the network task at its byte budget, long before
// its 256 events, and the task goes on where it stopped once events are taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "lorvane/net/event_queue.hpp"
#include "support/net_driver.hpp"
#include "support/sign_in_server.hpp"

namespace lorvane::net {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;

constexpr std::size_t kFrames = 300;

struct Taken {
    std::size_t events = 0;
    std::size_t amplified = 0;  // the server's Capabilities frames
    std::size_t cost = 0;
    std::size_t last_cost = 0;
};

// Takes every event waiting, adding up what the queue counted for each.
Taken take_all(runtime::Receiver<NetEvent>& events, std::size_t frame_size) {
    Taken t;
    while (auto e = events.try_receive()) {
        ++t.events;
        t.last_cost = event_cost(*e);
        t.cost += t.last_cost;
        const auto* m = e->get_if<NetEvent::Message>();
        if (m != nullptr && m->message.is<ServerMessage::Capabilities>()) {
            ++t.amplified;
            EXPECT_GT(t.last_cost, 8 * frame_size) << "decoding amplified the frame";
        }
    }
    return t;
}

TEST(EventBudget, AmplifyingFramesStopTheTaskAtTheByteBudget) {
    test::RepeatedFrame flood(test::amplifying_frame(), kFrames);
    ASSERT_TRUE(flood.connected());
    test::NetDriver& driver = flood.driver();
    auto& events = driver.events();
    const std::size_t frame_size = flood.frame_size();

    // The budget takes at most this many events of the 1 MiB frame (8 MiB each decoded) after
    // the five of the sign-in; the count would allow 256.
    const std::size_t most = 5 + kEventQueueByteBudget / (8 * frame_size) + 1;
    ASSERT_TRUE(driver.pump_until(
        [&] { return events.queued_cost() >= kEventQueueByteBudget || events.size() > most; },
        120s));
    const std::size_t queued = events.size();
    const std::size_t cost = events.queued_cost();
    ASSERT_GE(cost, kEventQueueByteBudget) << queued << " events cost only " << cost;
    EXPECT_LE(queued, most);

    // Full: the task waits for room and nothing more is let in.
    driver.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(events.size(), queued);
    EXPECT_EQ(events.queued_cost(), cost);
    EXPECT_LT(flood.sent(), kFrames) << "the server is held back";

    // The queue counted exactly what the events cost, and let the last one in while the
    // others were still under the budget.
    const Taken taken = take_all(events, frame_size);
    EXPECT_EQ(taken.events, queued);
    EXPECT_GE(taken.amplified, queued - 5);
    EXPECT_EQ(taken.cost, cost);
    EXPECT_LT(taken.cost - taken.last_cost, kEventQueueByteBudget);
    EXPECT_EQ(events.queued_cost(), 0u);

    // Room again: the task goes on where it stopped.
    ASSERT_TRUE(driver.pump_until([&] { return events.size() >= 1; }, 60s));
    EXPECT_GE(take_all(events, frame_size).amplified, 1u);
    EXPECT_FALSE(driver.task_finished());
}

}  // namespace
}  // namespace lorvane::net
