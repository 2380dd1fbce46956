// The radio end to end against a real sound server: the scripted media server streams a 440 Hz
// tone, the worker plays it on the private PulseAudio's default sink, and the test records that
// sink's monitor and watches the Spectrum events.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <iostream>
#include <numbers>
#include <thread>

#include "lorvane/radio/radio_worker.hpp"
#include "lorvane/radio/spectrum.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::radio {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;

constexpr double kToneHz = 440.0;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChunkFrames = 960;
constexpr double kAmplitude = 0.5;
constexpr std::uint64_t kRoom = 5;
constexpr std::uint64_t kSession = 1;
// How long the worker may take to connect and start playing on a loaded machine.
constexpr auto kStartLimit = 20s;
// Breaks allowed in the seven seconds of tone: under three busy loops per core at most one was
// heard, while a player that runs dry every 1.1 s leaves six.
constexpr std::size_t kMostSilentRuns = 3;

// Records a source's first channel, without locks in the callback.
class Recorder {
public:
    Recorder(voice::AudioHost& host, std::string_view source) {
        auto device = testing::find_device(host, voice::Direction::Input, source);
        EXPECT_TRUE(device) << device.error();
        if (!device) return;
        const auto config = *(*device)->default_config();
        rate_ = config.sample_rate;
        const std::size_t channels = std::max<std::size_t>(config.channels, 1);
        auto ring = ring_;
        auto built = host.build_input_stream(
            **device, config,
            [ring, channels](const voice::InputBuffer& buffer, voice::Instant) {
                std::visit(
                    [&](auto span) {
                        using S = std::remove_const_t<typename decltype(span)::element_type>;
                        for (std::size_t i = 0; i + channels <= span.size(); i += channels) {
                            float x = 0.0F;
                            if constexpr (std::is_same_v<S, float>) {
                                x = span[i];
                            } else if constexpr (std::is_same_v<S, std::int16_t>) {
                                x = static_cast<float>(span[i]) / 32768.0F;
                            } else {
                                x = (static_cast<float>(span[i]) - 32768.0F) / 32768.0F;
                            }
                            (void)ring->try_push(x);
                        }
                    },
                    buffer);
            },
            [] {});
        EXPECT_TRUE(built) << built.error();
        if (!built) return;
        stream_ = std::move(*built);
        EXPECT_TRUE(stream_->play());
    }
    std::vector<float> take() {
        std::vector<float> out;
        float x = 0.0F;
        while (ring_->try_pop(x))
            out.push_back(x);
        return out;
    }
    double rate() const { return rate_; }

private:
    std::shared_ptr<OverwritingRing<float>> ring_ =
        std::make_shared<OverwritingRing<float>>(std::size_t{1} << 21);
    std::unique_ptr<voice::AudioStream> stream_;
    double rate_ = 48000;
};

std::vector<std::uint8_t> tone_chunk(std::uint64_t first_frame) {
    std::vector<std::uint8_t> out;
    out.reserve(kChunkFrames * 4);
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        const double t = static_cast<double>(first_frame + i) / kRate;
        const auto v = static_cast<std::int16_t>(
            std::lround(kAmplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * kToneHz * t)));
        const auto u = static_cast<std::uint16_t>(v);
        for (int ch = 0; ch < 2; ++ch) {
            out.push_back(static_cast<std::uint8_t>(u & 0xff));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    return out;
}

double peak(std::span<const float> samples) {
    double p = 0.0;
    for (const float s : samples)
        p = std::max(p, std::abs(static_cast<double>(s)));
    return p;
}

struct SilentRun {
    std::size_t at;
    std::size_t length;
};

// Runs of two zeros or more in a row: the tone never holds two, a stream that ran dry does.
std::vector<SilentRun> silent_runs(std::span<const float> samples) {
    std::vector<SilentRun> runs;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        zeros = samples[i] == 0.0F ? zeros + 1 : 0;
        if (zeros == 2) runs.push_back({i - 1, 0});
        if (zeros >= 2) runs.back().length = zeros;
    }
    return runs;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(RadioAudioE2E, AToneIsHeardDuckedAndItsBandLeadsTheSpectrum) {
    testing::schedule_real_time();
    auto fixture =
        testing::AudioFixture::start(testing::DevicePairs::One, testing::ServerPriority::RealTime);
    ASSERT_TRUE(fixture) << fixture.error();
    auto host = voice::make_cubeb_host();
    Recorder recorder(*host, testing::kSpeakerMonitor);

    // Seven seconds of tone in real-time pace (room for the check below to find a second of it
    // that played without a break), then item 0 (nothing playing) for two seconds.
    constexpr std::size_t kToneChunks = 350;
    constexpr std::size_t kSilentChunks = 100;
    std::atomic<bool> tone_done{false};
    test::TlsTestServer server;
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !c.read_frame()) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < kToneChunks + kSilentChunks && !c.stopping(); ++k) {
            const bool tone = k < kToneChunks;
            if (!tone) tone_done = true;
            c.send(ServerMessage::RadioAudio{kRoom, tone ? 1u : 0u, tone ? k * 20 : 0, kRate, 2,
                                             tone ? tone_chunk(k * kChunkFrames)
                                                  : std::vector<std::uint8_t>{}},
                   0);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
        c.wait_closed();
    });

    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    auto commands = runtime::make_queue<RadioCommand>(rt, 64);
    auto events = runtime::make_queue<RadioEvent>(rt, 256);
    auto worker = runtime::spawn(
        rt,
        radio_worker(
            rt, std::move(commands.receiver), std::move(events.sender),
            RadioWorkerOptions{
                {"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem), server.port()}, host}));
    for (RadioCommand c :
         {RadioCommand(RadioCommand::Reset{kSession}), RadioCommand(RadioCommand::SetVolume{80}),
          RadioCommand(RadioCommand::SetDucked{true}),
          RadioCommand(RadioCommand::SetSpectrum{true}),
          RadioCommand(RadioCommand::NowPlaying{{}, kRoom, kSession, 1}),
          RadioCommand(
              RadioCommand::MediaTicket{1, protocol::SecretString("t"), kSession, kRoom, 0})}) {
        ASSERT_TRUE(commands.sender.try_send(std::move(c)));
    }

    // Drive the worker in real time; its 50 ms spectrum beat runs on the test clock.
    std::vector<float> heard;
    std::vector<RadioEvent::Spectrum> spectra;
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    auto drive = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            rt.io_context().restart();
            rt.io_context().run_one_for(5ms);
            rt.advance(5ms);
            while (auto e = events.receiver.try_receive()) {
                if (auto* s = e->get_if<RadioEvent::Spectrum>()) spectra.push_back(*s);
            }
        }
    };
    const auto hear = [&] {
        const std::vector<float> more = recorder.take();
        heard.insert(heard.end(), more.begin(), more.end());
    };
    // The tone starts once the worker has connected and played its first chunks, which on a
    // busy machine takes a while: the test waits for it at the speaker.
    std::optional<std::size_t> onset;
    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    while (!onset) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no tone at the speaker";
        const std::size_t from = heard.size();
        drive(50ms);
        hear();
        for (std::size_t i = from; !onset && i < heard.size(); ++i) {
            if (std::abs(heard[i]) > kAmplitude * 0.1) onset = i;
        }
    }
    // A second of the tone is judged, from a quarter of a second past its onset. Zeros in a row
    // amid the tone are a playback stream that ran dry (the sound server fills an underrun with
    // silence, as the player does when its queue is empty), which real-time threads may on a
    // loaded machine; the tone never holds two, so the second judged is the first without them.
    const auto second = std::size_t(recorder.rate());
    std::size_t second_at = *onset + second / 4;
    std::size_t zeros = 0;
    for (std::size_t scanned = second_at;;) {
        for (; scanned < heard.size() && scanned < second_at + second; ++scanned) {
            zeros = heard[scanned] == 0.0F ? zeros + 1 : 0;
            if (zeros >= 2) second_at = scanned + 1;
        }
        if (scanned >= second_at + second) break;
        ASSERT_FALSE(tone_done) << "no second of the tone without silence in it";
        drive(50ms);
        hear();
    }
    const double cpu_share =
        (cpu_seconds() - cpu_before) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const std::span<const float> judged(heard.data() + second_at, second);
    EXPECT_GT(testing::tone_share(judged, kToneHz, recorder.rate()), 0.9);
    EXPECT_NEAR(peak(judged), kAmplitude * 0.2, 0.02) << "80 % ducked to a quarter";

    ASSERT_FALSE(spectra.empty());
    const auto& bars = spectra.back().bars;
    const auto top =
        static_cast<std::size_t>(std::max_element(bars.begin(), bars.end()) - bars.begin());
    const auto n = spectrum_fft_size(kRate);
    const auto bin = static_cast<std::uint32_t>(kToneHz * n / kRate);
    const auto band = spectrum_band_edges(kRate, n)[top];
    const bool holds = std::visit(Overloaded{[&](const spectrum_band::Range& r) {
                                                 return r.start_bin <= bin + 1 && bin <= r.end_bin;
                                             },
                                             [&](const spectrum_band::Interpolate& i) {
                                                 return i.bin + 1 >= bin && i.bin <= bin + 1;
                                             },
                                             [](const spectrum_band::Empty&) { return false; }},
                                  band);
    EXPECT_TRUE(holds) << "the loudest bar is " << top;
    EXPECT_EQ(spectra.back().session_number, kSession);
    EXPECT_EQ(spectra.back().generation, 1u);

    // Item 0: the radio falls silent. What played until then is kept to count its breaks.
    while (!tone_done) {
        drive(50ms);
        hear();
    }
    drive(1000ms);
    hear();
    std::size_t tone_end = heard.size();
    while (tone_end > *onset && std::abs(heard[tone_end - 1]) <= kAmplitude * 0.1)
        --tone_end;
    const auto runs = silent_runs({heard.data() + *onset, tone_end - *onset});
    const auto before = std::count_if(
        runs.begin(), runs.end(), [&](const SilentRun& r) { return *onset + r.at < second_at; });
    std::string breaks = "judged second starts " +
                         std::to_string((second_at - *onset) * 1000 / second) +
                         " ms into the tone; silent runs before it " + std::to_string(before) +
                         ", in the " + std::to_string((tone_end - *onset) * 1000 / second) +
                         " ms of tone " + std::to_string(runs.size()) + " (at ms, zeros):";
    for (const auto& r : runs)
        breaks += " " + std::to_string(r.at * 1000 / second) + "(" + std::to_string(r.length) + ")";
    std::cout << breaks << "\n";
    EXPECT_LE(runs.size(), kMostSilentRuns) << breaks;
    drive(500ms);
    const auto silent = recorder.take();
    ASSERT_FALSE(silent.empty());
    EXPECT_LT(peak(silent), 0.01);

    std::cout << "process CPU share while streaming: " << cpu_share * 100.0 << " % of one core\n";
    commands.sender = {};
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!worker.is_finished() && std::chrono::steady_clock::now() < until)
        drive(10ms);
    EXPECT_TRUE(worker.is_finished());
    server.stop();
}

}  // namespace
}  // namespace lorvane::radio
