/*
 * Feeds real Opus packets to a VoiceMixer at made-up arrival times and compares the 20 ms frames
 * it mixes, sample by sample, with what a separate decoder makes of the same packets. The usual
 * path is tone_packets for encoding, add or add_tone for delivery, mix for pulling frames, then
 * expect_frames against reference. Times are passed in as offsets from one fixed instant, so the
 * delay, loss and expiry cases don't depend on a running clock. The order of the add and mix calls
 * is part of each scenario, because both change the state of the mixer and its senders.
 */
#include "lorvane/voice/audio/dsp/voice_mixer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/test_helpers.hpp"

namespace lorvane::voice {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using Frame = std::array<float, VOICE_FRAME_SAMPLES>;

// One frame period: 960 samples at 48000 Hz last 20 ms.
constexpr auto MS20 = milliseconds(20);

// Real Opus packets of a continuous tone, 20 ms each.
std::vector<Bytes> tone_packets(std::size_t count, double hz, double amplitude,
                                int frame_samples = 960) {
    int error = 0;
    // One encoder makes the whole run, so its state carries from packet to packet as in a live
    // stream. A frame_samples of 480 gives 10 ms packets and 1920 gives 40 ms packets.
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<Bytes> packets;
    const auto samples = static_cast<std::size_t>(frame_samples);
    for (std::size_t p = 0; p < count; ++p) {
        // The last argument moves the start of the sine on by the samples already encoded, so
        // there is no phase jump between packets: with 960 samples, packet 3 starts at sample
        // 2880.
        const std::vector<float> pcm = test::sine(48000, hz, amplitude, samples, p * samples);
        Bytes out(512);
        const int n = opus_encode_float(enc, pcm.data(), frame_samples, out.data(), 512);
        EXPECT_GT(n, 0);
        // opus_encode_float reports failure as a negative number, and EXPECT_GT doesn't stop the
        // function. Without the max, the cast would turn that into an enormous size.
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        packets.push_back(std::move(out));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// What a fresh decoder makes of a sequence of packets (nullopt: a concealed loss).
std::vector<Frame> reference(const std::vector<std::optional<Bytes>>& sequence) {
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<Frame> frames;
    for (const auto& p : sequence) {
        Frame f{};
        // Opus conceals a loss when given null data and zero length, extrapolating 960 samples
        // from its current state. The result therefore depends on everything decoded before it, so
        // a sequence must list packets and losses in exact playback order.
        const int n = p ? opus_decode_float(dec, p->data(), static_cast<opus_int32>(p->size()),
                                            f.data(), 960, 0)
                        : opus_decode_float(dec, nullptr, 0, f.data(), 960, 0);
        EXPECT_EQ(n, 960);
        // Float decoding can overshoot full scale, so the expected samples get the same limit of
        // -1 to 1 that the mixed output keeps; otherwise exact comparison could fail on loud
        // peaks.
        for (float& s : f)
            s = std::clamp(s, -1.0f, 1.0f);
        frames.push_back(f);
    }
    opus_decoder_destroy(dec);
    return frames;
}

// Compares with exact zero, so even very faint concealment or decoder residue counts as sound.
bool silent(const Frame& f) {
    return std::all_of(f.begin(), f.end(), [](float s) { return s == 0.0f; });
}

float peak(const Frame& f) {
    float p = 0;
    for (float s : f)
        p = std::max(p, std::fabs(s));
    return p;
}

// GoogleTest builds a new fixture for each test, so senders, volumes and decoder state never leak
// from one test to the next.
class Mixer : public ::testing::Test {
protected:
    Instant t0 = Instant{} + std::chrono::hours(1);
    VoiceMixer mixer;
    // The index into this list is independent of the sequence number a packet is sent under. Most
    // tests pair number 100 + i with packet i, so that a wrong play order shows up as wrong
    // samples.
    std::vector<Bytes> tone = tone_packets(40, 440, 0.5);

    void add(std::uint64_t session, std::uint32_t seq, const Bytes& payload, Instant at,
             std::string_view name = "alice") {
        // The kind follows from the payload, so this helper can't build a contradictory packet;
        // tests of malformed input call the mixer directly. An ok result doesn't mean the packet
        // was kept, since late and malformed ones also return ok, so tests look at the sender
        // afterwards.
        const std::uint8_t kind = payload.empty() ? VOICE_KIND_EMPTY : VOICE_KIND_AUDIO;
        ASSERT_TRUE(mixer.add_voice_packet({session, seq, 0, kind, payload}, name, at).ok());
    }
    // Audio packet number i of the tone, sent as sequence number `seq`.
    void add_tone(std::uint32_t seq, std::size_t i, Instant at, std::uint64_t session = 1,
                  std::string_view name = "alice") {
        add(session, seq, tone[i], at, name);
    }
    // The talker under `session`; a missing one fails the test at once.
    const VoiceSender& sender(std::uint64_t session = 1) {
        const VoiceSender* s = mixer.find_sender(session);
        // ASSERT macros need a function returning void, so an exception is used to stop the test
        // here.
        if (s == nullptr) throw std::runtime_error("no sender " + std::to_string(session));
        return *s;
    }
    // Mixes `count` frames starting at `from`, 20 ms apart.
    std::vector<VoiceFrame> mix(Instant from, std::size_t count) {
        // Mixing consumes queued packets, so a span of time should be mixed once and in order. For
        // example, mix(t0 + 60 ms, 3) asks for the frames at +60, +80 and +100 ms.
        std::vector<VoiceFrame> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(mixer.mix_voice_frame(from + i * MS20));
        return out;
    }
    // Wrapped in an optional so that packets and std::nullopt losses can stand in one list for
    // reference.
    std::optional<Bytes> packet(std::size_t i) { return tone[i]; }
};

void expect_frames(const std::vector<VoiceFrame>& got, const std::vector<Frame>& want,
                   std::size_t offset = 0) {
    // Guards the indexing below: offset 3 with one wanted frame needs at least four mixed frames.
    // Mixed frames beyond the wanted ones are not compared, so callers check those themselves. A
    // failure here leaves this helper but not the calling test.
    ASSERT_LE(offset + want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[offset + i].samples, want[i]) << "frame " << offset + i;
    }
}

TEST_F(Mixer, FirstPacketPlaysAfterTheSixtyMillisecondDelay) {
    add_tone(100, 0, t0);
    const auto frames = mix(t0, 4);  // t0, +20, +40, +60
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(silent(frames[i].samples)) << i;
        EXPECT_TRUE(frames[i].talking.empty()) << i;
    }
    expect_frames(frames, reference({packet(0)}), 3);
    EXPECT_EQ(frames[3].talking, std::vector<std::string>{"alice"});
    // Playing 100 moves the lowest acceptable number to 101.
    EXPECT_EQ(sender().min_seq(), 101u);
}

TEST_F(Mixer, DecodedDatagramsFeedTheMixer) {
    using protocol::VoicePacket;
    using protocol::VoicePacketKind;
    const VoicePacket sent[] = {{tone[0], 7, 100, 0, VoicePacketKind::Audio},
                                {{}, 7, 101, 960, VoicePacketKind::Empty}};
    for (const VoicePacket& p : sent) {
        auto wire = protocol::encode_voice_packet(p);
        ASSERT_TRUE(wire.ok());
        auto received = protocol::decode_voice_packet(*wire);
        ASSERT_TRUE(received.ok());
        ASSERT_TRUE(mixer.add_voice_packet(*received, "alice", t0).ok());
    }
    const auto frames = mix(t0 + milliseconds(60), 2);
    // One wanted frame against two mixed ones: the second is checked for silence below.
    expect_frames(frames, reference({packet(0)}));
    EXPECT_TRUE(silent(frames[1].samples));  // the empty packet ended the spurt
    // next_seq is empty while no spurt is running, although the sender itself still exists.
    EXPECT_FALSE(sender(7).next_seq().has_value());
}

TEST_F(Mixer, PacketsArrivingOutOfOrderBeforePlaybackPlayInOrder) {
    add_tone(101, 1, t0);
    add_tone(100, 0, t0 + milliseconds(5));
    // Playback has not begun, so the starting point moves back from 101 to 100.
    EXPECT_EQ(sender().next_seq(), 100u);
    add_tone(103, 3, t0 + milliseconds(10));
    add_tone(102, 2, t0 + milliseconds(15));
    // The delay still counts from the first arrival at t0. Packet 100 came 5 ms later but plays at
    // t0 + 60 ms, not at t0 + 65 ms.
    expect_frames(mix(t0 + milliseconds(60), 4),
                  reference({packet(0), packet(1), packet(2), packet(3)}));
}

TEST_F(Mixer, EarlierPacketAfterPlaybackStartedIsDropped) {
    add_tone(101, 1, t0);
    add_tone(102, 2, t0);
    auto frames = mix(t0 + milliseconds(60), 1);
    // The frame at +60 ms has already played 101, so the place of 100 in the stream has passed.
    add_tone(100, 0, t0 + milliseconds(61));
    EXPECT_FALSE(sender().holds(100));
    const auto more = mix(t0 + milliseconds(80), 1);
    frames.insert(frames.end(), more.begin(), more.end());
    // The reference never sees packet 0, so this also shows that the dropped packet did not reach
    // the decoder.
    expect_frames(frames, reference({packet(1), packet(2)}));
}

TEST_F(Mixer, EarlierPacketIsWelcomeOnlyBeforeThePlayOutInstant) {
    // 101 arrives at t0, so playback may start at t0 + 60 ms: 100 arriving just before that
    // still goes first; arriving at that instant (nothing mixed yet) it is late.
    struct Case {
        milliseconds arrival;
        bool kept;
    };
    for (const Case& c : {Case{milliseconds(59), true}, Case{milliseconds(60), false}}) {
        // Each case needs its own mixer, since the packets kept in the first case would change the
        // outcome of the second.
        VoiceMixer m;
        ASSERT_TRUE(m.add_voice_packet({1, 101, 0, VOICE_KIND_AUDIO, tone[1]}, "alice", t0).ok());
        ASSERT_TRUE(
            m.add_voice_packet({1, 100, 0, VOICE_KIND_AUDIO, tone[0]}, "alice", t0 + c.arrival)
                .ok());
        EXPECT_EQ(m.find_sender(1)->holds(100), c.kept) << c.arrival.count();
        EXPECT_EQ(m.find_sender(1)->next_seq(), c.kept ? 100u : 101u) << c.arrival.count();
    }
}

TEST_F(Mixer, LateAndDuplicatePacketsAreDropped) {
    add_tone(100, 0, t0);
    add_tone(101, 1, t0);
    add_tone(102, 2, t0);
    // Carries the audio of packet 3 under number 102, so that the final comparison with packet 2
    // would expose a replaced copy.
    add_tone(102, 3, t0 + milliseconds(1));  // duplicate number: the first copy stays
    EXPECT_EQ(sender().queued(), 3u);
    // A dropped packet does not refresh the last arrival time, which matters because expiry is
    // measured from it.
    EXPECT_EQ(sender().last_packet_at(), t0);
    auto frames = mix(t0 + milliseconds(60), 2);  // plays 100 and 101
    add_tone(100, 0, t0 + milliseconds(90));      // already played: late
    add_tone(101, 1, t0 + milliseconds(90));
    EXPECT_EQ(sender().queued(), 1u);
    EXPECT_EQ(sender().last_packet_at(), t0);
    const auto more = mix(t0 + milliseconds(100), 1);
    frames.insert(frames.end(), more.begin(), more.end());
    expect_frames(frames, reference({packet(0), packet(1), packet(2)}));
}

TEST_F(Mixer, LostPacketsAreConcealedUpToThreeThenTheTalkerGoesQuiet) {
    // 100, 101 arrive; 102..104 are lost; 105 arrives in time.
    add_tone(100, 0, t0);
    add_tone(101, 1, t0);
    add_tone(105, 5, t0);
    // Six frames from +60 to +160 ms: 100, 101, three losses, then 105. The decoder must run on
    // through the losses, because the reference decodes packet 5 with the state that concealment
    // left behind.
    const auto frames = mix(t0 + milliseconds(60), 6);
    expect_frames(frames, reference({packet(0), packet(1), std::nullopt, std::nullopt, std::nullopt,
                                     packet(5)}));
    for (int i : {2, 3, 4}) {
        EXPECT_GT(peak(frames[i].samples), 0.0f) << i;  // concealment is audible
        EXPECT_TRUE(frames[i].talking.empty()) << i;    // but never counts as talking
    }
    EXPECT_EQ(frames[5].talking.size(), 1u);
}

TEST_F(Mixer, FourthMissingPacketSilencesUntilTheNextSpurt) {
    add_tone(100, 0, t0);
    add_tone(106, 6, t0);  // 101..105 lost
    const auto frames = mix(t0 + milliseconds(60), 6);
    // After 100, the frames for 101, 102 and 103 are concealed. The miss at 104 is the fourth and
    // ends the spurt, so frames 4 and 5 are silent even though 106 had arrived.
    expect_frames(frames, reference({packet(0), std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(silent(frames[4].samples));
    EXPECT_TRUE(silent(frames[5].samples));
    EXPECT_FALSE(sender().next_seq().has_value());
    EXPECT_EQ(sender().queued(), 0u);  // 106 went with the queue
    // The fourth miss is counted as well, although it produces silence instead of concealment.
    EXPECT_EQ(sender().concealed(), 4);

    // The next packet starts a new spurt after a fresh delay, on a reset decoder.
    const Instant again = t0 + milliseconds(200);
    add_tone(107, 7, again);
    // The count is cleared when the new packet arrives, before any of it plays.
    EXPECT_EQ(sender().concealed(), 0);
    EXPECT_TRUE(silent(mixer.mix_voice_frame(again + milliseconds(40)).samples));
    // The reference decodes packet 7 alone, so leftover state from the earlier spurt would make
    // the samples differ.
    expect_frames(mix(again + milliseconds(60), 1), reference({packet(7)}));
}

TEST_F(Mixer, EmptyPacketEndsTheSpurtWithoutConcealment) {
    add_tone(100, 0, t0);
    // The empty payload makes add send the packet as VOICE_KIND_EMPTY.
    add(1, 101, {}, t0);
    const auto frames = mix(t0 + milliseconds(60), 3);
    expect_frames(frames, reference({packet(0)}));
    EXPECT_TRUE(silent(frames[1].samples));
    EXPECT_TRUE(silent(frames[2].samples));
    EXPECT_FALSE(sender().next_seq().has_value());
    // A spurt that is ended by an empty packet has no misses, unlike one that runs out of packets.
    EXPECT_EQ(sender().concealed(), 0);

    const Instant next = t0 + milliseconds(200);
    add_tone(102, 2, next);
    // The new spurt gets the full delay again: silent at 59 ms after its first packet, audible at
    // 60 ms.
    EXPECT_TRUE(silent(mixer.mix_voice_frame(next + milliseconds(59)).samples));
    expect_frames(mix(next + milliseconds(60), 1), reference({packet(2)}));
}

TEST_F(Mixer, PacketTwelveAheadRestartsElevenAheadIsQueued) {
    add_tone(100, 0, t0);
    add_tone(111, 11, t0);
    // The distance is measured from the next number to play: 111 - 100 = 11 still fits in the
    // queue, while 112 - 100 = 12 restarts the talker below.
    EXPECT_EQ(sender().queued(), 2u);
    EXPECT_EQ(sender().next_seq(), 100u);

    const Instant later = t0 + milliseconds(30);
    add_tone(112, 12, later);
    // The restart throws away 100 and 111, leaving 112 as the sole packet and the new starting
    // point.
    EXPECT_EQ(sender().queued(), 1u);
    EXPECT_EQ(sender().next_seq(), 112u);
    EXPECT_EQ(sender().playout_at(), later + PLAYOUT_DELAY);
    add_tone(113, 13, later);
    // This was the play-out instant of the discarded stream. The new one is t0 + 30 + 60 = t0 + 90
    // ms.
    EXPECT_TRUE(silent(mixer.mix_voice_frame(t0 + milliseconds(60)).samples));
    expect_frames(mix(later + milliseconds(60), 2), reference({packet(12), packet(13)}));
}

TEST_F(Mixer, RestartAfterAJumpDecodesOnAFreshDecoder) {
    // 100 and 101 play; then 114 (12 ahead of 102) restarts the talker. What follows must not
    // carry the old stream's decoder state.
    add_tone(100, 0, t0);
    add_tone(101, 1, t0);
    auto frames = mix(t0 + milliseconds(60), 2);
    const Instant jump = t0 + milliseconds(100);
    add_tone(114, 14, jump);
    add_tone(115, 15, jump);
    EXPECT_EQ(sender().next_seq(), 114u);
    EXPECT_TRUE(silent(mixer.mix_voice_frame(jump + milliseconds(40)).samples));
    // Two calls to reference mean two decoders, one for the stream before the jump and one for the
    // stream after it.
    expect_frames(frames, reference({packet(0), packet(1)}));
    expect_frames(mix(jump + milliseconds(60), 2), reference({packet(14), packet(15)}));
}

TEST_F(Mixer, FullQueueDropsALateLowerPacketAndPlaybackConcealsIt) {
    // Twelve packets fill the queue. The last, 112, is 11 ahead of 101, so the jump rule does not
    // restart the talker.
    for (std::uint32_t s = 101; s <= 112; ++s)
        add_tone(s, s - 100, t0);
    EXPECT_EQ(sender().queued(), 12u);
    add_tone(100, 0, t0 + milliseconds(1));
    // The starting point moves back to 100 although the full queue has no room for that packet.
    // Playback therefore begins with a gap, which is why the expected sequence opens with a loss.
    EXPECT_EQ(sender().next_seq(), 100u);
    EXPECT_FALSE(sender().holds(100));
    EXPECT_EQ(sender().queued(), 12u);
    expect_frames(mix(t0 + milliseconds(60), 3), reference({std::nullopt, packet(1), packet(2)}));
}

TEST_F(Mixer, SequenceNumbersWrapAround) {
    // This is two below the wrap at 4294967296, so the play order is 4294967294, 4294967295, 0, 1.
    // The arrivals are shuffled too, with 0 coming before 4294967295, so sorting by plain numeric
    // value would fail.
    add_tone(4294967294u, 0, t0);
    add_tone(0, 2, t0);
    add_tone(4294967295u, 1, t0);
    add_tone(1, 3, t0);
    expect_frames(mix(t0 + milliseconds(60), 4),
                  reference({packet(0), packet(1), packet(2), packet(3)}));
    EXPECT_EQ(sender().min_seq(), 2u);
}

TEST_F(Mixer, JumpRuleCountsAcrossTheWrap) {
    // next_seq 4294967290: 5 is 11 ahead and queued, 6 is 12 ahead and restarts the talker.
    add_tone(4294967290u, 0, t0);
    // Six steps from 4294967290 reach the wrap to 0 and five more reach 5, a distance of 11 in
    // 32-bit unsigned arithmetic.
    add_tone(5, 11, t0);
    EXPECT_EQ(sender().next_seq(), 4294967290u);
    EXPECT_EQ(sender().queued(), 2u);
    add_tone(6, 12, t0 + milliseconds(10));
    EXPECT_EQ(sender().next_seq(), 6u);
    EXPECT_EQ(sender().queued(), 1u);
    EXPECT_EQ(sender().playout_at(), t0 + milliseconds(10) + PLAYOUT_DELAY);
}

TEST_F(Mixer, BackwardJumpIsLateUntilTheSenderExpires) {
    // Once 5000 has played, low numbers such as 0 to 5 lie behind the stream and count as late,
    // not as a jump forward.
    add_tone(5000, 0, t0);
    (void)mix(t0 + milliseconds(60), 1);
    // The remote side restarted its audio at 0: every packet is late.
    for (std::uint32_t s = 0; s < 5; ++s)
        add_tone(s, s + 1, t0 + milliseconds(100 + 20 * s));
    // The late packets did not renew the sender. Otherwise a remote side that restarted its
    // numbering would keep the old sender alive and stay unheard.
    EXPECT_EQ(sender().last_packet_at(), t0);
    // At 1999 ms the sender is 1 ms short of expiry, so this packet is still judged against the
    // old numbering.
    add_tone(5, 6, t0 + milliseconds(1999));
    EXPECT_EQ(mixer.sender_count(), 1u);
    EXPECT_EQ(sender().last_packet_at(), t0);

    // 2 s after the last accepted packet the old sender goes and a new one plays normally.
    const Instant fresh = t0 + std::chrono::seconds(2);
    // An age of exactly 2 s counts as expired. The old sender must be removed before this packet
    // is judged, or 6 would be late as well.
    add_tone(6, 7, fresh);
    EXPECT_EQ(sender().last_packet_at(), fresh);
    EXPECT_EQ(sender().next_seq(), 6u);
    expect_frames(mix(fresh + milliseconds(60), 1), reference({packet(7)}));
}

TEST_F(Mixer, NinthTalkerWaitsForAnExpiry) {
    // Arrivals are 1 ms apart, which makes talker 1, heard at t0 + 1 ms, the oldest.
    for (std::uint64_t s = 1; s <= 8; ++s) {
        add_tone(0, 0, t0 + milliseconds(s), s, "user" + std::to_string(s));
    }
    add_tone(0, 0, t0 + milliseconds(1500), 9, "ninth");
    // At +1500 ms no talker is 2 s old, so all eight places are taken and the packet is dropped
    // without replacing anyone.
    EXPECT_EQ(mixer.find_sender(9), nullptr);
    // Everyone but talker 1 speaks again; talker 1's last packet is then 2 s old.
    for (std::uint64_t s = 2; s <= 8; ++s) {
        add_tone(1, 1, t0 + milliseconds(1900), s, "user" + std::to_string(s));
    }
    // Talker 1 is now 2001 - 1 = 2000 ms old and expires, while the others were heard 101 ms ago.
    // The freed place goes to the ninth within the same call.
    add_tone(0, 0, t0 + milliseconds(2001), 9, "ninth");
    EXPECT_EQ(mixer.find_sender(1), nullptr);
    ASSERT_NE(mixer.find_sender(9), nullptr);
    EXPECT_EQ(mixer.sender_count(), 8u);
}

TEST_F(Mixer, ExpiryHappensOnlyWhenAPacketArrives) {
    add_tone(0, 0, t0);
    (void)mix(t0 + std::chrono::seconds(5), 3);
    // Mixing 5 s after the last packet leaves the silent sender in place.
    EXPECT_EQ(mixer.sender_count(), 1u);
    // A packet from one session expires the senders of others, so bob's arrival removes alice.
    add_tone(0, 0, t0 + std::chrono::seconds(5), 2, "bob");
    EXPECT_EQ(mixer.find_sender(1), nullptr);
    EXPECT_EQ(mixer.sender_count(), 1u);
}

TEST_F(Mixer, FutureLastPacketTimeDoesNotExpire) {
    add_tone(0, 0, t0 + std::chrono::seconds(10));
    // The age of the first sender is now -10 s. It has to be compared as a signed duration; an
    // unsigned one would wrap to a huge age and remove the sender.
    add_tone(0, 0, t0, 2, "bob");  // arrival clock earlier than the first packet's
    EXPECT_NE(mixer.find_sender(1), nullptr);
}

TEST_F(Mixer, MalformedPacketsAreDroppedWithoutASender) {
    const Bytes big(513, 0x42);
    const Bytes small{0xf8, 0xff, 0xfe};
    struct Case {
        const char* what;
        std::uint8_t kind;
        const Bytes* payload;
        std::string name;
    };
    const Bytes none;
    for (const Case& c :
         {Case{"payload over 512", 0, &big, "alice"}, Case{"kind 2", 2, &small, "alice"},
          Case{"audio without payload", 0, &none, "alice"},
          Case{"empty with payload", 1, &small, "alice"},
          Case{"name of 33 bytes", 0, &small, std::string(33, 'a')}}) {
        // Malformed input is dropped quietly: the call still returns ok, and the missing sender is
        // what shows the drop.
        EXPECT_TRUE(mixer.add_voice_packet({1, 0, 0, c.kind, *c.payload}, c.name, t0).ok())
            << c.what;
        EXPECT_EQ(mixer.sender_count(), 0u) << c.what;
    }
    // 32 bytes of name and 512 bytes of payload are still fine.
    add_tone(0, 0, t0, 1, std::string(32, 'a'));
    EXPECT_EQ(mixer.sender_count(), 1u);
    // The filler bytes are queued without being judged as audio, so this checks the size limit and
    // nothing about decoding.
    add(2, 0, Bytes(512, 0x42), t0, "bob");
    EXPECT_EQ(mixer.sender_count(), 2u);
    EXPECT_EQ(sender(2).queued(), 1u);
}

TEST_F(Mixer, SessionHeardUnderAnotherNameIsIgnored) {
    add_tone(0, 0, t0);
    add_tone(1, 1, t0, 1, "mallory");
    // A session stays tied to the name it was first heard under. Packet 1 would have been the next
    // in order, so the name is the sole reason it is not queued.
    EXPECT_EQ(sender().queued(), 1u);
    EXPECT_EQ(sender().name(), "alice");
}

TEST_F(Mixer, HostilePayloadsSilenceTheTalkerAndRestartIt) {
    const Bytes garbage{0x0b, 0x00};  // a TOC byte that announces more frames than it carries
    const auto short_frames = tone_packets(1, 440, 0.5, 480);  // a 10 ms packet
    const auto long_frames = tone_packets(1, 440, 0.5, 1920);  // 40 ms: more than the frame
    for (const Bytes& bad : {garbage, short_frames[0], long_frames[0]}) {
        VoiceMixer m;
        ASSERT_TRUE(m.add_voice_packet({1, 0, 0, VOICE_KIND_AUDIO, bad}, "alice", t0).ok());
        // A good packet waits behind the bad one, so an empty queue at the end shows that the
        // failure discards what follows too.
        ASSERT_TRUE(m.add_voice_packet({1, 1, 0, VOICE_KIND_AUDIO, tone[1]}, "alice", t0).ok());
        const VoiceFrame f = m.mix_voice_frame(t0 + milliseconds(60));
        // A packet has to decode to exactly one 960-sample frame. The 10 ms and 40 ms packets are
        // valid Opus, yet they end the spurt just as the garbage does.
        EXPECT_TRUE(silent(f.samples));
        EXPECT_TRUE(f.talking.empty());
        EXPECT_FALSE(m.find_sender(1)->next_seq().has_value());
        EXPECT_EQ(m.find_sender(1)->queued(), 0u);
    }
}

TEST_F(Mixer, VolumeScalesAndZeroStillCountsAsTalking) {
    // At amplitude 0.2 the doubled voice stays well below 1.0, so the clamp can't disturb the
    // comparison.
    const auto quiet = tone_packets(3, 300, 0.2);
    mixer.set_user_volume("alice", 0);
    mixer.set_user_volume("bob", 250);
    // Volumes above 200 are stored as 200, which is why bob's samples are expected at twice the
    // reference.
    EXPECT_EQ(mixer.user_volume("bob"), 200);
    add(1, 0, quiet[0], t0, "alice");
    add(2, 0, quiet[0], t0, "bob");
    const VoiceFrame f = mixer.mix_voice_frame(t0 + milliseconds(60));
    // Talking is judged on the voice before its volume is applied: alice adds nothing to the
    // samples but is still listed.
    EXPECT_THAT(f.talking, ::testing::UnorderedElementsAre("alice", "bob"));
    const Frame want = reference({quiet[0]})[0];
    for (std::size_t i = 0; i < VOICE_FRAME_SAMPLES; ++i) {
        ASSERT_FLOAT_EQ(f.samples[i], want[i] * 2.0f) << i;
    }
}

TEST_F(Mixer, VolumeTableHoldsAtMost256Names) {
    for (int i = 0; i < 256; ++i)
        mixer.set_user_volume("u" + std::to_string(i), 50);
    mixer.set_user_volume("newcomer", 10);
    EXPECT_FALSE(mixer.user_volume("newcomer").has_value());
    // A full table refuses new names, but a name already in it can still be changed.
    mixer.set_user_volume("u7", 150);
    EXPECT_EQ(mixer.user_volume("u7"), 150);
    EXPECT_EQ(mixer.volume_count(), 256u);
    // The first mixer is full and would refuse any new name, so the 32-byte limit has to be tried
    // on an empty one.
    VoiceMixer other;
    other.set_user_volume(std::string(33, 'x'), 10);
    EXPECT_EQ(other.volume_count(), 0u);
    other.set_user_volume(std::string(32, 'x'), 10);
    EXPECT_EQ(other.user_volume(std::string(32, 'x')), 10);
}

TEST_F(Mixer, QuietFrameDoesNotMarkTalking) {
    const auto whisper = tone_packets(1, 300, 0.0005);
    add(1, 0, whisper[0], t0);
    const VoiceFrame f = mixer.mix_voice_frame(t0 + milliseconds(60));
    EXPECT_GT(peak(f.samples), 0.0f);
    // The voice still reaches the output; a peak at or below the threshold just leaves its name
    // off the talking list.
    EXPECT_LE(peak(f.samples), TALKING_THRESHOLD);
    EXPECT_TRUE(f.talking.empty());
}

TEST_F(Mixer, LoudTalkersClampAtFullScale) {
    // Both talkers send this same packet, so their waves line up and add to roughly 1.8 at the
    // peaks, well past full scale.
    const auto loud = tone_packets(1, 200, 0.9);
    add(1, 0, loud[0], t0, "alice");
    add(2, 0, loud[0], t0, "bob");
    const VoiceFrame f = mixer.mix_voice_frame(t0 + milliseconds(60));
    // Finding exactly 1 and -1 proves that the clamp acted on both sides; the checks after it
    // prove that nothing goes beyond.
    EXPECT_NE(std::find(f.samples.begin(), f.samples.end(), 1.0f), f.samples.end());
    EXPECT_NE(std::find(f.samples.begin(), f.samples.end(), -1.0f), f.samples.end());
    EXPECT_EQ(*std::max_element(f.samples.begin(), f.samples.end()), 1.0f);
    EXPECT_EQ(*std::min_element(f.samples.begin(), f.samples.end()), -1.0f);
}

TEST_F(Mixer, EightSpeakersMixWithoutOverflow) {
    std::vector<std::vector<Bytes>> voices;
    for (int s = 0; s < 8; ++s)
        voices.push_back(tone_packets(10, 150 + 70 * s, 0.6));
    // All ten packets of a voice are queued before mixing starts. Numbers 0 to 9 stay below both
    // the 12-packet queue limit and the jump distance of 12.
    for (std::uint32_t p = 0; p < 10; ++p) {
        for (std::uint64_t s = 0; s < 8; ++s) {
            add(s + 1, p, voices[s][p], t0 + p * MS20, "user" + std::to_string(s));
        }
    }
    float loudest = 0;
    for (const VoiceFrame& f : mix(t0 + milliseconds(60), 10)) {
        EXPECT_EQ(f.talking.size(), 8u);
        for (float s : f.samples) {
            ASSERT_TRUE(std::isfinite(s));
            ASSERT_LE(std::fabs(s), 1.0f);
        }
        loudest = std::max(loudest, peak(f.samples));
    }
    EXPECT_EQ(loudest, 1.0f);  // eight voices at 0.6 do overflow before the clamp
}

TEST_F(Mixer, RosterAndRestartRemoveTalkersButKeepVolumes) {
    mixer.set_user_volume("alice", 30);
    // Sequence numbers are tracked per session, so three talkers can share number 0.
    add_tone(0, 0, t0, 1, "alice");
    add_tone(0, 0, t0, 2, "bob");
    add_tone(0, 0, t0, 3, "carol");
    // Session 77 has no sender here. Keeping an unknown session neither creates one nor changes
    // the count of removed senders.
    const std::uint64_t roster[] = {2, 3, 77};
    EXPECT_EQ(mixer.retain_senders(roster), 1u);
    EXPECT_EQ(mixer.find_sender(1), nullptr);
    EXPECT_EQ(mixer.retain_senders(roster), 0u);
    EXPECT_EQ(mixer.clear_senders(), 2u);
    EXPECT_EQ(mixer.sender_count(), 0u);
    // Volumes belong to names, not to sessions, so a talker who comes back under a new session
    // keeps the chosen volume.
    EXPECT_EQ(mixer.user_volume("alice"), 30);
}

}  // namespace
}  // namespace lorvane::voice
