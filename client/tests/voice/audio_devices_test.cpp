/*
 * Checks how audio devices are found and opened, and what the capture and playback callbacks do
 * with samples, all against a fake audio host. Opening a stream looks up the device, checks its
 * configuration, builds the stream and starts it; the tests make each of these steps fail in turn.
 * The sample tests skip the host and call the callbacks directly with a small FIFO. Gate, talk
 * counter and failure state live in shared flags, through which the test steers a running stream
 * and sees what a stream error changed.
 */
#include "audio/devices/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_audio_host.hpp"

namespace lorvane::voice {
namespace {

using lorvane::testing::fake_device;
using lorvane::testing::FakeAudioHost;
using lorvane::testing::FakeDeviceSpec;
using ::testing::ElementsAre;

const Instant T0 = Instant{} + std::chrono::seconds(1000);

// A fresh set for each use, with the talk counter at 0, so that no gate or failure state leaks
// from one case into the next.
struct Flags {
    CaptureFlags flags = new_capture_flags(new_flag(), new_counter(), new_flag());
};

TEST(AudioDevices, FindsByExactNameOrDefaultAndSkipsUnreadableNames) {
    FakeAudioHost host;
    auto unreadable = fake_device("");
    // This device comes first in the list, so a lookup or listing that gave up at an unreadable
    // name would never reach the others.
    unreadable.name_fails = true;
    host.add_device(Direction::Input, unreadable);
    host.add_device(Direction::Input, fake_device("USB Mic"));
    host.add_device(Direction::Input, fake_device("Built-in Mic"), true);
    host.add_device(Direction::Output, fake_device("Speakers"));

    auto named = find_audio_device(host, std::string("USB Mic"), true);
    ASSERT_TRUE(named);
    EXPECT_EQ(*(*named)->name(), "USB Mic");
    // No name means the host's default, which is the device added with `true` and not the first
    // readable one.
    auto by_default = find_audio_device(host, std::nullopt, true);
    ASSERT_TRUE(by_default);
    EXPECT_EQ(*(*by_default)->name(), "Built-in Mic");

    auto wrong_case = find_audio_device(host, std::string("usb mic"), true);
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error(), "Audio device not found: usb mic");
    // Names are per direction.
    EXPECT_EQ(find_audio_device(host, std::string("Speakers"), true).error(),
              "Audio device not found: Speakers");
    // An output does exist here, but none was added as the default, and the lookup does not fall
    // back to it.
    EXPECT_EQ(find_audio_device(host, std::nullopt, false).error(), "No audio output available");
    FakeAudioHost empty;
    EXPECT_EQ(find_audio_device(empty, std::nullopt, true).error(), "No microphone available");

    EXPECT_THAT(*list_device_names(host, true), ElementsAre("USB Mic", "Built-in Mic"));
    EXPECT_THAT(*list_device_names(host, false), ElementsAre("Speakers"));
}

TEST(AudioDevices, EnumerationFailuresPassTheLayersTextThrough) {
    FakeAudioHost host;
    host.fail_enumeration(Direction::Input, "A backend-specific error has occurred: gone");
    EXPECT_EQ(list_device_names(host, true).error(), "A backend-specific error has occurred: gone");
    EXPECT_EQ(find_audio_device(host, std::string("Mic"), true).error(),
              "A backend-specific error has occurred: gone");
    // The failure was set for inputs only, so outputs can still be listed.
    EXPECT_TRUE(list_device_names(host, false));
}

// A configuration and the error expected from each direction. The test branches on `capture_error`
// alone, so both errors must be set or both left empty.
struct ConfigCase {
    StreamConfig config;
    std::optional<std::string_view> capture_error;
    std::optional<std::string_view> playback_error;
};

TEST(AudioDevices, RateAndChannelLimitsComeBeforeTheFormat) {
    // The accepted rows sit on the limits, 8,000 and 192,000 Hz and 1 and 8 channels, and the
    // refused ones just past them. The 4,000 Hz I24 row breaks two rules at once and must report
    // the range, which fixes the order of the checks.
    const ConfigCase cases[] = {
        {{8'000, 1, SampleFormat::I16}, std::nullopt, std::nullopt},
        {{192'000, 8, SampleFormat::F32}, std::nullopt, std::nullopt},
        {{44'100, 2, SampleFormat::U16}, std::nullopt, std::nullopt},
        {{7'999, 1, SampleFormat::F32}, kDeviceRangeUnsupported, kDeviceRangeUnsupported},
        {{192'001, 1, SampleFormat::F32}, kDeviceRangeUnsupported, kDeviceRangeUnsupported},
        {{48'000, 0, SampleFormat::F32}, kDeviceRangeUnsupported, kDeviceRangeUnsupported},
        {{48'000, 9, SampleFormat::F32}, kDeviceRangeUnsupported, kDeviceRangeUnsupported},
        {{4'000, 2, SampleFormat::I24}, kDeviceRangeUnsupported, kDeviceRangeUnsupported},
        {{48'000, 2, SampleFormat::I24}, kMicrophoneFormatUnsupported, kOutputFormatUnsupported},
        {{48'000, 2, SampleFormat::I32}, kMicrophoneFormatUnsupported, kOutputFormatUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.sample_rate);
        FakeAudioHost host;
        host.add_device(Direction::Input, fake_device("Mic", c.config), true);
        host.add_device(Direction::Output, fake_device("Out", c.config), true);
        Flags f;
        auto capture = open_audio_stream(host, std::nullopt, f.flags);
        auto playback = open_playback_stream(host, std::nullopt, false, f.flags);
        if (c.capture_error) {
            ASSERT_FALSE(capture);
            EXPECT_EQ(capture.error(), *c.capture_error);
            ASSERT_FALSE(playback);
            EXPECT_EQ(playback.error(), *c.playback_error);
            // The refusal comes before anything is built, so the host has seen no stream.
            EXPECT_TRUE(host.streams().empty());
        } else {
            ASSERT_TRUE(capture);
            ASSERT_TRUE(playback);
            EXPECT_EQ(capture->sample_rate, c.config.sample_rate);
            // A tenth of a second in mono samples, whatever the channel count: 8,000 Hz gives 800
            // and 192,000 Hz with 8 channels gives 19,200.
            EXPECT_EQ(capture->fifo->capacity(), c.config.sample_rate / 10);
            EXPECT_EQ(playback->fifo->capacity(), c.config.sample_rate / 10);
            ASSERT_EQ(host.streams().size(), 2u);
            // Capture was opened first, so its stream is at index 0.
            EXPECT_EQ(host.streams()[0]->config, c.config);
            EXPECT_TRUE(host.streams()[0]->playing);
        }
    }
}

TEST(AudioDevices, FifosHoldOneTenthOfASecondAt44100) {
    FakeAudioHost host;
    host.add_device(Direction::Input, fake_device("Mic", {44'100, 2, SampleFormat::I16}), true);
    host.add_device(Direction::Output, fake_device("Out", {44'100, 2, SampleFormat::I16}), true);
    Flags f;
    EXPECT_EQ(open_audio_stream(host, std::nullopt, f.flags)->fifo->capacity(), 4'410u);
    EXPECT_EQ(open_playback_stream(host, std::nullopt, true, f.flags)->fifo->capacity(), 4'410u);
}

TEST(AudioDevices, BuildAndStartFailuresReportTheLayersTextAndLeaveNoStream) {
    FakeAudioHost host;
    host.add_device(Direction::Input, fake_device("Mic"), true);
    host.add_device(Direction::Output, fake_device("Out"), true);
    auto broken = fake_device("Broken");
    // The device can be found by name, but asking for its configuration fails.
    broken.config_error = std::string(kDeviceGone);
    host.add_device(Direction::Input, broken);
    Flags f;
    EXPECT_EQ(open_audio_stream(host, std::string("Broken"), f.flags).error(), kDeviceGone);

    // Building still succeeds and only starting fails, so the host records both streams; each must
    // have been released again by the time the error is returned.
    host.fail_play(std::string(kStreamDeviceGone));
    EXPECT_EQ(open_audio_stream(host, std::nullopt, f.flags).error(), kStreamDeviceGone);
    EXPECT_EQ(open_playback_stream(host, std::nullopt, false, f.flags).error(), kStreamDeviceGone);
    ASSERT_EQ(host.streams().size(), 2u);
    EXPECT_TRUE(host.streams()[0]->released);
    EXPECT_TRUE(host.streams()[1]->released);

    host.fail_build(std::string(kStreamConfigUnsupported));
    EXPECT_EQ(open_audio_stream(host, std::nullopt, f.flags).error(), kStreamConfigUnsupported);
    // A failed build adds no stream to the two from before. The start failure is still set as
    // well, but the build comes first and its text is the one reported.
    EXPECT_EQ(host.streams().size(), 2u);
}

// The capture callback with the gate open and the talk spurt already armed.
template <class S>
std::vector<float> capture_once(std::vector<S> buffer, std::uint16_t channels) {
    Flags f;
    f.flags.capture_open->store(true);
    auto fifo = std::make_shared<CaptureFifo>(16);
    // The leading `true` and 0 stand for a spurt already armed at counter 0, which matches the
    // fresh counter, so the first buffer is kept instead of discarded.
    CaptureCallbackState state{true,
                               0,
                               f.flags.capture_open,
                               f.flags.talk_counter,
                               f.flags.device_failed,
                               f.flags.audio_stop,
                               fifo,
                               channels};
    capture_callback<S>(state, buffer, T0);
    std::vector<float> out;
    while (auto s = fifo->pop()) {
        EXPECT_EQ(s->captured_at, T0);
        out.push_back(s->sample);
    }
    return out;
}

TEST(AudioDevices, CaptureMixesEachFrameToAClampedFiniteMean) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THAT(capture_once<float>({1.0f, -1.0f}, 2), ElementsAre(0.0f));
    // The sum, -65536, does not fit in 16 bits, so the mean has to be taken in a wider type:
    // -65536 / 2 / 32768 = -1.
    EXPECT_THAT(capture_once<std::int16_t>({-32768, -32768}, 2), ElementsAre(-1.0f));
    EXPECT_THAT(capture_once<std::int16_t>({16384, 0}, 1), ElementsAre(0.5f, 0.0f));
    // Unsigned samples are centred on 32768, so 49152 becomes (49152 - 32768) / 32768 = 0.5.
    EXPECT_THAT(capture_once<std::uint16_t>({32768, 0, 49152}, 1), ElementsAre(0.0f, -1.0f, 0.5f));
    // Values that are not finite become silence rather than full scale; finite ones beyond the
    // range are clamped.
    EXPECT_THAT(capture_once<float>({nan, inf, -inf, 3.0f, -3.0f}, 1),
                ElementsAre(0.0f, 0.0f, 0.0f, 1.0f, -1.0f));
    // Adding the two infinities would give NaN, which must not reach the FIFO.
    EXPECT_THAT(capture_once<float>({inf, -inf}, 2), ElementsAre(0.0f));
    // A trailing partial frame is ignored.
    EXPECT_THAT(capture_once<float>({0.5f, 0.5f, 0.25f, 0.25f, 0.9f}, 2), ElementsAre(0.5f, 0.25f));
    EXPECT_TRUE(capture_once<float>({}, 2).empty());
}

TEST(AudioDevices, EveryTalkSpurtStartsWithOneDiscardedBuffer) {
    FakeAudioHost host;
    host.add_device(Direction::Input, fake_device("Mic", {48'000, 1, SampleFormat::F32}), true);
    Flags f;
    auto capture = open_audio_stream(host, std::nullopt, f.flags);
    ASSERT_TRUE(capture);
    auto& stream = *host.streams().at(0);
    const std::vector<float> buffer = {0.5f, 0.5f};
    auto feed = [&](Instant t) { stream.feed(std::span<const float>(buffer), t); };

    feed(T0);  // gate shut
    f.flags.capture_open->store(true);
    feed(T0);  // arming buffer
    EXPECT_EQ(capture->fifo->size(), 0u);
    feed(T0 + std::chrono::milliseconds(1));
    EXPECT_EQ(capture->fifo->size(), 2u);
    // Samples carry the counter of their spurt. This pop leaves one sample behind, which the sizes
    // below include.
    EXPECT_EQ(capture->fifo->pop()->talk_counter, 0u);

    // A new spurt (the counter moved) is armed anew; so is one after the gate was shut.
    f.flags.talk_counter->fetch_add(2);
    // This buffer only arms the new spurt and the next adds two samples, so the size goes from 1
    // to 3.
    feed(T0);
    feed(T0);
    EXPECT_EQ(capture->fifo->size(), 3u);
    f.flags.capture_open->store(false);
    // The counter does not move this time, so the callback can learn of the pause only from a
    // buffer fed while the gate is shut.
    feed(T0);
    f.flags.capture_open->store(true);
    feed(T0);
    EXPECT_EQ(capture->fifo->size(), 3u);
    feed(T0);
    EXPECT_EQ(capture->fifo->size(), 5u);

    // A failure or the stop shuts the gate too.
    f.flags.device_failed->store(true);
    feed(T0);
    EXPECT_EQ(capture->fifo->size(), 5u);
}

TEST(AudioDevices, PlaybackTakesOneSamplePerGroupAndWritesItToEveryChannel) {
    auto fifo = std::make_shared<PlaybackFifo>(16);
    // Five channels, so the 12 output slots are two full groups and a partial one of two. The
    // partial group takes a sample of its own, which leaves one of the four in the FIFO.
    PlaybackCallbackState state{fifo, new_flag(false), 5};
    for (float x : {0.1f, 0.2f, 0.3f, 0.4f})
        fifo->push(x);
    // Filled with a value that is never queued, so a slot the callback failed to write would show.
    std::vector<float> out(12, 9.0f);
    playback_callback<float>(state, out);
    EXPECT_THAT(
        out, ElementsAre(0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.3f, 0.3f));
    EXPECT_EQ(fifo->size(), 1u);

    // The last sample, then an empty FIFO: silence.
    std::vector<std::uint16_t> u16(7, 1);
    playback_callback<std::uint16_t>(state, u16);
    // 0.4 x 32768 = 13107.2, truncated, with the top bit inverted.
    EXPECT_THAT(u16, ElementsAre(45875, 45875, 45875, 45875, 45875, 32768, 32768));
}

TEST(AudioDevices, PlaybackConvertsWithClampingAndSilencesWhileConsuming) {
    auto fifo = std::make_shared<PlaybackFifo>(16);
    auto silenced = new_flag(false);
    PlaybackCallbackState state{fifo, silenced, 1};
    // 1.0 x 32768 is one more than a 16-bit sample can hold and becomes 32767. The two tiny values
    // scale to about 0.66 either side of zero and are truncated to 0, where rounding would give 1
    // and -1.
    for (float x : {0.5f, 1.0f, -1.0f, -2.0f, 0.00002f, -0.00002f})
        fifo->push(x);
    std::vector<std::int16_t> i16(6);
    playback_callback<std::int16_t>(state, i16);
    EXPECT_THAT(i16, ElementsAre(16384, 32767, -32768, -32768, 0, 0));

    for (float x : {0.0f, 1.0f, -1.0f})
        fifo->push(x);
    std::vector<std::uint16_t> u16(3);
    playback_callback<std::uint16_t>(state, u16);
    // The signed results 0, 32767 and -32768 are shifted up by 32768, which puts silence at the
    // middle of the range and not at 0.
    EXPECT_THAT(u16, ElementsAre(32768, 65535, 0));

    for (float x : {0.25f, 0.75f})
        fifo->push(x);
    silenced->store(true);
    std::vector<std::uint16_t> quiet(2, 7);
    playback_callback<std::uint16_t>(state, quiet);
    EXPECT_THAT(quiet, ElementsAre(32768, 32768));
    // Silenced playback still drains the FIFO, so old audio is not left waiting to be heard once
    // the silence ends.
    EXPECT_EQ(fifo->size(), 0u);
}

TEST(AudioDevices, AStreamErrorWhileTalkingClosesCaptureAndCountsTheEndOnce) {
    FakeAudioHost host;
    host.add_device(Direction::Input, fake_device("Mic"), true);
    host.add_device(Direction::Output, fake_device("Out"), true);
    // An error on either stream must end the talking, so the same state is set up for each
    // direction with flags of its own.
    for (Direction failing : {Direction::Input, Direction::Output}) {
        Flags f;
        auto capture = open_audio_stream(host, std::nullopt, f.flags);
        auto playback = open_playback_stream(host, std::nullopt, false, f.flags);
        ASSERT_TRUE(capture && playback);
        f.flags.capture_allowed->store(true);
        f.flags.capture_open->store(true);
        f.flags.talking->store(true);
        // An arbitrary start value: the end of the spurt counts one, from 7 to 8. The second
        // report finds talking already off and leaves it at 8.
        f.flags.talk_counter->store(7);
        host.open_stream(failing)->fail();
        host.open_stream(failing)->fail();  // a second report counts nothing more
        EXPECT_FALSE(f.flags.talking->load());
        EXPECT_EQ(f.flags.talk_counter->load(), 8u);
        EXPECT_FALSE(f.flags.capture_open->load());
        EXPECT_FALSE(f.flags.capture_allowed->load());
        EXPECT_TRUE(f.flags.device_failed->load());
        // `device_failed` is shared by both streams; only the stream's own flag tells which of
        // them broke.
        EXPECT_EQ(capture->stream_failed->load(), failing == Direction::Input);
        EXPECT_EQ(playback->stream_failed->load(), failing == Direction::Output);
    }
}

}  // namespace
}  // namespace lorvane::voice
