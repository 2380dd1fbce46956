// The workers' events and clipboard images: their session and generation guards, and what
// the accepted ones change.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/drafts.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::AppEvent;
using app::Effect;
using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;
using RE = radio::RadioEvent;
using VE = voice::VoiceEvent;
using AE = attachments::AttachmentEvent;

// The same id 7 is given to the room in in_lobby and to radio.room and voice.room below, so a
// request naming another room, such as 9, falls outside what the user has joined.
const ConversationKey kLobby = ConversationKey::Room{7};

// Events sent after this setup are accepted with session 1 and dropped with session 0. The
// capabilities matter too: without them the radio upload at the end of RequestsTheWorkerAsksFor is
// cancelled instead of sent.
AppHarness in_lobby() {
    AppHarness h;
    h.sign_in("alice", 1);
    h.add_room(7, "lobby");
    h.app().conversations.current = kLobby;
    h.app().connection.capabilities = {"radio", "attachments", "voice"};
    return h;
}

Effects radio_event(AppHarness& h, radio::RadioEvent event) {
    return h.event(AppEvent::Radio{std::move(event)});
}

Effects voice_event(AppHarness& h, voice::VoiceEvent event) {
    return h.event(AppEvent::Voice{std::move(event)});
}

// A notice is checked against the session alone, while a spectrum or a stop must match both the
// session and the radio generation.
TEST(RadioEvents, SessionAndGenerationGuards) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.radio.room = 7;
    // Generation 2 differs from session 1 on purpose of the checks below: an event with the two
    // numbers swapped would not pass.
    app.radio.generation = 2;
    app.radio.spectrum_enabled = true;

    // The stale notice goes first, while the status is still empty, so that an unset status proves
    // it was dropped.
    EXPECT_TRUE(radio_event(h, RE::Notice{"old session", 0, false}).empty());
    EXPECT_FALSE(app.notices.status.has_value());
    radio_event(h, RE::Notice{"Radio upload failed", 1, true});
    EXPECT_EQ(app.notices.status->text, "Radio upload failed");
    EXPECT_TRUE(app.notices.status->error);

    // Each of the three refused spectra breaks one condition: 127 values instead of 128, then
    // generation 1 instead of 2, then session 0 instead of 1. The fourth meets them all and is
    // stored.
    radio_event(h, RE::Spectrum{std::vector<float>(127, 0.5f), 1, 2});
    EXPECT_FALSE(app.radio.spectrum.has_value());
    radio_event(h, RE::Spectrum{std::vector<float>(128, 0.5f), 1, 1});
    EXPECT_FALSE(app.radio.spectrum.has_value());
    radio_event(h, RE::Spectrum{std::vector<float>(128, 0.5f), 0, 2});
    EXPECT_FALSE(app.radio.spectrum.has_value());
    radio_event(h, RE::Spectrum{std::vector<float>(128, 0.5f), 1, 2});
    EXPECT_EQ(app.radio.spectrum, std::vector<float>(128, 0.5f));

    EXPECT_TRUE(radio_event(h, RE::Stopped{1, 1}).empty());
    // An accepted stop gives two effects in a fixed order: first the request that tells the server
    // the user no longer listens to room 7, then the command that stops the local worker.
    const Effects stopped = radio_event(h, RE::Stopped{1, 2});
    ASSERT_EQ(stopped.size(), 2u) << describe(stopped);
    EXPECT_EQ(requests_in(stopped),
              (std::vector<ClientRequest>{ClientRequest::SetRadioListening{7, false}}));
    EXPECT_EQ(stopped[1], Effect(Effect::Radio{radio::RadioCommand::Stop{}}));
    EXPECT_FALSE(app.radio.room.has_value());
    EXPECT_FALSE(app.radio.spectrum.has_value());
    // Moving the generation from 2 to 3 makes events of the stopped stream that are still queued
    // with generation 2 fail the guard.
    EXPECT_EQ(app.radio.generation, 3u);
}

TEST(RadioEvents, RequestsTheWorkerAsksFor) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    const ClientRequest upload = ClientRequest::StartRadioUpload{7, "t.mp3", 10};
    // The first field is an optional radio generation. An upload carries none, so it goes out here
    // although no radio room is set.
    Effects effects = radio_event(h, RE::SendRequest{std::nullopt, upload, 1});
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].get_if<Effect::Request>()->request.pending.conversation, kLobby);

    // A room that is not the user's: the upload is cancelled, a stream request dropped.
    effects = radio_event(
        h, RE::SendRequest{std::nullopt, ClientRequest::StartRadioUpload{9, "t.mp3", 10}, 1});
    // Comparing the whole effect list also proves that no request for room 9 is sent beside the
    // cancel command.
    EXPECT_EQ(effects, Effects{Effect::Radio{radio::RadioCommand::CancelUpload{}}});

    app.radio.room = 7;
    app.radio.generation = 5;
    // Room and session are right here; generation 4 against the current 5 is what drops the
    // request.
    EXPECT_TRUE(radio_event(h, RE::SendRequest{4, ClientRequest::OpenRadioStream{7}, 1}).empty());
    effects = radio_event(h, RE::SendRequest{5, ClientRequest::OpenRadioStream{7}, 1});
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::OpenRadioStream{7}}));
    // The queue holds the generation of the accepted stream request. The dropped one with
    // generation 4 left no entry behind.
    EXPECT_EQ(app.radio.session.stream_intents.fifo, (std::deque<std::uint64_t>{5}));

    // This is the same upload that was sent at the start of the test. With the capabilities gone
    // it is cancelled, so they are looked up when the event arrives.
    app.connection.capabilities.clear();
    EXPECT_EQ(radio_event(h, RE::SendRequest{std::nullopt, upload, 1}),
              Effects{Effect::Radio{radio::RadioCommand::CancelUpload{}}});
}

TEST(VoiceEvents, OnlyTheCurrentJoinActs) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.voice.room = 7;
    app.voice.generation = 3;
    // Generation 2 belongs to an earlier join than the current 3, so its connection must not mark
    // this one as connected.
    voice_event(h, VE::Connected{2});
    EXPECT_FALSE(app.voice.connected);
    voice_event(h, VE::Connected{3});
    EXPECT_TRUE(app.voice.connected);
    EXPECT_EQ(app.notices.status->text, "Voice connected; hold F9 to talk");

    // Marks only for audible participants other than the user.
    app.voice.participants[7] = {participant(1, "alice"), participant(2, "bob"),
                                 participant(3, "carol")};
    // Index 2 is carol. The loop then has one name for each reason to leave no mark: alice is the
    // user, carol is muted and dave is not in the room.
    app.voice.participants[7][2].muted = true;
    for (const char* user : {"alice", "carol", "dave"})
        voice_event(h, VE::Talking{user, 3});
    EXPECT_TRUE(app.voice.talking_until.empty());
    // Bob is listed, unmuted and not the user, so being deafened is the reason left for not
    // marking him.
    app.voice.deafened = true;
    voice_event(h, VE::Talking{"bob", 3});
    EXPECT_TRUE(app.voice.talking_until.empty());

    // The worker ended by itself, yet the server is still told to leave and the worker still gets
    // its Leave command, in that order.
    const Effects ended = voice_event(h, VE::Ended{"connection lost", 3});
    ASSERT_EQ(ended.size(), 2u) << describe(ended);
    EXPECT_EQ(requests_in(ended), (std::vector<ClientRequest>{ClientRequest::VoiceLeave{}}));
    EXPECT_EQ(ended[1], Effect(Effect::Voice{voice::VoiceCommand::Leave{}}));
    EXPECT_EQ(app.notices.status->text, "Voice stopped: connection lost");
    EXPECT_TRUE(app.notices.status->error);
    EXPECT_FALSE(app.voice.room.has_value());
    // As with the radio, the step from 3 to 4 turns late events of the ended join into stale ones.
    EXPECT_EQ(app.voice.generation, 4u);
}

// Session 1 matches in_lobby, so a worker reply keyed {1, id} finds this draft. Fields not set
// here keep their defaults.
app::AttachmentDraft draft_with(std::uint64_t id, app::DraftState state) {
    app::AttachmentDraft draft;
    draft.draft_id = id;
    draft.session = 1;
    draft.state = state;
    return draft;
}

TEST(AttachmentEvents, PreparedAppliesToItsDraftWithinTheBudget) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.attachments.drafts[kLobby] = draft_with(4, app::DraftState::Preparing);
    const ConversationKey other = ConversationKey::Direct{"bob"};
    // The budget is shared between conversations: this attached draft in another one takes up most
    // of it before the lobby's image arrives.
    app.attachments.drafts[other] = draft_with(2, app::DraftState::Attached);
    app.attachments.drafts[other].prepared = prepared_of(4096, 3000);  // 49,152,000 bytes

    // The click region is there to show that handling the event empties the list even when the
    // reply itself is dropped.
    h.regions({{app::ClickTarget::ClearDraft{}, term::Rect{0, 0, 5, 1}}});
    // The last pair is the session and the draft id. {0, 4} has the wrong session and {1, 3} below
    // the wrong draft, so neither changes draft 4.
    h.event(AppEvent::Attachment{AE::Prepared{kLobby, prepared_of(10, 10), {0, 4}}});
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Preparing);
    EXPECT_TRUE(app.frame.click_regions.empty());
    h.event(AppEvent::Attachment{AE::Prepared{kLobby, prepared_of(10, 10), {1, 3}}});
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Preparing);

    // 67,108,864 - 49,152,000 = 17,956,864 bytes are left.
    h.event(AppEvent::Attachment{AE::Prepared{kLobby, prepared_of(2048, 2193), {1, 4}}});
    // 2048 x 2193 pixels at 4 bytes each are 17,965,056 bytes, 8,192 (one row) more than is left,
    // so the draft fails instead of being attached.
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Failed);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).message, std::string(app::kDraftBudgetExceeded));

    // The failed draft is replaced by a new one that is still preparing. One row less gives 2048 x
    // 2192 x 4 = 17,956,864 bytes, exactly the rest, so the limit itself is allowed.
    app.attachments.drafts[kLobby] = draft_with(5, app::DraftState::Preparing);
    h.event(AppEvent::Attachment{AE::Prepared{kLobby, prepared_of(2048, 2192), {1, 5}}});
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Attached);
}

TEST(AttachmentEvents, UploadedRemovesTheDraftOrRecordsTheFailure) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.attachments.drafts[kLobby] = draft_with(4, app::DraftState::Uploading);
    // The draft and the composer hold the same text, so that the successful upload at the end can
    // be seen to empty the composer.
    app.attachments.drafts[kLobby].composer_text = "caption";
    app.composer.field.set_text("caption");

    // With the flag set to true, an error leaves the draft in place as DeliveryUnknown and keeps
    // the worker's text as its message.
    h.event(AppEvent::Attachment{AE::Uploaded{err(std::string("lost")), true, 1, 4}});
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::DeliveryUnknown);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).message, "lost");

    // The failure above moved the draft out of Uploading, so it is put back before the successful
    // replies are tried.
    app.attachments.drafts[kLobby].state = app::DraftState::Uploading;
    h.event(AppEvent::Attachment{AE::Uploaded{{}, false, 0, 4}});
    EXPECT_EQ(app.attachments.drafts.size(), 1u);
    h.event(AppEvent::Attachment{AE::Uploaded{{}, false, 1, 4}});
    EXPECT_TRUE(app.attachments.drafts.empty());
    EXPECT_TRUE(app.composer.field.empty());
    EXPECT_EQ(app.notices.status->text, "Attachment sent to #lobby");
}

TEST(AttachmentEvents, DownloadsOfAnotherSessionAreDropped) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    // The preview cache must have a request open before a reply can settle it. The id it hands out
    // is also the key in the downloads map.
    auto request = app.images.previews.request("lorvane://attachment/x/a.png");
    ASSERT_TRUE(request.ok() && request.value().has_value());
    const std::uint64_t id = request.value()->request_id;
    app.attachments.downloads[id] = {"lorvane://attachment/x/a.png", id};

    h.event(AppEvent::Attachment{
        AE::Downloaded{"lorvane://attachment/x/a.png", err(std::string("no")), id, 0}});
    EXPECT_EQ(app.attachments.downloads.size(), 1u);
    // Only the session differs from the dropped reply. The accepted failure has two results: the
    // download entry goes away and the preview turns to Failed, so it does not stay pending.
    h.event(AppEvent::Attachment{
        AE::Downloaded{"lorvane://attachment/x/a.png", err(std::string("no")), id, 1}});
    EXPECT_TRUE(app.attachments.downloads.empty());
    const images::PreviewState* state = app.images.previews.get("lorvane://attachment/x/a.png");
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(std::holds_alternative<images::PreviewState::Failed>(state->value));
}

TEST(ClipboardImage, StagesADraftForTheCurrentSessionOnly) {
    AppHarness h = in_lobby();
    // Sixteen bytes fit a 2 x 2 image at 4 bytes a pixel.
    const attachments::AttachmentSource::ClipboardImage image{std::vector<std::uint8_t>(16, 1), 2,
                                                              2};
    EXPECT_TRUE(h.event(AppEvent::ClipboardImage{kLobby, image, 0}).empty());
    EXPECT_TRUE(h.app().attachments.drafts.empty());

    const Effects staged = h.event(AppEvent::ClipboardImage{kLobby, image, 1});
    // The key is session 1 and draft id 1: the image dropped above did not use up an id.
    EXPECT_EQ(staged, (Effects{Effect::Attachment{attachments::AttachmentRequest::Prepare{
                          kLobby, image, attachments::AttachmentKey{1, 1}}}}))
        << describe(staged);
    EXPECT_EQ(h.app().attachments.drafts.at(kLobby).state, app::DraftState::Preparing);

    // The session is right but room 8 is not the current conversation. Nothing is staged, and the
    // user is told why.
    EXPECT_TRUE(h.event(AppEvent::ClipboardImage{ConversationKey::Room{8}, image, 1}).empty());
    EXPECT_EQ(h.app().notices.status->text, "The attachment conversation is no longer active");
}

TEST(ImageResults, AGrowingPreviewBelowTheTopKeepsTheViewOnItsLines) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    const std::string url = "https://example.com/a.png";
    auto request = app.images.previews.request(url);
    ASSERT_TRUE(request.ok() && request.value().has_value());
    // Before: two one-line slots at lines 5 and 30; loaded: 8 lines each.
    h.geometry().view = [](const app::App& a, std::string_view link) {
        // The layout asks the cache on each call, so the slot heights change as soon as the reply
        // is stored. Both slots share one link and grow together.
        const images::PreviewState* state = a.images.previews.get(link);
        const bool loaded =
            state != nullptr && std::holds_alternative<images::PreviewState::Still>(state->value);
        const std::uint64_t height = loaded ? 8 : 1;
        return std::vector<app::PreviewSlot>{{5, height}, {30, height}};
    };
    // Scroll counts lines up from the bottom, so lines added below the top line must be added to
    // it or the view would slip.
    app.frame.message_lines = 60;
    app.frame.message_rows = 20;
    app.conversations.rooms[0].view.scroll = 25;  // top line: 60 - 20 - 25 = 15

    images::DecodedImage decoded{
        images::DecodedImage::Still{images::RgbaImage{1, 1, {0, 0, 0, 0}}}};
    h.event(AppEvent::Image{images::ImagePreviewReply{url, request.value()->request_id, decoded}});
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 32u);  // only the slot at line 30 counts

    // A reply the cache does not expect changes nothing.
    h.event(AppEvent::Image{images::ImagePreviewReply{url, 99, decoded}});
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 32u);
}

}  // namespace
}  // namespace lorvane::apptest
