// The notices list (requests whose outcome stayed open) and the confirmation before a retry.
#include <algorithm>

#include "lorvane/app/overlays.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;

namespace {

constexpr std::string_view kNoticeArrow = " → ";
// Sets the second and third line of a notice in from the left; the same number is taken off the
// width they are cut to.
constexpr std::size_t kNoticeIndent = 3;

}  // namespace

std::string unresolved_text(std::size_t count) {
    return " ⚠ " + std::to_string(count) + " unresolved ";
}

// One notice is a single item of three lines: what was sent and where to, the outcome with the
// account and server, and the quoted text. Keeping the lines in one item lets an index in the list
// stand for a whole notice.
std::vector<Line> notice_item(const app::App& app, const app::DeliveryNotice& notice,
                              std::size_t index, std::size_t selected, std::size_t width) {
    // A request that belongs to no conversation names the account as its target.
    const std::string target = notice.conversation ? conversation_label(app, *notice.conversation)
                                                   : std::string(kAccountTarget);
    const std::string indent(kNoticeIndent, ' ');
    const std::size_t room = sat_sub(width, kNoticeIndent);
    // Reads as outcome · username@host:port. The account comes from the notice and not from the
    // current connection, since the two can differ; retry_body checks for exactly that.
    const std::string where = sanitized(notice.outcome, false) + " · " +
                              sanitized(notice.username, false) + "@" +
                              sanitized(notice.host, false) + ":" + std::to_string(notice.port);
    const std::string quoted = "\"" + sanitized(notice.text, false) + "\"";
    return {
        Line(
            {row_marker(index, selected),
             Span(sanitized(app::request_label(notice.request), false), term::fg(palette::kYellow)),
             Span(std::string(kNoticeArrow), term::fg(palette::kSecondary)),
             Span(target, term::fg(palette::kAccent))}),
        Line({Span(indent), Span(truncate_to_width(where, room), term::fg(palette::kSecondary))}),
        Line({Span(indent), Span(truncate_to_width(quoted, room), term::fg(palette::kText))}),
    };
}

// An empty list returns early with one line, no count and nothing selectable. Otherwise the items
// follow the stored order, so the selection is an index into app.notices.delivery.
OverlayBody notices_body(const app::App& app, const app::Overlay::Notices& notices,
                         std::size_t width) {
    OverlayBody body;
    body.title = std::string(kNoticesTitle);
    body.hint = std::string(kNoticesHint);
    if (app.notices.delivery.empty()) {
        body.items.push_back(dim_item(kNoUnresolved, palette::kSecondary));
        return body;
    }
    for (std::size_t i = 0; i < app.notices.delivery.size(); ++i)
        body.items.push_back(
            notice_item(app, app.notices.delivery[i], i, notices.selection, width));
    body.title_right = {
        Span(unresolved_text(app.notices.delivery.size()), term::fg(palette::kYellow))};
    body.selectable = true;
    body.selected = notices.selection;
    return body;
}

// Shows the wrapped warning, the two buttons, and a line of explanation when a retry is not
// possible.
OverlayBody retry_body(const app::App& app, const app::Overlay::RetryConfirm& retry,
                       std::size_t width) {
    // The notice is found by its id and not by its position, so changes to the list while this
    // overlay is open cannot make it point at another notice.
    const auto notice = std::find_if(app.notices.delivery.begin(), app.notices.delivery.end(),
                                     [&](const auto& n) { return n.id == retry.notice_id; });
    // A retry needs the notice to exist still and the app to have the same identity as the notice.
    // The order matters: the end iterator must not be dereferenced.
    const bool possible = notice != app.notices.delivery.end() && app::same_identity(app, *notice);

    OverlayBody body;
    body.title = std::string(kRetryTitle);
    body.hint = std::string(kRetryHint);
    // One of the two columns goes to the leading space added to each line.
    for (auto& line : wrap_text(kRetryWarning, sat_sub<std::size_t>(width, 2)))
        body.items.push_back(dim_item(" " + line, palette::kYellow));
    body.items.push_back(one_line(Line()));
    // The filled style shows which button is chosen: Cancel while retry.retry is false, Retry
    // while it is true.
    const term::Style filled = term::fg_bg(palette::kBackground, palette::kAccent).with_bold();
    const term::Style plain = term::fg(palette::kAccent).with_bold();
    // Being impossible outranks being chosen, so the Retry button is dim in that case whatever
    // retry.retry says.
    const term::Style retry_style = !possible     ? term::fg(palette::kDim)
                                    : retry.retry ? filled
                                                  : plain;
    body.items.push_back(
        one_line(Line({Span(" "), Span(std::string(kCancelButton), retry.retry ? plain : filled),
                       Span("  "), Span(std::string(kRetryButton), retry_style)})));
    if (!possible) body.items.push_back(dim_item(kRetryNeedsOriginal, palette::kSecondary));
    return body;
}

}  // namespace lorvane::ui
