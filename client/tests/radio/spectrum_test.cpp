/*
 * Checks the path from played samples to spectrum bars, first stage by stage and then as a whole.
 * The sample rate fixes the transform size, rate and size fix a table of frequency bands, and the
 * analyser turns a block of samples into one level per band, letting old levels sink gradually. In
 * live use samples wait in a ring until a tick moves them into the analyser's history, so the
 * later tests feed the ring, tick, and look at both the result and the history. Expected levels
 * are mostly worked out from tones placed on exact bin centres. The last tests run the ring with a
 * writer and a reader on separate threads.
 */
#include "lorvane/radio/spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/test_helpers.hpp"

namespace lorvane::radio {
namespace {

using spectrum_band::Empty;
using spectrum_band::Interpolate;
using spectrum_band::Range;
using test::sine;

// The bar whose band takes its value from `bin`.
std::size_t bar_of_bin(const std::array<SpectrumBand, SPECTRUM_BARS>& bands, std::uint32_t bin) {
    // Looks at Range bands alone, with end_bin exclusive; a bin that only feeds interpolated bands
    // is not found.
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        if (const auto* r = std::get_if<Range>(&bands[i])) {
            if (r->start_bin <= bin && bin < r->end_bin) return i;
        }
    }
    // Marks the test as failed but does not stop it, so a usable index must still be returned.
    ADD_FAILURE() << "no band holds bin " << bin;
    return 0;
}

TEST(SpectrumFftSize, EightyFiveMillisecondsAsAPowerOfTwo) {
    struct Case {
        std::uint32_t rate, n;
    };
    // The size is rounded up and held between 512 and 4096. 0.085 * 6024 is 512.04 and needs 1024,
    // while 6023 gives 511.96 and fits 512. 96000 would need 8192 and is capped; 100, 23 and 0 get
    // the minimum.
    for (const Case& c :
         {Case{48000, 4096}, Case{44100, 4096}, Case{32000, 4096}, Case{96000, 4096},
          Case{24000, 2048}, Case{22050, 2048}, Case{16000, 2048}, Case{12000, 1024},
          Case{11025, 1024}, Case{8000, 1024}, Case{6024, 1024}, Case{6023, 512}, Case{100, 512},
          Case{23, 512}, Case{0, 512}}) {
        EXPECT_EQ(spectrum_fft_size(c.rate), c.n) << c.rate;
    }
}

TEST(SpectrumBands, TableAt48kHz) {
    const auto bands = spectrum_band_edges(48000, 4096);
    int interpolated = 0, ranges = 0;
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        if (std::holds_alternative<Interpolate>(bands[i])) {
            ++interpolated;
        } else if (std::holds_alternative<Range>(bands[i])) {
            ++ranges;
        }
    }
    // 27 and 101 make up all 128 bands, so none is empty at this rate.
    EXPECT_EQ(interpolated, 27);
    EXPECT_EQ(ranges, 101);
    // They sit at the low end, where bins are wider than bands.
    for (std::size_t i = 40; i < SPECTRUM_BARS; ++i) {
        EXPECT_FALSE(std::holds_alternative<Interpolate>(bands[i])) << i;
    }

    const auto b0 = std::get<Interpolate>(bands[0]);
    const auto b1 = std::get<Interpolate>(bands[1]);
    // Bins are 48000 / 4096 = 11.72 Hz apart, so position 1.753 is about 20.5 Hz. Bands 0 and 1
    // lie between bin 1 (11.7 Hz) and bin 2 (23.4 Hz) and hold neither, so they blend the two.
    EXPECT_EQ(b0.bin, 1u);
    EXPECT_NEAR(b0.fraction, 0.753, 0.001);
    EXPECT_EQ(b1.bin, 1u);
    EXPECT_NEAR(b1.fraction, 0.851, 0.001);
    // The first band with a bin of its own: bin 2, with 3 as the exclusive end.
    EXPECT_EQ(std::get<Range>(bands[2]), (Range{2, 3}));
    // The last bin used is 1706, at about 19,992 Hz.
    EXPECT_EQ(std::get<Range>(bands[127]), (Range{1618, 1707}));
}

TEST(SpectrumBands, LowRatesLeaveTheTopEmpty) {
    // Half the rate is 4000 Hz. Band 98 still begins below it and is not empty; band 99 begins
    // above it.
    const auto bands = spectrum_band_edges(8000, 1024);
    for (std::size_t i = 0; i < 99; ++i)
        EXPECT_FALSE(std::holds_alternative<Empty>(bands[i])) << i;
    for (std::size_t i = 99; i < 128; ++i)
        EXPECT_TRUE(std::holds_alternative<Empty>(bands[i])) << i;
}

TEST(SpectrumBands, TheBandAcrossNyquistTakesTheTopBin) {
    // The band holding r / 2 ends at the last bin (N/2 + 1, clamped); bands from r / 2 up are
    // empty, also when a band starts exactly at r / 2 (20 Hz at a rate of 40).
    struct Case {
        std::uint32_t rate;
        std::size_t last_band;  // the band that crosses r / 2
        Range last;
    };
    // Each end is N/2 + 1: 2049 for N = 4096, 513 for 1024 and 257 for 512. At a rate of 41 half
    // the rate is 20.5 Hz, just inside the very first band.
    for (const Case& c : {Case{32000, 123, Range{1955, 2049}}, Case{8000, 98, Range{508, 513}},
                          Case{41, 0, Range{250, 257}}}) {
        const auto bands = spectrum_band_edges(c.rate, spectrum_fft_size(c.rate));
        EXPECT_EQ(std::get<Range>(bands[c.last_band]), c.last) << c.rate;
        for (std::size_t i = c.last_band + 1; i < SPECTRUM_BARS; ++i)
            EXPECT_TRUE(std::holds_alternative<Empty>(bands[i])) << c.rate << " band " << i;
    }
    const auto at_40 = spectrum_band_edges(40, 512);
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i)
        EXPECT_TRUE(std::holds_alternative<Empty>(at_40[i])) << i;
}

TEST(SpectrumBands, RangesStayInsideTheBinsAndClimb) {
    for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u}) {
        const std::uint32_t n = spectrum_fft_size(rate);
        const auto bands = spectrum_band_edges(rate, n);
        std::uint32_t previous_end = 0;
        for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
            if (const auto* r = std::get_if<Range>(&bands[i])) {
                EXPECT_LT(r->start_bin, r->end_bin) << rate << " band " << i;
                EXPECT_LE(r->end_bin, n / 2 + 1) << rate << " band " << i;
                // Equal is allowed because end_bin is exclusive: a band may start on the bin where
                // the one before stopped. No bin may serve two ranges.
                EXPECT_GE(r->start_bin, previous_end) << rate << " band " << i;
                previous_end = r->end_bin;
            } else if (const auto* p = std::get_if<Interpolate>(&bands[i])) {
                // Interpolation also reads bin + 1, which must not pass the last bin, N/2.
                EXPECT_LE(p->bin, n / 2 - 1);
                EXPECT_GE(p->fraction, 0.0f);
                EXPECT_LE(p->fraction, 1.0f);
            }
        }
    }
}

TEST(SpectrumAnalyse, SineAtABinCentreGivesItsLevel) {
    struct Case {
        double dbfs;
        float level;
    };
    for (std::uint32_t rate : {48000u, 22050u, 8000u}) {
        const std::uint32_t n = spectrum_fft_size(rate);
        const std::uint32_t bin = n / 16;  // well inside the band table
        // Comes to rate / 16, 3000 Hz at 48 kHz. The block then holds a whole number of periods, n
        // / 16, so the peak falls exactly on the bin and loses no level.
        const double hz = bin * static_cast<double>(rate) / n;
        const auto bands = spectrum_band_edges(rate, n);
        const std::size_t bar = bar_of_bin(bands, bin);
        // The scale runs linearly from -60 dBFS at 0 to 0 dBFS at 1, so -30 gives (-30 + 60) / 60
        // = 0.5 and anything quieter than -60 stays at 0.
        for (const Case& c :
             {Case{0.0, 1.0f}, Case{-30.0, 0.5f}, Case{-60.0, 0.0f}, Case{-80.0, 0.0f}}) {
            // A fresh analyser for each level. Bars fall only by a step per call, so a reused one
            // would still show part of the louder tone before.
            SpectrumAnalyzer a;
            const auto samples = sine(rate, hz, std::pow(10.0, c.dbfs / 20.0), n);
            const auto& bars = a.analyse(samples, rate);
            EXPECT_NEAR(bars[bar], c.level, 0.002) << rate << " Hz at " << c.dbfs << " dBFS";
            EXPECT_EQ(a.fft_size(), n);
        }
    }
}

// Level of a bin magnitude (full scale 1), as the bars show it.
float level_of(double magnitude) {
    // The floor of 1e-6 keeps zero out of the logarithm; it is -120 dB and is clamped to 0 anyway.
    // A magnitude of 0.5 is -6.02 dB and gives about 0.9.
    return static_cast<float>(
        std::clamp((20.0 * std::log10(std::max(magnitude, 1e-6)) + 60.0) / 60.0, 0.0, 1.0));
}

TEST(SpectrumAnalyse, EveryBandTakesItsBinsAsTheTableSays) {
    // A full-scale sine at the centre of bin 2 (48 kHz): after the Hann window bin 2 has the
    // full magnitude, bins 1 and 3 exactly half of it, every other bin nothing. So each bar's
    // value follows from its band alone, the interpolated low bands included.
    const auto samples = sine(48000, 2 * 48000.0 / 4096, 1.0, 4096);
    const auto level = [](std::uint32_t bin) {
        return bin == 2 ? 1.0f : (bin == 1 || bin == 3) ? level_of(0.5) : 0.0f;
    };
    SpectrumAnalyzer a;
    const SpectrumBars bars = a.analyse(samples, 48000);
    const auto bands = spectrum_band_edges(48000, 4096);
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        float want = 0.0f;
        if (const auto* r = std::get_if<Range>(&bands[i])) {
            // A range shows its loudest bin, not a sum or a mean, so wide bands at the top do not
            // read higher just for having more bins.
            for (std::uint32_t k = r->start_bin; k < r->end_bin; ++k)
                want = std::max(want, level(k));
        } else if (const auto* p = std::get_if<Interpolate>(&bands[i])) {
            // The blend is made between levels already on the 0 to 1 scale, not between
            // magnitudes, which would give another value.
            want = (1.0f - p->fraction) * level(p->bin) + p->fraction * level(p->bin + 1);
        }
        EXPECT_NEAR(bars[i], want, 0.002) << "bar " << i;
    }
    // A check by hand that does not go through the table: 0.247 * 0.9 + 0.753 is about 0.975.
    EXPECT_NEAR(bars[0], 0.247f * level_of(0.5) + 0.753f, 0.002);  // Interpolate {1, 0.753}
}

TEST(SpectrumAnalyse, TheNyquistBinCounts) {
    // At 32 kHz the band holding 16 kHz takes bins up to N/2. A tone at exactly 16 kHz
    // (alternating samples) shows only in bin N/2, at twice its amplitude (magnitude 0.02).
    std::vector<float> samples(4096);
    // One period every two samples is the highest frequency the rate can hold, 16 kHz here.
    // Magnitude 0.02 is -34 dB, so the bar should read about 0.43.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 2 == 0 ? 0.01f : -0.01f;
    SpectrumAnalyzer a;
    const SpectrumBars bars = a.analyse(samples, 32000);
    // Without bin 2048 in band 123 the level check below would be testing nothing.
    ASSERT_EQ(std::get<Range>(spectrum_band_edges(32000, 4096)[123]).end_bin, 2049u);
    EXPECT_NEAR(bars[123], level_of(0.02), 0.002);
}

TEST(SpectrumAnalyse, BarsRiseAtOnceAndFallByStep) {
    SpectrumAnalyzer a;
    const auto loud = sine(48000, 1000, 1.0, 4096);
    const std::vector<float> quiet(4096, 0.0f);
    // Held as a copy, so the next call on the same analyser cannot change the values compared
    // later.
    const SpectrumBars up = a.analyse(loud, 48000);
    const float top = *std::max_element(up.begin(), up.end());
    // 1000 Hz lies between bins 85 and 86, so the peak is slightly under full level and 1.0 cannot
    // be expected.
    EXPECT_GT(top, 0.95f);
    // Silence measures 0 everywhere, yet each bar may drop by no more than SPECTRUM_FALL and stops
    // at 0.
    const SpectrumBars down = a.analyse(quiet, 48000);
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        EXPECT_FLOAT_EQ(down[i], std::max(up[i] - SPECTRUM_FALL, 0.0f)) << i;
    }
    // Too few samples or rate 0: the bars fall as well.
    const SpectrumBars short_input = a.analyse(std::span(loud).first(4095), 48000);
    const SpectrumBars no_rate = a.analyse(loud, 0);
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        EXPECT_FLOAT_EQ(short_input[i], std::max(down[i] - SPECTRUM_FALL, 0.0f)) << i;
        EXPECT_FLOAT_EQ(no_rate[i], std::max(short_input[i] - SPECTRUM_FALL, 0.0f)) << i;
    }
}

TEST(SpectrumAnalyse, NonFiniteInputNeverGivesNanBars) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest float is finite itself, but adding or squaring such values in the transform can
    // overflow to infinity.
    for (float bad : {nan, inf, -inf, std::numeric_limits<float>::max()}) {
        SpectrumAnalyzer a;
        auto samples = sine(48000, 440, 0.5, 4096);
        samples[100] = bad;
        // Bars carry over from call to call, so a NaN that got stored could surface in a later
        // round. The range test also catches NaN, since every comparison with it is false.
        for (int round = 0; round < 3; ++round) {
            for (float b : a.analyse(samples, 48000)) {
                ASSERT_TRUE(b >= 0.0f && b <= 1.0f) << bad << " gave " << b;
            }
        }
        std::fill(samples.begin(), samples.end(), bad);
        for (float b : a.analyse(samples, 48000))
            ASSERT_TRUE(b >= 0.0f && b <= 1.0f) << bad;
    }
}

// Googletest builds a new fixture for each test, so tap and analyser start empty. Tests that loop
// over rates must reset the analyser themselves.
class Tick : public ::testing::Test {
protected:
    SpectrumTap tap;
    SpectrumAnalyzer analyzer;

    // Stores the rate before pushing, so the next tick reads the samples with the rate they belong
    // to. Samples pile up in the tap until then.
    void feed(std::span<const float> samples, std::uint32_t rate) {
        tap.rate.store(rate);
        for (float s : samples)
            tap.push(s);
    }
    std::optional<SpectrumBars> tick(bool on = true) { return spectrum_tick(on, tap, analyzer); }
    static bool all_zero(const SpectrumBars& bars) {
        return std::all_of(bars.begin(), bars.end(), [](float b) { return b == 0.0f; });
    }
};

TEST_F(Tick, NothingBeforeAudioOrWhileSwitchedOff) {
    EXPECT_FALSE(tick().has_value());  // no chunk queued yet: rate 0
    const auto loud = sine(48000, 1000, 1.0, 4096);
    feed(loud, 48000);
    EXPECT_FALSE(tick(false).has_value());
    EXPECT_EQ(tap.samples.capacity(), SPECTRUM_TAP_CAPACITY);
    // Nothing was fed since the tick that was switched off, so the samples from before it must
    // still be usable.
    EXPECT_TRUE(tick().has_value());
}

TEST_F(Tick, FirstAnalysisWaitsForAFullHistory) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        // Clears the bars of the previous round. Bars still above zero would be reported as
        // falling, and the tick expected to return nothing would return them.
        analyzer.reset();
        const auto loud = sine(rate, 1000, 1.0, 4096);
        feed(std::span(loud).first(4095), rate);
        EXPECT_FALSE(tick().has_value());
        EXPECT_EQ(analyzer.history_size(), 4095u);
        // Feeds exactly one sample, which completes the 4,096 and triggers the first analysis.
        feed(std::span(loud).subspan(4095), rate);
        const auto bars = tick();
        ASSERT_TRUE(bars.has_value());
        EXPECT_GT(*std::max_element(bars->begin(), bars->end()), 0.95f);
    }
}

TEST_F(Tick, SilenceDecaysToZeroReportsOnceThenGoesQuiet) {
    // On a bin centre the tone reaches exactly 1.0, so the number of falling steps below is fixed.
    feed(sine(48000, 100 * 48000.0 / 4096, 1.0, 4096), 48000);  // bin 100's centre
    const auto first = tick();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(*std::max_element(first->begin(), first->end()), 1.0f);

    const std::vector<float> silence(2400, 0.0f);  // 50 ms of digital silence per tick
    int reports = 0;
    std::optional<SpectrumBars> last;
    // The history moves on by 2,400 samples a tick: after the first, 1,696 samples of tone remain,
    // after the second none. Twenty rounds leave seven after the last report, in which the tick
    // must stay silent.
    for (int i = 0; i < 20; ++i) {
        feed(silence, 48000);
        if (auto bars = tick()) {
            ++reports;
            last = bars;
        }
    }
    EXPECT_EQ(reports, 13);  // 12 falling steps, then the all-zero report
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(all_zero(*last));
    EXPECT_TRUE(analyzer.idle());

    // Only 2,400 new samples, fewer than N. A report at once shows that the history stayed full
    // while idle and did not have to be gathered again.
    feed(sine(48000, 3000, 0.5, 2400), 48000);
    EXPECT_TRUE(tick().has_value());
    EXPECT_FALSE(analyzer.idle());
}

TEST_F(Tick, NoNewSamplesLetsTheBarsFallEvenWithAFullHistory) {
    feed(sine(48000, 1000, 1.0, 4096), 48000);
    const SpectrumBars before = *tick();
    // The tap is empty now. Analysing the old history again would hold the bars at the tone's
    // level for as long as playback is stalled.
    const auto after = tick();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(analyzer.history_size(), 4096u);
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        EXPECT_FLOAT_EQ((*after)[i], std::max(before[i] - SPECTRUM_FALL, 0.0f));
    }
}

TEST_F(Tick, RateChangeStartsAFreshHistory) {
    // Also when N stays the same (48,000 and 44,100 Hz both use 4,096).
    for (std::uint32_t other_rate : {22050u, 44100u}) {
        SCOPED_TRACE(other_rate);
        analyzer.reset();
        feed(sine(48000, 1000, 1.0, 4096), 48000);
        ASSERT_TRUE(tick().has_value());
        EXPECT_EQ(analyzer.fft_size(), 4096u);

        const std::uint32_t n = spectrum_fft_size(other_rate);
        const auto other = sine(other_rate, 1000, 1.0, n);
        // 2,000 is below N at both rates (2,048 and 4,096), so this tick cannot analyse yet.
        feed(std::span(other).first(2000), other_rate);
        const auto falling = tick();
        EXPECT_EQ(analyzer.rate(), other_rate);
        // Exactly the new samples: everything gathered at 48 kHz is gone, since one transform must
        // not mix two rates.
        EXPECT_EQ(analyzer.history_size(), 2000u);
        // The bars of the old tone are still above zero, so the tick reports their fall while the
        // new history fills.
        ASSERT_TRUE(falling.has_value());

        feed(std::span(other).subspan(2000), other_rate);
        const auto bars = tick();
        ASSERT_TRUE(bars.has_value());
        EXPECT_EQ(analyzer.fft_size(), n);
        const auto bands = spectrum_band_edges(other_rate, n);
        // Bin 93 at both rates, because halving the rate halves N too and the bin spacing stays
        // 10.77 Hz.
        const std::uint32_t bin = static_cast<std::uint32_t>(std::lround(1000.0 * n / other_rate));
        EXPECT_GT((*bars)[bar_of_bin(bands, bin)], 0.9f);
    }
}

TEST_F(Tick, ResetDropsToIdleWithoutAReport) {
    feed(sine(48000, 1000, 1.0, 4096), 48000);
    ASSERT_TRUE(tick().has_value());
    analyzer.reset();
    // The analyser holds no link to the tap, so samples waiting there must be cleared separately,
    // or they would enter the fresh history at the next tick.
    drain_spectrum_tap(tap);
    EXPECT_TRUE(all_zero(analyzer.bars()));
    EXPECT_EQ(analyzer.history_size(), 0u);
    EXPECT_EQ(analyzer.rate(), 0u);
    // Bars zeroed by a reset are not announced, unlike those that decay to zero, which are
    // reported once.
    EXPECT_FALSE(tick().has_value());
    EXPECT_EQ(analyzer.fft_size(), 4096u);  // the plan stays
}

TEST_F(Tick, OverflowKeepsOnlyTheNewestSamples) {
    // Each value equals its index, and whole numbers this small are exact in a float, so the first
    // and last values popped tell which samples were kept.
    std::vector<float> ramp(20000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    feed(ramp, 48000);
    std::vector<float> popped;
    float s = 0;
    while (tap.samples.try_pop(s))
        popped.push_back(s);
    ASSERT_EQ(popped.size(), SPECTRUM_TAP_CAPACITY);
    EXPECT_EQ(popped.front(), 20000.0f - SPECTRUM_TAP_CAPACITY);
    EXPECT_EQ(popped.back(), 19999.0f);
}

TEST_F(Tick, OverflowLeavesOnlyTheLastNInTheHistory) {
    // 20,000 samples in one tick: a loud 5 kHz tone, then 4,096 samples of a 1 kHz one. Only
    // the 1 kHz tail may reach the analysis.
    std::vector<float> samples = sine(48000, 5000, 1.0, 20000);
    const auto tail = sine(48000, 1000, 0.5, 4096);
    std::copy(tail.begin(), tail.end(), samples.end() - 4096);
    feed(samples, 48000);
    const auto bars = tick();
    ASSERT_TRUE(bars.has_value());
    EXPECT_EQ(analyzer.history_size(), 4096u);
    // Both analysers start from zero bars and see the same 4,096 samples, so the results must
    // match exactly. Any trace of the 5 kHz tone would break the equality.
    SpectrumAnalyzer direct;
    EXPECT_EQ(*bars, direct.analyse(tail, 48000));
}

TEST(SpectrumTapRing, ConcurrentPushAndPopKeepOrder) {
    SpectrumTap tap;
    constexpr int total = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Counts from 1 so that the first sample is already greater than the reader's starting
        // value of 0. All values up to 200,000 are exact in a float.
        for (int i = 1; i <= total; ++i)
            tap.push(static_cast<float>(i));
        done.store(true);
    });
    float last = 0;
    bool ordered = true;
    for (;;) {
        // Must be read before the pop. If it were read after an empty pop, the producer could push
        // its last samples and set the flag in between, and the loop would end with them unread.
        const bool finished = done.load();
        float s = 0;
        if (tap.samples.try_pop(s)) {
            // Greater, not greater by one: overflow may discard samples, so gaps are allowed but
            // repeats and steps back are not.
            ordered = ordered && s > last;
            last = s;
        } else if (finished) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, static_cast<float>(total));  // the newest sample survives
}

TEST(SpectrumTapRing, OverflowingPushesRaceASlowReader) {
    // The reader starts once the tap has overflowed and then lags, so the writer keeps
    // discarding the oldest sample while the reader pops too: both take from the head at once.
    // Every sample is seen at most once and in order.
    SpectrumTap tap;
    constexpr int total = 100000;
    constexpr int head_start = 20000;  // more than the capacity: the tap has overflowed
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 1; i <= total; ++i) {
            tap.push(static_cast<float>(i));
            // Published after the push, so a reader that sees the count i knows that sample i is
            // already in the tap.
            pushed.store(i, std::memory_order_release);
        }
    });
    while (pushed.load(std::memory_order_acquire) < head_start)
        std::this_thread::yield();
    float last = 0;
    bool ordered = true;
    std::size_t seen = 0;
    const auto take = [&] {
        float s = 0;
        if (!tap.samples.try_pop(s)) return false;
        // The upper limit also catches a value that was never pushed, such as one read from a slot
        // during a write.
        ordered = ordered && s > last && s <= static_cast<float>(total);
        last = s;
        ++seen;
        return true;
    };
    while (pushed.load(std::memory_order_acquire) < total) {
        (void)take();
        // The delay makes the reader slower than the writer. The signal fence emits no processor
        // fence; it gives the loop a body the compiler will not remove.
        for (int spin = 0; spin < 200; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    producer.join();
    // The writer has ended, so this takes what is left without a race and must finish on the
    // newest sample.
    while (take()) {
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, static_cast<float>(total));
    // At least 20,000 samples were pushed before the first pop and the tap can hold no more than
    // its capacity, so the difference was lost before reading began. Seeing more than the rest
    // would mean that some sample was delivered twice.
    EXPECT_LE(seen, static_cast<std::size_t>(total - (head_start - SPECTRUM_TAP_CAPACITY)));
}

}  // namespace
}  // namespace lorvane::radio
