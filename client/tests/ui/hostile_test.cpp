// Names and texts from the network holding terminal controls, C1 codes, bidirectional controls
// and piles of combining marks are drawn as inert text, without breaking the frame's shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using testing::expect_inert;
using testing::rows;

std::string hostile_name() {
    std::string name = "\x1b[2Jevil\xc2\x85\u202E\u2066x";
    for (int i = 0; i < 500; ++i)
        name += "\u0301";
    return name;
}

TEST(HostileText, SidebarAndComposerDrawNamesSafely) {
    apptest::AppHarness h;
    h.sign_in();
    h.add_room(1, hostile_name());
    app::DirectEntry peer;
    peer.peer = hostile_name();
    h.app().conversations.directs.push_back(std::move(peer));
    h.app().conversations.current = ConversationKey{ConversationKey::Room{1}};
    h.app().composer.reply_target = app::ReplyTarget{hostile_name(), hostile_name(), 1};

    term::Buffer b({0, 0, 40, 10});
    b.fill(b.area(), palette::kBase);
    term::Frame frame(b);
    ClickSink sink;
    draw_sidebar(h.app(), b, {0, 0, 18, 6}, false, sink);
    draw_composer(h.app(), frame, {0, 6, 40, 4}, std::nullopt, true, sink);
    expect_inert(b);
    const auto r = rows(b);
    // Each control became one "?"; the marks joined the last letter's cell.
    EXPECT_TRUE(r[1].starts_with(" ▸ #?[2Jevil???x\u0301")) << r[1];
    EXPECT_TRUE(b.at(15, 1).symbol.starts_with("x\u0301\u0301"));
    EXPECT_EQ(b.at(17, 1).symbol, "│");
    EXPECT_TRUE(r[6].starts_with("╭ #?[2Jevil???x\u0301")) << r[6];
    EXPECT_EQ(b.at(39, 6).symbol, "╮");
    EXPECT_TRUE(r[7].starts_with("│ reply to ?[2Jevil???x\u0301")) << r[7];
    EXPECT_EQ(b.at(39, 7).symbol, "│");
}

}  // namespace
}  // namespace lorvane::ui
