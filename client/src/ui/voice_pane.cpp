// The voice strip: a state chip, the room label with the push-to-talk key and the microphone
// level, and the voice buttons; during a microphone test, the test level alone.
#include <algorithm>

#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Span;
using T = app::ClickTarget;

namespace {

constexpr std::string_view kVoiceCapability = "voice";
constexpr std::size_t kMeterBars = 5;
constexpr std::size_t kWideChipRow = 45;
constexpr std::size_t kPaddedChipRow = 70;
constexpr std::size_t kPaddedChipWidth = 16;
constexpr std::size_t kMinLabel = 4;

// The room in voice comes first, so the strip stays on it while another conversation is open.
// Without one, the open conversation counts if it is a room and the connection has the voice
// capability.
std::optional<std::uint64_t> pane_room(const app::App& app) {
    if (app.voice.room) return app.voice.room;
    if (!app.conversations.current ||
        !app.connection.capabilities.contains(std::string(kVoiceCapability))) {
        return std::nullopt;
    }
    const auto* room =
        std::get_if<protocol::ConversationKey::Room>(&app.conversations.current->value);
    return room != nullptr ? std::optional<std::uint64_t>(room->room_id) : std::nullopt;
}

// The order of the tests is the order of precedence: transmitting hides the rest, deafened hides
// muted, and muted hides whether the connection is up yet.
Span state_chip(const app::VoiceState& voice, std::size_t w) {
    if (voice.transmitting) {
        const std::string_view text = w >= kWideChipRow ? kTransmitting
                                      : w >= 3          ? kTransmittingShort
                                                        : kTransmittingTiny;
        return Span(std::string(text),
                    term::fg_bg(palette::kBackground, palette::kRed).with_bold());
    }
    if (!voice.room) return Span(std::string(kVoiceOff), term::fg(palette::kSecondary));
    if (voice.deafened) return Span(std::string(kVoiceDeafened), term::fg(palette::kYellow));
    if (voice.muted) return Span(std::string(kVoiceMuted), term::fg(palette::kYellow));
    if (voice.connected) return Span(std::string(kVoiceOn), term::fg(palette::kAccent));
    return Span(std::string(kVoiceJoining), term::fg(palette::kYellow));
}

}  // namespace

// Bars are rounded up, so a faint level still shows: 0 gives none, 1 to 20 one, 21 two and 100
// five. The cap keeps kMeterBars - bars from wrapping around.
std::string level_meter(std::uint8_t level) {
    const std::size_t capped = std::min<std::size_t>(level, 100);
    const std::size_t bars = (capped + 19) / 20;
    return "[" + std::string(bars, '|') + std::string(kMeterBars - bars, '.') + "]";
}

std::string mic_test_text(std::uint8_t level) {
    return " Mic test (local) " + level_meter(level);
}

std::vector<VoiceButton> voice_buttons(const app::App& app, std::uint64_t room) {
    const auto& voice = app.voice;
    if (voice.room == room) {
        // draw_voice_pane moves the third entry to the front by index, so leaving must stay third.
        return {
            {voice.muted ? kVoiceUnmute : kVoiceMute, T::VoiceMute{}},
            {voice.deafened ? kVoiceHear : kVoiceDeafen, T::VoiceDeafen{}},
            {kVoiceLeave, T::VoiceLeave{}},
            {kVoiceMembersButton, T::VoiceMembers{room}},
        };
    }
    return {{kVoiceJoin, T::VoiceJoin{room}}, {kVoiceMembersButton, T::VoiceMembers{room}}};
}

bool voice_pane_visible(const app::App& app) {
    return pane_room(app).has_value() || app.voice.mic_test_until.has_value();
}

void draw_voice_pane(const app::App& app, term::Buffer& buf, term::Rect area, ClickSink& out) {
    if (area.empty()) return;
    const auto& voice = app.voice;
    const std::size_t w = area.width;
    // The test takes over the whole strip, and no click region is pushed for it.
    if (voice.mic_test_until) {
        buf.set_string(area.x, area.y, truncate_to_width(mic_test_text(voice.mic_test_level), w),
                       term::fg(palette::kYellow), area.width);
        return;
    }
    const auto room = pane_room(app);
    if (!room) return;
    const bool joined = voice.room.has_value();

    Span chip = state_chip(voice, w);
    if (w >= kPaddedChipRow) chip.text = pad_right(chip.text, kPaddedChipWidth);
    chip.text = prefix_within_width(chip.text, w);
    const std::size_t c = chip.width();

    auto buttons = voice_buttons(app, *room);
    if (w < kWideChipRow && joined) {
        // Leaving goes ahead of mute and deafen, because buttons are placed from the left while
        // there is room. Once joined, pane_room returns voice.room, so this is the four-button
        // list and the indexes exist.
        std::rotate(buttons.begin(), buttons.begin() + 2, buttons.begin() + 3);
    }
    std::size_t b = 0;
    for (const auto& button : buttons)
        b += text_width(button.label);

    std::size_t m = sat_sub(w, b + c + 1);
    // The buttons would crowd the label out, so it gets up to 16 columns and they share what is
    // left. At w = 30 with a chip of 8, m becomes 30 - 24 = 6.
    if (w >= 30 && m < kMinLabel) m = std::min<std::size_t>(16, sat_sub(w, c + 16));

    std::string label = room_label(app, *room);
    if (joined) {
        // The 3 covers the space and the two brackets around the key.
        if (m >= text_width(label) + voice.push_to_talk_key.size() + 3) {
            label += " [" + voice.push_to_talk_key + "]";
        }
        // A space and the meter take 8 columns; asking for 9 leaves one spare.
        if (m >= text_width(label) + 9) label += " " + level_meter(voice.input_level);
    }
    label = truncate_to_width(label, m < kMinLabel ? 0 : m);

    term::Line line;
    line.style = palette::kBase;
    line.spans.push_back(chip);
    line.spans.emplace_back(label, term::fg(palette::kText));
    std::size_t used = c + text_width(label);
    if (m >= kMinLabel && used < w) {
        line.spans.emplace_back(" ");
        ++used;
    }
    for (const auto& button : buttons) {
        const std::size_t bw = text_width(button.label);
        // Skips rather than stops, as a narrower button further on may still fit.
        if (used + bw > w) continue;
        line.spans.emplace_back(std::string(button.label), term::fg(palette::kAccent).with_bold());
        // used has to count each span added above, or the click regions would not match the drawn
        // labels.
        out.push_click_region({clamp_u16(area.x + used), area.y, clamp_u16(bw), 1}, button.target);
        used += bw;
    }
    term::draw_line(buf, area, line);
}

}  // namespace lorvane::ui
