// Attachment drafts: the draft links and staging.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/drafts.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using attachments::AttachmentKey;
using attachments::AttachmentRequest;
using attachments::AttachmentSource;
using protocol::ConversationKey;

// The prefix is case-sensitive and must open the string. After it come decimal digits with at most
// one '+' before them; leading zeros are accepted. The largest id is the 64-bit maximum,
// 18446744073709551615, and one more gives no id rather than wrapping to 0.
TEST(DraftLink, StrictParse) {
    struct Case {
        std::string_view url;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {"lorvane-draft:7", 7},
        {"lorvane-draft:+7", 7},
        {"lorvane-draft:007", 7},
        {"lorvane-draft:18446744073709551615", 18446744073709551615u},
        {"lorvane-draft:18446744073709551616", std::nullopt},
        {"lorvane-draft:", std::nullopt},
        {"lorvane-draft:+", std::nullopt},
        {"lorvane-draft:-7", std::nullopt},
        {"lorvane-draft:7a", std::nullopt},
        {"lorvane-draft: 7", std::nullopt},
        {"lorvane-draft:++7", std::nullopt},
        {"Lorvane-draft:7", std::nullopt},
        {"https://example.com/lorvane-draft:7", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::parse_draft_link(c.url), c.id) << c.url;
    }
    EXPECT_EQ(app::draft_link(42), "lorvane-draft:42");
    // The largest id has to survive being written and read back, so the two functions must agree
    // on the whole range.
    EXPECT_EQ(app::parse_draft_link(app::draft_link(18446744073709551615u)), 18446744073709551615u);
}

// The first argument is what other drafts already use, the second the new preview. A sum equal to
// the limit passes: with a 40 MiB preview, 24 MiB in use is accepted, one byte more is refused,
// and so is 40 + 40.
TEST(DraftBudget, SixtyFourMebibytesInAll) {
    const auto whole = prepared_of(4096, 4096);  // exactly 64 MiB
    ASSERT_EQ(whole->decoded_bytes(), 67'108'864u);
    EXPECT_EQ(app::check_draft_budget(0, whole).value(), whole);
    const auto forty = prepared_of(4096, 2560);  // 40 MiB
    EXPECT_EQ(app::check_draft_budget(forty->decoded_bytes(), forty).error(),
              "Attachment previews exceed the 64 MiB draft memory budget; send or clear another "
              "draft first");
    EXPECT_TRUE(app::check_draft_budget(67'108'864 - forty->decoded_bytes(), forty));
    EXPECT_FALSE(app::check_draft_budget(67'108'864 - forty->decoded_bytes() + 1, forty));
    // The 1 by 1 preview adds 4 bytes, and the 64-bit maximum plus 4 wraps to 3. A check that
    // simply added the two would accept this.
    EXPECT_FALSE(
        app::check_draft_budget(std::numeric_limits<std::uint64_t>::max(), prepared_of(1, 1)));
}

// Sets up what staging needs to succeed: a signed-in user, a current room and the attachments
// capability. stage() dereferences the current conversation, so a test must not reset it before
// calling.
struct Staging {
    AppHarness h;
    const ConversationKey lobby = ConversationKey::Room{7};
    Staging() {
        h.sign_in("alice");
        h.add_room(7, "lobby");
        h.app().conversations.current = lobby;
        h.app().connection.capabilities = {"attachments"};
    }
    Result<std::uint64_t> stage(std::string path, Effects& effects) {
        return app::stage_draft(h.app(), *h.app().conversations.current,
                                AttachmentSource::LocalFile{path}, effects);
    }
};

TEST(StageDraft, ReplacingAPreparingDraftCancelsItFirst) {
    Staging s;
    Effects effects;
    ASSERT_TRUE(s.stage("/a.png", effects));
    effects.clear();
    ASSERT_TRUE(s.stage("/b.png", effects));
    // Draft ids count up from 1, so {1, 1} is the draft being replaced and {1, 2} the new one. The
    // comparison is of the whole list, which fixes the cancel before the prepare.
    EXPECT_EQ(effects,
              (Effects{Effect::Attachment{AttachmentRequest::Cancel{AttachmentKey{1, 1}}},
                       Effect::Attachment{AttachmentRequest::Prepare{
                           s.lobby, AttachmentSource::LocalFile{"/b.png"}, AttachmentKey{1, 2}}}}));
    EXPECT_EQ(s.h.app().attachments.drafts.at(s.lobby).draft_id, 2u);

    // An attached draft has nothing to cancel.
    s.h.app().attachments.drafts.at(s.lobby).state = app::DraftState::Attached;
    effects.clear();
    ASSERT_TRUE(s.stage("/c.png", effects));
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_TRUE(effects[0].get_if<Effect::Attachment>()->request.is<AttachmentRequest::Prepare>());
}

TEST(StageDraft, RefusalsInOrder) {
    Staging s;
    Effects effects;
    // operator[] creates the draft, so setting its state is enough to have one in the lobby.
    s.h.app().attachments.drafts[s.lobby].state = app::DraftState::Reserving;
    EXPECT_EQ(s.stage("/a.png", effects).error(),
              "An attachment is already being sent in this conversation");
    s.h.app().attachments.drafts.clear();
    for (std::uint64_t room : {20, 21, 22, 23})
        s.h.app().attachments.drafts[ConversationKey::Room{room}];
    EXPECT_EQ(s.stage("/a.png", effects).error(),
              "Four conversations already have attachment drafts");
    // Three other drafts remain, which leaves room for a fourth, so the next refusal can come only
    // from the exhausted ids.
    s.h.app().attachments.drafts.erase(ConversationKey::Room{23});
    s.h.app().attachments.last_draft_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(s.stage("/a.png", effects).error(), "Attachment request limit reached");
    // The ids are still exhausted here, yet the text is about the conversation: the capability is
    // checked before the id limit.
    s.h.app().connection.capabilities.clear();
    EXPECT_EQ(s.stage("/a.png", effects).error(),
              "The attachment conversation is no longer active");
    // The same vector went through every refusal above, so none of them queued anything.
    EXPECT_TRUE(effects.empty());
}

}  // namespace
}  // namespace lorvane::apptest
