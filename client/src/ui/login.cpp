#include "lorvane/ui/login.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Line;
using term::Rect;
using term::sat_add16;
using term::Span;
using term::Style;

namespace {

constexpr std::string_view kDoneMark = "●";
constexpr std::string_view kCurrentMark = "◌";
constexpr std::string_view kPendingMark = "○";
constexpr std::string_view kFocusMarker = "▸";
constexpr std::string_view kErrorMark = "✗";
constexpr std::array<std::string_view, 3> kStepNames = {"connect", "secure", "sign in"};

constexpr Style kFieldStyle = term::fg_bg(palette::kText, palette::kHighlight);
constexpr Style kFocusedButton = term::fg_bg(palette::kBackground, palette::kAccent);

std::uint16_t width_of(std::string_view text) {
    return clamp_u16(static_cast<unsigned>(text_width(text)));
}

// The action row's progress for a connection attempt, none while the form is editable.
std::optional<std::size_t> steps_done(const app::ConnectionPhase& phase) {
    using P = app::ConnectionPhase;
    if (phase.is<P::Connecting>()) return 0;
    if (phase.is<P::Securing>()) return 1;
    if (phase.is<P::SigningIn>()) return 2;
    if (phase.is<P::Connected>()) return 3;
    return std::nullopt;
}

struct FieldRow {
    std::size_t number;
    std::string_view label;
    const input::TextField* field;
    bool masked;
};

}  // namespace

std::string dense_label(std::string_view label) {
    return std::string(label) + ":";
}

std::string retry_text(std::uint64_t seconds) {
    return std::string(kPendingMark) + " offline · retry in " + std::to_string(seconds) + "s";
}

std::string error_text(std::string_view error) {
    return std::string(kErrorMark) + " " + std::string(error);
}

std::uint64_t retry_seconds(app::Instant now, app::Instant at) {
    if (at <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(at - now).count());
}

std::vector<Span> draw_connect_steps(std::size_t done) {
    std::vector<Span> out;
    for (std::size_t i = 0; i < kStepNames.size(); ++i) {
        if (i > 0) out.emplace_back("  ");
        const bool finished = i < done;
        const auto mark = finished ? kDoneMark : (i == done ? kCurrentMark : kPendingMark);
        const auto colour =
            finished ? palette::kGreen : (i == done ? palette::kYellow : palette::kDim);
        out.emplace_back(std::string(mark) + " " + std::string(kStepNames[i]), term::fg(colour));
    }
    return out;
}

std::vector<Line> error_lines(const std::vector<std::string>& wrapped) {
    std::vector<Line> out;
    for (const auto& line : wrapped)
        out.push_back(Line({Span(line, term::fg(palette::kRed))}));
    return out;
}

void draw_login_screen(const app::App& app, term::Frame& frame, Rect area, ClickSink& out) {
    term::Buffer& buf = frame.buffer();
    const app::LoginForm& form = app.login;
    const bool reg = form.register_mode;
    const std::size_t n = reg ? 4 : 3;
    const bool editable = app.connection.phase.is<app::ConnectionPhase::Disconnected>();

    // The panel, centred, kept inside the coordinate range.
    const unsigned px = area.x + (area.width - std::min<unsigned>(area.width, 50)) / 2u;
    const unsigned py =
        area.y + (area.height - std::min<unsigned>(area.height, reg ? 17u : 15u)) / 2u;
    const unsigned pw = std::min({unsigned{area.width}, 50u, sat_sub(0xFFFFu, px)});
    const unsigned ph = std::min({unsigned{area.height}, reg ? 17u : 15u, sat_sub(0xFFFFu, py)});
    if (pw == 0 || ph == 0) return;
    const Rect panel{clamp_u16(px), clamp_u16(py), clamp_u16(pw), clamp_u16(ph)};

    const bool bordered = pw >= 18 && ph >= 8;
    const unsigned m = bordered ? pw - 2 : pw;
    const std::string_view quit = m < 4 ? kQuitTiny : (m < 8 ? kQuitShort : kQuitButton);
    const Style quit_style =
        (form.focus == n + 2 ? kFocusedButton : term::fg(palette::kAccent)).with_bold();
    const std::uint16_t quit_width = width_of(quit);
    const auto quit_x = clamp_u16(px + pw - quit_width - (bordered ? 1 : 0));

    Rect inner;
    if (bordered) {
        PanelSpec spec;
        spec.top_left = {Span(std::string(kLoginTitle), term::fg(palette::kAccent).with_bold())};
        spec.top_right = {Span(std::string(quit), quit_style)};
        spec.bottom_left = {Span(std::string(kLoginHints), term::fg(palette::kSecondary))};
        spec.bottom_right = {Span(std::string(kLoginEscHint), term::fg(palette::kSecondary))};
        spec.border_style = term::fg(palette::kBorder);
        inner = draw_panel(buf, spec, panel);
    } else {
        if (static_cast<int>(pw) - quit_width - 1 > 7) {
            buf.set_string(panel.x, panel.y, kLoginCompactEscHint, term::fg(palette::kSecondary));
        }
        buf.set_string(quit_x, panel.y, quit, quit_style);
        inner = Rect{panel.x, sat_add16(panel.y, 1), panel.width, clamp_u16(ph - 1)};
    }
    out.push_click_region({quit_x, panel.y, quit_width, 1}, ClickTarget::Quit{});
    if (inner.empty()) return;

    const bool tall = inner.height >= 2 * n + 6;
    const bool inset = inner.width >= 20;
    const std::uint16_t cx = inset ? sat_add16(inner.x, 3) : inner.x;
    const std::uint16_t cw = inset ? clamp_u16(inner.width - 6u) : inner.width;
    const unsigned bottom = inner.bottom();

    // Tabs.
    const std::uint16_t tabs_y = sat_add16(inner.y, tall ? 1 : 0);
    const Style active =
        (form.focus == app::kFocusModeSwitch ? kFocusedButton
                                             : term::fg_bg(palette::kText, palette::kHighlight))
            .with_bold();
    const Style inactive = term::fg(palette::kSecondary);
    const std::vector<Span> tabs = {Span(std::string(kLoginTab), reg ? inactive : active),
                                    Span(" "),
                                    Span(std::string(kRegisterTab), reg ? active : inactive)};
    term::draw_spans(buf, cx, tabs_y, tabs, cw);
    if (editable) {
        out.push_click_region({cx, tabs_y, std::min<std::uint16_t>(cw, 7), 1},
                              ClickTarget::LoginMode{false});
        if (cw >= 9) {
            out.push_click_region({sat_add16(cx, 8), tabs_y, clamp_u16(std::min(cw - 8u, 10u)), 1},
                                  ClickTarget::LoginMode{true});
        }
    }

    // Fields.
    const std::array<FieldRow, 4> fields = {{
        {app::kFocusServer, kServerLabel, &form.server, false},
        {app::kFocusUsername, kUsernameLabel, &form.username, false},
        {app::kFocusPassword, kPasswordLabel, &form.password, true},
        {app::kFocusInvite, kInviteLabel, &form.invite, true},
    }};
    unsigned row = unsigned{tabs_y} + 1 + (tall ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i) {
        const FieldRow& f = fields[i];
        if (row >= bottom) break;
        const bool focused = editable && form.focus == f.number;
        const Span marker(focused ? std::string(kFocusMarker) : std::string(" "),
                          term::fg(palette::kAccent));
        const Style label_style = term::fg(focused ? palette::kAccent : palette::kSecondary);
        const auto y = clamp_u16(row);
        const ClickTarget cursor_target =
            ClickTarget::TextCursor{f.field->cursor(), std::uint64_t{f.number}};
        if (editable) out.push_click_region({cx, y, cw, 1}, cursor_target);

        std::optional<Rect> text_rect;
        if (tall) {
            if (inset) buf.set_string(sat_add16(inner.x, 1), y, marker.text, marker.style);
            buf.set_string(cx, y, f.label, label_style, cw);
            if (row + 1 < bottom) {
                const auto y2 = clamp_u16(row + 1);
                if (editable) out.push_click_region({cx, y2, cw, 1}, cursor_target);
                buf.fill({cx, y2, cw, 1}, kFieldStyle);
                text_rect = Rect{sat_add16(cx, 1), y2, clamp_u16(sat_sub(unsigned{cw}, 2u)), 1};
            }
            row += 2;
        } else {
            const auto label_width = std::min<std::uint16_t>(cw, 11);
            const std::vector<Span> label = {marker, Span(dense_label(f.label), label_style)};
            term::draw_spans(buf, cx, y, label, label_width);
            text_rect = Rect{sat_add16(cx, label_width), y, clamp_u16(cw - label_width), 1};
            row += 1;
        }
        if (text_rect) {
            draw_text_input(frame, *f.field, *text_rect, f.masked, focused, kFieldStyle, false);
            if (editable) {
                push_cursor_regions(*f.field, *text_rect, f.masked, std::uint64_t{f.number}, out);
            }
        }
    }

    // Action row: the submit button, the connection's progress or the retry countdown.
    const unsigned action_row = row + (tall ? 1 : 0);
    if (action_row >= bottom) return;
    const auto ay = clamp_u16(action_row);
    if (editable) {
        const std::string_view label = reg ? kRegisterButton : kLoginButton;
        const Style style =
            (form.focus == n + 1 ? kFocusedButton : term::fg(palette::kAccent)).with_bold();
        buf.set_string(cx, ay, label, style, cw);
        out.push_click_region({cx, ay, std::min(width_of(label), cw), 1},
                              ClickTarget::LoginSubmit{});
    } else if (const auto* retry = app.connection.phase.get_if<app::ConnectionPhase::RetryAt>()) {
        buf.set_string(cx, ay, retry_text(retry_seconds(app.now, retry->at)),
                       term::fg(palette::kRed), cw);
    } else if (const auto done = steps_done(app.connection.phase)) {
        const auto steps = draw_connect_steps(*done);
        term::draw_spans(buf, cx, ay, steps, cw);
    }

    // The last attempt's error, wrapped below the action row.
    if (form.error && action_row + 1 < bottom) {
        const auto lines = error_lines(wrap_text(error_text(sanitized(*form.error, true)), cw));
        const std::size_t room = bottom - action_row - 1;
        for (std::size_t i = 0; i < lines.size() && i < room; ++i) {
            term::draw_line(buf, {cx, clamp_u16(action_row + 1 + i), cw, 1}, lines[i]);
        }
    }
}

}  // namespace lorvane::ui
