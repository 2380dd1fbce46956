// The real program in tmux against the test chat server: the first-run settings file, signing
// in, two clients talking, reconnection, the mouse toggle, every way out restoring the
// terminal, resizing and copying through OSC 52.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/emoji/search.hpp"
#include "lorvane_fixture.hpp"

namespace lorvane::e2e {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The key = value lines of a settings file, in order, with string values unquoted.
Settings parse_settings(const std::string& text) {
    Settings out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            out.emplace_back(line, "<not key = value>");
            continue;
        }
        auto value = line.substr(eq + 3);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        out.emplace_back(line.substr(0, eq), value);
    }
    return out;
}

class Session : public LorvaneTest {
protected:
    // Signs in on the login form (user name prefilled by --username) and waits for the lobby's
    // first message.
    std::string modes(TmuxSession& t) {
        return t.display("#{alternate_on} #{cursor_flag} #{mouse_any_flag}");
    }
};

TEST_F(Session, FirstRunWritesTheSettingsWithTheirKeysInOrder) {
    struct Case {
        std::vector<std::string> args;
        Settings expected;
    };
    const auto port = std::to_string(server_.port());
    const Case cases[] = {
        {server_args("alice"),
         {{"server", "127.0.0.1"},
          {"port", port},
          {"username", "alice"},
          {"ca_cert", ca_.string()},
          {"mouse", "true"}}},
        // No CA path: no ca_cert line at all.
        {{"--server", server_address(), "--username", "bob", "--no-mouse"},
         {{"server", "127.0.0.1"}, {"port", port}, {"username", "bob"}, {"mouse", "false"}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(settings_path());
        auto t = start(c.args);
        ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(settings_path()); }))
            << t->screen();
        ASSERT_TRUE(t->wait_for("Log in")) << t->screen();
        EXPECT_EQ(parse_settings(read_text(settings_path())), c.expected)
            << read_text(settings_path());
        t->keys({"C-c"});
        EXPECT_EQ(t->wait_exit(), 0);
    }
}

TEST_F(Session, TwoClientsSignInAndAMessageReachesTheOther) {
    auto alice = start(server_args("alice"));
    auto bob = start(server_args("bob"));
    sign_in(*alice);
    sign_in(*bob);
    // Each sees the rooms they belong to: bob is also in random.
    EXPECT_TRUE(alice->wait_for("#lobby")) << alice->screen();
    EXPECT_TRUE(bob->wait_for("#random")) << bob->screen();
    EXPECT_EQ(alice->screen().find("#random"), std::string::npos) << alice->screen();

    const std::string text = "hello from alice";
    alice->type(text);
    alice->keys({"Enter"});
    EXPECT_TRUE(bob->wait_for(text)) << bob->screen();
    EXPECT_TRUE(alice->wait_for(text)) << alice->screen();
    const auto lobby = *server_.read([](const test::ChatState& s) { return s.room_id("lobby"); });
    EXPECT_TRUE(server_.wait_until([&](const test::ChatState& s) {
        const auto history = s.room_history(lobby);
        return !history.empty() && history.back().text == text && history.back().author == "alice";
    }));
}

TEST_F(Session, ADroppedConnectionReconnectsByItself) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    server_.drop();
    EXPECT_TRUE(alice->wait_for("reconnected")) << alice->screen();
    EXPECT_TRUE(server_.wait_until(
        [](const test::ChatState& s) { return s.sessions_of("alice").size() == 1; }));
    EXPECT_EQ(server_.accepted(), 2u);
}

TEST_F(Session, F2TurnsMouseCaptureOffAndSavesIt) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    ASSERT_EQ(alice->display("#{mouse_any_flag}"), "1");
    alice->keys({"F2"});
    EXPECT_TRUE(poll_until([&] {
        const auto settings = parse_settings(read_text(settings_path()));
        return std::ranges::find(settings, std::pair<std::string, std::string>{"mouse", "false"}) !=
               settings.end();
    })) << read_text(settings_path());
    EXPECT_TRUE(poll_until([&] { return alice->display("#{mouse_any_flag}") == "0"; }));
    // The other settings stay as the sign-in saved them.
    const auto settings = parse_settings(read_text(settings_path()));
    ASSERT_EQ(settings.size(), 5u) << read_text(settings_path());
    EXPECT_EQ(settings[2], (std::pair<std::string, std::string>{"username", "alice"}));
}

TEST_F(Session, CtrlCAndSigtermBothRestoreTheTerminal) {
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "Ctrl+C");
        auto t = start(server_args("alice"));
        ASSERT_TRUE(t->wait_for("Log in")) << t->screen();
        // Alternate screen and mouse reporting on while it runs (the login form shows the
        // text cursor in its focused field).
        EXPECT_EQ(t->display("#{alternate_on} #{mouse_any_flag}"), "1 1");
        if (by_signal) {
            ASSERT_EQ(::kill(t->pid(), SIGTERM), 0);
        } else {
            t->keys({"C-c"});
        }
        const auto status = t->wait_exit();
        ASSERT_TRUE(status.has_value()) << t->screen();
        if (!by_signal) EXPECT_EQ(*status, 0);
        EXPECT_EQ(modes(*t), "0 1 0");
    }
}

TEST_F(Session, AResizeRedrawsTheWholeScreen) {
    auto alice = start(server_args("alice"), 80, 24);
    sign_in(*alice);
    alice->resize(120, 40);
    // The new bottom row and the new right column are drawn.
    EXPECT_TRUE(poll_until([&] {
        std::istringstream lines(alice->screen());
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);)
            rows.push_back(line);
        return rows.size() == 40 && rows[39].find_first_not_of(' ') != std::string::npos &&
               alice->find(std::string(test::demo::kWelcomeText)).has_value();
    })) << alice->screen();
    EXPECT_EQ(alice->display("#{pane_width}x#{pane_height}"), "120x40");
}

// A paste whose end marker is late (a link that stalls mid-paste): when nothing more arrives,
// what came is shown as the paste, and once the end marker comes the keyboard works again.
TEST_F(Session, APasteWithoutItsEndGivesTheKeyboardBack) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    alice->send_bytes("\x1b[200~");
    alice->type("pasted then cut");
    ASSERT_TRUE(alice->wait_for("pasted then cut")) << alice->screen();
    alice->send_bytes("\x1b[201~");
    alice->type(" and typed");
    EXPECT_TRUE(alice->wait_for("pasted then cut and typed")) << alice->screen();
    alice->keys({"C-c"});
    EXPECT_EQ(alice->wait_exit(), 0) << alice->screen();
}

// A slow link pauses longer than the paste's idle limit between its lines: no line is sent by
// itself, the composer holds them all, and Enter sends them as one message.
TEST_F(Session, APasteThatPausesSendsNoneOfItsLines) {
    const std::uint64_t lobby = *server_.read(
        [](const test::ChatState& s) { return s.room_id(std::string(test::demo::kLobby)); });
    const auto history_size = [&] {
        return server_.read([&](const test::ChatState& s) { return s.room_history(lobby).size(); });
    };
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    const std::size_t before = history_size();
    alice->send_bytes("\x1b[200~pasted one\r");
    // Shown only once the idle limit has cut the paste: the pause is longer than the limit.
    ASSERT_TRUE(alice->wait_for("pasted one")) << alice->screen();
    alice->send_bytes("pasted two\rpasted three\r\x1b[201~");
    const std::string all = "pasted one pasted two pasted three";
    ASSERT_TRUE(alice->wait_for(all)) << alice->screen();
    EXPECT_EQ(history_size(), before);
    alice->keys({"Enter"});
    ASSERT_TRUE(server_.wait_until(
        [&](const test::ChatState& s) { return s.room_history(lobby).size() > before; }));
    const auto history =
        server_.read([&](const test::ChatState& s) { return s.room_history(lobby); });
    ASSERT_EQ(history.size(), before + 1);
    EXPECT_EQ(history.back().text.substr(0, all.size()), all);
    EXPECT_EQ(history.back().author, "alice");
}

// tmux takes an APC string for the pane's title: the title the pane had before the program
// stays through the login screen, a resize (the terminal is asked again), sign-in and quitting.
TEST_F(Session, ThePaneTitleStaysAsItWas) {
    const std::string title = "the title before lorvane";
    auto alice = start(server_args("alice"), 80, 24, title);
    ASSERT_TRUE(alice->wait_for("Log in")) << alice->screen();
    EXPECT_EQ(alice->display("#{pane_title}"), title);
    alice->resize(100, 30);
    ASSERT_TRUE(poll_until([&] {
        const std::string shown = alice->screen();
        return std::count(shown.begin(), shown.end(), '\n') == 30 &&
               shown.find("Log in") != std::string::npos;
    })) << alice->screen();
    EXPECT_EQ(alice->display("#{pane_title}"), title);
    sign_in(*alice);
    EXPECT_EQ(alice->display("#{pane_title}"), title);
    alice->keys({"C-c"});
    ASSERT_EQ(alice->wait_exit(), 0) << alice->screen();
    EXPECT_EQ(alice->display("#{pane_title}"), title);
}

TEST_F(Session, CopyingAMessageReachesTheTmuxBufferThroughOsc52) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    const auto at = alice->find(std::string(test::demo::kWelcomeText));
    ASSERT_TRUE(at.has_value()) << alice->screen();
    // A right click on the message (SGR mouse report, 1-based) selects it and opens its action
    // menu; "c" there copies.
    const auto col = std::to_string(at->second + 1);
    const auto row = std::to_string(at->first + 1);
    alice->send_bytes("\x1b[<2;" + col + ";" + row + "M");
    ASSERT_TRUE(alice->wait_for("r reply")) << alice->screen();
    alice->keys({"c"});
    EXPECT_TRUE(alice->wait_for("Message copied")) << alice->screen();
    EXPECT_TRUE(poll_until([&] {
        return alice->newest_buffer() == std::string(test::demo::kWelcomeText);
    })) << alice->newest_buffer().value_or("<no buffer>");
}

// A left click on the first row of the emoji picker (an SGR mouse report) picks that emoji: the
// picker closes, and the composer holds it, as the message sent with Enter shows.
TEST_F(Session, AClickOnTheFirstEmojiRowPutsItInTheComposer) {
    const emoji::EmojiRecord& first = *emoji::search_emoji("", emoji::kMaxSearchResults).at(0);
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    alice->keys({"C-e"});
    const std::string row = first.text + "  " + first.name;
    ASSERT_TRUE(alice->wait_for(row)) << alice->screen();
    const auto at = alice->find(row);
    ASSERT_TRUE(at.has_value());
    alice->send_bytes("\x1b[<0;" + std::to_string(at->second + 1) + ";" +
                      std::to_string(at->first + 1) + "M");
    EXPECT_TRUE(poll_until([&] { return !alice->find(row).has_value(); })) << alice->screen();
    alice->keys({"Enter"});
    const std::uint64_t lobby = *server_.read(
        [](const test::ChatState& s) { return s.room_id(std::string(test::demo::kLobby)); });
    EXPECT_TRUE(server_.wait_until([&](const test::ChatState& s) {
        const auto history = s.room_history(lobby);
        return !history.empty() && history.back().author == "alice" &&
               history.back().text == first.text;
    })) << alice->screen();
}

// A local picture goes through the attachment service's upload; the server keeps its bytes and
// posts its link, which the other client shows.
TEST_F(Session, AnAttachedPictureReachesTheOtherClientAsALink) {
    const std::string picture = test::demo::one_pixel_png();
    const auto png = dir_.write("dot.png", picture);
    auto alice = start(server_args("alice"));
    auto bob = start(server_args("bob"));
    sign_in(*alice);
    sign_in(*bob);

    alice->type("/attach " + png.string());
    alice->keys({"Enter"});
    // The typed path holds the name as well: only the bar's text shows the picture prepared,
    // and an Enter before that would be refused as still preparing.
    ASSERT_TRUE(alice->wait_for(" Attached: dot.png (1 KiB)")) << alice->screen();
    alice->keys({"Enter"});
    EXPECT_TRUE(alice->wait_for("Attachment sent to #lobby")) << alice->screen();
    // Without image previews the message shows its link as sent: the name percent-encoded.
    const std::string link = "lorvane://attachment/00000000000000000000000000000001/dot%2Epng";
    EXPECT_TRUE(bob->wait_for("alice  " + link)) << bob->screen() << alice->screen();
    const auto lobby = *server_.read([](const test::ChatState& s) { return s.room_id("lobby"); });
    EXPECT_TRUE(server_.wait_until([&](const test::ChatState& s) {
        const auto history = s.room_history(lobby);
        const auto stored = s.attachment("00000000000000000000000000000001");
        return history.back().author == "alice" && history.back().text == link &&
               stored == protocol::Bytes(picture.begin(), picture.end());
    })) << alice->screen();
}

}  // namespace
}  // namespace lorvane::e2e
