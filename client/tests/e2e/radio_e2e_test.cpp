// The real program plays a room's radio: the test chat server streams a 440 Hz tone for the
// lobby's playing track, lorvane in tmux tunes in against a private PulseAudio, and the test
// watches the radio and spectrum strips on the screen and listens at the speaker's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lorvane/ui/media.hpp"
#include "lorvane/voice/audio/host.hpp"
#include "lorvane_fixture.hpp"
#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"

namespace lorvane::e2e {
namespace {

using testing::AudioFixture;
using testing::ToneRecorder;

constexpr std::string_view kTrackTitle = "Concert pitch";
// Each track plays 30 s on the server; a few in a row keep the tone going whatever the pace.
constexpr int kTracks = 4;

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples)
        p = std::max(p, std::fabs(v));
    return p;
}

// One screen row as its characters (UTF-8 sequences), so that indexes are columns.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    for (const char c : line) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !out.empty()) {
            out.back() += c;
        } else {
            out.emplace_back(1, c);
        }
    }
    return out;
}

// A braille cell with at least one dot (U+2801 to U+28FF).
bool braille_dots(const std::string& cell) {
    if (cell.size() != 3) return false;
    const auto b0 = static_cast<unsigned char>(cell[0]);
    const auto b1 = static_cast<unsigned char>(cell[1]);
    const auto b2 = static_cast<unsigned char>(cell[2]);
    return b0 == 0xE2 && b1 >= 0xA0 && b1 <= 0xA3 && !(b1 == 0xA0 && b2 == 0x80);
}

// Whether the spectrum strip is drawn with its highest point between the "200" and "630"
// labels of its axis, where 440 Hz lies: the axis row holds every frequency label in order, and
// the topmost chart row with dots above it has them there.
bool spectrum_peaks_near_440(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    for (std::size_t axis = 1; axis < rows.size(); ++axis) {
        std::vector<std::size_t> at;
        for (const auto label : ui::kSpectrumLabels) {
            const auto from = at.empty() ? 0 : at.back() + 1;
            const auto found = rows[axis].find(label, from);
            if (found == std::string::npos) break;
            at.push_back(found);
        }
        if (at.size() != ui::kSpectrumLabels.size()) continue;
        // The axis row is plain text: its bytes are its columns.
        const std::size_t low = at[2];
        const std::size_t high = at[3] + ui::kSpectrumLabels[3].size();
        std::optional<std::vector<std::string>> top;
        for (std::size_t r = axis; r-- > 0;) {
            auto row = cells(rows[r]);
            if (std::ranges::none_of(row, braille_dots)) break;
            top = std::move(row);
        }
        if (!top) return false;
        const auto first = std::ranges::find_if(*top, braille_dots);
        const auto column = static_cast<std::size_t>(first - top->begin());
        return column >= low && column <= high;
    }
    return false;
}

class Radio : public LorvaneTest {
protected:
    static void SetUpTestSuite() {
        auto started = AudioFixture::start();
        if (started) {
            audio_ = std::move(*started);
        } else {
            start_error_ = started.error();
        }
    }
    static void TearDownTestSuite() { audio_.reset(); }

    void SetUp() override {
        ASSERT_NE(audio_, nullptr) << start_error_;
        extra_env_ = {"PULSE_SERVER=" + audio_->pulse_server()};
        server_.update([](test::ChatState& s) {
            auto names = test::ChatOptions{}.capabilities;
            names.emplace_back("radio");
            s.set_capabilities(std::move(names));
            const auto lobby = *s.room_id(std::string(test::demo::kLobby));
            for (int i = 0; i < kTracks; ++i)
                (void)s.add_radio_track(lobby, std::string(kTrackTitle), "bob");
            return std::vector<test::Delivery>{};
        });
    }

    std::uint32_t listeners() {
        return server_.read([](const test::ChatState& s) {
            return s.radio_state(*s.room_id(std::string(test::demo::kLobby)), "alice").listeners;
        });
    }

    static inline std::unique_ptr<AudioFixture> audio_;
    static inline std::string start_error_;
};

TEST_F(Radio, TuningInPlaysTheRoomsToneWithBothStripsAndTuningOutSilencesIt) {
    auto host = voice::make_cubeb_host();
    auto ears = ToneRecorder::start(*host, testing::kSpeakerMonitor);
    ASSERT_TRUE(ears) << ears.error();
    ToneRecorder& recorder = **ears;
    const auto second = static_cast<std::size_t>(recorder.rate());
    const auto heard_second = [&] { return recorder.last(second); };

    auto t = start(server_args("alice"));
    ASSERT_NO_FATAL_FAILURE(sign_in(*t));
    // The lobby is open and the server has radio: the strip is there, not tuned in, and silent.
    ASSERT_TRUE(t->wait_for(ui::radio_title("off"))) << t->screen();
    ASSERT_TRUE(poll_until([&] { return recorder.frames_recorded() > second; }));
    EXPECT_LT(peak(heard_second()), 0.01f);

    t->type("/radio on");
    t->keys({"Enter"});
    EXPECT_TRUE(t->wait_for(ui::radio_title("on"))) << t->screen();
    EXPECT_TRUE(t->wait_for(std::string(kTrackTitle))) << t->screen();
    EXPECT_TRUE(poll_until([&] { return listeners() == 1; }));

    t->type("/radio spectrum on");
    t->keys({"Enter"});
    EXPECT_TRUE(poll_until([&] { return spectrum_peaks_near_440(t->screen()); })) << t->screen();

    // A real-time stream on a loaded machine may glitch now and then: the last second heard
    // must be the tone at some point within the bound.
    double share = 0.0;
    EXPECT_TRUE(poll_until([&] {
        share = testing::tone_share(heard_second(), test::kRadioToneHz, recorder.rate());
        return share > 0.9;
    })) << "share of 440 Hz in the last second: "
        << share << " peak " << peak(heard_second()) << "\n"
        << t->screen();
    // The strip's volume (50 % at the start) scales the server's tone.
    EXPECT_TRUE(t->find(ui::radio_volume_text(50)).has_value()) << t->screen();
    EXPECT_NEAR(peak(heard_second()), test::kRadioTonePeak / 32768.0f * 0.5f, 0.02f);

    t->type("/radio off");
    t->keys({"Enter"});
    EXPECT_TRUE(t->wait_for(ui::radio_title("off"))) << t->screen();
    EXPECT_TRUE(poll_until([&] { return listeners() == 0; }));
    // Silent once the device has drained, and still silent a second later.
    EXPECT_TRUE(poll_until([&] { return peak(recorder.last(second / 2)) < 0.01f; }))
        << "peak of the last half second: " << peak(recorder.last(second / 2));
    const auto drained = recorder.frames_recorded();
    ASSERT_TRUE(poll_until([&] { return recorder.frames_recorded() >= drained + second; }));
    EXPECT_LT(peak(heard_second()), 0.01f);

    t->keys({"C-c"});
    EXPECT_EQ(t->wait_exit(), 0) << t->screen();
}

}  // namespace
}  // namespace lorvane::e2e
