// The break count the voice measures rely on: a tone with a frame dropped, repeated or silenced
// breaks once per fault; a steady tone never.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "support/audio_tone.hpp"

namespace lorvane::testing {
namespace {

constexpr std::size_t kPeriod = 44;
constexpr std::size_t kFrame = 960;

std::vector<float> tone(std::size_t from, std::size_t count) {
    std::vector<float> out;
    for (std::size_t n = from; n < from + count; ++n)
        out.push_back(0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi *
                                                         static_cast<double>(n) / kPeriod)));
    return out;
}

void append(std::vector<float>& to, const std::vector<float>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

struct Case {
    std::string name;
    std::vector<float> samples;
    int breaks;
};

TEST(ToneBreaks, CountsEachDroppedRepeatedOrSilentStretchOnce) {
    std::vector<Case> cases;
    cases.push_back({"steady", tone(0, 48'000), 0});
    {
        std::vector<float> s = tone(0, 20 * kFrame);
        append(s, tone(21 * kFrame, 20 * kFrame));  // one frame dropped
        cases.push_back({"dropped frame", s, 1});
    }
    {
        std::vector<float> s = tone(0, 20 * kFrame);
        append(s, tone(19 * kFrame, 20 * kFrame));  // the last frame played again
        cases.push_back({"repeated frame", s, 1});
    }
    {
        std::vector<float> s = tone(0, 20 * kFrame);
        s.insert(s.end(), 480, 0.0f);  // 10 ms of silence, then the tone goes on where it was
        append(s, tone(20 * kFrame, 20 * kFrame));
        cases.push_back({"silent gap", s, 1});
    }
    {
        std::vector<float> s = tone(0, 10 * kFrame);
        append(s, tone(11 * kFrame, 10 * kFrame));
        append(s, tone(22 * kFrame, 10 * kFrame));
        cases.push_back({"two drops", s, 2});
    }
    for (const auto& c : cases)
        EXPECT_EQ(tone_breaks(c.samples, kPeriod), c.breaks) << c.name;
}

}  // namespace
}  // namespace lorvane::testing
