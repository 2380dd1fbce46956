#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "golden.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {
namespace {

using term::Rect;
using testing::hit;
using testing::rows;

constexpr term::Style kFocused = term::fg_bg(palette::kBackground, palette::kAccent).with_bold();

class LoginScreen : public ::testing::Test {
protected:
    LoginScreen() {
        auto& form = h.app().login;
        form.server.set_text("chat.example.org:6667");
        form.username.set_text("alice");
        form.password.set_text("p\u00e4ssword");
        form.invite.set_text("ABCDEFGH");
        form.focus = app::kFocusPassword;
    }

    // Draws the screen on a fresh buffer of the given size, filled as the root drawing fills it.
    void draw(std::uint16_t w, std::uint16_t h_rows) {
        buffer = term::Buffer({0, 0, w, h_rows});
        buffer.fill(buffer.area(), palette::kBase);
        frame.emplace(buffer);
        sink = ClickSink{};
        draw_login_screen(h.app(), *frame, buffer.area(), sink);
    }

    apptest::AppHarness h;
    term::Buffer buffer;
    std::optional<term::Frame> frame;
    ClickSink sink;
};

TEST_F(LoginScreen, LogInModeAt80x24) {
    draw(80, 24);
    testing::expect_golden(buffer, "login_80x24");
    // Panel 50x15 at column 15, row 4; content column from 19, 42 wide.
    EXPECT_EQ(buffer.at(15, 4).symbol, "╭");
    EXPECT_EQ(buffer.at(64, 18).symbol, "╯");
    EXPECT_EQ(hit(sink, 56, 4), app::ClickTarget{app::ClickTarget::Quit{}});
    EXPECT_EQ(hit(sink, 19, 6), app::ClickTarget{app::ClickTarget::LoginMode{false}});
    EXPECT_EQ(hit(sink, 27, 6), app::ClickTarget{app::ClickTarget::LoginMode{true}});
    EXPECT_EQ(hit(sink, 28, 15), app::ClickTarget{app::ClickTarget::LoginSubmit{}});
    EXPECT_EQ(hit(sink, 29, 15), std::nullopt);
    // Column 3 of the Username text holds the fourth byte; the label row and the field's
    // padding put the cursor where it is.
    EXPECT_EQ(hit(sink, 23, 11), app::ClickTarget{(app::ClickTarget::TextCursor{3, 2})});
    EXPECT_EQ(hit(sink, 19, 11), app::ClickTarget{(app::ClickTarget::TextCursor{5, 2})});
    EXPECT_EQ(hit(sink, 30, 10), app::ClickTarget{(app::ClickTarget::TextCursor{5, 2})});
    // Masked password: "p" at 0, "ä" at 1, "s" at 3.
    EXPECT_EQ(hit(sink, 22, 13), app::ClickTarget{(app::ClickTarget::TextCursor{3, 3})});
    // The focused field: marker, accent label, cursor after the eight masked characters.
    EXPECT_EQ(buffer.at(17, 12).symbol, "▸");
    EXPECT_EQ(buffer.at(19, 12).style.fg, palette::kAccent);
    EXPECT_EQ(buffer.at(19, 10).style.fg, palette::kSecondary);
    EXPECT_EQ(buffer.at(20, 13).style, term::fg_bg(palette::kText, palette::kHighlight));
    ASSERT_TRUE(frame->has_cursor());
    EXPECT_EQ(frame->cursor(), (term::Position{28, 13}));
    EXPECT_EQ(buffer.at(56, 4).style.fg, palette::kAccent);
}

TEST_F(LoginScreen, RegisterModeAt80x24) {
    h.app().login.register_mode = true;
    h.app().login.focus = app::kFocusInvite;
    draw(80, 24);
    testing::expect_golden(buffer, "register_80x24");
    EXPECT_EQ(buffer.at(15, 3).symbol, "╭");
    EXPECT_EQ(hit(sink, 20, 14), app::ClickTarget{(app::ClickTarget::TextCursor{0, 4})});
    EXPECT_EQ(hit(sink, 19, 16), app::ClickTarget{app::ClickTarget::LoginSubmit{}});
    EXPECT_EQ(hit(sink, 30, 16), app::ClickTarget{app::ClickTarget::LoginSubmit{}});
    EXPECT_EQ(hit(sink, 31, 16), std::nullopt);
    ASSERT_TRUE(frame->has_cursor());
    EXPECT_EQ(frame->cursor(), (term::Position{28, 14}));
}

TEST_F(LoginScreen, FocusColoursTheQuitButtonAndTheActiveTab) {
    struct Case {
        bool reg;
        std::size_t focus;
        std::uint16_t quit_y, tab_y;
        bool quit_focused, tab_focused;
    };
    for (const Case c : {Case{false, 5, 4, 6, true, false}, Case{true, 6, 3, 5, true, false},
                         Case{false, 0, 4, 6, false, true}, Case{true, 5, 3, 5, false, false}}) {
        h.app().login.register_mode = c.reg;
        h.app().login.focus = c.focus;
        draw(80, 24);
        EXPECT_EQ(buffer.at(56, c.quit_y).style == kFocused, c.quit_focused) << c.focus;
        const std::uint16_t tab_x = c.reg ? 27 : 19;
        EXPECT_EQ(buffer.at(tab_x, c.tab_y).style == kFocused, c.tab_focused) << c.focus;
        const std::uint16_t other_tab_x = c.reg ? 19 : 27;
        EXPECT_EQ(buffer.at(other_tab_x, c.tab_y).style.fg, palette::kSecondary) << c.focus;
        if (c.focus == 0) {
            for (std::uint16_t y = 8; y < 16; ++y)
                EXPECT_EQ(buffer.at(17, y).symbol, " ");
        }
    }
}

TEST_F(LoginScreen, ConnectionStepsAndRetry) {
    struct Case {
        app::ConnectionPhase phase;
        std::string row;
    };
    const std::vector<Case> cases = {
        {app::ConnectionPhase::Connecting{}, "◌ connect  ○ secure  ○ sign in"},
        {app::ConnectionPhase::Securing{}, "● connect  ◌ secure  ○ sign in"},
        {app::ConnectionPhase::SigningIn{}, "● connect  ● secure  ◌ sign in"},
        {app::ConnectionPhase::Connected{}, "● connect  ● secure  ● sign in"},
        {app::ConnectionPhase::RetryAt{h.now() + std::chrono::milliseconds(2500)},
         "○ offline · retry in 3s"},
        {app::ConnectionPhase::RetryAt{h.now() - std::chrono::seconds(1)},
         "○ offline · retry in 0s"},
    };
    for (const auto& c : cases) {
        h.app().connection.phase = c.phase;
        draw(80, 24);
        EXPECT_EQ(testing::cells_text(buffer, 19, 15, 42), pad_right(c.row, 42));
        // Nothing but the quit button answers a click, no field is marked or holds the cursor.
        ASSERT_EQ(sink.click_regions.size(), 1u) << c.row;
        EXPECT_EQ(sink.click_regions[0].target, app::ClickTarget{app::ClickTarget::Quit{}});
        EXPECT_EQ(buffer.at(17, 12).symbol, " ");
        EXPECT_FALSE(frame->has_cursor());
    }
    h.app().connection.phase = app::ConnectionPhase::Securing{};
    draw(80, 24);
    EXPECT_EQ(buffer.at(19, 15).style.fg, palette::kGreen);
    EXPECT_EQ(buffer.at(30, 15).style.fg, palette::kYellow);
    EXPECT_EQ(buffer.at(40, 15).style.fg, palette::kDim);
}

TEST_F(LoginScreen, ErrorIsSanitisedWrappedAndKeepsLineBreaks) {
    h.app().login.error = "Sign-in refused\nbad\x1b[2J \u202Ename and a very long explanation here";
    draw(80, 24);
    const auto r = rows(buffer);
    EXPECT_EQ(testing::cells_text(buffer, 19, 16, 42), pad_right("✗ Sign-in refused", 42));
    EXPECT_EQ(testing::cells_text(buffer, 19, 17, 42),
              pad_right("bad?[2J ?name and a very long explanation", 42));
    EXPECT_EQ(buffer.at(19, 16).style.fg, palette::kRed);
    // The third wrapped line falls on the border and is not drawn.
    EXPECT_EQ(r[18], std::string(15, ' ') + "╰ Tab next · Enter select ───────────── Esc quit ╯" +
                         std::string(15, ' '));
}

TEST_F(LoginScreen, SmallTerminals) {
    // 30x12: bordered, too low for two rows per field.
    draw(30, 12);
    auto r = rows(buffer);
    EXPECT_EQ(r[1], "│    Login   Register        │");
    // The server's cursor is at its end: the field scrolls to keep it in view.
    EXPECT_EQ(r[2], "│    Server:   e.org:6667    │");
    EXPECT_EQ(r[3], "│    Username: alice         │");
    EXPECT_EQ(r[4], "│   ▸Password: ••••••••      │");
    EXPECT_EQ(r[5], "│   [ Log in ]               │");
    EXPECT_EQ(hit(sink, 16, 4), app::ClickTarget{(app::ClickTarget::TextCursor{1, 3})});
    EXPECT_EQ(hit(sink, 17, 4), app::ClickTarget{(app::ClickTarget::TextCursor{3, 3})});

    // 17 columns: no border; the hint and the quit button share the first row.
    draw(17, 24);
    EXPECT_EQ(rows(buffer)[4], "Esc quit [ Quit ]");
    EXPECT_EQ(hit(sink, 9, 4), app::ClickTarget{app::ClickTarget::Quit{}});
    // 12 columns: no room for the hint.
    draw(12, 24);
    EXPECT_EQ(rows(buffer)[4], "    [ Quit ]");
    // Tiny panels shorten the quit label.
    draw(5, 3);
    EXPECT_EQ(rows(buffer)[0], " Quit");
    draw(3, 3);
    EXPECT_EQ(rows(buffer)[0], "  X");
    EXPECT_EQ(hit(sink, 2, 0), app::ClickTarget{app::ClickTarget::Quit{}});
    draw(1, 1);
    EXPECT_EQ(rows(buffer)[0], "X");
}

}  // namespace
}  // namespace lorvane::ui
