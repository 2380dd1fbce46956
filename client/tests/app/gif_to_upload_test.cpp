// From a GIF search to an uploaded attachment, as the user, the server and the attachment
// service drive the App: events in, effects out, compared in order.
#include <gtest/gtest.h>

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
using attachments::AttachmentKey;
using attachments::AttachmentRequest;
using attachments::AttachmentSource;
using protocol::ClientRequest;
using protocol::ConversationKey;

// Both sign-ins are answered under this request id, so it has to hold for session 2 as well as for
// session 1.
constexpr std::uint32_t kSignInId = 2;
const ConversationKey kGeneral = ConversationKey::Room{1};
const protocol::ConversationTarget kGeneralTarget = protocol::ConversationTarget::Room{1};
// One size runs through the prepared file, the reservation, the ticket and the Upload, so a
// mismatch at any step shows in the comparisons.
constexpr std::size_t kGifBytes = 40'000;

// Builds the expected effects with the App's own queue_request. A comparison against them checks
// the session, the conversation and the request, but not how queue_request wraps them.
Effects request_effect(std::uint64_t session, ClientRequest request) {
    Effects effects;
    app::queue_request(session, kGeneral, std::move(request), effects);
    return effects;
}

// Effects that come out of h go through network.deliver before network.reply can answer a request
// among them. The helpers keep that order and read the session from the App instead of assuming 1.
class GifToUpload : public testing::Test {
protected:
    AppHarness h;
    FakeNetwork network;

    // Signs in on `session` with #general open and GIF search and attachments on the server.
    void sign_in(std::uint64_t session) {
        if (session == 1) {
            h.reach_sign_in("alice", 1);
        } else {
            // A later session feeds the connect steps to the same App, so what the earlier session
            // left behind, such as an unfinished draft, is still there.
            h.net(progress(session, net::ConnectStep::Connecting));
            h.net(progress(session, net::ConnectStep::SigningIn));
        }
        network.deliver(h, h.net(net_message(authenticated("alice", {room_info(1, "general")}),
                                             session, kSignInId)));
        // Searched from the back: after a second sign-in the list still holds the request of
        // session 1, and the newest one is the one to answer.
        const auto asked = std::find_if(network.numbered().rbegin(), network.numbered().rend(),
                                        [](const FakeNetwork::Numbered& n) {
                                            return n.request.is<ClientRequest::GetCapabilities>();
                                        });
        // A fatal assertion leaves only this helper, not the calling test. Here it keeps the end
        // iterator from being dereferenced below.
        ASSERT_NE(asked, network.numbered().rend());
        network.deliver(h, network.reply(h, *asked, capabilities({"giphy", "attachments"})));
        ASSERT_EQ(h.app().conversations.current, kGeneral);
    }

    Effects command(std::string_view text) {
        h.type(text);
        return h.enter();
    }

    // "/giphy <query>" and a reply of three hits: the first one is prepared.
    std::uint64_t search_and_stage(std::string_view query, std::string_view first_id) {
        const std::uint64_t session = h.app().connection.session;
        const Effects searched = command("/giphy " + std::string(query));
        EXPECT_EQ(searched, request_effect(session, ClientRequest::GifSearch{std::string(query)}))
            << describe(searched);
        // The picker must show the newest search, so its overlay is compared with the id just
        // handed out.
        const std::uint64_t search_id = h.app().gif.last_id;
        EXPECT_EQ(h.app().overlay.current, app::Overlay(app::Overlay::Gif{search_id}));
        network.deliver(h, searched);

        const Effects staged =
            network.deliver(h, network.reply(h, network.last(),
                                             gif_results({gif_hit(std::string(first_id)),
                                                          gif_hit("dog2"), gif_hit("dog3")})));
        // Read after the reply, since the Prepare that the reply causes must carry this id. The
        // file name comes from the hit: "cat1" gives "giphy-cat1.gif", the name the callers then
        // pass to prepare_send_and_reserve.
        const std::uint64_t draft_id = h.app().attachments.last_draft_id;
        const protocol::GifHit hit = gif_hit(std::string(first_id));
        EXPECT_EQ(staged,
                  (Effects{Effect::Attachment{AttachmentRequest::Prepare{
                      kGeneral, AttachmentSource::GifLink{hit.url, "giphy-" + hit.id + ".gif"},
                      AttachmentKey{session, draft_id}}}}))
            << describe(staged);
        return draft_id;
    }

    // The prepared GIF, sent with Enter in the picker and reserved; gives the Upload.
    AttachmentRequest::Upload prepare_send_and_reserve(std::string_view query,
                                                       std::string_view file_name,
                                                       std::uint64_t draft_id) {
        const std::uint64_t session = h.app().connection.session;
        // Kept for the end of the helper, where the Upload must carry this same prepared file.
        const attachments::SharedPrepared gif = animated_of(std::string(file_name), kGifBytes);
        EXPECT_EQ(h.event(prepared_event(kGeneral, session, draft_id, gif)), Effects{});
        EXPECT_EQ(app::current_draft(h.app())->state, DraftState::Attached);
        // The picker has no draft of its own: the GIF it would send is the conversation's current
        // draft.
        EXPECT_EQ(app::current_gif_draft(h.app()), app::current_draft(h.app()));

        // One Enter does three things: it asks for a reservation that carries the search query,
        // closes the picker and ends the GIF session. The draft then stays Reserving until the
        // ticket arrives.
        const Effects sent = h.enter();
        EXPECT_EQ(sent, request_effect(session,
                                       ClientRequest::ReserveAttachment{
                                           kGeneralTarget, std::string(file_name), kGifBytes,
                                           std::string(query), std::nullopt}))
            << describe(sent);
        EXPECT_EQ(h.app().overlay.current, app::Overlay(app::Overlay::None{}));
        EXPECT_FALSE(h.app().gif.session.has_value());
        EXPECT_EQ(app::current_draft(h.app())->state, DraftState::Reserving);
        network.deliver(h, sent);

        const Effects ticketed = network.deliver(
            h, network.reply(h, network.last(), attachment_ticket("t-1", kGifBytes)));
        EXPECT_EQ(effect_kinds(ticketed), "Upload") << describe(ticketed);
        EXPECT_EQ(app::current_draft(h.app())->state, DraftState::Uploading);
        // The reference points into the local ticketed; returning by value copies the Upload out
        // before that goes away.
        const auto& upload = std::get<AttachmentRequest::Upload>(
            ticketed.at(0).get_if<Effect::Attachment>()->request.value);
        EXPECT_EQ(upload.prepared, gif);
        EXPECT_EQ(upload.ticket, protocol::SecretString("t-1"));
        EXPECT_EQ(upload.session, session);
        EXPECT_EQ(upload.draft_id, draft_id);
        EXPECT_EQ(upload.size, kGifBytes);
        return upload;
    }
};

// Both GIFs go through one App, so the second search also shows that a finished upload leaves
// nothing in the way of the next. Only the second draft lives on into session 2.
TEST_F(GifToUpload, SearchStageSendUploadThenAnUnknownDeliveryAndItsRetry) {
    sign_in(1);

    // The first GIF goes all the way.
    const std::uint64_t first = search_and_stage("cats", "cat1");
    prepare_send_and_reserve("cats", "giphy-cat1.gif", first);
    // The event names session 1 and the first draft. Success asks for no further effect, removes
    // the draft and leaves a status that is not an error.
    EXPECT_EQ(h.event(uploaded_event(1, first, {})), Effects{});
    EXPECT_EQ(app::current_draft(h.app()), nullptr);
    ASSERT_TRUE(h.app().notices.status.has_value());
    EXPECT_EQ(h.app().notices.status->text, "Attachment sent to #general");
    EXPECT_FALSE(h.app().notices.status->error);

    // The second breaks off with the connection while uploading.
    const std::uint64_t second = search_and_stage("dogs", "dog1");
    prepare_send_and_reserve("dogs", "giphy-dog1.gif", second);
    // The connection goes while the draft is Uploading, when the client cannot tell whether the
    // server got the whole file. The draft is therefore kept as DeliveryUnknown, and the
    // attachment service gets a single Reset.
    const Effects lost = h.net(net::NetEvent::Disconnected{"reset by peer", {}, 1});
    EXPECT_EQ(lost, (Effects{Effect::Attachment{AttachmentRequest::Reset{}}})) << describe(lost);
    const app::AttachmentDraft* draft = app::current_draft(h.app());
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(draft->state, DraftState::DeliveryUnknown);
    EXPECT_EQ(draft->message,
              "Disconnected; attachment delivery is unknown. Check the conversation before "
              "retrying");

    // Back online, Enter refuses to send it again; "/attach retry" does, as before.
    sign_in(2);
    // The draft has to outlive the new sign-in, or there would be nothing left to retry.
    ASSERT_NE(app::current_draft(h.app()), nullptr);
    // Nothing is typed, so Enter is aimed at the draft. It gives no effect, only an error status,
    // and the state stays DeliveryUnknown, so a repeated Enter cannot send a duplicate.
    EXPECT_EQ(h.enter(), Effects{});
    ASSERT_TRUE(h.app().notices.status.has_value());
    EXPECT_EQ(h.app().notices.status->text,
              "Attachment delivery is unknown. Check the conversation before using /attach retry; "
              "retrying may send a duplicate");
    EXPECT_TRUE(h.app().notices.status->error);
    EXPECT_EQ(app::current_draft(h.app())->state, DraftState::DeliveryUnknown);

    // The explicit retry starts again at the reservation, with no new Prepare. Name, size and
    // query are those of the first attempt, but the request now belongs to session 2.
    const Effects retried = command("/attach retry");
    EXPECT_EQ(retried,
              request_effect(2, ClientRequest::ReserveAttachment{kGeneralTarget, "giphy-dog1.gif",
                                                                 kGifBytes, "dogs", std::nullopt}))
        << describe(retried);
    EXPECT_EQ(app::current_draft(h.app())->state, DraftState::Reserving);
    // The warning from the disconnect must go with the old state, or it would still be shown for
    // the new attempt.
    EXPECT_EQ(app::current_draft(h.app())->message, std::nullopt);
}

}  // namespace
}  // namespace lorvane::apptest
