// The radio player with a fake output device: which chunks are heard, in which order, at which
// volume, and when the device opens and closes. Output is pulled by hand as the device would.
#include "player.hpp"

#include <gtest/gtest.h>

#include "lorvane/runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"

namespace lorvane::radio {
namespace {

using voice::Direction;

// Going through uint16_t makes the mask and shift work on the two's complement bits, so -32768
// becomes 00 80 and -1 becomes ff ff, low byte first.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    for (const auto s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// `frames` mono frames of one value.
PlayerCommand chunk(std::uint64_t item, std::uint64_t offset, std::int16_t value,
                    std::uint64_t generation = 1, std::size_t frames = 10) {
    // The fields after the bytes are item, offset, rate, channels and generation. Ten frames at 48
    // kHz are what a device at the same rate uses up in ten frames, so the tests can count exactly
    // when a chunk runs out.
    return PlayerCommand::Play{
        pcm(std::vector<std::int16_t>(frames, value)), item, offset, 48000, 1, generation};
}

// Dividing by a power of two is exact in a float, which lets the tests compare levels with == and
// no tolerance.
float level(std::int16_t value) {
    return static_cast<float>(value) / 32768.0F;
}

TEST(PcmToF32Test, ReadsLittleEndianPairsAndIgnoresATrailingByte) {
    // 00 80 is -32768, ff 7f is 32767, 00 40 is 16384 and 01 00 is 1; the final 7f has no partner
    // and gives no sample.
    EXPECT_EQ(pcm_to_f32({0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x01, 0x00, 0x7f}),
              (std::vector<float>{-1.0F, 32767.0F / 32768.0F, 0.5F, 1.0F / 32768.0F}));
    EXPECT_TRUE(pcm_to_f32({0x12}).empty());
}

class RadioPlayerTest : public ::testing::Test {
protected:
    runtime::Runtime rt{runtime::test_clock};
    std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
    // Built from rt, so it must be declared after it. The player comes last and is therefore
    // destroyed first, before the queue and the runtime.
    runtime::Queue<PlayerError> errors = runtime::make_queue<PlayerError>(rt, 16);
    std::shared_ptr<SpectrumTap> tap = std::make_shared<SpectrumTap>();
    std::unique_ptr<RadioPlayer> player;

    void SetUp() override { make_player({48000, 1, voice::SampleFormat::F32}); }

    // Starts with a new host, so streams() counts from zero again. The error queue and the tap are
    // shared with the previous player, so anything left in them carries over.
    void make_player(voice::StreamConfig config) {
        host = std::make_shared<testing::FakeAudioHost>();
        host->add_device(Direction::Output, testing::fake_device("Speaker", config), true);
        player = std::make_unique<RadioPlayer>(host, errors.sender, tap);
    }

    // What the device plays next, `frames` frames of its channels.
    std::vector<float> pull(std::size_t samples) {
        // -9 lies outside the sample range, so a slot the callback failed to write shows up as a
        // level of its own. The count covers all channels: 14 samples on a stereo device are seven
        // frames.
        std::vector<float> out(samples, -9.0F);
        auto stream = host->open_stream(Direction::Output);
        EXPECT_NE(stream, nullptr);
        // EXPECT_NE records a failure but goes on, hence the second test for null.
        if (stream) stream->pull(std::span<float>(out));
        return out;
    }

    // The distinct levels heard, in order (each chunk holds one level).
    std::vector<float> heard(std::size_t samples) {
        std::vector<float> out;
        for (const float s : pull(samples)) {
            // Only neighbours are merged, so two chunks of equal value in a row read as one. Tests
            // that check order give adjacent chunks different values.
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }

    std::vector<PlayerError> reports() {
        std::vector<PlayerError> out;
        // Empties the queue, so each call returns just the errors since the one before.
        while (auto e = errors.receiver.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
};

TEST_F(RadioPlayerTest, TheVolumeIsKeptFromBeforeTheFirstChunkAndDefaultsToAHalf) {
    player->handle(chunk(1, 0, 16384));
    // 16384 is 0.5 of full scale, halved by the default volume. Ten samples use up the chunk
    // exactly, so the next pull begins with the next chunk.
    EXPECT_EQ(heard(10), std::vector<float>{0.25F});
    player->handle(PlayerCommand::SetVolume{0.2F});
    player->handle(chunk(1, 20, 16384));
    EXPECT_EQ(heard(10), std::vector<float>{0.1F});

    make_player({48000, 1, voice::SampleFormat::F32});
    // Set while no stream exists yet; the player must hold the value until the first chunk opens
    // one.
    player->handle(PlayerCommand::SetVolume{0.2F});
    player->handle(chunk(1, 0, 16384));
    EXPECT_EQ(heard(10), std::vector<float>{0.1F});
}

TEST_F(RadioPlayerTest, OffsetsWithinOneHundredTwentyPlayBackToBackAndLargerJumpsDropTheQueue) {
    player->handle(PlayerCommand::SetVolume{1.0F});
    player->handle(chunk(7, 0, 1000));
    player->handle(chunk(7, 20, 2000));
    player->handle(chunk(7, 40, 3000));
    player->handle(chunk(7, 40, 9000));   // repeated: discarded
    player->handle(chunk(7, 160, 4000));  // gap 120: kept
    EXPECT_EQ(player->queued(), 4u);
    // Four chunks of ten frames fill 40 samples; the 41st is silence and proves that the 9000
    // chunk was not queued behind them.
    EXPECT_EQ(heard(41),
              (std::vector<float>{level(1000), level(2000), level(3000), level(4000), 0.0F}));
    EXPECT_EQ(host->streams().size(), 1u);

    player->handle(chunk(7, 180, 1000));
    player->handle(chunk(7, 200, 2000));
    player->handle(chunk(7, 321, 3000));  // gap 121: the queued audio goes
    EXPECT_EQ(player->queued(), 1u);
    EXPECT_EQ(heard(11), (std::vector<float>{level(3000), 0.0F}));

    // 340 follows 321 by 19, so this chunk is queued normally and is lost only because the item
    // changes on the next line.
    player->handle(chunk(7, 340, 1000));
    player->handle(chunk(8, 0, 2000));  // a new item starts whatever its offset
    EXPECT_EQ(heard(11), (std::vector<float>{level(2000), 0.0F}));
    EXPECT_EQ(host->streams().size(), 1u);
}

TEST_F(RadioPlayerTest, ItemZeroSilencesAtOnceButKeepsTheDevice) {
    // A hundred frames leave 95 queued after the first pull, so the silence below comes from item
    // 0 and not from the chunk running out.
    player->handle(chunk(7, 500, 1000, 1, 100));
    EXPECT_EQ(heard(5), std::vector<float>{0.5F * level(1000)});
    player->handle(PlayerCommand::Play{{}, 0, 0, 48000, 1, 1});
    EXPECT_EQ(heard(5), std::vector<float>{0.0F});
    EXPECT_TRUE(player->device_open());
    // Offset 0 is behind the 500 already taken for item 7 and would be discarded if the old
    // position still counted.
    player->handle(chunk(7, 0, 2000));  // no order test after item 0
    EXPECT_EQ(heard(5), std::vector<float>{0.5F * level(2000)});
}

TEST_F(RadioPlayerTest, StopAndANewGenerationCloseTheDeviceAndTheNextChunkOpensItAgain) {
    player->handle(chunk(7, 0, 1000));
    player->handle(PlayerCommand::Stop{});
    EXPECT_FALSE(player->device_open());
    EXPECT_TRUE(host->streams()[0]->released);
    // Same item and offset as the chunk before Stop. It is accepted, so Stop clears the position
    // as well as the device.
    player->handle(chunk(7, 0, 1000));
    ASSERT_EQ(host->streams().size(), 2u);
    EXPECT_FALSE(host->streams()[1]->released);

    // Offset 20 would simply continue item 7, so the generation alone causes the reopening. The
    // count of 1 below shows that the older queued chunk went with the old stream.
    player->handle(chunk(7, 20, 1000, 2));  // a new generation, audio still queued
    ASSERT_EQ(host->streams().size(), 3u);
    EXPECT_TRUE(host->streams()[1]->released);
    EXPECT_EQ(player->queued(), 1u);
}

TEST_F(RadioPlayerTest, FifteenUnfinishedChunksAreReplacedByTheSixteenth) {
    player->handle(PlayerCommand::SetVolume{1.0F});
    for (std::uint64_t k = 0; k < 15; ++k)
        player->handle(chunk(7, k * 20, 1000));
    EXPECT_EQ(player->queued(), 15u);
    // Offset 300 follows 280 by the usual 20, so neither a gap nor a new item explains the drop,
    // only the 15 chunks waiting.
    player->handle(chunk(7, 300, 2000));
    EXPECT_EQ(player->queued(), 1u);
    EXPECT_EQ(heard(11), (std::vector<float>{level(2000), 0.0F}));

    // The pull above played the chunk at 300 to its end, so it no longer counts as unfinished and
    // these 14 are the whole queue.
    for (std::uint64_t k = 0; k < 14; ++k)
        player->handle(chunk(7, 320 + k * 20, 1000));
    EXPECT_EQ(player->queued(), 14u);
    player->handle(chunk(7, 600, 3000));
    EXPECT_EQ(player->queued(), 15u) << "14 unfinished do not drop";
}

TEST_F(RadioPlayerTest, TheTapTakesTheMeanOfEachFrameBeforeVolume) {
    // At volume 0 the device hears nothing, so any non-zero value in the tap must have been taken
    // before the volume is applied.
    player->handle(PlayerCommand::SetVolume{0.0F});
    // Each stereo frame averages to (16384 - 8192) / 2 = 4096, or 0.125. The tap gets one value
    // per source frame, not per device frame: two from this chunk and two from the next, although
    // both are stretched to 48 kHz.
    player->handle(PlayerCommand::Play{pcm({16384, -8192, 16384, -8192}), 3, 0, 24000, 2, 1});
    player->handle(PlayerCommand::Play{pcm({4096, 8192}), 3, 20, 16000, 1, 1});
    EXPECT_EQ(tap->rate.load(), 16000u) << "the most recent chunk, not the one heard";
    pull(40);
    std::vector<float> tapped;
    float s = 0.0F;
    while (tap->samples.try_pop(s))
        tapped.push_back(s);
    EXPECT_EQ(tapped, (std::vector<float>{0.125F, 0.125F, 0.125F, 0.25F}));
}

TEST_F(RadioPlayerTest, TheDeviceCallbackMapsChannelsAndConvertsTheRate) {
    make_player({48000, 2, voice::SampleFormat::F32});
    player->handle(PlayerCommand::SetVolume{1.0F});
    player->handle(PlayerCommand::Play{pcm({0, 16384, 8192}), 1, 0, 24000, 1, 1});
    // At 24 kHz every source frame spans two device frames, the second halfway to the next source
    // frame: 0, 0.25, 0.5, 0.375, 0.25. The last frame has no successor and is held, then silence
    // follows. Each value appears twice, once per channel.
    EXPECT_EQ(pull(14), (std::vector<float>{0.0F, 0.0F, 0.25F, 0.25F, 0.5F, 0.5F, 0.375F, 0.375F,
                                            0.25F, 0.25F, 0.25F, 0.25F, 0.0F, 0.0F}));

    make_player({48000, 1, voice::SampleFormat::I16});
    player->handle(PlayerCommand::SetVolume{1.0F});
    player->handle(PlayerCommand::Play{pcm({16384, -16384}), 1, 0, 48000, 2, 1});
    // Filled with 99 so that the expected zeros can only come from the callback.
    std::vector<std::int16_t> out(2, 99);
    host->open_stream(Direction::Output)->pull(std::span<std::int16_t>(out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0})) << "stereo to mono takes the mean";
}

TEST_F(RadioPlayerTest, OutputFailuresAreReportedWithTheirGeneration) {
    host->fail_build("no sink");
    player->handle(chunk(7, 0, 1000, 4));
    EXPECT_EQ(reports(), (std::vector<PlayerError>{{4, "no sink"}}));
    EXPECT_FALSE(player->device_open());
    // The failed attempt above still recorded offset 0, so this chunk counts as a repeat.
    player->handle(chunk(7, 0, 1000, 4));
    EXPECT_TRUE(reports().empty()) << "a repeated offset is discarded before the device is tried";
    player->handle(chunk(7, 20, 1000, 4));
    EXPECT_EQ(reports(), (std::vector<PlayerError>{{4, "no sink"}}))
        << "each live chunk tries again";

    make_player({48000, 1, voice::SampleFormat::F32});
    player->handle(chunk(7, 0, 1000, 5));
    // Breaks a stream that is already running, unlike fail_build, which stops one from opening.
    // The report carries the generation of the chunk that opened it.
    host->open_stream(Direction::Output)->fail();
    EXPECT_EQ(reports(), (std::vector<PlayerError>{{5, std::string(kOutputDeviceFailed)}}));
    EXPECT_TRUE(player->device_open()) << "the worker decides";

    // No device is added to this host, so the lookup itself fails before any stream is built.
    auto no_device = std::make_shared<testing::FakeAudioHost>();
    RadioPlayer lonely(no_device, errors.sender, tap);
    lonely.handle(chunk(7, 0, 1000, 6));
    EXPECT_EQ(reports(), (std::vector<PlayerError>{{6, std::string(kNoOutputDevice)}}));
}

}  // namespace
}  // namespace lorvane::radio
