// The GIF picker: one search result at a time with its summary, the staged draft's preview
// through a placement (or a text saying why not), and the picker's buttons.
#include <algorithm>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "media_panel.hpp"

namespace lorvane::ui {

using app::DraftState;
using app::GifAction;
using term::Rect;
using term::Span;

namespace {

constexpr std::string_view kSend = "Send";
constexpr std::string_view kPrevious = "<";
constexpr std::string_view kNext = ">";
constexpr std::string_view kPause = "Pause";
constexpr std::string_view kPlay = "Play";
constexpr std::string_view kCancel = "Cancel";
constexpr std::string_view kCloseMark = " x ";
// A panel with fewer columns or rows than this shows just the name, and a click anywhere on it
// cancels.
constexpr std::size_t kTinyPicker = 4;
constexpr std::size_t kButtonGap = 2;

// `label` is a view that owns nothing, so it must point at text that outlives the button, as the
// constants above do.
struct Button {
    std::string_view label;
    GifAction action;
    bool enabled;
};

// Each click carries the id of the search it was drawn for, so a target stays tied to that search
// and not to whichever one is open later.
app::ClickTarget gif_target(std::uint64_t search, GifAction action) {
    return app::ClickTarget::GifAction{search, static_cast<std::uint8_t>(action)};
}

// The body text, or none when the draft's preview is placed.
std::optional<std::string> body_text(const app::App& app, const app::GifSession& gif,
                                     const app::AttachmentDraft* draft, bool has_result) {
    // The order decides which text wins: a running search hides an old status, and a status hides
    // the lack of results. The null test on `draft` must stay ahead of the lines that read it.
    if (gif.loading) return std::string(kSearching);
    if (gif.status) return sanitized(*gif.status, false);
    if (!has_result) return std::string(kNoGifsFound);
    if (draft == nullptr) return std::string(kGifDraftGone);
    if (draft->state == DraftState::Preparing) return std::string(kLoadingGif);
    if (draft->message) return sanitized(*draft->message, false);
    if (!draft->prepared) return std::string(kGifDraftGone);
    if (!app.images.enabled) return std::string(kPreviewDisabled);
    // Reached only with a non-null draft that has prepared data and with images enabled.
    // `draw_gif_body` relies on this when it reads the draft without a test of its own.
    return std::nullopt;
}

}  // namespace

std::string gif_title(std::string_view query) {
    return " GIPHY: " + std::string(query) + " ";
}

// `selected` counts from zero and is shown from one: 2 of 25 gives " 3/25 ".
std::string gif_counter(std::size_t selected, std::size_t count) {
    return " " + std::to_string(selected + 1) + "/" + std::to_string(count) + " ";
}

// `size` comes ready formatted, so the caller decides whether it is exact or an estimate: "Cat |
// 480x270 | ~12 KiB".
std::string gif_summary(std::string_view title, std::uint32_t width, std::uint32_t height,
                        std::string_view size) {
    return std::string(title) + " | " + std::to_string(width) + "x" + std::to_string(height) +
           " | " + std::string(size);
}

std::string reply_to_text(std::string_view author, std::string_view excerpt) {
    return "Reply to " + std::string(author) + ": " + std::string(excerpt);
}

namespace {

// The border with the query, the result counter and the close mark. Returns the rows inside.
Rect draw_gif_frame(const app::GifSession& gif, term::Buffer& buf, Rect panel, ClickSink& out) {
    const std::size_t count = gif.results.size();
    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {
        Span(gif_title(sanitized(gif.query, false)), term::fg(palette::kAccent).with_bold())};
    // With no results the counter is left out, as it would read "1/0", and the close mark stands
    // alone.
    spec.top_right = {Span(
        (count > 0 ? gif_counter(gif.selection, count) : std::string()) + std::string(kCloseMark),
        term::fg(palette::kSecondary))};
    spec.bottom_left = {Span(std::string(kPoweredByGiphy), term::fg(palette::kSecondary))};
    const Rect inner = draw_panel(buf, spec, panel);
    // Three columns wide like `kCloseMark`, with one column left for the border: when `right()` is
    // 40 the region covers columns 36 to 38. The subtraction stops at zero instead of wrapping.
    out.push_click_region({clamp_u16(sat_sub<std::size_t>(panel.right(), 4)), panel.y, 3, 1},
                          gif_target(gif.id, GifAction::Cancel));
    return inner;
}

// The selected result's title, dimensions and size, or the conversation when there is none.
std::string summary_text(const app::App& app, const app::GifSession& gif,
                         const app::AttachmentDraft* draft) {
    // Also covers an empty result list, where a selection of 0 is already out of range, so the
    // index below is valid.
    if (gif.selection >= gif.results.size()) {
        return sanitized(app::conversation_title(app, gif.conversation), false);
    }
    const auto& hit = gif.results[gif.selection];
    // A prepared draft gives its real size. Until then the size listed with the search result is
    // shown, marked "~" as an estimate.
    const std::string size = draft != nullptr && draft->prepared
                                 ? std::to_string(kib_rounded_up(draft->prepared->size())) + " KiB"
                                 : "~" + std::to_string(kib_rounded_up(hit.size)) + " KiB";
    return gif_summary(sanitized(hit.title, false), hit.width, hit.height, size);
}

// The staged draft's preview through a placement, or the text saying why it is not there.
void draw_gif_body(const app::App& app, const app::GifSession& gif,
                   const app::AttachmentDraft* draft, term::Buffer& buf, Rect body,
                   std::vector<ImagePlacement>& placements) {
    const bool has_result = gif.selection < gif.results.size();
    if (const auto text = body_text(app, gif, draft, has_result)) {
        const auto lines = wrap_text(*text, body.width);
        // Lines beyond the body's height are dropped, so long text can't run into the button row.
        for (std::size_t i = 0; i < lines.size() && i < body.height; ++i) {
            buf.set_string(body.x, clamp_u16(body.y + i), lines[i], term::fg(palette::kSecondary),
                           body.width);
        }
    } else {
        // The draft can't be null here, because `body_text` returns a text for a null draft.
        placements.push_back({app::draft_link(draft->draft_id), body});
    }
}

// Rebuilt on each draw from the current state. The order of the list is the order on screen, and
// it also decides who gets the space first in a narrow row.
std::vector<Button> gif_buttons(const app::App& app, const app::GifSession& gif,
                                const app::AttachmentDraft* draft) {
    const std::size_t count = gif.results.size();
    // While the draft is being sent, stepping to another result and cancelling are both disabled,
    // so the draft isn't swapped or dropped midway.
    const bool sending = draft != nullptr && app::is_being_sent(draft->state);
    std::vector<Button> buttons = {
        {kSend, GifAction::Send,
         draft != nullptr && draft->state == DraftState::Attached && draft->prepared != nullptr},
        {kPrevious, GifAction::Previous, !gif.loading && count >= 2 && !sending},
        {kNext, GifAction::Next, !gif.loading && count >= 2 && !sending},
    };
    // The pause button exists only once there is a preview to pause, so the buttons after it move
    // right when the preview arrives.
    if (draft != nullptr) {
        const std::string link = app::draft_link(draft->draft_id);
        const auto* prepared = app::find_draft_preview(app, link);
        if (prepared != nullptr && prepared->preview != nullptr) {
            // The label names what a click will do: a paused preview offers "Play", a running one
            // "Pause".
            buttons.push_back({app::draft_preview_state(app, link) ? kPlay : kPause,
                               GifAction::TogglePause, app.images.enabled});
        }
    }
    buttons.push_back({kCancel, GifAction::Cancel, !sending});
    return buttons;
}

// The buttons from the left, two columns apart; one too wide for what is left is left out.
void draw_gif_buttons(const std::vector<Button>& buttons, std::uint64_t search, term::Buffer& buf,
                      Rect row, ClickSink& out) {
    // `free` is what remains of the row. In a wide row "Send" takes columns 0 to 3, the gap 4 and
    // 5, and "<" lands on column 6, then ">" on column 9.
    Rect free = row;
    for (const auto& button : buttons) {
        const std::size_t width = text_width(button.label);
        // Skips this button but goes on, since a shorter one may still fit: in a row of three
        // columns "Send" is left out and "<" is drawn at column 0.
        if (width > free.width) continue;
        const auto [cell, rest] = term::split_columns(free, clamp_u16(width));
        buf.set_string(
            cell.x, cell.y, button.label,
            button.enabled ? term::fg(palette::kAccent).with_bold() : term::fg(palette::kDim),
            cell.width);
        // A disabled button is drawn dim and gets no action region, though it still takes up its
        // space.
        if (button.enabled) out.push_click_region(cell, gif_target(search, button.action));
        free = term::split_columns(rest, kButtonGap).rest;
    }
}

}  // namespace

void draw_gif_picker(const app::App& app, term::Buffer& buf, Rect area, ClickSink& out,
                     std::vector<ImagePlacement>& placements) {
    const auto* open = app.overlay.current.get_if<app::Overlay::Gif>();
    const auto& gif = app.gif.session;
    // Draws nothing unless the open overlay belongs to the current session; a differing search id
    // means the overlay was opened for another search. `gif` must be tested before its id is read.
    if (open == nullptr || !gif || open->search_id != gif->id || area.empty()) return;
    const Rect panel = media_panel(area);
    buf.clear(panel);
    buf.fill(panel, palette::kBase);
    out.push_click_region(panel, app::ClickTarget::OverlayPanel{});
    if (panel.width < kTinyPicker || panel.height < kTinyPicker) {
        buf.set_string(panel.x, panel.y, truncate_to_width(kGiphy, panel.width),
                       term::fg(palette::kAccent), panel.width);
        // There is no room for a close mark, so the whole panel acts as one.
        out.push_click_region(panel, gif_target(gif->id, GifAction::Cancel));
        return;
    }
    const Rect inner = draw_gif_frame(*gif, buf, panel, out);
    if (inner.empty()) return;

    // Rows: the summary, the reply line when there is room, the body, the buttons.
    const app::AttachmentDraft* draft = app::current_gif_draft(app);
    const term::Style dim = term::fg(palette::kSecondary);
    // Not const, because `rest` is replaced below when the reply line takes a row.
    auto [summary, rest] = term::take_top(inner, 1);
    buf.set_string(summary.x, summary.y,
                   truncate_to_width(summary_text(app, *gif, draft), summary.width), dim,
                   summary.width);
    // Four rows are the least that hold summary, reply, body and buttons with one row each. At
    // three the reply gives way so that the body keeps its row.
    if (inner.height >= 4 && gif->reply) {
        const auto [reply, below] = term::take_top(rest, 1);
        buf.set_string(reply.x, reply.y,
                       truncate_to_width(reply_to_text(sanitized(gif->reply->author, false),
                                                       sanitized(gif->reply->text, false)),
                                         reply.width),
                       dim, reply.width);
        rest = below;
    }
    // The button row is cut off before the body is drawn, so the body gets only what is left: with
    // two inner rows it is empty and skipped, while the buttons still show.
    const auto [buttons, body] = term::take_bottom(rest, 1);
    if (!body.empty()) draw_gif_body(app, *gif, draft, buf, body, placements);
    if (inner.height < 2) return;
    draw_gif_buttons(gif_buttons(app, *gif, draft), gif->id, buf, buttons, out);
}

}  // namespace lorvane::ui
