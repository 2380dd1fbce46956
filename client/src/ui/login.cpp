/*
 * Draws the login and registration form and reports its click regions. draw_login_screen picks a
 * shape from the room inside the frame, then cuts rows off the top for the tabs, the fields, the
 * action row and the error, handing what is left to the next step, so a short screen loses the
 * lower parts first. The connection phase decides whether the form takes input and what the action
 * row shows. Focus numbers tie the parts together: with n fields, n + 1 is the submit button and n
 * + 2 the quit button.
 */
#include "lorvane/ui/login.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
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
// In the order of the counts from steps_done: the step at index `done` is the one under way.
constexpr std::array<std::string_view, 3> kStepNames = {"connect", "secure", "sign in"};

constexpr Style kFieldStyle = term::fg_bg(palette::kText, palette::kHighlight);
constexpr Style kFocusedButton = term::fg_bg(palette::kBackground, palette::kAccent);

std::uint16_t width_of(std::string_view text) {
    return clamp_u16(static_cast<unsigned>(text_width(text)));
}

// The action row's progress for a connection attempt, none while the form is editable.
std::optional<std::size_t> steps_done(const app::ConnectionPhase& phase) {
    using P = app::ConnectionPhase;
    // The number counts finished steps, so Connecting is 0 with "connect" still under way, and
    // Connected is 3 with nothing left. Disconnected and RetryAt give none; draw_login_action
    // handles those two before it asks.
    if (phase.is<P::Connecting>()) return 0;
    if (phase.is<P::Securing>()) return 1;
    if (phase.is<P::SigningIn>()) return 2;
    if (phase.is<P::Connected>()) return 3;
    return std::nullopt;
}

// A field's number is compared with the form's focus and sent along in its click targets. The text
// field is borrowed from the form, which must outlive the row.
struct FieldRow {
    std::size_t number;
    std::string_view label;
    const input::TextField* field;
    bool masked;
};

// How the form is laid out in the rows it has.
struct FormShape {
    bool tall;      // label and box on rows of their own, blank rows around the tabs
    bool inset;     // a margin with the focus marker in it
    bool editable;  // the fields and buttons take clicks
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

// Rounds up, so a wait of 1.2 s shows as 2 and 0 appears only once the time has come. The early
// return also keeps a negative difference from turning into a huge unsigned count.
std::uint64_t retry_seconds(app::Instant now, app::Instant at) {
    if (at <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(at - now).count());
}

// With done = 1 this gives "● connect  ◌ secure  ○ sign in". With 3 no index equals `done`, so the
// three steps are all marked finished.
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

namespace {

// The panel, centred and kept inside the coordinate range.
Rect login_panel(Rect area, bool register_mode) {
    // Registration gets two more rows because its extra field takes two, label and box, in the
    // tall form.
    return term::within_range(
        term::centred(area, {50, static_cast<std::uint16_t>(register_mode ? 17 : 15)}));
}

// The border with its titles and the quit button or, without room for a border, the compact
// hint and the button on the first row. Returns the rows left for the form.
Rect draw_login_frame(const app::LoginForm& form, std::size_t n, term::Buffer& buf, Rect panel,
                      ClickSink& out) {
    const bool bordered = panel.width >= 18 && panel.height >= 8;
    const unsigned m = bordered ? panel.width - 2u : panel.width;
    // The label shrinks with the columns available. A bordered panel has at least 16 of them, so
    // the shorter labels occur only without a border.
    const std::string_view quit = m < 4 ? kQuitTiny : (m < 8 ? kQuitShort : kQuitButton);
    const Style quit_style =
        (form.focus == n + 2 ? kFocusedButton : term::fg(palette::kAccent)).with_bold();
    const std::uint16_t quit_width = width_of(quit);
    // Right-aligned, one column further in when there is a border. It has to agree with where the
    // border puts its top right title, since the click region below uses the same column.
    const auto quit_x =
        clamp_u16(unsigned{panel.x} + panel.width - quit_width - (bordered ? 1u : 0u));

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
        // The hint needs more than 7 columns besides the button and a gap. The sum is done in int
        // so that a very narrow panel gives a negative number instead of wrapping to a large one.
        if (static_cast<int>(panel.width) - quit_width - 1 > 7) {
            buf.set_string(panel.x, panel.y, kLoginCompactEscHint, term::fg(palette::kSecondary));
        }
        buf.set_string(quit_x, panel.y, quit, quit_style);
        inner = term::take_top(panel, 1).rest;
    }
    // Reported whether or not the form is editable, so the quit button keeps its region during a
    // connection attempt.
    out.push_click_region({quit_x, panel.y, quit_width, 1}, app::ClickTarget::Quit{});
    return inner;
}

void draw_login_tabs(const app::LoginForm& form, bool editable, term::Buffer& buf, Rect row,
                     ClickSink& out) {
    const bool reg = form.register_mode;
    const Style active =
        (form.focus == app::kFocusModeSwitch ? kFocusedButton
                                             : term::fg_bg(palette::kText, palette::kHighlight))
            .with_bold();
    const Style inactive = term::fg(palette::kSecondary);
    const std::vector<Span> tabs = {Span(std::string(kLoginTab), reg ? inactive : active),
                                    Span(" "),
                                    Span(std::string(kRegisterTab), reg ? active : inactive)};
    term::draw_spans(buf, row.x, row.y, tabs, row.width);
    if (!editable) return;
    // The regions follow the drawn tabs: 7 columns for the first, one for the space between, then
    // up to 10 for the second. Changing a tab's label means changing these numbers too. From 9
    // columns on, the second has at least one column.
    out.push_click_region(term::split_columns(row, 7).taken, app::ClickTarget::LoginMode{false});
    if (row.width >= 9) {
        const Rect register_tab = term::split_columns(row, 8).rest;
        out.push_click_region(term::split_columns(register_tab, 10).taken,
                              app::ClickTarget::LoginMode{true});
    }
}

// One field: label and box on two rows when the form is tall, else the label beside the box.
void draw_login_field(term::Frame& frame, const FieldRow& f, FormShape shape, bool focused,
                      Rect rows, std::optional<std::uint16_t> marker_x, ClickSink& out) {
    term::Buffer& buf = frame.buffer();
    // An unfocused field gets a space of its own, so the label beside the box does not shift when
    // the focus moves.
    const Span marker(focused ? std::string(kFocusMarker) : std::string(" "),
                      term::fg(palette::kAccent));
    const Style label_style = term::fg(focused ? palette::kAccent : palette::kSecondary);
    // Used for the label and the box as a whole: it carries the field's present cursor offset, so
    // it names the field without asking for another place in the text. The single columns of the
    // text get their own offsets from push_cursor_regions below.
    const app::ClickTarget cursor_target =
        app::ClickTarget::TextCursor{f.field->cursor(), std::uint64_t{f.number}};
    const auto [label_row, box_row] = term::take_top(rows, 1);
    if (shape.editable) out.push_click_region(label_row, cursor_target);

    std::optional<Rect> text_rect;
    if (shape.tall) {
        if (marker_x) buf.set_string(*marker_x, label_row.y, marker.text, marker.style);
        buf.set_string(label_row.x, label_row.y, f.label, label_style, label_row.width);
        if (box_row.height > 0) {
            if (shape.editable) out.push_click_region(box_row, cursor_target);
            buf.fill(box_row, kFieldStyle);
            text_rect = term::inside(box_row, {1, 0, 1, 0});
        }
    } else {
        // These 11 columns hold the marker, the label and its colon; a longer label is cut there
        // and the box takes the rest of the row.
        const auto [label, box] = term::split_columns(label_row, 11);
        const std::vector<Span> spans = {marker, Span(dense_label(f.label), label_style)};
        term::draw_spans(buf, label.x, label.y, spans, label.width);
        text_rect = box;
    }
    if (text_rect && !text_rect->empty()) {
        // One window serves both drawing and click regions, so a column maps to the character
        // shown in it. The check above keeps a zero width away from input_window.
        const InputWindow window = input_window(*f.field, text_rect->width, f.masked);
        draw_text_input(frame, window, *text_rect, focused, kFieldStyle, false);
        if (shape.editable) {
            push_cursor_regions(window, *text_rect, std::uint64_t{f.number}, out);
        }
    }
}

void draw_login_action(const app::App& app, std::size_t n, term::Buffer& buf, Rect row,
                       ClickSink& out) {
    const app::LoginForm& form = app.login;
    if (app.connection.phase.is<app::ConnectionPhase::Disconnected>()) {
        const std::string_view label = form.register_mode ? kRegisterButton : kLoginButton;
        const Style style =
            (form.focus == n + 1 ? kFocusedButton : term::fg(palette::kAccent)).with_bold();
        buf.set_string(row.x, row.y, label, style, row.width);
        // Only the label's own columns take the click, not the rest of the row.
        out.push_click_region(term::split_columns(row, width_of(label)).taken,
                              app::ClickTarget::LoginSubmit{});
    } else if (const auto* retry = app.connection.phase.get_if<app::ConnectionPhase::RetryAt>()) {
        buf.set_string(row.x, row.y, retry_text(retry_seconds(app.now, retry->at)),
                       term::fg(palette::kRed), row.width);
    } else if (const auto done = steps_done(app.connection.phase)) {
        const auto steps = draw_connect_steps(*done);
        term::draw_spans(buf, row.x, row.y, steps, row.width);
    }
}

void draw_login_error(const std::string& error, term::Buffer& buf, Rect rows) {
    if (rows.height == 0) return;
    const auto lines = error_lines(wrap_text(error_text(sanitized(error, true)), rows.width));
    // Lines beyond the rows left are dropped, so a long error shows its beginning.
    for (std::size_t i = 0; i < lines.size() && i < rows.height; ++i) {
        term::draw_line(buf, {rows.x, clamp_u16(rows.y + i), rows.width, 1}, lines[i]);
    }
}

}  // namespace

void draw_login_screen(const app::App& app, term::Frame& frame, Rect area, ClickSink& out) {
    const app::LoginForm& form = app.login;
    // Registration adds the invite field. It must stay last in the `fields` array below, since
    // login mode leaves it out by stopping after three.
    const std::size_t n = form.register_mode ? 4 : 3;
    const Rect panel = login_panel(area, form.register_mode);
    if (panel.empty()) return;
    const Rect inner = draw_login_frame(form, n, frame.buffer(), panel, out);
    // The frame and its quit button are already in place, even when nothing is left for the form.
    if (inner.empty()) return;

    const bool editable = app.connection.phase.is<app::ConnectionPhase::Disconnected>();
    // Tall needs 2n rows for the fields, 1 for the tabs, 1 for the action and 3 blank ones, plus
    // at least 1 for an error: 12 for login, 14 for registration. The same n drives the loop
    // below, so the two must change together.
    const FormShape shape{inner.height >= 2 * n + 6, inner.width >= 20, editable};
    // Three columns of margin on each side when there is room, for the focus marker.
    const Rect content = shape.inset ? term::inside(inner, {3, 0, 3, 0}) : inner;
    // Read only by the tall form, which draws the marker in the margin; the dense form puts it in
    // front of the label. A tall form without a margin shows focus by the label's colour and the
    // text cursor.
    const std::optional<std::uint16_t> marker_x =
        shape.inset ? std::optional(sat_add16(inner.x, 1)) : std::nullopt;

    // A blank row around the tabs and before the action row when the form is tall.
    const std::uint16_t gap = shape.tall ? 1 : 0;
    const auto [tabs, below_tabs] = term::take_top(term::take_top(content, gap).rest, 1);
    draw_login_tabs(form, editable, frame.buffer(), tabs, out);

    Rect rows = term::take_top(below_tabs, gap).rest;
    const std::array<FieldRow, 4> fields = {{
        {app::kFocusServer, kServerLabel, &form.server, false},
        {app::kFocusUsername, kUsernameLabel, &form.username, false},
        {app::kFocusPassword, kPasswordLabel, &form.password, true},
        {app::kFocusInvite, kInviteLabel, &form.invite, true},
    }};
    for (std::size_t i = 0; i < n && rows.height > 0; ++i) {
        const auto [field_rows, rest] = term::take_top(rows, shape.tall ? 2 : 1);
        // During a connection attempt or a retry wait no field counts as focused, so no text
        // cursor is set, whatever form.focus says.
        const bool focused = editable && form.focus == fields[i].number;
        draw_login_field(frame, fields[i], shape, focused, field_rows, marker_x, out);
        rows = rest;
    }

    // Action row: the submit button, the connection's progress or the retry countdown.
    const Rect after_gap = term::take_top(rows, gap).rest;
    // A form this short ends with its fields: neither the action row nor the error is drawn.
    if (after_gap.height == 0) return;
    const auto [action, below_action] = term::take_top(after_gap, 1);
    draw_login_action(app, n, frame.buffer(), action, out);

    // The last attempt's error, wrapped below the action row.
    if (form.error) draw_login_error(*form.error, frame.buffer(), below_action);
}

}  // namespace lorvane::ui
