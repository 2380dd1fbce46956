// The spectrum strip: a braille line graph of the radio's frequency levels over a row of
// frequency labels.
#include <algorithm>
#include <cmath>
#include <optional>

#include "lorvane/common/saturating.hpp"
#include "lorvane/term/widgets.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/palette.hpp"

namespace lorvane::ui {

namespace {
// The chart has this many points whatever the radio sends: levels past the last point are left out
// and missing ones count as 0.
constexpr std::size_t kSpectrumPoints = 128;
}  // namespace

// Each label is centred on its share of the width and then kept inside the line. With width 64 and
// seven labels, k = 1 gives (2 * 63 + 6) / 12 = 11, the half column of 10.5 rounded up.
std::string spectrum_axis_labels(std::size_t width) {
    std::string line(width, ' ');
    const std::size_t last_label = kSpectrumLabels.size() - 1;
    std::optional<std::size_t> placed_end;
    for (std::size_t k = 0; k < kSpectrumLabels.size(); ++k) {
        const std::string_view label = kSpectrumLabels[k];
        const std::size_t n = label.size();
        // Checked first, since width - n below would wrap around for a label wider than the line.
        if (n > width) break;
        // Round k / 6 * (width - 1) to the nearest column, halves up.
        const std::size_t centre = (2 * k * (width - 1) + last_label) / (2 * last_label);
        const std::size_t start = centre < n / 2 ? 0 : std::min(width - n, centre - n / 2);
        // placed_end is one past the last label, so a label starting there would touch it;
        // skipping it keeps a blank between neighbours.
        if (placed_end && start <= *placed_end) continue;
        line.replace(start, n, label);
        placed_end = start + n;
    }
    return line;
}

double spectrum_level(float raw) {
    // NaN compares false with both bounds, so clamp would hand it on to the chart.
    if (std::isnan(raw)) return 0.0;
    return std::clamp(static_cast<double>(raw), 0.0, 1.0);
}

void draw_spectrum(const app::App& app, term::Buffer& buf, term::Rect area) {
    if (area.empty()) return;
    buf.fill(area, term::fg_bg(palette::kText, palette::kHighlight));
    if (area.height >= 2) {
        std::vector<term::ChartPoint> points(kSpectrumPoints);
        for (std::size_t i = 0; i < kSpectrumPoints; ++i) {
            const bool known = app.radio.spectrum && i < app.radio.spectrum->size();
            points[i] = {static_cast<double>(i) / static_cast<double>(kSpectrumPoints - 1),
                         known ? spectrum_level((*app.radio.spectrum)[i]) : 0.0};
        }
        term::draw_braille_line_chart(
            buf, {area.x, area.y, area.width, static_cast<std::uint16_t>(area.height - 1)}, points,
            0.0, 1.0, 0.0, 1.0, term::fg(palette::kAccent));
    }
    const auto last_row = static_cast<std::uint16_t>(area.y + area.height - 1);
    buf.set_string(area.x, last_row, spectrum_axis_labels(area.width),
                   term::fg(palette::kSecondary), area.width);
}

}  // namespace lorvane::ui
