#include "lorvane/ui/composer.hpp"

#include <algorithm>
#include <limits>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::Span;
using term::Style;

namespace {

constexpr std::string_view kPromptMark = "▸";

std::string_view draft_label(app::DraftState state) {
    switch (state) {
        case app::DraftState::Failed:
            return "Attachment failed";
        case app::DraftState::DeliveryUnknown:
            return "Delivery unknown";
        case app::DraftState::Preparing:
            return "Preparing";
        case app::DraftState::Attached:
            return "Attached";
        case app::DraftState::Reserving:
        case app::DraftState::Uploading:
            return "Uploading";
    }
    return "Preparing";
}

std::optional<Span> phase_item(const app::App& app) {
    using P = app::ConnectionPhase;
    const Style yellow = term::fg(palette::kYellow);
    if (app.connection.phase.is<P::Connecting>())
        return Span(std::string(kPhaseConnecting), yellow);
    if (app.connection.phase.is<P::Securing>()) return Span(std::string(kPhaseSecuring), yellow);
    if (app.connection.phase.is<P::SigningIn>()) return Span(std::string(kPhaseSigningIn), yellow);
    if (app.connection.phase.is<P::Connected>()) {
        return Span(std::string(kPhaseConnected), term::fg(palette::kGreen));
    }
    if (const auto* retry = app.connection.phase.get_if<P::RetryAt>()) {
        return Span(phase_retry_text(retry_seconds(app.now, retry->at)), term::fg(palette::kRed));
    }
    return std::nullopt;
}

struct Banner {
    std::uint16_t x, y, w;
};

void draw_draft_bar(const app::App& app, const app::AttachmentDraft& draft, term::Buffer& buf,
                    Banner b, ClickSink& out) {
    const auto* prepared = draft.prepared.get();
    const std::string name =
        prepared ? sanitized(prepared->file_name, false) : std::string(kImageName);
    std::optional<std::string> error;
    if (draft.message) error = sanitized(*draft.message, false);
    const std::string text =
        draft_bar_text(draft_label(draft.state), name,
                       prepared ? std::optional<std::uint64_t>(prepared->size()) : std::nullopt,
                       error ? std::optional<std::string_view>(*error) : std::nullopt);
    const bool close = !app::is_being_sent(draft.state) && b.w >= 4;
    const std::uint16_t text_width_cols = close ? clamp_u16(b.w - 3u) : b.w;
    buf.fill({b.x, b.y, b.w, 1}, term::fg(palette::kAccent));
    buf.set_string(b.x, b.y, truncate_to_width(text, text_width_cols), term::fg(palette::kAccent),
                   text_width_cols);
    if (prepared != nullptr && app.images.enabled) {
        out.push_click_region({b.x, b.y, text_width_cols, 1},
                              ClickTarget::DraftPreview{draft.draft_id});
    }
    if (close) {
        const auto cx = clamp_u16(b.x + b.w - 3u);
        buf.set_string(cx, b.y, kCloseButton, term::fg(palette::kSecondary));
        out.push_click_region({cx, b.y, 3, 1}, ClickTarget::ClearDraft{});
    }
}

void draw_reply_banner(const app::ReplyTarget& reply, term::Buffer& buf, Banner b, ClickSink& out) {
    const std::string text =
        reply_banner_text(sanitized(reply.author, false), sanitized(reply.text, false));
    const std::string_view close = b.w >= 3 ? kCloseButton : kCloseButtonNarrow;
    const auto close_width = clamp_u16(close.size());
    const auto text_cols = clamp_u16(sat_sub<std::size_t>(b.w, close_width));
    buf.fill({b.x, b.y, b.w, 1}, term::fg(palette::kAccent));
    buf.set_string(b.x, b.y, truncate_to_width(text, text_cols), term::fg(palette::kAccent),
                   text_cols);
    if (b.w == 0) return;
    const auto cx = clamp_u16(b.x + b.w - std::min(b.w, close_width));
    buf.set_string(cx, b.y, close, term::fg(palette::kSecondary), b.w);
    out.push_click_region({cx, b.y, std::min(b.w, close_width), 1}, ClickTarget::CancelReply{});
}

bool counter_shown(std::size_t len, std::size_t max) {
    // 5 * len >= 4 * max, where an overflowing product is larger than any other.
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    const bool len_big = len > limit / 5;
    const bool max_big = max > limit / 4;
    if (len_big || max_big) return len_big && (!max_big || len >= max);
    return 5 * len >= 4 * max;
}

}  // namespace

std::string conversation_label(const app::App& app, const protocol::ConversationKey& key) {
    return sanitized(app::conversation_title(app, key), false);
}

std::string composer_title(std::string_view label) {
    return " " + std::string(label) + " ";
}

std::string compact_prompt(std::string_view label) {
    return std::string(label) + " " + std::string(kPromptMark) + " ";
}

std::string draft_bar_text(std::string_view label, std::string_view name,
                           std::optional<std::uint64_t> size,
                           std::optional<std::string_view> error) {
    std::string text = " " + std::string(label) + ": " + std::string(name);
    if (size) text += " (" + std::to_string(*size / 1024 + (*size % 1024 != 0)) + " KiB)";
    if (error) text += ": " + std::string(*error);
    return text;
}

std::string reply_banner_text(std::string_view author, std::string_view text) {
    return " reply to " + std::string(author) + ": " + std::string(text);
}

std::string typing_line_text(std::string_view text) {
    return " " + std::string(text);
}

std::string length_counter_text(std::size_t len, std::size_t max) {
    return std::to_string(len) + "/" + std::to_string(max);
}

std::string phase_retry_text(std::uint64_t seconds) {
    return " ○ offline · retry in " + std::to_string(seconds) + "s ";
}

std::string status_message_text(std::string_view text, bool error) {
    if (error) return " ✗ " + std::string(text) + " ";
    return " " + std::string(text) + " ";
}

std::string account_text(std::string_view username, std::string_view host) {
    return " " + std::string(username) + "@" + std::string(host) + " ";
}

std::string unread_text(std::uint32_t unread) {
    return " " + std::to_string(unread) + " unread ";
}

std::string notices_text(std::size_t count) {
    return " ⚠ " + std::to_string(count) + " notice" + (count == 1 ? "" : "s") + " ";
}

std::string clock_text(std::string_view clock) {
    return " " + std::string(clock) + " ";
}

void push_status_item(std::vector<Span>& spans, std::string_view separator,
                      const std::optional<Span>& item) {
    if (!item) return;
    spans.emplace_back(std::string(separator), term::fg(palette::kBorder));
    spans.push_back(*item);
}

StatusLine draw_status_line(const app::App& app, std::uint16_t width, std::string_view separator,
                            std::string_view clock) {
    const std::optional<Span> phase = phase_item(app);
    std::vector<Span> left;
    if (phase) left.push_back(*phase);

    if (app.notices.status) {
        const Style style = term::fg(app.notices.status->error ? palette::kRed : palette::kYellow);
        push_status_item(left, separator,
                         Span(status_message_text(sanitized(app.notices.status->text, false),
                                                  app.notices.status->error),
                              style));
        auto [l, r] = fit_left_right(left, {}, width);
        return {std::move(l), std::move(r)};
    }

    std::optional<Span> account;
    if (app.connection.identity) {
        account = Span(account_text(sanitized(app.connection.identity->username, false),
                                    sanitized(app.connection.identity->host, false)),
                       term::fg(palette::kSecondary));
    }
    // The App keeps the totals: a frame does not visit every conversation.
    const auto unread = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        app.conversations.unread_total, std::numeric_limits<std::uint32_t>::max()));
    const bool mention = app.conversations.mentioned_total > 0;
    std::optional<Span> unread_item;
    if (unread != 0) {
        unread_item =
            Span(unread_text(unread), term::fg(mention ? palette::kRed : palette::kAccent));
    }
    std::optional<Span> notices;
    if (!app.notices.delivery.empty()) {
        notices = Span(notices_text(app.notices.delivery.size()), term::fg(palette::kYellow));
    }
    const std::vector<Span> clock_group = {Span(clock_text(clock), term::fg(palette::kSecondary))};

    const auto build = [&](bool with_account, bool with_unread) {
        std::vector<Span> spans = left;
        if (with_account) push_status_item(spans, separator, account);
        if (with_unread) push_status_item(spans, separator, unread_item);
        push_status_item(spans, separator, notices);
        return spans;
    };
    std::vector<Span> l;
    std::vector<Span> r;
    if (auto s0 = build(true, true); width >= spans_width(s0) + spans_width(clock_group) + 1) {
        l = std::move(s0);
        r = clock_group;
    } else if (auto s1 = build(false, true);
               width >= spans_width(s1) + spans_width(clock_group) + 1) {
        l = std::move(s1);
        r = clock_group;
    } else if (auto s2 = build(false, true); width >= spans_width(s2)) {
        l = std::move(s2);
    } else {
        l = build(false, false);
    }
    auto [fl, fr] = fit_left_right(l, r, width);
    return {std::move(fl), std::move(fr)};
}

void draw_composer(const app::App& app, term::Frame& frame, Rect rect, std::optional<Rect> status,
                   bool roomy, ClickSink& out) {
    if (rect.empty()) return;
    term::Buffer& buf = frame.buffer();
    const std::string clock = local_clock_time(app.unix_ms());
    const bool overlay_open = app.overlay.current.is_open();
    const bool focused = !overlay_open && !app.conversations.selected_message_id;
    const std::optional<std::string> label =
        app.conversations.current
            ? std::optional<std::string>(conversation_label(app, *app.conversations.current))
            : std::nullopt;
    const app::AttachmentDraft* draft = app::current_draft(app);

    Rect inner = rect;
    if (roomy) {
        const StatusLine line = draw_status_line(
            app, clamp_u16(sat_sub<std::size_t>(rect.width, 2)), kRoomySeparator, clock);
        PanelSpec spec;
        if (label) {
            spec.top_left.emplace_back(composer_title(*label),
                                       term::fg(palette::kAccent).with_bold());
        } else {
            spec.top_left.emplace_back(std::string(kNoConversationTitle),
                                       term::fg(palette::kSecondary));
        }
        if (!app.connection.phase.is<app::ConnectionPhase::Connected>()) {
            spec.top_left.emplace_back(std::string(kOfflineTitleMark),
                                       term::fg(palette::kSecondary));
        }
        const bool emoji =
            rect.height >= 3 && rect.width >= 24 && app.connection.own_name && !overlay_open;
        if (emoji)
            spec.top_right.emplace_back(std::string(kEmojiButton), term::fg(palette::kAccent));
        spec.bottom_left = line.left;
        spec.bottom_right = line.right;
        spec.border_style = term::fg(palette::kBorder);
        inner = draw_panel(buf, spec, rect);
        if (emoji) {
            out.push_click_region({clamp_u16(rect.x + rect.width - 5u), rect.y, 4, 1},
                                  ClickTarget::EmojiButton{});
        }
    } else if (status) {
        const StatusLine line = draw_status_line(app, status->width, kCompactSeparator, clock);
        std::vector<Span> spans = line.left;
        spans.emplace_back(std::string(
            sat_sub(std::size_t{status->width}, spans_width(line.left) + spans_width(line.right)),
            ' '));
        spans.insert(spans.end(), line.right.begin(), line.right.end());
        term::draw_spans(buf, status->x, status->y, spans, status->width);
    }
    if (inner.empty()) return;

    const auto w = clamp_u16(std::min<std::size_t>(inner.width, 0xFFFFu - inner.x));
    if (w == 0) return;
    const auto input_row = clamp_u16(inner.y + inner.height - 1u);
    const std::size_t banner_rows = std::min<std::size_t>(inner.height - 1u, 0xFFFFu - inner.y);

    // Banners from the top: draft bar, reply banner, typing line, each while a row is left.
    std::size_t used = 0;
    const auto next_banner = [&]() -> std::optional<Banner> {
        if (used >= banner_rows) return std::nullopt;
        return Banner{inner.x, clamp_u16(inner.y + used++), w};
    };
    if (draft != nullptr) {
        if (auto b = next_banner()) draw_draft_bar(app, *draft, buf, *b, out);
    }
    if (app.composer.reply_target) {
        if (auto b = next_banner()) draw_reply_banner(*app.composer.reply_target, buf, *b, out);
    }
    if (const auto typing = app::typing_text(app)) {
        if (auto b = next_banner()) {
            buf.set_string(b->x, b->y,
                           truncate_to_width(typing_line_text(sanitized(*typing, false)), b->w),
                           term::fg(palette::kSecondary), b->w);
        }
    }

    // Prompt.
    std::string prompt;
    if (inner.height == 1 && draft != nullptr) {
        prompt = kDraftPromptOneRow;
    } else if (inner.height == 1 && app.composer.reply_target) {
        prompt = kReplyPromptOneRow;
    } else if (roomy) {
        prompt = kRoomyPrompt;
    } else {
        prompt = label ? compact_prompt(*label) : std::string(kCompactPrompt);
    }
    const std::size_t prompt_width = std::min<std::size_t>(text_width(prompt), w - 1u);
    buf.set_string(inner.x, input_row, prefix_within_width(prompt, prompt_width),
                   term::fg(focused ? palette::kAccent : palette::kDim).with_bold(),
                   clamp_u16(prompt_width));

    // Length counter.
    const std::size_t len = app.composer.field.text().size();
    const std::string counter = length_counter_text(len, app.connection.max_message_bytes);
    const std::size_t counter_width = counter.size();
    const bool counter_on = counter_shown(len, app.connection.max_message_bytes) &&
                            prompt_width + counter_width + 1 < w;
    const std::size_t input_width =
        sat_sub<std::size_t>(w, prompt_width + (counter_on ? counter_width + 1 : 0));
    const Rect input{clamp_u16(inner.x + prompt_width), input_row, clamp_u16(input_width), 1};
    if (counter_on) {
        buf.set_string(
            clamp_u16(input.x + input.width + 1u), input_row, counter,
            term::fg(len > app.connection.max_message_bytes ? palette::kRed : palette::kYellow));
    }

    draw_text_input(frame, app.composer.field, input, false, focused, term::fg(palette::kText),
                    true);
    if (!overlay_open) {
        out.push_click_region({inner.x, input_row, w, 1},
                              ClickTarget::TextCursor{app.composer.field.cursor(), std::nullopt});
        push_cursor_regions(app.composer.field, input, false, std::nullopt, out);
    }
}

}  // namespace lorvane::ui
