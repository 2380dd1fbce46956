// Measures the radio while it streams 48 kHz stereo from a scripted media server on loopback to a
// private PulseAudio, with the spectrum on: the CPU share of the worker's runtime thread, the
// player thread and the device's threads; and the delay from a chunk's arrival to its first
// sample handed to the device (and heard at the speaker's monitor). Run from a Release build.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "lorvane/radio/radio_worker.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/test_pki.hpp"
#include "support/thread_cpu.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;
using protocol::ServerMessage;

// Stream rate, also used to turn frame numbers into seconds when the samples are generated.
constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kChunkFrames = 960;  // 20 ms
constexpr std::uint64_t kRoom = 5;
constexpr std::uint64_t kSession = 1;
constexpr auto kWarmUp = 3s;
constexpr auto kCpuWindow = 20s;
// 24 s / 20 ms = 1,200 chunks. The extra second keeps the tone playing past the end of the
// measured window, so silence does not lower the CPU figures.
constexpr std::size_t kCpuChunks = (kWarmUp + kCpuWindow + 1s) / 20ms;
constexpr std::size_t kProbes = 20;
constexpr std::size_t kProbeEvery = 25;  // chunks: one probe per 500 ms of silence
// Lies between silence at 0 and a probe's first sample at 0.5, so the first sample of a probe is
// enough to trip it.
constexpr float kLoud = 0.1f;
// Set on the server's thread and compared later to leave that thread out of the radio's CPU sum,
// so both uses must share this constant.
const char* const kServerThread = "media-server";

int fail(const std::string& what) {
    std::fprintf(stderr, "radio_stream_measure: %s\n", what.c_str());
    return 1;
}

// 960 stereo frames of 16-bit PCM: a 440 Hz tone, a probe (a 1 kHz cosine, loud from its first
// sample) or silence.
enum class Chunk { Tone, Probe, Silence };
// first_frame keeps the tone's phase continuous over chunk borders: a chunk holds 8.8 periods of
// 440 Hz, so restarting at zero each time would click. The probe ignores it and starts at its peak
// in every chunk.
std::vector<std::uint8_t> chunk_of(Chunk kind, std::uint64_t first_frame) {
    std::vector<std::uint8_t> out;
    out.reserve(kChunkFrames * 4);
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        const double t = static_cast<double>(first_frame + i) / kRate;
        const double x =
            kind == Chunk::Tone ? 0.5 * std::sin(2 * std::numbers::pi * 440 * t)
            : kind == Chunk::Probe
                ? 0.5 * std::cos(2 * std::numbers::pi * 1000 * static_cast<double>(i) / kRate)
                : 0.0;
        // Goes through int16_t first so that negative samples keep their two's complement bits.
        // The probe's first sample, 0.5, becomes 16384, or 0x4000.
        const auto u =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767)));
        // The same sample goes to both channels, low byte first, giving 960 * 4 = 3,840 bytes a
        // chunk.
        for (int ch = 0; ch < 2; ++ch) {
            out.push_back(static_cast<std::uint8_t>(u & 0xff));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    return out;
}

// The send and hand-over instants both come from this steady clock, so they can be subtracted even
// though different threads take them.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Counts only the calling thread's CPU time, not time spent blocked, so a difference makes sense
// only between two calls on the same thread.
std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Instants of probes, in order, written by one thread.
struct Instants {
    std::array<std::atomic<std::int64_t>, kProbes> at{};
    std::atomic<std::size_t> count{0};
    void note(std::int64_t ns) {
        // The slot is filled before count is raised, so a reader that sees count above p can read
        // at[p]. Load and store are separate steps, which is enough for a single writer. Instants
        // beyond kProbes are dropped.
        const std::size_t i = count.load();
        if (i < at.size()) {
            at[i].store(ns);
            count.store(i + 1);
        }
    }
};

// The device layer the radio plays through, with its output callback watched: the instant each
// sound after at least 200 ms of quiet is handed to the device.
class WatchedHost final : public voice::AudioHost {
public:
    explicit WatchedHost(std::shared_ptr<voice::AudioHost> inner) : inner_(std::move(inner)) {}
    std::optional<voice::AudioDevicePtr> default_device(voice::Direction d) override {
        return inner_->default_device(d);
    }
    Result<std::vector<voice::AudioDevicePtr>> devices(voice::Direction d) override {
        return inner_->devices(d);
    }
    Result<std::unique_ptr<voice::AudioStream>> build_input_stream(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::InputCallback data, voice::ErrorCallback error) override {
        return inner_->build_input_stream(device, config, std::move(data), std::move(error));
    }
    Result<std::unique_ptr<voice::AudioStream>> build_output_stream(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::OutputCallback data, voice::ErrorCallback error) override {
        // Serves as the loop step below, where 0 would never advance.
        const std::size_t channels = std::max<std::size_t>(config.channels, 1);
        // The callback given to the inner host wraps the radio's own. It captures this, so the
        // host has to outlive the stream.
        return inner_->build_output_stream(
            device, config,
            [this, inner = std::move(data), channels](const voice::OutputBuffer& buffer) {
                // Brackets the radio's callback alone, so the loudness scan below is not charged
                // to it.
                const std::int64_t cpu_before = thread_cpu_ns();
                inner(buffer);
                render_ns.fetch_add(thread_cpu_ns() - cpu_before, std::memory_order_relaxed);
                // Off during the CPU phase, which keeps the scan out of the device thread's
                // measured load.
                if (!watching.load(std::memory_order_relaxed)) return;
                const std::int64_t now = now_ns();
                bool loud = false;
                std::visit(
                    [&](auto span) {
                        // Looks at the first channel of each frame and stops at the first loud
                        // sample; the server sends the same signal on both channels.
                        for (std::size_t i = 0; i < span.size() && !loud; i += channels)
                            loud = std::fabs(testing::sample_as_float(span[i])) > kLoud;
                    },
                    buffer);
                if (!loud) return;
                // A 20 ms probe can span several buffers; the later ones follow within 200 ms and
                // are not noted again. The 480 ms of silence between probes is long enough to arm
                // the next.
                if (now - last_loud_ > 200'000'000) handed.note(now);
                last_loud_ = now;
            },
            std::move(error));
    }

    std::atomic<bool> watching{false};
    Instants handed;
    std::atomic<std::int64_t> render_ns{0};  // CPU time spent in the radio's render callback

private:
    std::shared_ptr<voice::AudioHost> inner_;
    std::int64_t last_loud_ = 0;  // the device callback's only
};

// Sorts its own copy, so the caller's order stays. With 20 values it returns index 10, the upper
// of the two middle ones. The list must not be empty.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    auto fixture = testing::AudioFixture::start();
    if (!fixture) return fail(fixture.error());
    // The recorder has its own host, so its stream bypasses WatchedHost. It starts before the
    // thread snapshot below, which keeps threads already running for it out of the worker's share.
    auto probe_host = voice::make_cubeb_host();
    auto ears = testing::ToneRecorder::start(*probe_host, testing::kSpeakerMonitor);
    if (!ears) return fail(ears.error());

    // Declared before the server, whose script refers to it and to the flag, so both are destroyed
    // after the server.
    Instants sent;
    std::atomic<bool> cpu_phase_done{false};
    test::TlsTestServer server;
    server.add_script([&](test::ServerConnection& c) {
        pthread_setname_np(pthread_self(), kServerThread);
        if (!c.handshake() || !c.read_frame()) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        // Each deadline is the previous one plus 20 ms, not now plus 20 ms, so the time spent
        // building and sending a chunk does not add up to drift.
        auto next = Clock::now();
        std::uint64_t k = 0;
        // k runs on through all phases and ties the timestamp to the samples: k = 50 gives 1,000
        // ms and frame 48,000. A false result ends the script.
        auto send = [&](Chunk kind) {
            const bool ok = c.send(ServerMessage::RadioAudio{kRoom, 1, k * 20, kRate, 2,
                                                             chunk_of(kind, k * kChunkFrames)},
                                   0);
            ++k;
            next += 20ms;
            std::this_thread::sleep_until(next);
            return ok && !c.stopping();
        };
        for (std::size_t i = 0; i < kCpuChunks; ++i)
            if (!send(Chunk::Tone)) return;
        // Tells main that the tone is over; the delay phase must not start while loud chunks are
        // still being sent.
        cpu_phase_done = true;
        for (std::size_t p = 0; p < kProbes; ++p) {
            // 24 silent chunks, then the probe as the 25th.
            for (std::size_t i = 0; i + 1 < kProbeEvery; ++i)
                if (!send(Chunk::Silence)) return;
            // Noted just before the chunk is built and sent, so the reported delay includes
            // encoding, TLS and loopback.
            sent.note(now_ns());
            if (!send(Chunk::Probe)) return;
        }
        // Another 500 ms of silence, so that the last probe is not also the end of the stream.
        for (std::size_t i = 0; i < kProbeEvery; ++i)
            if (!send(Chunk::Silence)) return;
        c.wait_closed();
    });

    auto host = std::make_shared<WatchedHost>(voice::make_cubeb_host());
    runtime::Runtime rt;
    test::TempDir dir;
    // All five start-up commands are queued before the worker runs, so the capacity must hold them
    // without a reader.
    auto commands = runtime::make_queue<radio::RadioCommand>(rt, 64);
    auto events = runtime::make_queue<radio::RadioEvent>(rt, 256);
    const config::ServerEndpoint endpoint{"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem),
                                          server.port()};
    // The commands are taken in this order, and the later ones carry the session number given to
    // Reset. c is a copy because the elements of an initializer list are const and could not be
    // moved from.
    for (radio::RadioCommand c :
         {radio::RadioCommand(radio::RadioCommand::Reset{kSession}),
          radio::RadioCommand(radio::RadioCommand::SetVolume{100}),
          radio::RadioCommand(radio::RadioCommand::SetSpectrum{true}),
          radio::RadioCommand(radio::RadioCommand::NowPlaying{{}, kRoom, kSession, 1}),
          radio::RadioCommand(radio::RadioCommand::MediaTicket{1, protocol::SecretString("t"),
                                                               kSession, kRoom, 0})}) {
        if (!commands.sender.try_send(std::move(c))) return fail("the command queue is full");
    }

    // Threads alive at this point are left out of the worker's share later, so the snapshot has to
    // come before the worker thread starts.
    const auto before_worker = testing::thread_cpu_times();
    std::thread runtime_thread([&] {
        // Named before the runtime starts, so its row in the per-thread table is recognisable.
        pthread_setname_np(pthread_self(), "radio-worker");
        runtime::block_on(
            rt, radio::radio_worker(rt, std::move(commands.receiver), std::move(events.sender),
                                    radio::RadioWorkerOptions{endpoint, host}));
    });
    // However main ends: the worker ends once its command queue closes.
    struct EndWorker {
        // A reference to main's sender: the destructor replaces it with an empty one to close the
        // queue and only then joins, since joining first would wait for a worker that has no
        // reason to stop. Being declared after the thread, it runs before the destructor of
        // std::thread, which terminates the program if the thread is still joinable.
        runtime::Sender<radio::RadioCommand>& commands;
        std::thread& thread;
        ~EndWorker() {
            commands = {};
            thread.join();
        }
    } end_worker{commands.sender, runtime_thread};

    // The events go to this thread, as to the main loop; the spectra are counted.
    std::size_t spectra = 0;
    // Keeps emptying the bounded event queue for the whole span, so main uses it in place of a
    // plain sleep.
    auto take_events = [&](Clock::duration span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            // The cast rounds down, so 0.4 ms left would become a wait of zero and a busy loop;
            // the added 1 ms prevents that, at the price of a slight overshoot.
            auto e = events.receiver.receive_blocking_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
            if (!e) continue;
            if (e->is<radio::RadioEvent::Spectrum>()) ++spectra;
        }
    };
    // Lets connecting and start-up costs pass before the first reading.
    take_events(kWarmUp);
    const auto start = testing::thread_cpu_times();
    const std::int64_t render_start = host->render_ns.load();
    const auto wall_start = Clock::now();
    const std::size_t spectra_start = spectra;
    take_events(kCpuWindow);
    const auto end = testing::thread_cpu_times();
    const auto render_used = static_cast<double>(host->render_ns.load() - render_start);
    const double wall_ns =
        std::chrono::duration<double, std::nano>(Clock::now() - wall_start).count();
    const std::size_t window_spectra = spectra - spectra_start;

    // CPU: the threads started for the worker (its runtime, the player, the device layer's),
    // not the media server's.
    std::map<std::string, double> by_name;
    double ours = 0.0, process = 0.0;
    // Walks the threads alive at the end of the window; one that ended earlier is not counted.
    for (const auto& [tid, t] : end) {
        const auto s = start.find(tid);
        // A thread missing from the first reading began during the window, so all its time counts.
        const double used = static_cast<double>(t.ns - (s == start.end() ? 0 : s->second.ns));
        process += used;
        // The server is excluded by name because its thread may start after the snapshot. The
        // process total is added above this line and so includes it.
        if (before_worker.contains(tid) || t.name == kServerThread) continue;
        ours += used;
        // Threads with the same name are added together in one row.
        by_name[t.name] += used;
    }

    // Delay: probes among silence.
    while (!cpu_phase_done)
        take_events(50ms);
    take_events(250ms);  // the tone's last chunks played out; the first probe is 230 ms away
    // Switched on only after the tone has drained, or its tail would be noted as the first probe.
    host->watching = true;
    (*ears)->arm();
    std::vector<double> handed_ms, heard_ms;
    for (std::size_t p = 0; p < kProbes; ++p) {
        // Each probe gets its own 5 s limit, so a lost one ends the run with an error instead of
        // hanging it.
        const auto until = Clock::now() + 5s;
        // Waits for both observers: the device callback must have noted more than p sounds, and
        // the recorder must have heard this one.
        while (host->handed.count.load() <= p || !(*ears)->onset()) {
            if (Clock::now() >= until)
                return fail("probe " + std::to_string(p) + " was not played");
            // The polling step does not blur the result, because the hand-over instant was
            // recorded in the callback.
            take_events(5ms);
        }
        const double arrival = static_cast<double>(sent.at[p].load());
        // Nanoseconds to milliseconds. Index p pairs the two lists, which holds as long as each
        // probe is noted exactly once.
        handed_ms.push_back((static_cast<double>(host->handed.at[p].load()) - arrival) / 1e6);
        const double heard =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    (*ears)->onset()->time_since_epoch())
                                    .count());
        heard_ms.push_back((heard - arrival) / 1e6);
        take_events(250ms);  // past the probe, into the silence before the next
        (*ears)->arm();
    }

    std::printf("streaming 48 kHz stereo, spectrum on, %zu spectrum events in %.0f s\n",
                window_spectra, wall_ns / 1e9);
    // CPU time over wall time: 0.4 s used in a 20 s window prints 2.00 %. Several busy threads
    // together can exceed 100 %.
    std::printf("worker + player + device threads: %.2f %% of one core\n", 100.0 * ours / wall_ns);
    for (const auto& [name, used] : by_name)
        std::printf("  %-16s %.2f %%\n", name.c_str(), 100.0 * used / wall_ns);
    // Already contained in the device thread's row, so it must not be added to the total.
    std::printf("  of which the radio's render callback on the device thread: %.2f %%\n",
                100.0 * render_used / wall_ns);
    std::printf("whole process (with the media server and the test bed): %.2f %%\n",
                100.0 * process / wall_ns);
    std::printf(
        "chunk arrival to its first sample handed to the device: median %.1f ms (min %.1f, max "
        "%.1f)\n",
        median_ms(handed_ms), *std::min_element(handed_ms.begin(), handed_ms.end()),
        *std::max_element(handed_ms.begin(), handed_ms.end()));
    std::printf("chunk arrival to its first sample at the speaker's monitor: median %.1f ms\n",
                median_ms(heard_ms));

    // On return the worker is stopped and joined first; the queues, host, server and audio fixture
    // it uses are destroyed after that.
    return 0;
}
