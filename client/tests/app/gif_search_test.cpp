// The GIF search session: starting a search, its results, paging, pausing, sending and
// cancelling through the picker's keys and controls, and the guards that end or refuse it.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/gif.hpp"

namespace lorvane::apptest {
namespace {

using app::DraftState;
using app::Effect;
using app::Effects;
using app::GifAction;
using app::Overlay;
using attachments::AttachmentKey;
using attachments::AttachmentRequest;
using protocol::ClientRequest;
using protocol::ConversationKey;
using term::KeyCode;

const ConversationKey kGeneral = ConversationKey::Room{1};
// A second room to switch to while a search belongs to kGeneral.
const ConversationKey kRandom = ConversationKey::Room{2};

// Drives a search the way a user does, with "/giphy", the picker's keys and replies from the fake
// network. Both capabilities are needed, since a chosen GIF is sent as an attachment.
class GifRig : public RoomRig {
public:
    GifRig() : RoomRig({"giphy", "attachments"}) {}

    // A command line; an open picker is closed (Esc) first, since it takes Enter.
    Effects command(std::string text) {
        // Esc ends the session of the open search, but its request is still waiting for a reply
        // and keeps counting as outstanding. AtMostFourSearchesOutstanding relies on this to pile
        // up searches one after another.
        if (app().overlay.current.is<Overlay::Gif>()) h.key(KeyCode::Esc);
        return RoomRig::command(std::move(text));
    }
    // "/giphy <query>" handed to the network; gives that search's numbered request.
    FakeNetwork::Numbered search(std::string query) {
        command("/giphy " + query);
        return network.last();
    }
    // A reply of `n` hits "g0", "g1", ... to that search.
    Effects results(const FakeNetwork::Numbered& search, std::size_t n) {
        std::vector<protocol::GifHit> hits;
        for (std::size_t i = 0; i < n; ++i)
            hits.push_back(gif_hit("g" + std::to_string(i)));
        // The reply is tied to the numbered search passed in, not to the newest one, so a test can
        // answer an older search while another is open.
        return network.deliver(h, network.reply(h, search, gif_results(std::move(hits))));
    }
    // The staged GIF's preparation finished.
    void prepared(std::uint64_t draft_id) {
        // The name and the size are the same whichever hit was staged, and they are what the
        // reservation later carries: "giphy-g.gif" and 100.
        h.event(prepared_event(kGeneral, 1, draft_id, animated_of("giphy-g.gif", 100)));
    }
    std::uint64_t draft_id() const { return app::current_draft(h.app())->draft_id; }
};

// The file names of the GIFs the effects ask to prepare, and the drafts they cancel.
std::string staging_of(const Effects& effects) {
    // The text keeps the order of the effects, so "cancel 3 giphy-g9.gif" also proves that the
    // cancel comes before the new preparation. Effects that do not concern attachments are left
    // out.
    std::string text;
    for (const Effect& effect : effects) {
        const auto* attachment = effect.get_if<Effect::Attachment>();
        if (attachment == nullptr) continue;
        if (!text.empty()) text += ' ';
        if (const auto* prepare = attachment->request.get_if<AttachmentRequest::Prepare>()) {
            // std::get throws if the source is not a GIF link, so staging a local file here fails
            // the test instead of going unnoticed.
            text +=
                std::get<attachments::AttachmentSource::GifLink>(prepare->source.value).file_name;
        } else if (const auto* cancel = attachment->request.get_if<AttachmentRequest::Cancel>()) {
            text += "cancel " + std::to_string(cancel->key.draft_id);
        }
    }
    return text;
}

TEST(GifSearch, RefusalsInOrder) {
    struct Case {
        std::string_view why;
        std::function<void(GifRig&)> setup;
        std::string_view error;
    };
    // Each setup breaks one condition of a search that would otherwise be accepted, on a fresh
    // rig, so the expected text points to that condition alone.
    const Case cases[] = {
        {"offline",
         [](GifRig& r) { r.app().connection.phase = app::ConnectionPhase::Disconnected{}; },
         "Reconnect before searching for a GIF"},
        {"no giphy", [](GifRig& r) { r.app().connection.capabilities = {"attachments"}; },
         "GIF search is not enabled on this server"},
        {"no attachments", [](GifRig& r) { r.app().connection.capabilities = {"giphy"}; },
         "Server attachment support is required to send a GIF"},
        {"no conversation", [](GifRig& r) { r.app().conversations.current.reset(); },
         "Choose a room or DM first"},
        {"draft being sent",
         [](GifRig& r) { r.app().attachments.drafts[kGeneral].state = DraftState::Uploading; },
         "The upload is in progress; wait for its outcome"},
        {"delivery unknown",
         [](GifRig& r) {
             // operator[] creates the draft in this state, so no upload has to be played through
             // first.
             r.app().attachments.drafts[kGeneral].state = DraftState::DeliveryUnknown;
         },
         "Attachment delivery is unknown. Check the conversation and explicitly /attach clear "
         "before choosing another GIF"},
        {"id limit",
         [](GifRig& r) { r.app().gif.last_id = std::numeric_limits<std::uint64_t>::max(); },
         "GIF search request limit reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        GifRig r;
        c.setup(r);
        Effects effects;
        EXPECT_EQ(app::start_gif_search(r.app(), "cats", effects).error(), c.error);
        EXPECT_TRUE(effects.empty());
        EXPECT_FALSE(r.app().gif.session.has_value());
        // An intent left behind would wait for a request that was never queued.
        EXPECT_TRUE(r.app().gif.intents.fifo.empty());
    }
    // A query the search would refuse is refused here too.
    GifRig r;
    Effects effects;
    // Nothing else stands in the way on this fresh rig, so 51 characters are refused for their
    // length.
    EXPECT_FALSE(app::start_gif_search(r.app(), std::string(51, 'a'), effects));
    EXPECT_TRUE(effects.empty());
}

TEST(GifSearch, AtMostFourSearchesOutstanding) {
    GifRig r;
    std::vector<FakeNetwork::Numbered> searches;
    for (const char* query : {"a", "b", "c"})
        searches.push_back(r.search(query));
    // The fourth is held by the dispatcher, which could not hand it over: it still counts.
    Effects held;
    // Called directly, so the request stays in the local vector and never gets a number. Three
    // numbered searches and this held one make the four outstanding.
    ASSERT_TRUE(app::start_gif_search(r.app(), "d", held));
    app::discard_unsent_gif_search(r.app(), ClientRequest::GifSearch{"d"});
    ASSERT_TRUE(r.app().gif.intents.held.has_value());
    EXPECT_EQ(r.app().gif.intents.outstanding(), 4u);

    r.app().notices.status.reset();
    EXPECT_EQ(r.command("/giphy e"), Effects{});
    EXPECT_EQ(r.status(), "Too many GIF searches are pending; wait for a search to finish");
    // The refused search used up no id. The next accepted one is therefore number 5, as the
    // overlay shows at the end.
    EXPECT_EQ(r.app().gif.last_id, 4u);

    // One reply frees a place.
    r.results(searches[0], 1);
    // The answered search was no longer the open one, yet its reply still freed a place.
    const Effects accepted = r.command("/giphy e");
    EXPECT_EQ(requests_in(accepted), std::vector<ClientRequest>{ClientRequest::GifSearch{"e"}});
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::Gif{5}));
}

TEST(GifSearch, TheSessionItStarts) {
    GifRig r;
    r.app().composer.reply_target = app::ReplyTarget{"bob", "look", 41};
    // Stands for a file attached before the search. The session notes its id as base_draft, and
    // results are discarded if the conversation's draft is a different one when they arrive.
    r.app().attachments.drafts[kGeneral].draft_id = 9;
    r.app().attachments.drafts[kGeneral].state = DraftState::Attached;
    r.search("  cats  ");
    ASSERT_TRUE(r.app().gif.session.has_value());
    const app::GifSession& session = *r.app().gif.session;
    // The query is trimmed, unlike an ordinary message, whose spaces are sent as typed.
    EXPECT_EQ(session.query, "cats");
    EXPECT_EQ(session.base_draft, 9u);
    EXPECT_EQ(session.staged_draft, std::nullopt);
    EXPECT_EQ(session.conversation, kGeneral);
    EXPECT_EQ(session.reply, r.app().composer.reply_target);
    EXPECT_EQ(session.id, 1u);
    EXPECT_EQ(session.session, 1u);
    EXPECT_TRUE(session.loading);
    EXPECT_EQ(r.network.last().request, ClientRequest(ClientRequest::GifSearch{"cats"}));
    // The intent waits for the reply under the request's id.
    EXPECT_TRUE(r.app().gif.intents.fifo.empty());
    EXPECT_EQ(r.app().gif.intents.by_id.at(r.network.last().request_id),
              (app::GifIntent{"cats", kGeneral, 1, 1}));
}

TEST(GifSearch, RepliesWithoutHitsOrWithAnError) {
    GifRig r;
    r.results(r.search("cats"), 0);
    ASSERT_TRUE(r.app().gif.session.has_value());
    EXPECT_EQ(r.app().gif.session->status, "No GIFs found for 'cats'");
    EXPECT_FALSE(r.app().gif.session->loading);
    // The text goes both to the session, where the picker shows it, and to the general status.
    EXPECT_EQ(r.status(), "No GIFs found for 'cats'");
    EXPECT_TRUE(r.app().attachments.drafts.empty());
    // Paging has nothing to show.
    r.h.key(KeyCode::Right);
    EXPECT_EQ(r.status(), "No GIF is selected");

    // A refused hand-over reaches the picker as the failure text.
    GifRig q;
    Effects effects;
    ASSERT_TRUE(app::start_gif_search(q.app(), "dogs", effects));
    q.network.refuse(q.h, *effects.back().get_if<Effect::Request>());
    ASSERT_TRUE(q.app().gif.session.has_value());
    EXPECT_EQ(q.app().gif.session->status, "Network queue is full; request was not sent.");
    // A refused hand-over also removes the intent; otherwise it would take one of the four places
    // with no reply to free it.
    EXPECT_EQ(q.app().gif.intents.outstanding(), 0u);
}

// Every page stages a new draft, so the ids can be followed: g0 is draft 1, Left makes 2, Tab 3,
// BackTab 4, Right 5 and the click 6. Draft 1 is the only one whose preparation finishes, so each
// later page except the first has to cancel its predecessor.
TEST(GifSearch, PagingWrapsAndCancelsAPreparationFirst) {
    GifRig r;
    const Effects first = r.results(r.search("cats"), 10);
    EXPECT_EQ(staging_of(first), "giphy-g0.gif");
    r.prepared(r.draft_id());

    // Previous from hit 0 goes to hit 9; the attached GIF has nothing to cancel.
    EXPECT_EQ(staging_of(r.h.key(KeyCode::Left)), "giphy-g9.gif");
    EXPECT_EQ(r.app().gif.session->selection, 9u);
    // Next on the last hit goes to hit 0; the GIF still being prepared is cancelled first.
    const std::uint64_t preparing = r.draft_id();
    EXPECT_EQ(staging_of(r.h.key(KeyCode::Tab)),
              "cancel " + std::to_string(preparing) + " giphy-g0.gif");
    EXPECT_EQ(r.app().gif.session->selection, 0u);
    // Both ids have to follow the new draft. The picker refuses to act once the conversation's
    // draft is not the one it knows, so a stale id would block the next page.
    EXPECT_EQ(r.app().gif.session->staged_draft, r.draft_id());
    EXPECT_EQ(r.app().gif.session->base_draft, r.draft_id());
    // BackTab and Right page too; a click on the picker's control as well.
    EXPECT_EQ(staging_of(r.h.key(KeyCode::BackTab)), "cancel 3 giphy-g9.gif");
    EXPECT_EQ(staging_of(r.h.key(KeyCode::Right)), "cancel 4 giphy-g0.gif");
    // The first number is the search the control belongs to, the second the control; 1 acts here
    // like Next.
    EXPECT_EQ(staging_of(r.h.click(app::ClickTarget::GifAction{1, 1})), "cancel 5 giphy-g1.gif");
    // A control of another search does nothing.
    EXPECT_EQ(r.h.click(app::ClickTarget::GifAction{2, 1}), Effects{});
    EXPECT_EQ(r.app().gif.session->selection, 1u);
}

TEST(GifSearch, SendTakesTheQueryAndTheReplyTargetOfTheSearch) {
    GifRig r;
    // Set before the search, so this target, message 41, is the one the session remembers.
    r.app().composer.reply_target = app::ReplyTarget{"bob", "look", 41};
    r.results(r.search("cats"), 2);

    // Still being prepared: refused.
    r.h.enter();
    EXPECT_EQ(r.status(), "The GIF is still loading");
    EXPECT_TRUE(r.app().overlay.current.is<Overlay::Gif>());

    r.prepared(r.draft_id());
    // Changes the reply target and the composer after the search began. The reservation must still
    // carry 41 and the query "cats", not 77 or the typed text.
    r.app().composer.reply_target = app::ReplyTarget{"carol", "other", 77};
    r.app().composer.field.set_text("typed meanwhile");
    const Effects sent = r.h.enter();
    const ClientRequest reserve = ClientRequest::ReserveAttachment{
        protocol::ConversationTarget::Room{1}, "giphy-g.gif", 100, "cats", 41};
    EXPECT_EQ(requests_in(sent), std::vector<ClientRequest>{reserve});
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    EXPECT_FALSE(r.app().gif.session.has_value());
    const app::AttachmentDraft& draft = *app::current_draft(r.app());
    EXPECT_EQ(draft.state, DraftState::Reserving);
    // The composer was not the source of the caption, so sending must not clear it: what the user
    // typed meanwhile has to survive.
    EXPECT_FALSE(draft.clear_composer);
    EXPECT_EQ(draft.composer_text, "");
    EXPECT_EQ(draft.reply, (app::ReplyTarget{"bob", "look", 41}));
}

TEST(GifSearch, PauseCancelAndTheGuardsOfThePicker) {
    GifRig r;
    const FakeNetwork::Numbered search = r.search("cats");
    // While loading only Cancel acts.
    r.h.key(term::char_key(U' '));
    EXPECT_EQ(r.status(), "GIF search is still loading");
    r.results(search, 3);
    const std::uint64_t staged = r.draft_id();
    r.prepared(staged);

    const std::string link = app::draft_link(staged);
    // The key 'p' and control 4 switch the same flag, so the second undoes the first. The flag and
    // the image are both looked up through the draft's link.
    r.h.key(term::char_key(U'p'));
    EXPECT_TRUE(app::draft_preview_state(r.app(), link));
    r.h.click(app::ClickTarget::GifAction{1, 4});
    EXPECT_FALSE(app::draft_preview_state(r.app(), link));
    EXPECT_EQ(app::draft_preview_image(r.app(), link),
              app::current_draft(r.app())->prepared->animation);

    // Another conversation: the picker's session is not the current one.
    r.app().conversations.current = kRandom;
    // Shared by the refused calls below and checked once after them. They call choose_gif
    // directly, since the conditions are set by hand in the App's state.
    Effects effects;
    EXPECT_EQ(app::choose_gif(r.app(), GifAction::Next, effects).error(),
              "The GIF conversation is no longer active");
    r.app().conversations.current = kGeneral;
    // A draft staged elsewhere replaced the GIF.
    r.app().attachments.drafts[kGeneral].draft_id = 99;
    EXPECT_EQ(app::choose_gif(r.app(), GifAction::Next, effects).error(),
              "The GIF draft changed; open a new search");
    r.app().attachments.drafts[kGeneral].draft_id = staged;
    r.app().attachments.drafts[kGeneral].state = DraftState::Uploading;
    EXPECT_EQ(app::choose_gif(r.app(), GifAction::Next, effects).error(),
              "The upload is in progress; wait for its outcome");
    // Even Cancel is refused now, because it would drop a draft whose upload has no outcome yet.
    // The session has to outlive all these refusals.
    EXPECT_EQ(app::choose_gif(r.app(), GifAction::Cancel, effects).error(),
              "The upload is in progress; wait for its outcome");
    EXPECT_TRUE(effects.empty());
    EXPECT_TRUE(r.app().gif.session.has_value());

    // Esc on a GIF still being prepared clears it and cancels the preparation.
    r.app().attachments.drafts[kGeneral].state = DraftState::Preparing;
    EXPECT_EQ(r.h.key(KeyCode::Esc),
              (Effects{Effect::Attachment{AttachmentRequest::Cancel{AttachmentKey{1, staged}}}}));
    EXPECT_TRUE(r.app().attachments.drafts.empty());
    EXPECT_FALSE(r.app().gif.session.has_value());
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    // Esc has ended the session, so there is nothing left to send.
    EXPECT_EQ(app::choose_gif(r.app(), GifAction::Send, effects).error(), "No active GIF search");
}

TEST(GifSearch, AFileAttachedWhileLoadingDiscardsTheResults) {
    GifRig r;
    const FakeNetwork::Numbered search = r.search("cats");
    // The picker is open, so the file comes through the command directly.
    Effects effects;
    // The session began with no draft in the conversation. This stages draft 1, so the results
    // find a draft they do not expect.
    ASSERT_TRUE(app::run_attach_command(r.app(), "/pics/a.png", effects));
    const Effects replied = r.results(search, 3);
    // No effects means that the file's preparation was not cancelled and no GIF was prepared; the
    // id checked at the end confirms that the file's draft is still in place.
    EXPECT_EQ(replied, Effects{});
    EXPECT_FALSE(r.app().gif.session.has_value());
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    EXPECT_EQ(r.status(), "The attachment draft changed; GIF results were discarded");
    EXPECT_EQ(app::current_draft(r.app())->draft_id, 1u);
}

TEST(GifSearch, TheEndOfTheConnectionSessionDropsSessionAndIntents) {
    GifRig r;
    r.search("cats");
    r.search("dogs");
    ASSERT_EQ(r.app().gif.intents.outstanding(), 2u);
    r.h.net(net::NetEvent::Disconnected{"gone", {}, 1});
    EXPECT_FALSE(r.app().gif.session.has_value());
    EXPECT_EQ(r.app().gif.intents.outstanding(), 0u);
    // The counter outlives the connection although the intents do not. Ids are thus not handed out
    // again, and a control of an old search cannot match a new one.
    EXPECT_EQ(r.app().gif.last_id, 2u);
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
}

}  // namespace
}  // namespace lorvane::apptest
