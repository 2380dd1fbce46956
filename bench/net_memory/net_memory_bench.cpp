// The process's memory while a server pushes 300 frames of about 1 MiB whose decoded form is
// about 8 times larger, and nobody takes the network task's events: the event queue's byte
// budget stops the task, so resident memory stays near the budget instead of growing with up
// to 256 decoded frames.
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "lorvane/net/event_queue.hpp"
#include "support/net_driver.hpp"
#include "support/sign_in_server.hpp"

namespace {

using namespace lorvane;
using namespace std::chrono_literals;

constexpr std::size_t kFrames = 300;

// A "Vm...:" line of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return -1;
}

void BM_AmplifyingFramesUntaken(benchmark::State& state) {
    for (auto _ : state) {
        test::RepeatedFrame flood(test::amplifying_frame(), kFrames);
        if (!flood.connected()) state.SkipWithError("connect not queued");
        test::NetDriver& driver = flood.driver();
        auto& events = driver.events();
        const auto start = std::chrono::steady_clock::now();
        if (!driver.pump_until([&] { return events.queued_cost() >= net::kEventQueueByteBudget; },
                               300s)) {
            state.SkipWithError("the queue never reached its budget");
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Let whatever is still in flight arrive: the task must stay stopped.
        driver.pump_until([] { return false; }, 1s);
        state.SetIterationTime(seconds);
        state.counters["events_queued"] = static_cast<double>(events.size());
        state.counters["queued_MiB"] = static_cast<double>(events.queued_cost()) / (1 << 20);
        state.counters["frames_sent"] = static_cast<double>(flood.sent());
        state.counters["rss_MiB"] = status_mib("VmRSS:");
        state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
    }
}
BENCHMARK(BM_AmplifyingFramesUntaken)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
