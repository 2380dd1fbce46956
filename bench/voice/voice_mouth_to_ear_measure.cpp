// Measures mouth-to-ear latency between two voice clients on loopback: voice workers with their
// real audio threads on a private PulseAudio, joined through the QUIC relay peer. Alice holds her
// push-to-talk key (a fake key source), then a tone starts on her microphone feed; the latency is
// from the tone's onset at the feed to its onset at Bob's speaker monitor, for 40 spurts (about a
// minute of session). It also gives the audio threads' CPU share while Alice talks, and counts
// the breaks in the tone at Bob's speaker: a dropped, repeated or late frame, or a playback
// underrun, moves the tone's phase or silences it. The audio threads' traces split the delay into
// its stages: capture (beyond the frame's own 20 ms), the frame, network and queue, the mixing
// slot (play-out delay and the wait for the slot), the codec's look-ahead, and playback (the
// playback queue ahead of the frame, then the device and the sound server).
//
//   voice_mouth_to_ear_measure [--pin CPU] [--real-time-server]
//
// --pin CPU keeps both clients (every thread they start) on that one core; the sound server
// stays free. --real-time-server runs the sound server with real-time priority, as a desktop
// runs it. Run from a Release build.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/fake_key_source.hpp"
#include "support/thread_cpu.hpp"
#include "support/voice_room.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;
using voice::VoiceEvent;

constexpr int kSpurts = 40;
constexpr auto kLimit = 10s;
constexpr auto kToneLength = 800ms;
// A whole number of periods in 88 samples at 48 kHz, but not in a 20 ms frame (960 samples):
// a frame dropped or played twice moves the phase by 66 degrees.
constexpr std::size_t kTonePeriod = 44;
constexpr double kRate = 48'000.0;
constexpr double kToneHz = kRate / kTonePeriod;
// What is looked at for breaks: the last 600 ms of the tone at Bob's speaker, well past its
// onset there.
constexpr std::size_t kCheckedSamples = 28'800;
constexpr auto kAudioThread = "lorvane-voice-a";
constexpr std::uint32_t kSeed = 30'011;

int fail(const std::string& what) {
    std::fprintf(stderr, "voice_mouth_to_ear_measure: %s\n", what.c_str());
    return 1;
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kLimit) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples)
        p = std::max(p, std::fabs(v));
    return p;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double at_share(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

std::string stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "median %.1f ms, p95 %.1f ms (min %.1f, max %.1f, n %zu)",
                  at(0.5), at(0.95), v.front(), v.back(), v.size());
    return text;
}

// The running time of each audio thread, by thread id.
std::map<int, std::uint64_t> audio_thread_cpu() {
    std::map<int, std::uint64_t> out;
    for (const auto& [tid, t] : testing::thread_cpu_times())
        if (t.name == kAudioThread) out[tid] = t.ns;
    return out;
}

std::vector<voice::AudioTraceRecord> drain(voice::AudioTrace& trace) {
    std::vector<voice::AudioTraceRecord> out;
    while (auto r = trace.next())
        out.push_back(*r);
    return out;
}

// One spurt's delay split into its stages, in ms; they add up to the whole.
struct Stages {
    double capture = 0.0;
    double frame = 20.0;
    double network = 0.0;
    double slot = 0.0;
    double codec = 0.0;
    double queue = 0.0;
    double device = 0.0;
    // While the tone played at Bob's: device buffers that found the playback queue empty, and
    // Alice's packets that reached Bob after the slot that was to play them.
    std::uint64_t underruns = 0;
    int late = 0;
    // Alice's frames from the onset's on that never reached Bob.
    int missing = 0;
    // Samples of Alice's spurt lost to the audio thread's own rules on age and gaps.
    std::uint64_t dropped = 0;
};

constexpr double kSampleMs = 1000.0 / kRate;

// From the two traces of a spurt and the tone's onsets at Alice's feed and Bob's speaker: the
// first loud frame Alice encoded, its packet's arrival at Bob, and the first loud frame Bob
// mixed (the frame itself or the next one, as the codec's look-ahead moves the onset on).
std::optional<Stages> split(const std::vector<voice::AudioTraceRecord>& alice,
                            const std::vector<voice::AudioTraceRecord>& bob, Clock::time_point feed,
                            Clock::time_point ear) {
    using Kind = voice::AudioTraceRecord::Kind;
    auto encoded = std::find_if(alice.begin(), alice.end(), [](const auto& r) {
        return r.kind == Kind::Encoded && r.loud_at >= 0;
    });
    if (encoded == alice.end()) return std::nullopt;
    auto arrived = std::find_if(bob.begin(), bob.end(), [&](const auto& r) {
        return r.kind == Kind::Arrived && r.sequence == encoded->sequence;
    });
    if (arrived == bob.end()) return std::nullopt;
    auto mixed = std::find_if(
        arrived, bob.end(), [](const auto& r) { return r.kind == Kind::Mixed && r.loud_at >= 0; });
    if (mixed == bob.end() || mixed->device_rate == 0) return std::nullopt;
    const double p = encoded->loud_at * kSampleMs;
    const double q = mixed->loud_at * kSampleMs;
    const bool next_frame = mixed->loud_at < encoded->loud_at;
    Stages stages;
    stages.capture = ms(encoded->at - feed) - (stages.frame - p);
    stages.network = ms(arrived->at - encoded->at);
    stages.slot = ms(mixed->at - arrived->at) - (next_frame ? stages.frame : 0.0);
    stages.codec = q - p + (next_frame ? stages.frame : 0.0);
    stages.queue = 1000.0 * mixed->queued / mixed->device_rate;
    stages.device = ms(ear - mixed->at) - q - stages.queue;
    // Slot k after the one that played the onset's frame plays sequence F + k.
    const auto first_slot = next_frame ? mixed - 1 : mixed;
    std::vector<Clock::time_point> slots;
    std::uint64_t first_underruns = mixed->underruns, last_underruns = mixed->underruns;
    for (auto it = first_slot; it != bob.end(); ++it) {
        if (it->kind != Kind::Mixed) continue;
        slots.push_back(it->at);
        last_underruns = it->underruns;
    }
    stages.underruns = last_underruns - first_underruns;
    std::vector<bool> arrived_in_time(slots.size(), false);
    for (const auto& r : bob) {
        if (r.kind != Kind::Arrived) continue;
        const auto k = static_cast<std::int32_t>(r.sequence - encoded->sequence);
        if (k < 0 || static_cast<std::size_t>(k) >= slots.size()) continue;
        arrived_in_time[static_cast<std::size_t>(k)] = true;
        if (r.at > slots[static_cast<std::size_t>(k)]) ++stages.late;
    }
    // Only up to the last frame Alice encoded.
    std::uint32_t last_sent = encoded->sequence;
    for (const auto& r : alice)
        if (r.kind == Kind::Encoded) last_sent = r.sequence;
    for (std::size_t k = 0; k < slots.size() && k <= last_sent - encoded->sequence; ++k)
        stages.missing += arrived_in_time[k] ? 0 : 1;
    for (auto it = encoded; it != alice.end(); ++it)
        if (it->kind == Kind::Dropped) stages.dropped += it->queued;
    return stages;
}

void print_stages(const std::vector<Stages>& all) {
    struct Row {
        const char* name;
        double Stages::*field;
    };
    const Row rows[] = {
        {"capture (beyond the frame)", &Stages::capture},
        {"frame (20 ms of samples)", &Stages::frame},
        {"network and queue", &Stages::network},
        {"mixing slot (60 ms + wait)", &Stages::slot},
        {"codec look-ahead", &Stages::codec},
        {"playback queue ahead", &Stages::queue},
        {"device and sound server", &Stages::device},
    };
    std::printf("stages of the delay (%zu spurts), ms:\n", all.size());
    std::printf("  %-28s %7s %7s %7s\n", "stage", "mean", "median", "p95");
    std::vector<double> sums(all.size(), 0.0);
    for (const auto& row : rows) {
        std::vector<double> v;
        for (std::size_t i = 0; i < all.size(); ++i) {
            v.push_back(all[i].*row.field);
            sums[i] += all[i].*row.field;
        }
        std::printf("  %-28s %7.1f %7.1f %7.1f\n", row.name, mean(v), at_share(v, 0.5),
                    at_share(v, 0.95));
    }
    std::printf("  %-28s %7.1f %7.1f %7.1f\n", "sum", mean(sums), at_share(sums, 0.5),
                at_share(sums, 0.95));
    // What lies beyond the fixed part (the frame, the play-out delay with the wait for the slot,
    // and the codec's look-ahead): the handing over of capture, the network and the playback path.
    std::vector<double> beyond;
    for (const auto& p : all)
        beyond.push_back(p.capture + p.network + p.queue + p.device);
    std::printf("  %-28s %7.1f %7.1f %7.1f\n", "beyond frame, slot and codec", mean(beyond),
                at_share(beyond, 0.5), at_share(beyond, 0.95));
    std::uint64_t underruns = 0, dropped = 0;
    int late = 0, missing = 0;
    for (const auto& p : all) {
        underruns += p.underruns;
        late += p.late;
        missing += p.missing;
        dropped += p.dropped;
    }
    std::printf(
        "while the tone played at Bob's: %llu device buffers found the playback queue "
        "empty; %d packets missed their mixing slot, %d never came; Alice's rules on "
        "age and gaps dropped %llu samples\n",
        static_cast<unsigned long long>(underruns), late, missing,
        static_cast<unsigned long long>(dropped));
}

voice::AudioStarter traced_audio_thread(platform::KeySourceFactory keys,
                                        std::shared_ptr<voice::AudioTrace> trace) {
    return [keys = std::move(keys), trace = std::move(trace)](
               runtime::Runtime& rt, runtime::Sender<voice::AudioEvent> events) {
        return voice::start_audio_thread(rt, std::move(events),
                                         voice::AudioThreadOptions{nullptr, keys, nullptr, trace});
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> pin;
    auto priority = testing::ServerPriority::Ordinary;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) {
            pin = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--real-time-server") == 0) {
            priority = testing::ServerPriority::RealTime;
        } else {
            return fail("usage: voice_mouth_to_ear_measure [--pin CPU] [--real-time-server]");
        }
    }
    auto fixture = testing::AudioFixture::start(testing::DevicePairs::Two, priority);
    if (!fixture) return fail(fixture.error());
    // The tone and the two recorders have a context of their own, started before the pin: the
    // mouth and the ears are not on the clients' core, so that the clients' load does not move
    // the instants at which the recorders see the onsets.
    auto host = voice::make_cubeb_host();
    auto mouth = testing::TonePlayer::start(*host, testing::kFeedSink, kToneHz);
    if (!mouth) return fail(mouth.error());
    auto feed = testing::ToneRecorder::start(*host, testing::kFeedMonitor);
    if (!feed) return fail(feed.error());
    auto ears = testing::ToneRecorder::start(*host, testing::kSpeakerMonitor);
    if (!ears) return fail(ears.error());
    if (pin) {
        // Every thread started from here on (workers, audio and key threads, the device layer's
        // threads of both clients) inherits it; the sound server is a process of its own.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*pin, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return fail("cannot pin to that core");
    }
    testing::FakeKeySource alice_keys;
    testing::FakeKeySource bob_keys;
    auto alice_trace = std::make_shared<voice::AudioTrace>();
    auto bob_trace = std::make_shared<voice::AudioTrace>();
    auto room = testing::VoiceRoom::start({
        {"alice", 10, std::string(testing::kFeedMonitor), std::string(testing::kSpeakerSink2),
         traced_audio_thread(alice_keys.factory(), alice_trace)},
        {"bob", 11, std::string(testing::kFeedMonitor2), std::string(testing::kSpeakerSink),
         traced_audio_thread(bob_keys.factory(), bob_trace)},
    });
    if (!room) return fail(room.error());

    auto transmitting = [&](bool on) {
        return (*room)->saw(0, VoiceEvent::Transmitting{testing::VoiceRoom::kGeneration, on},
                            kLimit);
    };
    std::vector<double> from_feed, from_write, bed;
    std::vector<Stages> stages;
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> phase(0, 19'999);
    int untraced = 0;
    std::map<int, std::uint64_t> cpu_talking;
    Clock::duration talking_wall{};
    int breaks = 0;
    int feed_breaks = 0;
    int spurts_with_breaks = 0;
    for (int spurt = 0; spurt < kSpurts; ++spurt) {
        const auto cpu_before = audio_thread_cpu();
        const auto wall_before = Clock::now();
        (void)drain(*alice_trace);
        (void)drain(*bob_trace);
        // The key goes down at a random point of Bob's 20 ms mixing schedule: waiting for his
        // speaker to fall silent would otherwise tie every spurt to the same point of it, and
        // with it the wait for the mixing slot.
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        alice_keys.press("F9");
        if (!transmitting(true)) return fail("Alice did not transmit");
        std::this_thread::sleep_for(100ms);
        (*feed)->arm();
        (*ears)->arm();
        (*mouth)->set(true);
        if (!eventually(
                [&] { return (*ears)->onset() && (*feed)->onset() && (*mouth)->onset(); })) {
            return fail("the tone did not reach Bob's speaker in spurt " + std::to_string(spurt));
        }
        from_feed.push_back(ms(*(*ears)->onset() - *(*feed)->onset()));
        from_write.push_back(ms(*(*ears)->onset() - *(*mouth)->onset()));
        bed.push_back(ms(*(*feed)->onset() - *(*mouth)->onset()));
        std::this_thread::sleep_until(*(*mouth)->onset() + kToneLength);
        const auto split_stages =
            split(drain(*alice_trace), drain(*bob_trace), *(*feed)->onset(), *(*ears)->onset());
        if (split_stages) {
            stages.push_back(*split_stages);
        } else {
            ++untraced;
        }
        const int found = testing::tone_breaks((*ears)->last(kCheckedSamples), kTonePeriod);
        const int at_feed = testing::tone_breaks((*feed)->last(kCheckedSamples), kTonePeriod);
        feed_breaks += at_feed;
        breaks += found;
        spurts_with_breaks += found > 0 ? 1 : 0;
        if (found > 0 && split_stages) {
            std::printf(
                "spurt %d: %d breaks; %d at Alice's feed, %llu samples dropped by Alice's "
                "rules, %llu empty playback buffers, %d late and %d missing packets\n",
                spurt, found, at_feed, static_cast<unsigned long long>(split_stages->dropped),
                static_cast<unsigned long long>(split_stages->underruns), split_stages->late,
                split_stages->missing);
        }
        (*mouth)->set(false);
        alice_keys.release("F9");
        const auto cpu_after = audio_thread_cpu();
        talking_wall += Clock::now() - wall_before;
        for (const auto& [tid, ns] : cpu_after) {
            if (auto it = cpu_before.find(tid); it != cpu_before.end()) {
                cpu_talking[tid] += ns - it->second;
            }
        }
        if (!transmitting(false)) return fail("Alice did not stop transmitting");
        if (!eventually([&] { return peak((*ears)->last(4'800)) < 0.01f; })) {
            return fail("Bob's speaker did not fall silent");
        }
        std::this_thread::sleep_for(300ms);
    }
    std::printf("mouth-to-ear, tone onset at Alice's feed to onset at Bob's speaker monitor: %s\n",
                stats(from_feed).c_str());
    std::printf("  from the tone's first write into the feed sink: %s\n",
                stats(from_write).c_str());
    std::printf("  the test bed's own feed delay (write to feed monitor): %s\n",
                stats(bed).c_str());
    std::printf("  floor: 20 ms frames + 60 ms play-out delay + 0-20 ms to the mixing slot\n");
    const double wall_s = std::chrono::duration<double>(talking_wall).count();
    std::printf("audio threads' CPU while Alice talks (%.1f s):", wall_s);
    for (const auto& [tid, ns] : cpu_talking)
        std::printf(" %.2f%%", 100.0 * static_cast<double>(ns) / 1e9 / wall_s);
    std::printf(" of one core (one per client)\n");
    std::printf(
        "breaks in the tone at Bob's speaker (dropped, repeated or silent stretches): %d in "
        "%d of %d spurts, %.1f s of tone checked%s\n",
        breaks, spurts_with_breaks, kSpurts, kSpurts * static_cast<double>(kCheckedSamples) / kRate,
        pin ? (", both clients on core " + std::to_string(*pin)).c_str() : "");
    std::printf("  breaks already in the tone at Alice's feed (the test bed's own): %d\n",
                feed_breaks);
    std::printf("sound server: %s priority\n",
                priority == testing::ServerPriority::RealTime ? "real-time" : "ordinary");
    if (!stages.empty()) print_stages(stages);
    if (untraced > 0) std::printf("  (%d spurts could not be split)\n", untraced);
    return 0;
}
