// What the dispatcher relies on when it switches conversations, and the draft links.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"

namespace lorvane::apptest {
namespace {

using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;

TEST(OpenConversation, SavesAndRestoresTheComposerAndAsksForWhatIsMissing) {
    AppHarness h;
    h.sign_in();
    app::App& app = h.app();
    app::RoomEntry& lobby = h.add_room(7, "lobby");
    lobby.view.history_loaded = true;
    lobby.members_loaded = true;
    app::RoomEntry& dev = h.add_room(8, "dev");
    dev.view.unread = 2;
    dev.view.first_unread = 40;
    dev.view.mentioned = true;
    app.conversation = ConversationKey::Room{7};
    app.members_queue = {9, 8};
    h.type("half a thought");
    app.reply_target = app::ReplyTarget{"bob", "hi", 1};

    Effects effects;
    app::open_conversation(app, ConversationKey::Room{8}, effects);
    EXPECT_TRUE(app.composer.empty());
    EXPECT_FALSE(app.reply_target.has_value());
    EXPECT_EQ(app.rooms[1].view.unread_marker, 40u);
    EXPECT_EQ(app.rooms[1].view.unread, 0u);
    EXPECT_FALSE(app.rooms[1].view.mentioned);
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::GetRoomHistory{8, std::nullopt, 100},
                                          ClientRequest::GetRoomMembers{8}}))
        << describe(effects);
    // Room 8 went to the front and was sent; room 9 is not listed and is dropped.
    EXPECT_TRUE(app.members_queue.empty());
    EXPECT_EQ(app.members_in_flight, (std::set<std::uint64_t>{8}));

    effects.clear();
    app::open_conversation(app, ConversationKey::Room{7}, effects);
    EXPECT_EQ(app.composer.text(), "half a thought");
    EXPECT_EQ(app.reply_target, (app::ReplyTarget{"bob", "hi", 1}));
    EXPECT_FALSE(app.saved_composers.contains(ConversationKey::Room{7}));
    EXPECT_TRUE(app.saved_composers.contains(ConversationKey::Room{8}));
    // History and members of the lobby are loaded already.
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);
}

TEST(DraftLinks, WhichTextsNameADraft) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"lorvane-draft:7", 7},
        {"lorvane-draft:+7", 7},
        {"lorvane-draft:18446744073709551615", 18446744073709551615ull},
        {"lorvane-draft:", std::nullopt},
        {"lorvane-draft:+", std::nullopt},
        {"lorvane-draft:-7", std::nullopt},
        {"lorvane-draft:7a", std::nullopt},
        {"lorvane-draft:18446744073709551616", std::nullopt},
        {"https://lorvane-draft:7", std::nullopt},
    };
    for (const auto& [text, id] : cases)
        EXPECT_EQ(app::parse_draft_link(text), id) << text;
    EXPECT_EQ(app::draft_link(12), "lorvane-draft:12");
}

}  // namespace
}  // namespace lorvane::apptest
