#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "conversation_fixture.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/ui/message_lines.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using testing::kDay;
using testing::kHour;
using testing::kMinute;
using testing::kToday;
using testing::line_text;
using testing::lines_text;
using testing::message;
using testing::record_of;
using testing::repeat;
using testing::style_at;

const std::string kA = "https://img.example.com/a.png";
const std::string kB = "https://img.example.com/b.gif";
const std::string kC = "https://img.example.com/c.jpg";

class MessageLinesTest : public ::testing::Test {
protected:
    MessageLinesTest() {
        h.sign_in("alice");
        h.add_room(7, "lobby");
        h.set_wall_ms(kToday + 12 * kHour);
        room().view.history_loaded = true;
        h.app().conversations.current = ConversationKey{ConversationKey::Room{7}};
    }

    app::RoomEntry& room() { return h.app().conversations.rooms.front(); }
    app::ConversationLines& lines() { return room().view.lines; }
    MessageLines build(std::size_t width) {
        return build_message_lines(h.app(), width, app_today(h.app()));
    }
    void add_pending(std::uint32_t id, std::string text, std::uint64_t ms) {
        const app::RequestKey key{h.app().connection.session, id};
        h.app().requests.pending.insert_or_assign(
            key,
            protocol::PendingRequest{protocol::ClientRequest::SendRoomMessage{7, std::move(text)},
                                     ConversationKey{ConversationKey::Room{7}}});
        h.app().requests.sent_at.insert_or_assign(key, ms);
    }

    testing::ScopedUtc utc;
    apptest::AppHarness h;
};

// A day change with a notice between two messages of the first day, reactions, a mention with
// a reply preview under the "new" rule, three image links in three cache states and a pending
// send, at 60 columns: times shown, author column 5, gutter 14, body 46.
TEST_F(MessageLinesTest, AWholeConversation) {
    const std::uint64_t yesterday = kToday - kDay;
    lines().push_back(message(1, "bob", "hello there", yesterday + 9 * kHour));
    lines().push_back(testing::notice(h.app(), "bob joined", yesterday + 9 * kHour + 5 * kMinute));
    lines().push_back(message(2, "carol", "hi bob", yesterday + 9 * kHour + 10 * kMinute));
    record_of(lines().back()).reactions = {{"👍", {"alice", "bob"}}, {"👀", {"bob"}}, {"🎉", {}}};
    lines().push_back(message(3, "bob", "hey alice, look", kToday + 8 * kHour));
    record_of(lines().back()).reply = protocol::ReplyPreview{2, "carol", "hi bob"};
    lines().push_back(
        message(4, "bob", "pics " + kA + " " + kB + " " + kC, kToday + 8 * kHour + 5 * kMinute));
    room().view.unread_marker = 3;
    testing::preview_still(h.app(), kA, 1000, 100);
    testing::preview_animated(h.app(), kB, 100, 1000);
    add_pending(5, "on its way", kToday + 8 * kHour + 10 * kMinute);

    const MessageLines out = build(60);
    const std::string g(14, ' ');
    const std::vector<std::string> expected = {
        repeat("─", 19) + " beginning of #lobby " + repeat("─", 20),
        repeat("─", 24) + " Yesterday " + repeat("─", 25),
        "09:00    bob  hello there",
        "09:05      →  bob joined",
        "09:10  carol  hi bob",
        g + "👍 2 · 👀 1",
        repeat("─", 26) + " Today " + repeat("─", 27),
        repeat("─", 27) + " new " + repeat("─", 28),
        g + "> carol: hi bob",
        "08:00    bob  hey alice, look" + std::string(31, ' '),
        "08:05    bob  pics https://img.example.com/a.png",
        g + "https://img.example.com/b.gif",
        g + "https://img.example.com/c.jpg",
        g + "Open image: a.png" + std::string(22, ' ') + " [hide]",
        "",
        "",
        g + "Open GIF: b.gif" + std::string(19, ' ') + " [||] [hide]",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        g + "Load image: c.jpg",
        "08:10  alice  on its way" + std::string(34, ' ') + " ◌",
    };
    EXPECT_EQ(lines_text(out.lines), expected);

    // Styles: times dim, another author in his colour, the own name and chip in the accent,
    // the mention's body on its background with the name itself highlighted.
    EXPECT_EQ(style_at(out.lines[2], 0), term::fg(palette::kDim));
    EXPECT_EQ(style_at(out.lines[2], 9), term::fg(author_colour("bob")));
    EXPECT_EQ(style_at(out.lines[3], 9).fg, palette::kSecondary);
    EXPECT_TRUE(style_at(out.lines[3], 16).italic);
    EXPECT_EQ(style_at(out.lines[5], 14), term::fg(palette::kAccent).with_bold());
    EXPECT_EQ(style_at(out.lines[5], 14 + 6), term::fg(palette::kDim));  // " · "
    EXPECT_EQ(style_at(out.lines[5], 14 + 11), term::fg(palette::kSecondary));
    EXPECT_EQ(out.lines[7].style, term::fg(palette::kAccent));
    EXPECT_EQ(style_at(out.lines[8], 14), term::fg(palette::kSecondary));
    EXPECT_EQ(style_at(out.lines[9], 14), term::fg_bg(palette::kText, palette::kMentionBody));
    EXPECT_EQ(style_at(out.lines[9], 18),
              term::fg_bg(palette::kYellow, palette::kHighlight).with_bold());
    EXPECT_EQ(style_at(out.lines[9], 24), term::fg_bg(palette::kText, palette::kMentionBody));
    EXPECT_EQ(style_at(out.lines[9], 40).bg, palette::kMentionBody);  // padding to the wrap width
    EXPECT_EQ(style_at(out.lines[13], 14), term::fg(palette::kAccent));
    EXPECT_EQ(style_at(out.lines[13], 14 + 17 + 22 + 1), term::fg(palette::kSecondary));
    EXPECT_EQ(style_at(out.lines[26], 7), term::fg(palette::kAccent));
    EXPECT_EQ(style_at(out.lines[26], 20), term::fg(palette::kSecondary));
    EXPECT_EQ(style_at(out.lines[26], 30), term::Style{});  // padding up to the mark
    EXPECT_EQ(style_at(out.lines[26], 59), term::fg(palette::kSecondary));

    // Geometry: extents without the rules before them, chips and slots at absolute lines.
    ASSERT_EQ(out.extents.size(), 4u);
    EXPECT_EQ(out.extents[0].message_id, 1u);
    EXPECT_EQ((std::pair{out.extents[0].first_line, out.extents[0].end_line}),
              (std::pair{2ul, 3ul}));
    EXPECT_EQ((std::pair{out.extents[1].first_line, out.extents[1].end_line}),
              (std::pair{4ul, 6ul}));
    EXPECT_EQ(out.extents[1].reactions,
              (std::vector<ReactionChip>{{"👍", 5, 14, 4}, {"👀", 5, 21, 4}}));
    EXPECT_EQ((std::pair{out.extents[2].first_line, out.extents[2].end_line}),
              (std::pair{8ul, 10ul}));
    EXPECT_EQ((std::pair{out.extents[3].first_line, out.extents[3].end_line}),
              (std::pair{10ul, 26ul}));
    ASSERT_EQ(out.extents[3].images.size(), 3u);
    const auto& a = out.extents[3].images[0];
    EXPECT_EQ(a, (ImageSlot{kA, 13, 14, 46, 14, 16, 40, ColumnRange{54, 60}, std::nullopt}));
    const auto& b = out.extents[3].images[1];
    EXPECT_EQ(b, (ImageSlot{kB, 16, 14, 46, 17, 25, 2, ColumnRange{54, 60}, ColumnRange{49, 53}}));
    const auto& c = out.extents[3].images[2];
    EXPECT_EQ(c, (ImageSlot{kC, 25, 14, 46, 26, 26, 0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(out.selected_range);
}

TEST_F(MessageLinesTest, TheSelectedMessageIsHighlightedOverOtherBackgrounds) {
    lines().push_back(message(1, "bob", "alice?", kToday));
    lines().push_back(message(2, "bob", "next", kToday + kMinute));
    record_of(lines().front()).reactions = {{"👍", {"carol"}}};
    h.app().conversations.selected_message_id = 1;
    const MessageLines out = build(60);
    ASSERT_TRUE(out.selected_range);
    EXPECT_EQ(*out.selected_range, (LineRange{2, 4}));
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(out.lines[i].style.bg, palette::kHighlight) << i;
        for (const auto& span : out.lines[i].spans)
            EXPECT_EQ(span.style.bg, palette::kHighlight) << i << " " << span.text;
    }
    EXPECT_EQ(style_at(out.lines[2], 14).fg, palette::kYellow);  // the mention keeps its colours
    EXPECT_EQ(style_at(out.lines[2], 19).fg, palette::kText);
    EXPECT_FALSE(out.lines[4].style.bg);

    h.app().conversations.selected_message_id = 99;  // not in the conversation
    EXPECT_FALSE(build(60).selected_range);
}

// The gutter by width: 39 columns drop the times and cap names at 8 with a gap of 1; 40 show
// times, cap at 12 with a gap of 2. Short names still get a 5-column author column.
TEST_F(MessageLinesTest, GutterByWidth) {
    struct Case {
        std::string author;
        std::size_t width;
        std::string row;
    };
    const std::vector<Case> cases = {
        {"bo", 39, "   bo hi"},
        {"bo", 40, "00:00     bo  hi"},
        {"abcdefghijklmn", 39, "abcdefg… hi"},
        {"abcdefghijklmn", 40, "00:00  abcdefghijk…  hi"},
        {"abcdefghij", 40, "00:00  abcdefghij  hi"},
    };
    for (const auto& c : cases) {
        h.app().connection.own_name = "al";
        lines() = {message(1, c.author, "hi", kToday)};
        const MessageLines out = build(c.width);
        ASSERT_EQ(out.lines.size(), 3u) << c.author;
        EXPECT_EQ(line_text(out.lines[2]), c.row) << c.author << " at " << c.width;
    }
}

TEST_F(MessageLinesTest, TimesThatCannotBeShownGetNoDayRule) {
    lines().push_back(message(1, "bob", "a", kToday));
    lines().push_back(message(2, "bob", "b", std::uint64_t{1} << 63));
    lines().push_back(message(3, "bob", "c", kToday + kMinute));
    const auto text = lines_text(build(40).lines);
    ASSERT_EQ(text.size(), 5u);
    EXPECT_EQ(text[1], repeat("─", 16) + " Today " + repeat("─", 17));
    EXPECT_EQ(text[2], "00:00    bob  a");
    EXPECT_EQ(text[3], "??:??    bob  b");
    EXPECT_EQ(text[4], "00:01    bob  c");
}

TEST_F(MessageLinesTest, DayLabels) {
    const LocalDate today{2026, 12, 17};
    EXPECT_EQ(day_label(today, today), "Today");
    EXPECT_EQ(day_label({2026, 12, 16}, today), "Yesterday");
    EXPECT_EQ(day_label({2026, 12, 31}, {2027, 1, 1}), "Yesterday");
    EXPECT_EQ(day_label({2026, 2, 3}, today), "Tue 3 Feb");
    EXPECT_EQ(day_label({2025, 12, 17}, today), "Wed 17 Dec 2025");
    EXPECT_EQ(day_label({1969, 12, 31}, today), "Wed 31 Dec 1969");
    EXPECT_EQ(local_date(kToday + 23 * kHour + 59 * kMinute), today);
    EXPECT_EQ(local_date(kToday - 1), (LocalDate{2026, 12, 16}));
    EXPECT_FALSE(local_date(std::uint64_t{1} << 63));
}

TEST_F(MessageLinesTest, HeadersWelcomeAndEmptyConversations) {
    // Loading wins over older messages, which win over the beginning rule.
    room().view.history_loaded = false;
    room().view.history_loading = true;
    room().view.more_history = true;
    EXPECT_EQ(lines_text(build(20).lines), (std::vector<std::string>{"     ◌ loading…     "}));
    room().view.history_loading = false;
    EXPECT_EQ(lines_text(build(27).lines),
              (std::vector<std::string>{"  ↑ older messages · PgUp  "}));
    room().view.more_history = false;
    room().view.history_loaded = true;
    EXPECT_EQ(lines_text(build(40).lines),
              (std::vector<std::string>{repeat("─", 9) + " beginning of #lobby " + repeat("─", 10),
                                        "            No messages yet             "}));
    // One pending send: no "No messages yet"; an empty body still gives the row and its mark.
    add_pending(3, "", kToday);
    EXPECT_EQ(lines_text(build(40).lines)[1], "00:00  alice  " + std::string(24, ' ') + " ◌");
    EXPECT_EQ(build(40).lines.size(), 2u);

    EXPECT_TRUE(build(0).lines.empty());
    h.app().conversations.current = ConversationKey{ConversationKey::Room{8}};  // not joined
    EXPECT_TRUE(build(40).lines.empty());
    h.app().conversations.current.reset();
    h.app().connection.server_name = "chat\x1b]0;x\x07";
    EXPECT_EQ(lines_text(build(30).lines),
              (std::vector<std::string>{"    Welcome to chat?]0;x?     ",
                                        " /join name  or  /create name ",
                                        "      /help for commands      "}));
    EXPECT_EQ(build(30).lines[0].spans[0].style, term::fg(palette::kSecondary));
}

TEST_F(MessageLinesTest, RowsWrapAtLineFeedsWithTheFullGutter) {
    lines().push_back(message(1, "bob", "one\ntwo", kToday));
    const auto text = lines_text(build(40).lines);
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[2], "00:00    bob  one");
    EXPECT_EQ(text[3], std::string(14, ' ') + "two");
}

TEST_F(MessageLinesTest, ImageControlsByBodyWidth) {
    // Below 40 columns the gutter is 6, so X = width - 6: 21 shows "[hide]" only, 22 both
    // controls, 15 neither, 16 "[hide]".
    struct Case {
        std::size_t width;
        bool hide;
        bool toggle;
    };
    lines().push_back(message(1, "bob", kB, kToday));
    testing::preview_animated(h.app(), kB, 10, 10);
    for (const Case& c : {Case{27, true, false}, Case{28, true, true}, Case{21, false, false},
                          Case{22, true, false}}) {
        const MessageLines out = build(c.width);
        ASSERT_EQ(out.extents.size(), 1u);
        ASSERT_EQ(out.extents[0].images.size(), 1u);
        const ImageSlot& slot = out.extents[0].images[0];
        EXPECT_EQ(slot.hide.has_value(), c.hide) << c.width;
        EXPECT_EQ(slot.pause_toggle.has_value(), c.toggle) << c.width;
        EXPECT_LE(text_width(line_text(out.lines[slot.link_line])), c.width);
    }
    h.app().images.previews.toggle_pause(kB);
    const MessageLines paused = build(28);
    const std::size_t link = paused.extents[0].images[0].link_line;
    EXPECT_EQ(line_text(paused.lines[link]).substr(line_text(paused.lines[link]).size() - 12),
              " [>]  [hide]");
    // Previews switched off: no link lines at all.
    h.app().images.enabled = false;
    EXPECT_EQ(build(28).lines.size(), link);
}

TEST(ImageRows, SizedFromThePixels) {
    struct Case {
        std::uint32_t w, h;
        std::size_t body;
        ImageRows rows;
    };
    for (const Case& c : {
             Case{1000, 100, 60, {2, 40}},  // ceil(100 * 40 / 2000)
             Case{100, 1000, 60, {8, 2}},   // capped at 8 rows, ceil(1600 / 1000) columns
             Case{1, 1, 60, {8, 16}},       // 20 rows capped
             Case{4000, 1, 60, {1, 40}},    // at least one row
             Case{1, 100000, 60, {8, 1}},   // at least one column
             Case{0, 0, 10, {5, 10}},       // sizes count as at least 1
             Case{10, 10, 10, {5, 10}},
         }) {
        EXPECT_EQ(image_rows(c.w, c.h, c.body), c.rows) << c.w << "x" << c.h;
    }
}

TEST_F(MessageLinesTest, ReactionChipsWrapOnlyWhenTheNextOneWouldPassTheBody) {
    // Width 22: gutter 6, body 16. "👍 1" is 4 wide: 4 + 3 + 4 = 11, + 3 + 4 = 18 > 16.
    lines().push_back(message(1, "bob", "x", kToday));
    record_of(lines().back()).reactions = {
        {"👍", {"a"}}, {"👀", {"a"}}, {"🎉", {"a"}}, {"long-reaction-name-here", {"a", "b"}}};
    const MessageLines out = build(22);
    const auto text = lines_text(out.lines);
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(text[3], "      👍 1 · 👀 1");
    EXPECT_EQ(text[4], "      🎉 1");
    EXPECT_EQ(text[5], "      long-reaction-n…");  // one chip cut to the body
    EXPECT_EQ(out.extents[0].reactions.back(), (ReactionChip{"long-reaction-name-here", 5, 6, 16}));
}

bool same_lines(const std::vector<term::Line>& a, const std::vector<term::Line>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].style == b[i].style) || a[i].spans.size() != b[i].spans.size()) return false;
        for (std::size_t k = 0; k < a[i].spans.size(); ++k) {
            if (a[i].spans[k].text != b[i].spans[k].text ||
                !(a[i].spans[k].style == b[i].spans[k].style)) {
                return false;
            }
        }
    }
    return true;
}

// Everything the cache answers equals what a fresh full build gives, for windows anywhere in
// the lines, through every kind of change the App makes between frames. `whole` adds windows
// of all the lines.
void expect_cache_matches(MessageLineCache& cache, const app::App& app, std::size_t width,
                          const std::string& step, bool whole = true) {
    SCOPED_TRACE(step + " at width " + std::to_string(width));
    const LocalDate today = app_today(app);
    const MessageOutline outline = cache.update(app, width, today);
    const MessageLines full = build_message_lines(app, width, today);
    ASSERT_EQ(outline.total_lines, full.lines.size());
    EXPECT_EQ(outline.selected_range, full.selected_range);
    const std::size_t t = full.lines.size();
    for (const std::size_t first :
         {std::size_t{0}, std::size_t{1}, t / 3, t / 2, t - std::min(t, std::size_t{5}), t}) {
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole ? t : std::size_t{60}}) {
            const MessageWindow w = cache.window(app, first, count);
            const std::size_t end = std::min(first + count, t);
            EXPECT_EQ(w.first_line, std::min(first, t));
            const std::vector<term::Line> expected(
                full.lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, t)),
                full.lines.begin() +
                    static_cast<std::ptrdiff_t>(std::max(end, std::min(first, t))));
            EXPECT_TRUE(same_lines(w.lines, expected)) << first << "+" << count;
            std::vector<MessageExtent> extents;
            for (const auto& e : full.extents) {
                if (first < end && e.end_line > first && e.first_line < end) extents.push_back(e);
            }
            EXPECT_EQ(w.extents, extents) << first << "+" << count;
        }
    }
    for (const std::string& url : {kA, kB, kC}) {
        std::vector<ImageSlot> slots;
        for (const auto& e : full.extents) {
            for (const auto& slot : e.images) {
                if (slot.url == url) slots.push_back(slot);
            }
        }
        EXPECT_EQ(cache.slots(app, url), slots) << url;
    }
}

// The reactions of a message change as the server pushes them.
void react(apptest::AppHarness& h, std::uint64_t message_id,
           std::vector<protocol::ReactionSummary> reactions) {
    h.net(apptest::net_message(apptest::reactions_changed(protocol::ConversationTarget::Room{7},
                                                          message_id, std::move(reactions)),
                               h.app().connection.session));
}

TEST_F(MessageLinesTest, TheCacheAnswersAsAFullBuild) {
    const std::uint64_t t0 = kToday - 3 * kDay;
    for (std::uint64_t i = 0; i < 40; ++i) {
        std::string text = "message " + std::to_string(i);
        if (i % 7 == 3) text += " with a longer body that has to wrap over more than one row";
        if (i % 11 == 5) text += "\nand a second line";
        if (i % 13 == 6) text += " ünïcödé wörds 漢字 that wrap too, at some widths at least";
        if (i == 12) text += " " + kA;
        if (i == 30) text += " " + kB + " " + kA;
        lines().push_back(
            message(10 + 2 * i, i % 3 == 0 ? "carol" : "bob", text, t0 + i * 2 * kHour));
        if (i % 9 == 4)
            lines().push_back(
                testing::notice(h.app(), "a notice " + std::to_string(i), t0 + i * 2 * kHour));
    }
    record_of(lines()[6]).reactions = {{"👍", {"alice"}}};
    // One cache per width, so that each sees the changes one by one, and one that sees the
    // terminal resized between every two frames.
    MessageLineCache wide;
    MessageLineCache narrow;
    MessageLineCache resized;
    const std::size_t widths[] = {61, 60, 59, 40, 39, 38, 120, 20};
    std::size_t frame = 0;
    bool whole = true;
    // And one that asks for the last lines only, as the pane does: whenever it says they are
    // those it gave last time, they are.
    MessageLineCache steady;
    std::optional<MessageWindow> steady_last;
    bool steady_same = false;
    const auto check = [&](const std::string& step) {
        expect_cache_matches(wide, h.app(), 60, step, whole);
        expect_cache_matches(narrow, h.app(), 39, step, whole);
        expect_cache_matches(resized, h.app(), widths[frame++ % std::size(widths)], step, whole);
        SCOPED_TRACE(step);
        const std::size_t total = steady.update(h.app(), 60, app_today(h.app())).total_lines;
        const std::size_t first = total - std::min<std::size_t>(total, 8);
        steady_same = steady_last && steady.same_window(h.app(), first, 8) != 0;
        MessageWindow w = steady.window(h.app(), first, 8);
        if (steady_same) {
            EXPECT_EQ(steady.same_window(h.app(), first, 8), steady.last_window());
            EXPECT_EQ(w.first_line, steady_last->first_line);
            EXPECT_TRUE(same_lines(w.lines, steady_last->lines));
            EXPECT_EQ(w.extents, steady_last->extents);
        }
        steady_last = std::move(w);
    };
    check("start");
    check("nothing changed");
    EXPECT_TRUE(steady_same);

    lines().push_back(message(200, "bob", "appended", kToday + kHour));
    check("a message appended");
    EXPECT_FALSE(steady_same);
    check("nothing changed since");
    EXPECT_TRUE(steady_same);
    react(h, 26, {{"👀", {"bob", "carol"}}, {"🎉", {"alice"}}});
    check("reactions changed on an old message");
    react(h, 200, {{"👀", {"bob"}}});
    check("a reaction on a shown message");
    EXPECT_FALSE(steady_same);
    // The same rows, another count.
    react(h, 200, {{"👀", {"bob", "carol"}}});
    check("its count changed");
    EXPECT_FALSE(steady_same);
    h.app().connection.own_name = "alice_again";
    check("another own name");
    EXPECT_FALSE(steady_same);
    h.app().connection.own_name = "alice";
    check("the own name back");
    check("nothing changed after that");
    EXPECT_TRUE(steady_same);
    react(h, 26, {});
    react(h, 12, {{"👍", {"bob"}}, {"a_very_long_reaction_key_that_is_cut", {"x", "y", "z"}}});
    check("two reaction changes between frames");
    lines().insert(lines().begin(), message(1, "dave", "from older history", t0 - 5 * kDay));
    check("history prepended");
    std::vector<app::ConversationLine> page;
    for (std::uint64_t id = 2; id < 8; ++id)
        page.push_back(message(id, "erin", "page " + std::to_string(id), t0 - (8 - id) * kDay));
    std::vector<std::pair<std::size_t, app::ConversationLine>> run;
    for (auto& line : page)
        run.emplace_back(1, std::move(line));
    lines().insert_at(std::move(run));
    check("a history page");
    // After the last message with a smaller id, as the App keeps them.
    const auto newer = std::find_if(lines().begin(), lines().end(), [](const auto& line) {
        const auto* m = line.template get_if<app::ConversationLine::Message>();
        return m != nullptr && m->record.message_id > 27;
    });
    lines().insert(newer, message(27, "erin", "a reply landed", t0 + 30 * kHour));
    check("a message inserted in the middle");
    lines().push_back(testing::notice(h.app(), "local line", kToday + 2 * kHour));
    lines().insert(lines().end() - 1, message(201, "bob", "before the local line", kToday));
    check("a message before a trailing local line");
    lines().push_back(message(202, "bob", "after it", kToday + 3 * kHour));
    lines().insert(lines().begin(), message(0, "bob", "the oldest", t0 - 9 * kDay));
    check("older and newer at once");
    testing::preview_loading(h.app(), kA);
    check("a preview loading");
    testing::preview_still(h.app(), kB, 300, 900);
    h.app().images.previews.complete(images::ImagePreviewReply{
        kA, h.app().images.previews.last_request_id() - 1,
        images::DecodedImage{images::DecodedImage::Still{testing::blank_image(800, 200)}}});
    check("previews arrived");
    h.app().images.enabled = false;
    check("previews switched off");
    h.app().images.enabled = true;
    h.app().conversations.selected_message_id = 30;
    room().view.unread_marker = 40;
    check("a selection and an unread marker");
    h.app().conversations.selected_message_id = 12;
    check("another message selected");
    room().view.unread_marker.reset();
    check("the unread marker gone");
    h.set_wall_ms(kToday + kDay + kHour);
    check("the day changed");
    h.app().connection.own_name = "alexandria_the_long";
    check("a longer own name widens the gutter");
    lines().push_back(message(300, "a_name_wider_than_any_column", "wide", kToday + 4 * kHour));
    check("a wider author");
    lines().push_back(testing::notice(h.app(), "another local line", kToday + 2 * kHour));
    add_pending(9, "pending one", kToday + 3 * kHour);
    room().view.history_loading = true;
    check("a notice, a pending send and loading history");
    lines().erase(lines().begin() + 3, lines().begin() + 10);
    check("entries removed");

    h.add_room(8, "other").view.lines.push_back(message(5, "zed", "elsewhere", kToday));
    h.app().conversations.current = ConversationKey{ConversationKey::Room{8}};
    check("another conversation");
    lines().push_back(message(400, "bob", "while away", kToday + 5 * kHour));
    react(h, 30, {{"👍", {"bob"}}});
    h.app().conversations.current = ConversationKey{ConversationKey::Room{7}};
    check("back again after changes there");
    h.app().conversations.current.reset();
    check("no conversation");
    lines().clear();
    h.app().conversations.current = ConversationKey{ConversationKey::Room{7}};
    check("emptied");

    // Local lines as the App adds them: several within one tick (so at one instant), a frame
    // between every two, at the start of a conversation whose history is loading, between
    // messages and at its end; a one-row line and a four-row one in both orders.
    const std::string four_rows = "a local line\nover\nfour\nrows";
    for (const bool long_first : {false, true}) {
        const std::string order = long_first ? " (long first)" : " (short first)";
        const std::string first = long_first ? four_rows : "short";
        const std::string second = long_first ? "short" : four_rows;
        lines().clear();
        check("emptied" + order);
        app::push_local_line(h.app(), first);
        check("a first local line" + order);
        app::push_local_line(h.app(), second);
        check("a second in the same tick" + order);
        app::push_local_line(h.app(), first);
        check("a third in the same tick" + order);
        std::vector<std::pair<std::size_t, app::ConversationLine>> loaded;
        for (std::uint64_t id = 1; id <= 3; ++id)
            loaded.emplace_back(0, message(id, "bob", "loaded " + std::to_string(id), kToday));
        lines().insert_at(std::move(loaded));
        check("history before them" + order);
        lines().push_back(message(4, "bob", "after them", kToday + kHour));
        check("a message after them" + order);
        app::push_local_line(h.app(), second);
        lines().push_back(message(5, "bob", "between", kToday + kHour));
        app::push_local_line(h.app(), first);
        check("local lines between messages" + order);
        app::push_local_line(h.app(), second);
        check("one more at the end" + order);
        app::push_local_line(h.app(), first);
        check("and another" + order);
    }
    lines().clear();
    check("emptied again");

    // A long history: blocks of entries at both ends, older pages going in at the front one
    // after another, resizes across the widths where bodies, chips and the gutter change, and
    // the App's geometry asked while the view is scrolled up as a preview arrives.
    whole = false;  // windows of 60 lines at most from here on
    constexpr std::uint64_t kNewest = 100'000;
    const auto numbered = [&](std::uint64_t id) {
        std::string text = "m" + std::to_string(id);
        text += " " + std::string(id % 53, 'x');  // one row down to a width of its own
        if (id % 17 == 0) text += " with a body long enough to wrap at the narrower widths";
        if (id % 97 == 0) text += " " + kC;
        app::ConversationLine line = message(id, id % 3 == 0 ? "carol" : "bob", text,
                                             kToday + 6 * kHour - (kNewest - id) * kMinute);
        if (id % 23 == 0)
            record_of(line).reactions = {{"👍", {"bob"}}, {"a_longer_reaction_key", {"x", "y"}}};
        return line;
    };
    for (std::uint64_t id = kNewest - 300; id < kNewest; ++id)
        lines().push_back(numbered(id));
    check("a long history");
    // Sees the pages go in at the front, then the terminal narrowed and widened column by column.
    MessageLineCache stepped;
    expect_cache_matches(stepped, h.app(), 66, "a long history", false);
    for (std::uint64_t page = 1; page <= 5; ++page) {
        std::vector<std::pair<std::size_t, app::ConversationLine>> older;
        const std::uint64_t end = kNewest - 300 - (page - 1) * 60;
        for (std::uint64_t id = end - 60; id < end; ++id)
            older.emplace_back(0, numbered(id));
        lines().insert_at(std::move(older));
        check("older page " + std::to_string(page));
        expect_cache_matches(stepped, h.app(), 66, "older page " + std::to_string(page), false);
    }
    lines().push_back(numbered(kNewest));
    check("a new message after the pages");
    for (std::size_t width = 65; width >= 36; --width)
        expect_cache_matches(stepped, h.app(), width, "one column narrower", false);
    for (std::size_t width = 37; width <= 44; ++width)
        expect_cache_matches(stepped, h.app(), width, "one column wider", false);

    View view;
    const std::shared_ptr<const app::ScreenGeometry> kept = make_screen_geometry(view);
    const std::shared_ptr<const app::ScreenGeometry> fresh = make_screen_geometry();
    h.app().frame.terminal_size = term::Size{100, 30};
    room().view.scroll = 400;
    term::Buffer buffer({0, 0, 100, 30});
    draw(buffer, h.app(), view);
    const auto before = fresh->message_view_geometry(h.app(), kC);
    ASSERT_EQ(before.size(), 6u);  // ids 97 * 1025 to 97 * 1030
    EXPECT_EQ(kept->message_view_geometry(h.app(), kC), before);
    testing::preview_still(h.app(), kC, 400, 300);
    const auto after = fresh->message_view_geometry(h.app(), kC);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_GT(after.back().first_line, before.back().first_line);  // the rows above grew
    EXPECT_EQ(kept->message_view_geometry(h.app(), kC), after);
    draw(buffer, h.app(), view);
    const term::Rect screen{0, 0, 100, 30};
    const app::ScreenLayout layout = compute_layout(screen, layout_flags(h.app()));
    const std::size_t text_width = message_text_area(layout.messages, layout.roomy).width;
    expect_cache_matches(view.message_lines(), h.app(), text_width,
                         "a preview arrived while scrolled up", false);

    // Blocks whose bodies take one row at every width here, with chips that wrap at one of
    // them: 4 + 3 + 23 columns fit a body of 30 (width 51, gutter 21), not one of 29.
    lines().clear();
    room().view.scroll = 0;
    for (std::uint64_t id = 1; id <= 600; ++id) {
        lines().push_back(message(id, "bob", "short", kToday + kHour));
        if (id % 50 == 0) {
            record_of(lines().back()).reactions = {{"👍", {"bob"}},
                                                   {"a_longer_reaction_key", {"x", "y"}}};
        }
    }
    MessageLineCache chips;
    for (const std::size_t width : {53, 52, 51, 50, 49, 50, 51, 52})
        expect_cache_matches(chips, h.app(), width, "chips across a width", false);
}

// A conversation shown for the first time is counted without laying out most of its entries:
// those are worked out later, when a frame shows them or a change reaches them. Each change
// here comes right after the first count, so it meets entries not yet worked out, then every
// answer is compared with a full build; and the conversation is read from the top down, as a
// scroll to the oldest line and back does.
TEST_F(MessageLinesTest, TheCacheAnswersAsAFullBuildAfterAFirstCount) {
    // About nine blocks of entries: the first three with a new day at the start of each block
    // of 256, one of notices alone, then messages 47 minutes apart with replies, reactions,
    // wrapped bodies and links.
    const std::uint64_t t0 = kToday - 40 * kDay;
    const auto history = [&] {
        app::ConversationLines out;
        std::uint64_t id = 1000;
        for (std::size_t i = 0; i < 2300; ++i) {
            if (i >= 1024 && i < 1280) {
                out.push_back(
                    testing::notice(h.app(), "notice " + std::to_string(i), t0 + i * kMinute));
                continue;
            }
            const std::uint64_t ms = i < 768 ? t0 + (i / 256) * kDay + (i % 256) * kMinute
                                             : t0 + 4 * kDay + i * 47 * kMinute;
            std::string text = "line " + std::to_string(i);
            if (i % 7 == 3) text += " with a longer body that has to wrap over more than one row";
            if (i % 11 == 5) text += "\nand a second line";
            if (i % 13 == 6) text += " ünïcödé wörds 漢字 that wrap too";
            if (i == 600 || i == 1500) text += " " + kA;
            if (i == 1700) text += " " + kB;
            app::ConversationLine line = message(id, i % 3 == 0 ? "carol" : "bob", text, ms);
            id += 2;
            if (i % 19 == 4) record_of(line).reactions = {{"👍", {"alice"}}};
            if (i % 31 == 9)
                record_of(line).reply = protocol::ReplyPreview{1, "dave", "what was said"};
            out.push_back(std::move(line));
            if (i % 97 == 40) out.push_back(testing::notice(h.app(), "a notice", ms));
        }
        return out;
    };
    // The message id of the i-th message line.
    const auto id_of = [](std::size_t i) { return 1000 + 2 * i; };
    struct Case {
        std::string name;
        std::function<void()> change;
        std::size_t width = 60;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}},
        {"a message appended",
         [&] { lines().push_back(message(9000, "bob", "appended", kToday + kHour)); }},
        {"an older page",
         [&] {
             std::vector<std::pair<std::size_t, app::ConversationLine>> page;
             for (std::uint64_t id = 800; id < 900; ++id)
                 page.emplace_back(0, message(id, "erin", "page " + std::to_string(id),
                                              t0 - kDay + (id - 800) * kMinute));
             lines().insert_at(std::move(page));
         }},
        {"a message inserted in the middle",
         [&] {
             const auto at = std::find_if(lines().begin(), lines().end(), [&](const auto& line) {
                 const auto* m = line.template get_if<app::ConversationLine::Message>();
                 return m != nullptr && m->record.message_id > id_of(1400);
             });
             lines().insert(at, message(id_of(1400) + 1, "erin", "landed late",
                                        t0 + 4 * kDay + 1400 * 47 * kMinute));
         }},
        // The only author that widens the gutter, and the only message with this link, whose
        // preview arrives at once.
        {"a message with a wider author and a link inserted in the middle",
         [&] {
             const auto at = std::find_if(lines().begin(), lines().end(), [&](const auto& line) {
                 const auto* m = line.template get_if<app::ConversationLine::Message>();
                 return m != nullptr && m->record.message_id > id_of(1400);
             });
             lines().insert(at, message(id_of(1400) + 1, "a_name_wider_than_any_column",
                                        "landed late " + kC, t0 + 4 * kDay + 1400 * 47 * kMinute));
             testing::preview_still(h.app(), kC, 300, 900);
         }},
        {"reactions of a message in the middle",
         [&] {
             react(h, id_of(1600), {{"👀", {"bob", "carol"}}, {"🎉", {"alice"}}});
         }},
        {"two reaction changes",
         [&] {
             react(h, id_of(500), {{"👍", {"bob"}}});
             react(h, id_of(1800), {{"a_very_long_reaction_key_that_is_cut", {"x", "y"}}});
         }},
        {"one column narrower", [] {}, 59},
        {"much narrower", [] {}, 30},
        {"much wider", [] {}, 120},
        {"a preview in the middle", [&] { testing::preview_still(h.app(), kA, 300, 900); }},
        {"previews switched off", [&] { h.app().images.enabled = false; }},
        {"a message in the middle selected",
         [&] { h.app().conversations.selected_message_id = id_of(1300); }},
        {"the unread marker moved to the middle", [&] { room().view.unread_marker = id_of(1100); }},
        {"the unread marker gone", [&] { room().view.unread_marker.reset(); }},
        {"the day changed", [&] { h.set_wall_ms(kToday + kDay + kHour); }},
        {"a wider author",
         [&] {
             lines().push_back(
                 message(9000, "a_name_wider_than_any_column", "wide", kToday + 4 * kHour));
         }},
        {"a pending send", [&] { add_pending(9, "pending one", kToday + 3 * kHour); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines() = history();
        h.app().images.enabled = true;
        h.app().conversations.selected_message_id.reset();
        room().view.unread_marker = id_of(900);
        MessageLineCache cache;
        const MessageOutline first = cache.update(h.app(), 60, app_today(h.app()));
        ASSERT_EQ(first.total_lines, build(60).lines.size());
        (void)cache.window(h.app(),
                           first.total_lines - std::min<std::size_t>(30, first.total_lines), 30);
        c.change();
        expect_cache_matches(cache, h.app(), c.width, c.name, false);
    }

    // From the top down, 60 lines at a time, right after the first count.
    lines() = history();
    MessageLineCache cache;
    const LocalDate today = app_today(h.app());
    const std::size_t total = cache.update(h.app(), 60, today).total_lines;
    const MessageLines full = build(60);
    ASSERT_EQ(total, full.lines.size());
    for (std::size_t first = 0; first < total; first += 60) {
        const MessageWindow w = cache.window(h.app(), first, 60);
        const auto from = full.lines.begin() + static_cast<std::ptrdiff_t>(first);
        const std::vector<term::Line> expected(
            from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(60, total - first)));
        EXPECT_TRUE(same_lines(w.lines, expected)) << first;
    }
}

// Signing in again starts a new session and rebuilds the conversation from the server, which
// may send other texts and names under ids, times and lengths the cache has seen: the rows
// must follow the new texts.
TEST_F(MessageLinesTest, TheCacheFollowsOtherTextsUnderTheSameIds) {
    MessageLineCache cache;
    const std::uint64_t t = kToday + kHour;
    lines() = {message(10, "bob", "one\ntwo\nthree", t), message(11, "éééééé", "short", t),
               testing::notice(h.app(), "a b c d e f g h", t), message(12, "dave", "last", t)};
    expect_cache_matches(cache, h.app(), 60, "first sign-in");

    ++h.app().connection.session;
    lines() = {message(10, "bob", "one two three", t), message(11, "漢字漢字", "short", t),
               testing::notice(h.app(), "a\nb\nc\nd\ne\nf\ng\nh", t),
               message(12, "dave", "last", t)};
    expect_cache_matches(cache, h.app(), 60, "signed in again");
}

// Bodies at the edges of the one-row shortcut: as long as the body width, one byte longer,
// spaces past it, a byte that is not printable ASCII, a multi-byte character that makes the
// bytes outnumber the columns, colons that are not links, and line feeds. At width 60 the
// body is 46 columns wide, at 39 it is 33; one cache per width and one resized between frames.
TEST_F(MessageLinesTest, TheCacheCountsBodiesAtTheEdgesOfOneRow) {
    const auto x = [](std::size_t n) { return std::string(n, 'x'); };
    const std::vector<std::string> bodies = {
        "",
        x(46),
        x(47),
        x(45) + " ",
        x(46) + " ",
        x(46) + "   ",
        x(40) + " " + x(6),
        x(33),
        x(34),
        x(32) + " " + x(1),
        "a\tb" + x(43),
        "a\tb" + x(44),
        "\x01" + x(45),
        x(45) + "\x7f",
        "\xc3\xa9" + x(44),      // é: 46 bytes, 45 columns
        "\xc3\xa9" + x(45),      // 47 bytes, 46 columns
        "\xe6\xbc\xa2" + x(44),  // a wide character: 47 bytes, 46 columns
        "\xff" + x(44),          // not UTF-8
        "note: " + x(40),
        "note: " + x(41),
        x(46) + "\n" + x(47),
        x(47) + "\n" + x(46),
        "\n",
        x(46) + "\n",
        // Bodies counted from what the App noted when it stored them, inline and in a block.
        "a:b",
        x(7),
        x(8),
        "~" + x(45),
        "~" + x(46),
        " ",
    };
    std::uint64_t id = 10;
    for (const std::string& body : bodies) {
        lines().push_back(message(id, "bob", body, kToday + id * kMinute));
        ++id;
    }
    MessageLineCache at60;
    MessageLineCache at39;
    MessageLineCache resized;
    expect_cache_matches(at60, h.app(), 60, "bodies");
    expect_cache_matches(at39, h.app(), 39, "bodies");
    for (const std::size_t width : {60, 61, 59, 39, 40, 38, 60})
        expect_cache_matches(resized, h.app(), width, "bodies resized");
    // Each body alone after the others, so that one miscount cannot hide behind another.
    for (const std::string& body : bodies) {
        lines().push_back(message(id, "bob", body, kToday + id * kMinute));
        ++id;
        expect_cache_matches(at60, h.app(), 60, "appended: " + body, false);
        expect_cache_matches(at39, h.app(), 39, "appended: " + body, false);
    }
}

// Day rules where the clock's offset from UTC changes around local midnight, so that one local
// day is 23 hours long and, in autumn, the clock goes back from the next day into the day
// before: the cache, which keeps the span of the last local day it met, rules as a full build.
TEST_F(MessageLinesTest, DayRulesFollowTheLocalClockAcrossOffsetChanges) {
    // Three hours west of UTC, two in summer; the clock goes forward at local midnight on the
    // second Sunday of March (2026-03-08) and back from 00:30 to 23:30 on the first Sunday of
    // November (2026-11-01).
    ::setenv("TZ", "XST3XDT,M3.2.0/0,M11.1.0/0:30", 1);
    ::tzset();
    constexpr std::uint64_t kMarch7 = 1'772'841'600'000;     // 2026-03-07 00:00 UTC
    constexpr std::uint64_t kOctober31 = 1'793'404'800'000;  // 2026-10-31 00:00 UTC
    std::uint64_t id = 1;
    for (const std::uint64_t start : {kMarch7, kOctober31}) {
        for (std::uint64_t t = start; t < start + 3 * kDay; t += 25 * kMinute)
            lines().push_back(message(id++, "bob", "at " + std::to_string(t), t));
    }
    const MessageLines full = build(60);
    std::size_t rules = 0;
    for (const auto& line : full.lines)
        rules += line_text(line).find("\u2500") != std::string::npos ? 1 : 0;
    // The header's rule; March 6 to 9; October 30, 31, November 1 (one message before 00:30),
    // October 31 and November 1 again, November 2.
    EXPECT_EQ(rules, 11u);
    MessageLineCache cache;
    expect_cache_matches(cache, h.app(), 60, "across offset changes", false);
}

#ifndef NDEBUG
using MessageLinesDeathTest = MessageLinesTest;

// Counts that disagree with the lines a window builds are a fault that must stop the program
// here, not read past the built lines. Previews switched off without an update drop the image
// rows that the counts hold.
TEST_F(MessageLinesDeathTest, AWindowBeyondTheBuiltLinesIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lines().push_back(message(1, "bob", "look " + kA, kToday));
    testing::preview_still(h.app(), kA, 300, 900);
    MessageLineCache cache;
    const std::size_t total = cache.update(h.app(), 60, app_today(h.app())).total_lines;
    const std::size_t built = cache.window(h.app(), 0, total).lines.size();
    ASSERT_EQ(built, total);
    h.app().images.enabled = false;
    struct Case {
        std::size_t first;
        std::size_t count;
    };
    for (const Case& c : {Case{0, total}, Case{total - 1, 1}, Case{2, total}}) {
        EXPECT_DEATH(cache.window(h.app(), c.first, c.count), "MessageLineCache::window.*Assertion")
            << c.first << "+" << c.count;
    }
}
#endif

TEST(RuleLine, CentresTheCutLabel) {
    EXPECT_EQ(line_text(rule_line("new", 11, {})), "─── new ───");
    EXPECT_EQ(line_text(rule_line("new", 12, {})), "─── new ────");
    EXPECT_EQ(line_text(rule_line("Yesterday", 8, {})), "─ Yes… ─");  // cut to 4 columns
    EXPECT_EQ(line_text(rule_line("new", 3, {})), "  ─");             // no label below 4 columns
}

TEST(AuthorColour, FnvOfTheName) {
    EXPECT_EQ(author_colour(""), palette::kYellow);  // the offset basis gives index 2
    // FNV-1a of "a" is 0xaf63dc4c8601ec8c, index 5.
    EXPECT_EQ(author_colour("a"), palette::kSky);
}

}  // namespace
}  // namespace lorvane::ui
