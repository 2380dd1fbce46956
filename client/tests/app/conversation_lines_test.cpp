// A conversation's stored lines: history pages merged as one run, the two-ended store behind
// them, and the compact form of a stored message.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/replies.hpp"
#include "pushes.hpp"

namespace lorvane::apptest {
namespace {

using app::ConversationLine;
using app::ConversationLines;
using app::Effects;
using protocol::ConversationKey;

// Connected adds room 7 before any other, so this key and rooms[0] name the same conversation. The
// id here and the one given to add_room have to change together.
const ConversationKey kLobby = ConversationKey::Room{7};

// A line as text: "12:author:text" for a message, "~text" for a local line.
std::string describe(const ConversationLine& line) {
    // Only the id, the author and the body go into the text. Two lines that differ in their time,
    // reply or reactions read the same here, so comparisons through describe() check order and
    // identity, not whole records.
    if (const auto* m = line.get_if<ConversationLine::Message>()) {
        return std::to_string(m->record.message_id) + ":" + m->record.author.str() + ":" +
               m->record.text.str();
    }
    // std::get throws when the line holds some other alternative, so a new kind of line would fail
    // the test rather than pass for a local one.
    return "~" + std::get<ConversationLine::Local>(line.value).text;
}

std::vector<std::string> describe(const ConversationLines& lines) {
    std::vector<std::string> out;
    for (const ConversationLine& line : lines)
        out.push_back(describe(line));
    return out;
}

// The time is value-initialized and the last member is 0, so local lines made here differ only in
// their text.
ConversationLine local(std::string text) {
    return ConversationLine::Local{std::move(text), app::Instant{}, 0};
}

// The lines as inserting the records one at a time, in the page's order, leaves them.
ConversationLines one_at_a_time(ConversationLines lines,
                                const std::vector<protocol::MessageRecord>& page) {
    // The position is looked up afresh for each record because every insert shifts the lines
    // behind it. That also catches repeats within the page: with 5 "first" and 5 "second", the
    // second finds the first already stored and is skipped. The lines come in by value, so the
    // caller's store stays as it was.
    for (const protocol::MessageRecord& record : page) {
        const app::LinePosition at = app::locate_message(lines, record.message_id);
        if (!at.duplicate) lines.insert(at.before_locals, ConversationLine::Message{record});
    }
    return lines;
}

// A signed-in app with the lobby open, plus the fake network that numbers its requests and answers
// them. Tests fill lines() directly and send history through page().
struct Connected {
    AppHarness h;
    FakeNetwork network;

    Connected() {
        h.sign_in("alice", 1);
        h.add_room(7, "lobby");
        h.app().conversations.current = kLobby;
    }
    ConversationLines& lines() { return h.app().conversations.rooms[0].view.lines; }
    void page(std::vector<protocol::MessageRecord> records) {
        // Reset by hand so that each call, including a second or later one, starts with no history
        // request marked as under way.
        h.app().conversations.rooms[0].view.history_loading = false;
        Effects asked;
        // The first page is asked for without a bound, later ones with a bound of 1. The bound is
        // only a placeholder: the reply carries whatever records the test passes, even ids far
        // above it such as 1035.
        const std::optional<std::uint64_t> before =
            h.app().conversations.rooms[0].view.history_loaded ? std::optional<std::uint64_t>(1)
                                                               : std::nullopt;
        app::request_history(h.app(), kLobby, before, asked);
        // The request has to be delivered before the reply is built, since the reply answers
        // network.last().
        network.deliver(h, std::move(asked));
        network.deliver(h, network.reply(h, network.last(), history(std::move(records), true)));
    }
};

// The result in after is written out by hand, so a mistake shared by the page merge and
// one_at_a_time() still shows.
struct PageCase {
    const char* name;
    std::vector<ConversationLine> before;
    std::vector<protocol::MessageRecord> page;
    std::vector<std::string> after;
};

TEST(HistoryPage, MergesAsInsertingEachRecordInTurnWould) {
    // An empty text stands for the id itself, so msg(50) is described as "50:bob:50".
    const auto msg = [](std::uint64_t id, std::string text = "") {
        return ConversationLine::Message{
            record(id, "bob", text.empty() ? std::to_string(id) : text)};
    };
    // A record goes right after the nearest older message and ahead of the local lines that follow
    // it. In the interleaving case 15 lands between 10 and "~a", and 35, newer than every stored
    // message, still goes before "~c".
    const std::vector<PageCase> cases = {
        {"older than everything, local lines first",
         {local("hello"), msg(50), local("note"), msg(60)},
         {record(30, "bob", "30"), record(10, "bob", "10"), record(20, "bob", "20")},
         {"10:bob:10", "20:bob:20", "30:bob:30", "~hello", "50:bob:50", "~note", "60:bob:60"}},
        {"interleaving, before the local lines of each gap",
         {msg(10), local("a"), msg(20), local("b"), msg(30), local("c")},
         {record(25, "bob", "25"), record(15, "bob", "15"), record(35, "bob", "35"),
          record(12, "bob", "12")},
         {"10:bob:10", "12:bob:12", "15:bob:15", "~a", "20:bob:20", "25:bob:25", "~b", "30:bob:30",
          "35:bob:35", "~c"}},
        {"duplicates: of stored lines and within the page, the first one kept",
         {msg(10, "kept"), msg(20)},
         {record(10, "bob", "dup"), record(5, "bob", "first"), record(5, "bob", "second"),
          record(20, "bob", "dup")},
         {"5:bob:first", "10:bob:kept", "20:bob:20"}},
        {"into an empty conversation, unsorted",
         {},
         {record(3, "bob", "3"), record(1, "bob", "1"), record(2, "bob", "2")},
         {"1:bob:1", "2:bob:2", "3:bob:3"}},
        {"only local lines",
         {local("x"), local("y")},
         {record(4, "bob", "4")},
         {"4:bob:4", "~x", "~y"}},
        {"an empty page", {msg(1)}, {}, {"1:bob:1"}},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Connected app;
        for (const ConversationLine& line : c.before)
            app.lines().push_back(line);
        // This has to be computed before page() runs. Afterwards the page's ids would already be
        // stored, one_at_a_time() would skip them as duplicates, and the last comparison would
        // hold whatever the merge had done.
        const ConversationLines expected = one_at_a_time(app.lines(), c.page);
        app.page(c.page);
        EXPECT_EQ(describe(app.lines()), c.after);
        EXPECT_EQ(describe(app.lines()), describe(expected));
    }
}

TEST(HistoryPage, PagesOnBothSidesOfTheFrontRunMergeInOrder) {
    // Older pages go to the front store, pushed messages to the back; a later page that lands
    // on both sides of that split and one inside each side still merge in id order.
    Connected app;
    for (std::uint64_t id : {1000, 1010, 1020})
        app.lines().push_back(ConversationLine::Message{record(id, "bob", "new")});
    std::vector<protocol::MessageRecord> older;
    // Ten records, 900 to 990 in steps of ten, all older than the three already stored.
    for (std::uint64_t id = 900; id < 1000; id += 10)
        older.push_back(record(id, "bob", "old"));
    app.page(older);
    app::push_local_line(app.h.app(), "note");
    app.h.net(net_message(room_message(7, record(1030, "bob", "pushed")), 1));
    // No id here is stored yet, so every record adds a line. 1025 also has to pass the local note:
    // it belongs after 1020 and before "~note", which itself stands before 1030. The last page is
    // unsorted on purpose of the same rule: order within a page does not decide order in the
    // store.
    const std::vector<std::vector<std::uint64_t>> pages = {
        {905, 915},          // inside the front run
        {1005, 1025},        // inside the back run
        {895, 955, 1015},    // across the split
        {1035, 800, 1031}};  // both ends and past the last message
    for (const auto& ids : pages) {
        std::vector<protocol::MessageRecord> page;
        for (std::uint64_t id : ids)
            page.push_back(record(id, "bob", "p"));
        // Each round starts from the lines the earlier pages left, so the expected run is rebuilt
        // every time.
        const ConversationLines expected = one_at_a_time(app.lines(), page);
        app.page(page);
        EXPECT_EQ(describe(app.lines()), describe(expected));
    }
    std::vector<std::uint64_t> ids = message_ids(app.h.app().conversations.rooms[0].view);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Ten older records, three stored first, one pushed, then the four pages: 24 in all. The local
    // note has no message id and is not counted.
    EXPECT_EQ(ids.size(), 10u + 3u + 1u + 2u + 2u + 3u + 3u);
    EXPECT_EQ(ids.front(), 800u);
    EXPECT_EQ(ids.back(), 1035u);
}

TEST(ConversationLines, BothEndsAndTheMiddleKeepOneOrder) {
    ConversationLines lines;
    // Positions given to insert_at refer to the lines as they were before the call, and entries
    // with the same position keep their order in the list.
    lines.insert_at({{0, local("c")}, {0, local("d")}});  // into empty: c d
    lines.insert_at({{0, local("a")}, {0, local("b")}});  // prepended: a b c d
    lines.push_back(local("f"));
    lines.insert(4, local("e"));  // at the split between the two stores
    lines.insert(0, local("0"));
    lines.insert(lines.size(), local("g"));
    EXPECT_EQ(describe(lines),
              (std::vector<std::string>{"~0", "~a", "~b", "~c", "~d", "~e", "~f", "~g"}));
    // Merges on either side of the split, across it, and at the end.
    lines.insert_at({{1, local("1")}, {3, local("2")}});
    // The ten lines are now 0 1 a b 2 c d e f g. Position 6 is "d", so "3" goes before it;
    // position 10 is the end, so "4" is appended.
    lines.insert_at({{6, local("3")}, {10, local("4")}});
    // Of the twelve lines, position 2 is "a", 11 is "4" and 12 is the end. Had positions counted
    // the lines added by the same call, "6" would land before "g" instead of before "4".
    lines.insert_at({{2, local("5")}, {11, local("6")}, {12, local("7")}});
    EXPECT_EQ(describe(lines),
              (std::vector<std::string>{"~0", "~1", "~5", "~a", "~b", "~2", "~c", "~3", "~d", "~e",
                                        "~f", "~g", "~6", "~4", "~7"}));
    EXPECT_EQ(describe(lines.at(3)), "~a");
    EXPECT_THROW((void)lines.at(lines.size()), std::out_of_range);
    lines.pop_back();
    EXPECT_EQ(describe(lines.back()), "~4");
    const app::ConversationLinesView view(lines);
    EXPECT_EQ(view.size(), lines.size());
    // Comparing addresses shows that the view refers to the stored lines themselves and does not
    // copy them.
    EXPECT_EQ(&view[5], &lines[5]);
    EXPECT_EQ(view.end() - view.begin(), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_TRUE(app::ConversationLinesView{}.empty());
    ConversationLines copy = lines;
    EXPECT_EQ(copy, lines);
    // Taking lines out: a prefix, then from the middle.
    ConversationLines prefix;
    prefix.insert_at({{0, local("a")}, {0, local("b")}, {0, local("c")}});
    prefix.push_back(local("d"));
    prefix.erase(prefix.begin(), prefix.begin() + 2);
    EXPECT_EQ(describe(prefix), (std::vector<std::string>{"~c", "~d"}));
    // The copy was made after pop_back and holds 14 lines, so erasing indices 1 to 12 leaves only
    // the first and the last.
    copy.erase(copy.begin() + 1, copy.begin() + 13);
    EXPECT_EQ(describe(copy), (std::vector<std::string>{"~0", "~4"}));
}

TEST(CompactText, KeepsEveryLengthAndByteExactly) {
    // 7 and 8 lie on either side of the inline limit; 127 and 128, and 16383 and 16384, lie on
    // either side of powers of two.
    for (const std::size_t length :
         {0u, 1u, 6u, 7u, 8u, 15u, 70u, 127u, 128u, 129u, 16383u, 16384u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        // The factor 31 is odd, so any 256 bytes in a row take every value once. Index 4 gives
        // 131, the first high byte; index 231 gives 7168, which is 28 times 256, the first NUL.
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(i * 31 + 7);  // NUL and high bytes included
        const app::CompactText stored(text);
        EXPECT_EQ(stored.view(), text);
        EXPECT_EQ(stored.size(), length);
        EXPECT_EQ(stored.empty(), length == 0);
        EXPECT_EQ(stored.on_heap(), length > app::CompactText::kInlineBytes);
        app::CompactText copy = stored;
        EXPECT_EQ(copy, stored);
        app::CompactText moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
        // For the long lengths this replaces a heap text by an inline one, and the next assignment
        // goes back to the heap, so both changes of storage are covered.
        moved = app::CompactText("short");
        EXPECT_EQ(moved, "short");
        moved = stored;
        EXPECT_EQ(moved.str(), text);
    }
    // The object is no wider than a pointer, so a heap text's length has to fit in that word or in
    // the block.
    EXPECT_EQ(sizeof(app::CompactText), sizeof(void*));
}

// What a stored body tells of itself without being read: one line of printable ASCII, its
// width and whether it holds a colon, else nothing; kept by copies and moves, and a moved-from
// body is the empty one.
TEST(StoredText, KnowsAPlainLineWithoutReadingIt) {
    const auto plain = [](std::size_t width, bool colon) {
        return std::optional<app::PlainLine>(app::PlainLine{width, colon});
    };
    // "~" is the last printable ASCII character, and here it is the 70th and last byte, so a check
    // that stops early or sets its upper limit too low fails.
    const std::string long_line = std::string(69, 'x') + "~";
    struct Case {
        std::string text;
        std::optional<app::PlainLine> expected;
    };
    // The accepted range runs from the space to "~"; DEL, one above it, already gives nothing.
    // Texts with a NUL are built with an explicit length, because a plain literal would be cut at
    // the NUL.
    const std::vector<Case> cases = {
        {"", plain(0, false)},
        {" ", plain(1, false)},
        {"hi", plain(2, false)},
        {"a:b", plain(3, true)},
        {"1234567", plain(7, false)},   // the longest inline text
        {"12345678", plain(8, false)},  // the shortest in a block
        {long_line, plain(70, false)},
        {"see https://img.example.com/a.png", plain(33, true)},
        {std::string(16384, ':'), plain(16384, true)},
        {"two\nlines", std::nullopt},
        {"a line that ends in a break\n", std::nullopt},
        {"\n", std::nullopt},
        {"tab\there", std::nullopt},
        {"bell\x07 in a long text", std::nullopt},
        {std::string("nul\0 in a long text", 20), std::nullopt},
        {std::string("a\0", 2), std::nullopt},
        {"del\x7f", std::nullopt},
        {"caf\xc3\xa9 and more", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        // PrintToString escapes control bytes, and the cut at 40 characters keeps the 16384-colon
        // case readable in a failure message.
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
        const app::StoredText stored(c.text);
        EXPECT_EQ(stored.view(), c.text);
        EXPECT_EQ(stored.plain_line(), c.expected);
        app::StoredText copy = stored;
        EXPECT_EQ(copy.plain_line(), c.expected);
        app::StoredText moved = std::move(copy);
        EXPECT_EQ(moved.plain_line(), c.expected);
        // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from body is the empty one
        EXPECT_EQ(copy.plain_line(), plain(0, false));
        // The target starts as a text that is not plain, while taken below starts as a plain one
        // with a colon. Between them, an assignment that left the old target's answer in place
        // would fail for plain and for non-plain cases alike.
        app::StoredText assigned("two\nlines");
        assigned = stored;
        EXPECT_EQ(assigned.plain_line(), c.expected);
        app::StoredText taken("a:b");
        taken = std::move(moved);
        EXPECT_EQ(taken.plain_line(), c.expected);
        EXPECT_EQ(taken.view(), c.text);
        // NOLINTNEXTLINE(bugprone-use-after-move)
        EXPECT_EQ(moved.plain_line(), plain(0, false));
        // Assigning a string has to work the answer out anew: the tab makes it nothing, even where
        // the previous body was plain.
        taken = std::string("a\tb");
        EXPECT_EQ(taken.plain_line(), std::nullopt);
    }
    // Through a stored message, as the App keeps bodies.
    const app::StoredMessage message(record(1, "bob", "note: lunch", 5));
    EXPECT_EQ(message.text.plain_line(), plain(11, true));
}

TEST(StoredMessage, RoundTripsARecordAndHoldsNothingAbsent) {
    protocol::MessageRecord full = record(9, "a-long-author-name", std::string(70, 'm'), 1234);
    full.reply = protocol::ReplyPreview{3, "carol", "earlier"};
    // The second reaction has no users. It must survive the round trip as an entry of its own, not
    // vanish as if absent.
    full.reactions = {{"👍", {"bob", "carol"}}, {"👀", {}}};
    const protocol::MessageRecord bare = record(10, "bob", "hi", 5);
    for (const protocol::MessageRecord& r : {full, bare}) {
        const app::StoredMessage stored(r);
        EXPECT_EQ(stored.to_record(), r);
        EXPECT_TRUE(stored == r);
        app::StoredMessage copy = stored;
        EXPECT_EQ(copy, stored);
        EXPECT_EQ(copy.reply.has_value(), r.reply.has_value());
        EXPECT_EQ(copy.reactions.size(), r.reactions.size());
    }
    app::StoredMessage stored(bare);
    EXPECT_FALSE(stored.reply);
    EXPECT_TRUE(stored.reactions.empty());
    // Reactions are added to a message stored without them and then taken away again; an empty
    // list must read the same as never having had one.
    stored.reactions = std::vector<protocol::ReactionSummary>{{"x", {"bob"}}};
    EXPECT_EQ(stored.reactions.front().key, "x");
    stored.reactions = std::vector<protocol::ReactionSummary>{};
    EXPECT_TRUE(stored.reactions.empty());
    EXPECT_FALSE(stored == full);
    // Seven words: two numbers, two texts, what the body is like and two pointers.
    EXPECT_EQ(sizeof(app::StoredMessage), 7 * sizeof(std::uint64_t));
}

TEST(UnreadTotals, FollowEveryChangeOfTheConversations) {
    // The totals the status line shows are kept as conversations change; after each step they
    // equal a count over every conversation.
    Connected c;
    app::App& app = c.h.app();
    c.h.add_room(8, "dev");
    c.h.add_room(9, "ops");
    // The kept totals and a fresh count are both compared with the same numbers, so they must also
    // agree with each other. Unread counts messages, while mentioned counts rooms, however many
    // mentions a room holds. Only rooms are summed, which is enough because these steps touch
    // nothing else.
    const auto check = [&](std::uint64_t unread, std::uint64_t mentioned) {
        EXPECT_EQ(app.conversations.unread_total, unread);
        EXPECT_EQ(app.conversations.mentioned_total, mentioned);
        std::uint64_t counted = 0;
        std::uint64_t marked = 0;
        for (const app::RoomEntry& room : app.conversations.rooms) {
            counted += room.view.unread;
            marked += room.view.mentioned ? 1 : 0;
        }
        EXPECT_EQ(counted, unread);
        EXPECT_EQ(marked, mentioned);
    };
    // Room 8 gets two messages, one of them naming the signed-in user, and room 9 gets one. The
    // message to room 7 adds nothing because that room is open, which gives 3 unread and 1
    // mentioned.
    c.h.net(net_message(room_message(8, record(1, "bob", "hi")), 1));
    c.h.net(net_message(room_message(8, record(2, "bob", "@alice look")), 1));
    c.h.net(net_message(room_message(9, record(3, "bob", "x")), 1));
    c.h.net(net_message(room_message(7, record(4, "bob", "seen")), 1));  // the open room
    {
        SCOPED_TRACE("messages in rooms not open");
        check(3, 1);
    }
    Effects effects;
    // Opening room 8 takes off its two unread messages and its mention: 3 - 2 leaves the one in
    // room 9.
    app::open_conversation(app, ConversationKey::Room{8}, effects);
    {
        SCOPED_TRACE("the mentioned room opened");
        check(1, 0);
    }
    // Room 9 goes while it still has an unread message. Its count has to leave the total along
    // with the entry, or the total would stay at 1 with no room to account for it.
    app::forget_room(app, 9, effects);
    {
        SCOPED_TRACE("a room with unread messages left");
        check(0, 0);
    }
}

}  // namespace
}  // namespace lorvane::apptest
