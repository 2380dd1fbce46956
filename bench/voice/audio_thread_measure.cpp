// Measures the voice audio thread against a private PulseAudio and X server: its CPU share while
// the push-to-talk key is held and a tone is captured, and the delay from the tone's onset at the
// microphone feed to the first encoded frame that carries it. Run from a Release build.
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"
#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/thread_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

// Prints the reason to stderr and gives back 1, so that main can leave with "return fail(...)" at
// each step that goes wrong.
int fail(const std::string& what) {
    std::fprintf(stderr, "audio_thread_measure: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main() {
    auto fixture = testing::AudioFixture::start();
    if (!fixture) return fail(fixture.error());
    auto host = voice::make_cubeb_host();
    auto tone = testing::TonePlayer::start(*host, testing::kFeedSink);
    if (!tone) return fail(tone.error());

    runtime::Runtime rt{runtime::test_clock};
    auto [etx, erx] = runtime::make_queue<voice::AudioEvent>(rt, 32);
    auto audio = voice::start_audio_thread(rt, std::move(etx));
    if (!audio) return fail(audio.error());
    // Waits for the first event that pick accepts and drops the ones before it. The deadline is
    // set once on entry, so skipped events don't extend the 10 s. An empty result means that the
    // time ran out or the receive came back empty.
    auto next = [&](auto pick) -> std::optional<voice::AudioEvent> {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            auto e = erx.receive_blocking_for(until - Clock::now());
            if (!e) return std::nullopt;
            if (pick(*e)) return std::move(*e);
        }
        return std::nullopt;
    };
    (void)audio->commands.try_send(
        voice::AudioCommand::Start{1, "F9", std::string(testing::kFeedMonitor),
                                   std::string(testing::kSpeakerSink), false, false});
    if (!next([](auto& e) { return e.template is<voice::AudioEvent::Started>(); })) {
        return fail("the session did not start");
    }
    // One xdotool process holds the key for 60 s, which has to outlast all the rounds and the CPU
    // window below. The key is the one named in the Start command.
    auto key =
        (*fixture)->spawn_on_display({"xdotool", "keydown", "F9", "sleep", "60", "keyup", "F9"});
    if (!key) return fail(key.error());
    if (!next([](auto& e) {
            auto* t = e.template get_if<voice::AudioEvent::TalkStateChanged>();
            return t && t->talking;
        })) {
        return fail("the key was not seen");
    }

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48'000, 1, &error);
    // Takes the next frame event and sets peak to its loudest decoded sample. Opus decoding
    // carries state from frame to frame, so the silent frames go through the same decoder too. An
    // empty payload, or one that doesn't decode to 960 samples (20 ms at 48 kHz), leaves peak at 0
    // and counts as silence.
    auto next_frame = [&](float& peak) -> std::optional<voice::AudioEvent::Frame> {
        auto e = next([](auto& e) { return e.template is<voice::AudioEvent::Frame>(); });
        if (!e) return std::nullopt;
        auto frame = *e->template get_if<voice::AudioEvent::Frame>();
        std::vector<float> pcm(960);
        peak = 0.0f;
        if (!frame.payload.empty() &&
            opus_decode_float(decoder, frame.payload.data(),
                              static_cast<opus_int32>(frame.payload.size()), pcm.data(), 960,
                              0) == 960) {
            for (float v : pcm)
                peak = std::max(peak, std::fabs(v));
        }
        return frame;
    };

    // Onset to first frame: the tone goes on after 400 ms of silence, ten times.
    std::vector<double> to_event_ms, to_capture_ms;
    for (int round = 0; round < 10; ++round) {
        (*tone)->set(false);
        const auto quiet_until = Clock::now() + 400ms;
        float peak = 0.0f;
        // Frames are taken during the silence as well, so that old ones don't pile up in the queue
        // and get measured in place of the first frame with the tone.
        while (Clock::now() < quiet_until) {
            if (!next_frame(peak)) return fail("frames stopped");
        }
        (*tone)->set(true);
        for (;;) {
            auto frame = next_frame(peak);
            if (!frame) return fail("frames stopped");
            const auto onset = (*tone)->onset();
            // Frames captured before the tone reached the feed still arrive after set(true). They
            // are passed over until an onset is known and the decoded peak reaches 0.1.
            if (!onset || peak < 0.1f) continue;
            // This delay runs until the event has been received and decoded here; the next one
            // ends at the capture instant stored in the frame.
            to_event_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - *onset).count());
            to_capture_ms.push_back(
                std::chrono::duration<double, std::milli>(frame->captured_at - *onset).count());
            break;
        }
    }

    // CPU share while talking with the tone on.
    const auto window = 5s;
    const auto before = testing::thread_cpu_ns("lorvane-voice-a");
    const auto start = Clock::now();
    std::size_t frames = 0;
    float peak = 0.0f;
    // Keeps emptying the queue while the CPU time adds up. The decoding runs on this thread, so it
    // is not part of the audio thread's share.
    while (Clock::now() - start < window) {
        if (!next_frame(peak)) return fail("frames stopped");
        ++frames;
    }
    // The real elapsed time is used instead of the window, because the last wait for a frame can
    // run past 5 s.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = testing::thread_cpu_ns("lorvane-voice-a");
    opus_decoder_destroy(decoder);

    // Sorts its own copy. With ten values the median is v[5], the sixth smallest. The list must
    // not be empty.
    auto stats = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.1f ms, min %.1f ms, max %.1f ms",
                      v[v.size() / 2], v.front(), v.back());
        return std::string(text);
    };
    std::printf("onset to first encoded frame event: %s\n", stats(to_event_ms).c_str());
    std::printf("onset to the frame's capture instant: %s\n", stats(to_capture_ms).c_str());
    // CPU nanoseconds become seconds and are divided by the wall time: 50,000,000 ns over 5.0 s
    // prints as 1.00%.
    std::printf("audio thread CPU while talking: %.2f%% of one core (%zu frames in %.1f s)\n",
                100.0 * static_cast<double>(after - before) / 1e9 / wall, frames, wall);

    (void)(*fixture)->spawn_on_display({"xdotool", "keyup", "F9"});
    key->stop();
    // Dropping the command sender comes before the join. The events still under way are read until
    // a receive comes back empty, at the latest after 5 s without one.
    audio->commands.reset();
    while (erx.receive_blocking_for(5s)) {
    }
    audio->join();
    return 0;
}
