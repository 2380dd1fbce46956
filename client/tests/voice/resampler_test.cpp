/*
 * Runs generated tones and short literal blocks through resamplers made by build_resampler, then
 * checks the samples that come out, the count left in pending() and the delay the converter
 * reports. Blocks go through convert, which turns a failed call into a test failure and an empty
 * result. A resampler keeps state between calls, so the blocks of one stream must be passed in
 * order to the same object. reset_resampler drops that state.
 */
#include "lorvane/voice/audio/dsp/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/test_helpers.hpp"

namespace lorvane::voice {
namespace {

using test::sine;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failed
// call is recorded and the caller goes on with an empty vector.
std::vector<float> convert(Resampler& r, std::span<const float> samples) {
    auto out = resample(r, samples);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? std::move(out.value()) : std::vector<float>{};
}

// The step is the source rate divided by 100, rounded down and raised to at least 1: 44100 gives
// 441, 150 gives 1, and 99 would give 0 without the lower bound. Equal rates, 0 to 0 included,
// build without a converter.
TEST(Resampler, ChunkIsTenMillisecondsOfInputAtLeastOne) {
    struct Case {
        std::uint32_t from, to, chunk;
        bool converter;
    };
    for (const Case& c : {Case{44100, 48000, 441, true}, Case{48000, 44100, 480, true},
                          Case{16000, 48000, 160, true}, Case{96000, 48000, 960, true},
                          Case{48000, 48000, 480, false}, Case{150, 48000, 1, true},
                          Case{99, 48000, 1, true}, Case{0, 0, 1, false}}) {
        auto r = build_resampler(c.from, c.to);
        ASSERT_TRUE(r.ok()) << c.from << " -> " << c.to;
        EXPECT_EQ(r->chunk(), c.chunk) << c.from;
        EXPECT_EQ(r->has_converter(), c.converter) << c.from;
    }
}

TEST(Resampler, ZeroRateAgainstANonZeroOneIsRefused) {
    for (auto [from, to] : {std::pair{0u, 48000u}, std::pair{48000u, 0u}}) {
        auto r = build_resampler(from, to);
        ASSERT_FALSE(r.ok()) << from << " -> " << to;
        EXPECT_FALSE(r.error().empty());
    }
}

// The five samples are far short of the 480-sample chunk, yet come back at once, because equal
// rates bypass the step buffering.
TEST(Resampler, EqualRatesReturnTheInputUnchanged) {
    auto r = build_resampler(48000, 48000);
    ASSERT_TRUE(r.ok());
    const std::vector<float> in{0.25f, -1.0f, 0.5f, 0.0f, 1.0f};
    EXPECT_EQ(convert(*r, in), in);
    EXPECT_EQ(r->pending(), 0u);  // nothing is held back, not even a short block
    EXPECT_TRUE(convert(*r, {}).empty());
}

TEST(Resampler, ShortInputWaitsForAWholeStep) {
    auto r = build_resampler(44100, 48000);
    ASSERT_TRUE(r.ok());
    const auto in = sine(44100, 440, 0.5, 441);
    EXPECT_TRUE(convert(*r, std::span(in).first(440)).empty());
    EXPECT_EQ(r->pending(), 440u);
    // The 441st sample completes the step: 441 * 48000 / 44100 = 480 samples out. The margin of 2
    // allows for rounding in the converter.
    const auto out = convert(*r, std::span(in).subspan(440));
    EXPECT_NEAR(static_cast<double>(out.size()), 480.0, 2.0);
    EXPECT_EQ(r->pending(), 0u);
}

// Two steps of 480 at 48 kHz become 2 * 441 = 882 samples at 44.1 kHz, or 2 * 160 = 320 at 16 kHz.
TEST(Resampler, WholeStepsPerCallAndTheRestPending) {
    struct Case {
        std::uint32_t from, to;
        std::size_t in, out, pending;
    };
    // 48 kHz -> 44.1 kHz: the playback frame is two steps; 48 -> 16 kHz: 1000 is two steps + 40.
    for (const Case& c : {Case{48000, 44100, 960, 882, 0}, Case{48000, 16000, 1000, 320, 40}}) {
        auto r = build_resampler(c.from, c.to);
        ASSERT_TRUE(r.ok());
        const auto in = sine(c.from, 300, 0.5, c.in);
        const auto out = convert(*r, in);
        EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.out), 2.0) << c.to;
        EXPECT_EQ(r->pending(), c.pending) << c.to;
    }
}

TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
    const auto in = sine(44100, 1000, 0.7, 44100);
    auto whole = build_resampler(44100, 48000);
    auto pieces = build_resampler(44100, 48000);
    ASSERT_TRUE(whole.ok() && pieces.ok());
    const auto expected = convert(*whole, in);
    std::vector<float> got;
    std::size_t at = 0;
    // The sizes cut the stream below, on and across the 441-sample step: 1 + 440 completes one,
    // and 1000 spans more than two.
    const std::size_t sizes[] = {1, 440, 7, 1000, 441, 3, 882, 129};
    for (std::size_t i = 0; at < in.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], in.size() - at);
        const auto part = convert(*pieces, std::span(in).subspan(at, n));
        got.insert(got.end(), part.begin(), part.end());
        at += n;
    }
    // The floats must match bit for bit, so the converter has to see the same steps however the
    // input was cut.
    EXPECT_EQ(got, expected);
}

TEST(Resampler, ResetMatchesANewConverter) {
    // Three whole steps fill the filter's history and 300 samples stay pending. If a reset left
    // either behind, the next block would differ from a new converter's.
    const auto warm = sine(44100, 700, 0.8, 441 * 3 + 300);
    const auto next = sine(44100, 300, 0.5, 441);
    auto used = build_resampler(44100, 48000);
    auto fresh = build_resampler(44100, 48000);
    ASSERT_TRUE(used.ok() && fresh.ok());
    (void)convert(*used, warm);
    ASSERT_EQ(used->pending(), 300u);
    reset_resampler(*used);
    EXPECT_EQ(used->pending(), 0u);
    const auto after_reset = convert(*used, next);
    EXPECT_FALSE(after_reset.empty());
    EXPECT_EQ(after_reset, convert(*fresh, next));
}

// Counts upward zero crossings to measure a tone's frequency.
double measured_hz(std::span<const float> s, std::uint32_t rate) {
    int first = -1, last = -1, crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        // Strict on one side only, so a sample of exactly zero is counted once.
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    // n crossings enclose n - 1 periods. Crossings at 100, 200 and 300 at 48000 Hz give 2 * 48000
    // / 200 = 480 Hz.
    return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

// The span must not be empty, since the sum is divided by its size.
double rms(std::span<const float> s) {
    double sum = 0;
    for (float x : s)
        sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(Resampler, ToneKeepsItsFrequencyLevelAndLength) {
    struct Case {
        std::uint32_t from, to;
    };
    for (const Case& c :
         {Case{44100, 48000}, Case{16000, 48000}, Case{32000, 48000}, Case{96000, 48000},
          Case{48000, 44100}, Case{48000, 16000}, Case{48000, 32000}, Case{48000, 96000}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        auto r = build_resampler(c.from, c.to);
        ASSERT_TRUE(r.ok());
        const double hz = 440.0;
        const auto in = sine(c.from, hz, 0.5, c.from);  // one second
        std::vector<float> out;
        // Blocks of 1000 do not line up with most of the steps, so samples are carried over
        // between calls.
        for (std::size_t at = 0; at < in.size(); at += 1000) {
            const auto part =
                convert(*r, std::span(in).subspan(at, std::min<std::size_t>(1000, in.size() - at)));
            out.insert(out.end(), part.begin(), part.end());
        }
        // Whole seconds are whole steps: exactly one second comes out, delayed by the
        // converter's fixed delay.
        EXPECT_NEAR(static_cast<double>(out.size()), c.to, 2.0);
        EXPECT_EQ(r->pending(), 0u);
        const int delay = r->output_delay();
        ASSERT_GT(delay, 0);
        ASSERT_LT(delay, static_cast<int>(c.to / 20));  // under 50 ms
        // Nothing but silence before the delay's worth of filter ramp, then the tone.
        std::size_t onset = 0;
        // The threshold is a tenth of the tone's 0.5 peak; the check below allows one millisecond
        // beyond the reported delay.
        while (onset < out.size() && std::fabs(out[onset]) < 0.05f)
            ++onset;
        EXPECT_LE(onset, static_cast<std::size_t>(delay) + c.to / 1000);
        // Skipping twice the delay keeps the start-up ramp out of the frequency and level
        // measurements.
        const auto steady = std::span(out).subspan(static_cast<std::size_t>(delay) * 2);
        EXPECT_NEAR(measured_hz(steady, c.to), hz, 0.5);
        EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.01);
    }
}

}  // namespace
}  // namespace lorvane::voice
