/*
 * Draws the message composer into an in-memory cell buffer and checks the row text, cell styles,
 * cursor and click regions that result. The fixture signs in a harness App with one room; a test
 * changes that App's state directly, calls draw, then reads the returned rows along with the
 * buffer, frame and sink, which hold only the latest draw. The status line's width test skips the
 * buffer and reads the spans it gets back. Row strings are UTF-8, so offsets into them count
 * bytes, while buffer and hit take cell columns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using term::Rect;
using testing::hit;
using testing::repeat;
using testing::rows;

// Drops the styles, so a text check holds however the line is split into spans.
std::string joined(const std::vector<term::Span>& spans) {
    std::string out;
    for (const auto& s : spans)
        out += s.text;
    return out;
}

class Composer : public ::testing::Test {
protected:
    // The room added here has id 1 and sits at rooms[0]; tests reach it both ways.
    Composer() {
        h.sign_in();
        h.app().connection.identity = app::Identity{"chat.example.org", "alice", 6667};
        h.add_room(1, "general");
        h.app().conversations.current = ConversationKey{ConversationKey::Room{1}};
        // Read from the App's own time, so the expected clock text matches the one drawn.
        clock = local_clock_time(h.app().unix_ms());
    }

    // Starts each draw from a blank buffer, a new frame and an empty sink, so a second draw in one
    // test can't pass on rows, a cursor or click regions left by the first. The frame draws into
    // the buffer, so the buffer is replaced before the frame is built on it.
    std::vector<std::string> draw(Rect rect, std::optional<Rect> status, bool roomy,
                                  std::uint16_t w = 80, std::uint16_t height = 24) {
        buffer = term::Buffer({0, 0, w, height});
        buffer.fill(buffer.area(), palette::kBase);
        frame.emplace(buffer);
        sink = ClickSink{};
        draw_composer(h.app(), *frame, rect, status, roomy, sink);
        return rows(buffer);
    }

    apptest::AppHarness h;
    term::Buffer buffer;
    // Empty until the first draw, as a Frame needs a buffer to be built on.
    std::optional<term::Frame> frame;
    ClickSink sink;
    std::string clock;
};

TEST_F(Composer, RoomyPanelWithTitleEmojiStatusAndInput) {
    h.app().composer.field.set_text("/join x");
    // The count is set on the room directly, so the App's total has to be recounted before the
    // status row can show it.
    h.app().conversations.rooms[0].view.unread = 2;
    app::recount_unread(h.app());
    const auto r = draw({0, 20, 80, 4}, std::nullopt, true);
    const std::string status_right = " " + clock + " ";
    const std::string status_left = " ● connected ─ alice@chat.example.org ─ 2 unread ";
    // The columns add up to 80: 11 for the corner and title, 64 dashes, then 5 for the two-cell
    // emoji, its blanks and the corner. That puts the button at columns 75 to 78.
    EXPECT_EQ(r[20], "╭ #general " + repeat("─", 64) + " 🙂 ╮");
    EXPECT_EQ(r[21], "│" + std::string(78, ' ') + "│");
    EXPECT_EQ(r[22], "│ ▸ /join x" + std::string(68, ' ') + "│");
    // The corners leave 78 columns. The left part holds multi-byte symbols and needs text_width;
    // size() serves for the clock as long as its text is ASCII.
    EXPECT_EQ(r[23], "╰" + status_left +
                         repeat("─", 78 - text_width(status_left) - status_right.size()) +
                         status_right + "╯");
    EXPECT_EQ(buffer.at(2, 20).style.fg, palette::kAccent);
    EXPECT_TRUE(buffer.at(2, 20).style.bold);
    EXPECT_EQ(buffer.at(2, 22).style.fg, palette::kAccent);  // focused prompt
    EXPECT_EQ(buffer.at(4, 22).style.fg, palette::kAccent);  // command word
    EXPECT_EQ(buffer.at(10, 22).style.fg, palette::kText);
    EXPECT_EQ(buffer.at(3, 23).style.fg, palette::kGreen);
    ASSERT_TRUE(frame->has_cursor());
    // The text starts at column 4 and "/join x" is 7 cells long, so the cursor stands at 4 + 7 =
    // 11.
    EXPECT_EQ(frame->cursor(), (term::Position{11, 22}));
    EXPECT_EQ(hit(sink, 75, 20), app::ClickTarget{app::ClickTarget::EmojiButton{}});
    EXPECT_EQ(hit(sink, 78, 20), app::ClickTarget{app::ClickTarget::EmojiButton{}});
    EXPECT_EQ(hit(sink, 79, 20), std::nullopt);
    EXPECT_EQ(hit(sink, 74, 20), std::nullopt);
    // Column 5 is one cell into the text, giving offset 1. A click on the row outside the text, as
    // at column 1, puts the cursor at the end, offset 7.
    EXPECT_EQ(hit(sink, 5, 22), app::ClickTarget{(app::ClickTarget::TextCursor{1, std::nullopt})});
    EXPECT_EQ(hit(sink, 1, 22), app::ClickTarget{(app::ClickTarget::TextCursor{7, std::nullopt})});
}

TEST_F(Composer, NoConversationRetryAndCompactPrompt) {
    h.app().conversations.current.reset();
    // The wait is rounded up to whole seconds: 4200 ms shows as 5s, and a retry due now as 0s.
    h.app().connection.phase =
        app::ConnectionPhase::RetryAt{h.now() + std::chrono::milliseconds(4200)};
    auto r = draw({0, 20, 80, 4}, std::nullopt, true);
    // Cuts the row at the first border dash, leaving only the title.
    EXPECT_EQ(r[20].substr(0, r[20].find("─")), "╭ no conversation · offline ");
    EXPECT_EQ(buffer.at(2, 20).style.fg, palette::kSecondary);
    EXPECT_NE(r[23].find(" ○ offline · retry in 5s "), std::string::npos);
    EXPECT_EQ(r[22].substr(0, 8), "│ ▸ ");
    // Compact: the prompt without a conversation, and the status row of its own.
    h.app().connection.phase = app::ConnectionPhase::RetryAt{h.now()};
    r = draw({0, 22, 60, 2}, Rect{0, 21, 60, 1}, false, 60);
    EXPECT_EQ(r[23].substr(0, 4), "▸ ");
    EXPECT_EQ(r[21].substr(0, r[21].find("org") + 3),
              " ○ offline · retry in 0s · alice@chat.example.org");
    EXPECT_EQ(r[21].substr(r[21].size() - 7), " " + clock + " ");
    h.app().conversations.current = ConversationKey{ConversationKey::Room{1}};
    // With no status rectangle passed, no status is drawn and row 21 stays blank.
    r = draw({0, 22, 60, 2}, std::nullopt, false, 60);
    EXPECT_EQ(r[23].substr(0, 13), "#general ▸ ");
    EXPECT_EQ(r[21], std::string(60, ' '));
}

TEST_F(Composer, LengthCounter) {
    struct Case {
        std::size_t max, len;
        std::optional<term::Rgb> colour;
    };
    // With a limit of 4000 the counter appears at 3200 bytes, 80 percent, and 3199 shows none. It
    // turns red only past the limit: 1 of 1 is still yellow.
    for (const auto& c : {Case{4000, 3199, std::nullopt}, Case{4000, 3200, palette::kYellow},
                          Case{4000, 4001, palette::kRed}, Case{1, 1, palette::kYellow}}) {
        h.app().connection.max_message_bytes = c.max;
        h.app().composer.field.set_text(std::string(c.len, 'a'));
        const auto r = draw({0, 22, 60, 2}, std::nullopt, false, 60);
        const std::string counter = length_counter_text(c.len, c.max);
        const std::size_t at = r[23].size() - counter.size();
        if (!c.colour) {
            // The text is all 'a', so a slash in this row could only come from the counter.
            EXPECT_EQ(r[23].find('/'), std::string::npos) << c.len;
            continue;
        }
        EXPECT_EQ(r[23].substr(at), counter) << c.len;
        EXPECT_EQ(r[23][at - 1], ' ') << c.len;
        EXPECT_EQ(buffer.at(static_cast<std::uint16_t>(at), 23).style.fg, c.colour) << c.len;
        EXPECT_FALSE(buffer.at(static_cast<std::uint16_t>(at), 23).style.bold);
    }
}

TEST_F(Composer, BannersTakeTheFreeRowsInOrder) {
    auto prepared = std::make_shared<attachments::PreparedAttachment>();
    prepared->file_name = "photo\x1b.png";
    // One byte over 12 KiB, to show that the size is rounded up to 13 KiB.
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(12 * 1024 + 1, 0);
    app::AttachmentDraft draft;
    draft.draft_id = 9;
    draft.state = app::DraftState::Attached;
    draft.prepared = prepared;
    h.app().attachments.drafts.emplace(ConversationKey{ConversationKey::Room{1}}, std::move(draft));
    h.app().composer.reply_target = app::ReplyTarget{"bob", "see\u202Ethis", 4};

    auto r = draw({0, 20, 40, 4}, std::nullopt, false, 40);
    EXPECT_EQ(r[20], " Attached: photo?.png (13 KiB)        x ");
    EXPECT_EQ(r[21], " reply to bob: see?this               x ");
    EXPECT_EQ(hit(sink, 3, 20), app::ClickTarget{app::ClickTarget::DraftPreview{9}});
    EXPECT_EQ(hit(sink, 38, 20), app::ClickTarget{app::ClickTarget::ClearDraft{}});
    EXPECT_EQ(hit(sink, 38, 21), app::ClickTarget{app::ClickTarget::CancelReply{}});
    EXPECT_EQ(buffer.at(3, 20).style.fg, palette::kAccent);
    EXPECT_EQ(buffer.at(38, 21).style.fg, palette::kSecondary);

    // Two rows: only the draft bar. One row: the prompt names the draft, then the reply.
    r = draw({0, 22, 40, 2}, std::nullopt, false, 40);
    EXPECT_EQ(r[22].substr(0, 9), " Attached");
    EXPECT_EQ(r[23].substr(0, 13), "#general ▸ ");
    r = draw({0, 23, 40, 1}, std::nullopt, false, 40);
    EXPECT_EQ(r[23].substr(0, 12), "[file] ▸  ");
    h.app().attachments.drafts.begin()->second.state = app::DraftState::Uploading;
    // An uploading draft has no clear button, so column 38 now belongs to the preview region that
    // spans the bar.
    r = draw({0, 22, 40, 2}, std::nullopt, false, 40);
    EXPECT_EQ(r[22].find(" x "), std::string::npos);
    EXPECT_EQ(hit(sink, 38, 22), app::ClickTarget{app::ClickTarget::DraftPreview{9}});
    // The reply target set earlier is still there, and the prompt names it once no draft comes
    // first.
    h.app().attachments.drafts.clear();
    r = draw({0, 23, 40, 1}, std::nullopt, false, 40);
    EXPECT_EQ(r[23].substr(0, 10), "reply ▸ ");

    // No prepared data yet: "image", no size, no preview region.
    app::AttachmentDraft preparing;
    h.app().attachments.drafts.emplace(ConversationKey{ConversationKey::Room{1}},
                                       std::move(preparing));
    r = draw({0, 22, 40, 2}, std::nullopt, false, 40);
    EXPECT_EQ(r[22], " Preparing: image                     x ");
    EXPECT_EQ(hit(sink, 3, 22), std::nullopt);
}

TEST_F(Composer, OverlayAndSelectionTakeTheFocus) {
    h.app().overlay.current = app::Overlay::Help{};
    auto r = draw({0, 20, 80, 4}, std::nullopt, true);
    EXPECT_EQ(buffer.at(2, 22).style.fg, palette::kDim);
    EXPECT_FALSE(frame->has_cursor());
    EXPECT_EQ(r[20].find("🙂"), std::string::npos);
    // An open overlay leaves the composer no click regions at all, whereas a selected message,
    // below, only dims the prompt and hides the cursor: the input row still takes clicks.
    EXPECT_TRUE(sink.click_regions.empty());

    h.app().overlay.current = app::Overlay::None{};
    h.app().conversations.selected_message_id = 3;
    draw({0, 20, 80, 4}, std::nullopt, true);
    EXPECT_EQ(buffer.at(2, 22).style.fg, palette::kDim);
    EXPECT_FALSE(frame->has_cursor());
    EXPECT_EQ(hit(sink, 5, 22), app::ClickTarget{(app::ClickTarget::TextCursor{0, std::nullopt})});

    // Too small for the emoji button.
    h.app().conversations.selected_message_id.reset();
    draw({0, 20, 23, 4}, std::nullopt, true);
    // At width 23 the button would cover columns 18 to 21, so column 19 would hit it if it were
    // drawn.
    EXPECT_EQ(hit(sink, 19, 20), std::nullopt);
}

// As the width shrinks the account goes first, then the clock, then the unread count; the notices
// outlast them, and at last the phase itself is cut with an ellipsis.
TEST_F(Composer, StatusLineDropsItemsInOrderAsTheWidthShrinks) {
    h.app().conversations.rooms[0].view.unread = 3;
    h.app().conversations.rooms[0].view.mentioned = true;
    app::recount_unread(h.app());
    for (std::uint64_t id : {1, 2}) {
        h.app().notices.delivery.push_back(app::DeliveryNotice{
            protocol::ClientRequest::Ping{}, std::nullopt, "", "", 0, "", "", id});
    }
    const std::string c = " " + clock + " ";
    struct Case {
        std::uint16_t width;
        std::string left, right;
    };
    const std::string phase = " ● connected ";
    const std::string account = "· alice@chat.example.org ";
    const std::string unread = "· 3 unread ";
    const std::string notices = "· ⚠ 2 notices ";
    const std::size_t full = text_width(phase + account + unread + notices);
    const std::vector<Case> cases = {
        {static_cast<std::uint16_t>(full + c.size() + 1), phase + account + unread + notices, c},
        {static_cast<std::uint16_t>(full + c.size()), phase + unread + notices, c},
        {static_cast<std::uint16_t>(text_width(phase + unread + notices)), phase + unread + notices,
         ""},
        {static_cast<std::uint16_t>(text_width(phase + unread + notices) - 1), phase + notices, ""},
        {10, " ● connec…", ""},
    };
    for (const auto& k : cases) {
        const auto line = draw_status_line(h.app(), k.width, "·", clock);
        EXPECT_EQ(joined(line.left), k.left) << k.width;
        EXPECT_EQ(joined(line.right), k.right) << k.width;
    }
    const auto line = draw_status_line(h.app(), 200, "·", clock);
    EXPECT_EQ(line.left[4].style.fg, palette::kRed);  // unread with a mention

    // A status message replaces the account, unread count, notices and clock even at width 200,
    // where all would fit. The true flag gives it the cross and the red colour.
    h.app().notices.status = app::StatusLine{"saved\x07", true, h.now()};
    const auto msg = draw_status_line(h.app(), 200, "·", clock);
    EXPECT_EQ(joined(msg.left), phase + "· ✗ saved? ");
    EXPECT_TRUE(msg.right.empty());
    EXPECT_EQ(msg.left.back().style.fg, palette::kRed);
    EXPECT_EQ(notices_text(1), " ⚠ 1 notice ");
}

}  // namespace
}  // namespace lorvane::ui
