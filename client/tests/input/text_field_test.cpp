#include "lorvane/input/text_field.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/unread_bytes.hpp"

namespace lorvane::input {
namespace {

using term::char_key;
using term::KeyCode;

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

TEST(CleanInput, ControlsBecomeSpacesOrAreDropped) {
    EXPECT_EQ(clean_input_text("a\tb\r\nc", 100), "a b  c");
    EXPECT_EQ(clean_input_text("a\x07"
                               "b\xc2\x85"
                               "c\x7f",
                               100),
              "abc");
    EXPECT_EQ(clean_input_text("x\xff", 100), "x\uFFFD");
    // The limit cuts between clusters only.
    EXPECT_EQ(clean_input_text("ab" + kFamily, 10), "ab");
    EXPECT_EQ(clean_input_text("e\u0301e\u0301", 4), "e\u0301");
}

TEST(SanitizePaste, SkipsControlClustersAndStopsAt64Bytes) {
    EXPECT_EQ(sanitize_paste("cat\ndog"), "catdog");
    EXPECT_EQ(sanitize_paste(std::string(70, 'x')), std::string(64, 'x'));
    // A cluster that would pass 64 bytes ends the result.
    EXPECT_EQ(sanitize_paste(std::string(60, 'x') + kFamily + "y"), std::string(60, 'x'));
    // An invalid byte becomes U+FFFD (three bytes) before the limit is applied: the result
    // stays valid UTF-8 and within 64 bytes.
    EXPECT_EQ(sanitize_paste(std::string(61, 'x') + "\xff"), std::string(61, 'x') + "\uFFFD");
    EXPECT_EQ(sanitize_paste(std::string(62, 'x') + "\xff" + "y"), std::string(62, 'x'));
}

TEST(TextField, InsertCleansAndMovesTheCursor) {
    TextField f;
    f.insert(std::string("a\tb\r\nc"));
    EXPECT_EQ(f.text(), "a b  c");
    EXPECT_EQ(f.cursor(), 6u);
    f.set_cursor(1);
    f.insert("Z\x07");
    EXPECT_EQ(f.text(), "aZ b  c");
    EXPECT_EQ(f.cursor(), 2u);
    // A zero-width joiner inserted between two emoji merges them into one cluster: the
    // cursor moves on to the end of that cluster, never inside it.
    f.set_text("\U0001F468\U0001F469");
    f.set_cursor(4);
    f.insert("\u200D");
    EXPECT_EQ(f.text(), "\U0001F468\u200D\U0001F469");
    EXPECT_EQ(f.cursor(), 11u);
}

TEST(TextField, ByteLimitOfInsertAndSetText) {
    TextField f;
    f.set_text(std::string(16380, 'x'));
    f.insert("hello");
    EXPECT_EQ(f.text().size(), kFieldByteLimit);
    EXPECT_EQ(f.text().substr(16380), "hell");

    TextField g;
    g.set_text(std::string(16383, 'x'));
    g.insert("\u00e9");
    EXPECT_EQ(g.text().size(), 16383u);

    TextField h;
    std::string big = std::string(16383, 'y') + "\u00e9" + std::string(3615, 'z');
    h.set_text(std::move(big));
    EXPECT_EQ(h.text(), std::string(16383, 'y'));
    EXPECT_EQ(h.cursor(), 16383u);
    EXPECT_TRUE(big.empty());  // the consumed string was wiped
}

TEST(TextField, EditingWorksOnWholeClusters) {
    TextField f;
    f.set_text("a" + kFamily + "b");
    f.move_left();
    f.backspace();
    EXPECT_EQ(f.text(), "ab");
    EXPECT_EQ(f.cursor(), 1u);
    f.set_text("a" + kFamily);
    f.move_home();
    f.move_right();
    EXPECT_EQ(f.cursor(), 1u);
    f.delete_next();
    EXPECT_EQ(f.text(), "a");
    f.move_right();
    f.move_right();
    EXPECT_EQ(f.cursor(), 1u);
    f.move_home();
    f.backspace();
    f.move_left();
    EXPECT_EQ(f.text(), "a");
    EXPECT_EQ(f.cursor(), 0u);
    // An offset inside a cluster moves to the cluster's end.
    f.set_text("x" + kFamily + "y");
    f.set_cursor(3);
    EXPECT_EQ(f.cursor(), 1 + kFamily.size());
    f.set_cursor(1000);
    EXPECT_EQ(f.cursor(), f.text().size());
}

TEST(TextField, HistoryBrowsing) {
    TextField f;
    f.set_text("a");
    f.push_history();
    f.set_text("b");
    f.push_history();
    f.set_text("draft");
    f.history_older();
    EXPECT_EQ(f.text(), "b");
    EXPECT_EQ(f.cursor(), 1u);
    f.history_older();
    EXPECT_EQ(f.text(), "a");
    f.history_older();
    EXPECT_EQ(f.text(), "a");
    f.history_newer();
    EXPECT_EQ(f.text(), "b");
    f.history_newer();
    EXPECT_EQ(f.text(), "draft");
    EXPECT_EQ(f.cursor(), 5u);
    EXPECT_FALSE(f.history_index());
    EXPECT_FALSE(f.has_saved_draft());
    f.history_newer();  // not browsing: nothing happens
    EXPECT_EQ(f.text(), "draft");

    // Typing while browsing keeps the shown entry and ends browsing.
    f.history_older();
    f.insert("!");
    EXPECT_EQ(f.text(), "b!");
    EXPECT_FALSE(f.history_index());
    EXPECT_FALSE(f.has_saved_draft());
}

TEST(TextField, HistoryKeepsTheNewestHundredAndIgnoresEmptyTexts) {
    TextField f;
    for (int i = 0; i < 101; ++i) {
        f.set_text(std::to_string(i));
        f.push_history();
    }
    f.clear();
    f.push_history();
    ASSERT_EQ(f.history_size(), kHistoryLimit);
    EXPECT_EQ(f.history_entry(0), "1");
    EXPECT_EQ(f.history_entry(99), "100");
    EXPECT_EQ(f.text(), "");  // push_history does not clear the text itself
    f.history_older();
    f.history_newer();
    EXPECT_EQ(f.text(), "");  // no saved draft text: back to empty
}

TEST(TextField, KeyTable) {
    TextField f;
    EXPECT_TRUE(handle_field_key(f, char_key('A', term::kShift)));
    EXPECT_FALSE(handle_field_key(f, char_key('a', term::kControl)));
    EXPECT_FALSE(handle_field_key(f, char_key('x', term::kAlt)));
    EXPECT_TRUE(handle_field_key(f, char_key(U'\u00e9')));
    EXPECT_EQ(f.text(), "A\u00e9");
    EXPECT_TRUE(handle_field_key(f, term::key(KeyCode::Home)));
    EXPECT_EQ(f.cursor(), 0u);
    EXPECT_TRUE(handle_field_key(f, term::key(KeyCode::Delete)));
    EXPECT_EQ(f.text(), "\u00e9");
    EXPECT_TRUE(handle_field_key(f, term::key(KeyCode::End)));
    EXPECT_TRUE(handle_field_key(f, term::key(KeyCode::Backspace)));
    EXPECT_EQ(f.text(), "");
    EXPECT_FALSE(handle_field_key(f, term::key(KeyCode::Enter)));
    EXPECT_FALSE(handle_field_key(f, term::key(KeyCode::Up)));
}

// A text of almost 16,000 bytes of mixed words, wide characters, marks and flags.
std::string long_text() {
    std::string text;
    while (text.size() < 15'900)
        text += "words and \u65E5\u672C e\u0301 \U0001F1E9\U0001F1EA ";
    return text;
}

// Typing, moving and erasing near the end of a long text read only the text near the cursor:
// the cost of a key does not grow with the text before it.
TEST(TextField, EditingNearTheEndReadsOnlyTheTextNearTheCursor) {
    if (!lorvane::testing::UnreadBytes::checked()) GTEST_SKIP() << "needs AddressSanitizer";
    const std::vector<term::KeyEvent> keys = {
        char_key('x'),
        char_key(U'\u0301'),
        term::key(KeyCode::Left),
        term::key(KeyCode::Left),
        char_key(U'\u65E5'),
        term::key(KeyCode::Backspace),
        term::key(KeyCode::Delete),
        term::key(KeyCode::Right),
        term::key(KeyCode::End),
        term::key(KeyCode::Backspace),
        char_key(U'\U0001F1EB'),
        char_key(U'\U0001F1F7'),
    };
    TextField plain;
    plain.set_text(long_text());
    for (const term::KeyEvent& key : keys)
        handle_field_key(plain, key);

    TextField f;
    f.set_text(long_text());
    {
        const std::string_view text = f.text();
        const lorvane::testing::UnreadBytes unread(text.data(), text.data() + text.size() - 200);
        for (const term::KeyEvent& key : keys)
            handle_field_key(f, key);
    }
    EXPECT_EQ(f.text(), plain.text());
    EXPECT_EQ(f.cursor(), plain.cursor());
}

// The text's version moves with every change of the text and with nothing else.
TEST(TextField, TextVersionChangesExactlyWhenTheTextDoes) {
    TextField f;
    const auto changes = [&](auto edit) {
        const std::uint64_t before = f.text_version();
        const std::string text(f.text());
        edit();
        EXPECT_EQ(f.text_version() != before, f.text() != text) << text << " -> " << f.text();
        return f.text_version() != before;
    };
    EXPECT_FALSE(changes([&] { f.clear(); }));
    EXPECT_FALSE(changes([&] { f.backspace(); }));
    EXPECT_TRUE(changes([&] { f.insert("ab"); }));
    EXPECT_FALSE(changes([&] { f.insert("\x07"); }));
    EXPECT_FALSE(changes([&] { f.move_left(); }));
    EXPECT_FALSE(changes([&] { f.set_cursor(0); }));
    EXPECT_TRUE(changes([&] { f.delete_next(); }));
    EXPECT_FALSE(changes([&] { f.set_text("b"); }));
    EXPECT_TRUE(changes([&] { f.set_text("c"); }));
    f.push_history();
    EXPECT_TRUE(changes([&] { f.insert("d"); }));
    EXPECT_TRUE(changes([&] { f.history_older(); }));
    EXPECT_TRUE(changes([&] { f.history_newer(); }));
    f.set_text("c");
    EXPECT_FALSE(changes([&] { f.history_older(); }));
    EXPECT_TRUE(changes([&] { f.clear(); }));
}

// A field's text storage is allocated once at full size: growing the text never moves it,
// so no copy of a password is left behind in freed memory; clearing wipes the bytes.
TEST(TextField, StorageNeverMovesAndClearedBytesAreWiped) {
    TextField f;
    f.insert("s");
    const char* storage = f.text().data();
    for (int i = 0; i < 2000; ++i)
        f.insert("secret-");
    EXPECT_EQ(f.text().data(), storage);
    f.set_text("other");
    EXPECT_EQ(f.text().data(), storage);
    std::size_t old_len = 1 + 2000 * 7;
    f.clear();
    bool all_zero = true;
    for (std::size_t i = 0; i < old_len; ++i)
        all_zero = all_zero && storage[i] == 0;
    EXPECT_TRUE(all_zero);
}

}  // namespace
}  // namespace lorvane::input
