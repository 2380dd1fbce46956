// The media panes: the spectrum strip, the one-row radio and voice strips, and the two panels
// that show pictures through image placements (the image viewer and the GIF picker).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

// "m:ss" for milliseconds: whole minutes without bound, then the seconds with a leading zero.
std::string track_time(std::uint64_t ms);
// The label of a room by id: "#name", or "room {id}" for a room not in the list.
std::string room_label(const app::App& app, std::uint64_t room_id);
// Whole KiB, a remainder counting as one more.
std::uint64_t kib_rounded_up(std::uint64_t bytes);

// Spectrum strip.
inline constexpr std::array<std::string_view, 7> kSpectrumLabels = {"20", "63",   "200", "630",
                                                                    "2k", "6.3k", "20k"};
// One line of exactly `width` characters with the frequency labels placed.
std::string spectrum_axis_labels(std::size_t width);
// The level drawn for a raw analyser level: clamped to 0..1, NaN as 0.
double spectrum_level(float raw);
void draw_spectrum(const app::App& app, term::Buffer& buf, term::Rect area);

// Radio pane.
inline constexpr std::string_view kRadioMute = " Mute ";
inline constexpr std::string_view kRadioUnmute = " Unmute ";
inline constexpr std::string_view kRadioSpectrum = " Spectrum ";
inline constexpr std::string_view kRadioLoading = "Loading";
inline constexpr std::string_view kRadioQueueEmpty = "Queue empty";
inline constexpr std::string_view kDetailSeparator = " | ";
std::string radio_title(std::string_view state_word);  // " Radio {} "
std::string listening_text(std::uint32_t listeners);   // "{} listening"
std::string skip_text(std::uint32_t votes, std::uint32_t needed, bool voted);
std::string radio_volume_text(unsigned volume);  // "Vol {}%"
// The room whose radio the strip shows: the tuned room, else the open room when the server
// has radio; none means no strip.
std::optional<std::uint64_t> radio_pane_visible(const app::App& app);
void draw_radio_pane(const app::App& app, term::Buffer& buf, term::Rect area, ClickSink& out);

// Voice pane.
inline constexpr std::string_view kVoiceMute = " Mute   ";
inline constexpr std::string_view kVoiceUnmute = " Unmute ";
inline constexpr std::string_view kVoiceDeafen = " Deafen ";
inline constexpr std::string_view kVoiceHear = " Hear   ";
inline constexpr std::string_view kVoiceLeave = " Leave ";
inline constexpr std::string_view kVoiceMembersButton = " Members ";
inline constexpr std::string_view kVoiceJoin = " Join ";
inline constexpr std::string_view kTransmitting = " TRANSMITTING ";
inline constexpr std::string_view kTransmittingShort = "TX ";
inline constexpr std::string_view kTransmittingTiny = "!";
inline constexpr std::string_view kVoiceOff = " Voice off ";
inline constexpr std::string_view kVoiceDeafened = " Voice deafened ";
inline constexpr std::string_view kVoiceMuted = " Voice muted ";
inline constexpr std::string_view kVoiceOn = " Voice ";
inline constexpr std::string_view kVoiceJoining = " Voice joining ";
std::string mic_test_text(std::uint8_t level);  // " Mic test (local) [|||..]"
std::string level_meter(std::uint8_t level);    // "[|||..]"

struct VoiceButton {
    std::string_view label;
    app::ClickTarget target;
};
// [mute, deafen, leave, members] in the joined room, else [join, members].
std::vector<VoiceButton> voice_buttons(const app::App& app, std::uint64_t room);
bool voice_pane_visible(const app::App& app);
void draw_voice_pane(const app::App& app, term::Buffer& buf, term::Rect area, ClickSink& out);

// Image viewer.
inline constexpr std::string_view kImageTitle = "Image";
inline constexpr std::string_view kPausedMark = " [>] ";
inline constexpr std::string_view kPlayingMark = " [||]";
inline constexpr std::string_view kLoadingImage = "Loading image...";
inline constexpr std::string_view kLoadImage = "Load image";
std::string not_sent_text(std::uint64_t bytes);        // "Not sent - {} KiB"
std::string retry_image_text(std::string_view error);  // "Retry image: {}"
void draw_image_viewer(const app::App& app, term::Buffer& buf, term::Rect area, ClickSink& out,
                       std::vector<ImagePlacement>& placements);

// GIF picker.
inline constexpr std::string_view kGiphy = "GIPHY";
inline constexpr std::string_view kPoweredByGiphy = " Powered by GIPHY ";
inline constexpr std::string_view kSearching = "Searching...";
inline constexpr std::string_view kNoGifsFound = "No GIFs found";
inline constexpr std::string_view kGifDraftGone = "GIF draft is no longer available";
inline constexpr std::string_view kLoadingGif = "Loading GIF...";
inline constexpr std::string_view kPreviewDisabled = "Preview disabled";
std::string gif_title(std::string_view query);                     // " GIPHY: {} "
std::string gif_counter(std::size_t selected, std::size_t count);  // " 3/25 "
std::string gif_summary(std::string_view title, std::uint32_t width, std::uint32_t height,
                        std::string_view size);
std::string reply_to_text(std::string_view author, std::string_view excerpt);
void draw_gif_picker(const app::App& app, term::Buffer& buf, term::Rect area, ClickSink& out,
                     std::vector<ImagePlacement>& placements);

}  // namespace lorvane::ui
