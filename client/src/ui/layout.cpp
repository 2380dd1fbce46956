/*
 * Divides the screen into regions and fits styled text into them. compute_layout gives the strips
 * and the composer their rows first and leaves the rest to the band of sidebar and messages.
 * draw_panel trims its titles through fit_left_right, which builds on fit_spans, and returns the
 * rectangle left for content. Widths of text are display columns throughout.
 */
#include <algorithm>
#include <utility>

#include "lorvane/common/saturating.hpp"
#include "lorvane/term/widgets.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::sat_add16;
using term::Span;

namespace {
constexpr std::size_t kClickRegionsReserved = 128;
}  // namespace

std::size_t spans_width(const std::vector<Span>& spans) {
    std::size_t w = 0;
    for (const auto& s : spans)
        w += text_width(s.text);
    return w;
}

void ClickSink::push_click_region(Rect rect, app::ClickTarget target) {
    // A cut that came out empty may be passed as it is: it leaves no region behind.
    if (rect.empty()) return;
    // A frame has dozens of regions: one allocation up front rather than a move of all of
    // them at every doubling.
    if (click_regions.capacity() == 0) click_regions.reserve(kClickRegionsReserved);
    click_regions.push_back(app::ClickRegion{std::move(target), rect});
}

app::ScreenLayout compute_layout(Rect area, app::LayoutFlags flags) {
    const unsigned w = area.width, h = area.height;
    const bool roomy = w >= 70 && h >= 12;
    const unsigned sidebar = w < 40 ? 0 : (w < 80 ? 14 : 18);
    const unsigned radio = flags.radio_strip && h >= 6 ? 1 : 0;
    const unsigned voice = flags.voice_strip && h >= 1 ? 1 : 0;
    const unsigned status = h >= 8 && !roomy ? 1 : 0;
    unsigned spectrum = 0;
    // The spectrum needs the radio strip as well as its own flag. Its height is a fifth of the
    // screen held within 6 to 10 rows: 24 rows give 4, raised to 6, and 40 give 8.
    if (flags.radio_strip && flags.spectrum && w >= 40 && h >= 24) {
        spectrum = std::clamp(h / 5, 6u, 10u);
    }
    const unsigned wanted = 1 + unsigned(h >= 12) + unsigned(h >= 12 && flags.reply_banner) +
                            unsigned(h >= 6 && flags.draft_bar) + 2 * unsigned(roomy);
    // The voice strip is served before the composer: on a one-row screen with voice on, the
    // composer gets 0 rows.
    const unsigned composer = std::min(sat_sub(h, voice), wanted);
    // At 80x24 without flags the composer takes 1 + 1 + 2 = 4 rows and the band keeps 20.
    const unsigned band = sat_sub(h, composer + radio + voice + status + spectrum);

    app::ScreenLayout out;
    out.roomy = roomy;
    const std::uint16_t x = area.x, y = area.y;
    if (sidebar > 0) out.sidebar = Rect{x, y, clamp_u16(sidebar), clamp_u16(band)};
    out.messages =
        Rect{sat_add16(x, clamp_u16(sidebar)), y, clamp_u16(w - sidebar), clamp_u16(band)};
    unsigned row = band;
    if (spectrum > 0)
        out.spectrum = Rect{x, sat_add16(y, clamp_u16(row)), clamp_u16(w), clamp_u16(spectrum)};
    row += spectrum;
    if (radio > 0) out.radio = Rect{x, sat_add16(y, clamp_u16(row)), clamp_u16(w), 1};
    row += radio;
    if (voice > 0) out.voice = Rect{x, sat_add16(y, clamp_u16(row)), clamp_u16(w), 1};
    row += voice;
    if (status > 0) out.status = Rect{x, sat_add16(y, clamp_u16(row)), clamp_u16(w), 1};
    row += status;
    out.composer = Rect{x, sat_add16(y, clamp_u16(row)), clamp_u16(w), clamp_u16(composer)};
    return out;
}

// Keeps whole spans while they fit, cuts the first that does not and drops the rest. With
// max_width 10, spans of 6 and 7 columns give the first whole and the second cut to 4, ellipsis
// included.
std::vector<Span> fit_spans(const std::vector<Span>& spans, std::size_t max_width) {
    std::vector<Span> out;
    std::size_t used = 0;
    for (const auto& s : spans) {
        const std::size_t width = text_width(s.text);
        if (used + width <= max_width) {
            out.push_back(s);
            used += width;
            continue;
        }
        if (used < max_width)
            out.emplace_back(truncate_to_width(s.text, max_width - used), s.style);
        break;
    }
    return out;
}

// The right side is fitted first and so wins when space is short; the left gets the remainder less
// one column of gap. Of 20 columns with 6 on the right, the left has 13.
std::pair<std::vector<Span>, std::vector<Span>> fit_left_right(const std::vector<Span>& left,
                                                               const std::vector<Span>& right,
                                                               std::size_t max_width) {
    auto fitted_right = fit_spans(right, max_width);
    const std::size_t right_width = spans_width(fitted_right);
    const std::size_t left_width =
        right_width == 0 ? max_width
                         : (max_width > right_width + 1 ? max_width - right_width - 1 : 0);
    return {fit_spans(left, left_width), std::move(fitted_right)};
}

Rect draw_panel(term::Buffer& buf, const PanelSpec& spec, Rect area) {
    // Without room for a border the titles are not drawn either, and the caller gets the whole
    // area for its content.
    if (too_small_for_panel(area)) return area;
    const std::size_t title_width = area.width - 2u;
    auto [top_left, top_right] = fit_left_right(spec.top_left, spec.top_right, title_width);
    auto [bottom_left, bottom_right] =
        fit_left_right(spec.bottom_left, spec.bottom_right, title_width);
    term::BorderTitles titles{std::move(top_left), std::move(top_right), std::move(bottom_left),
                              std::move(bottom_right)};
    term::draw_rounded_border(buf, area, spec.border_style, titles);
    return panel_inner(area);
}

}  // namespace lorvane::ui
