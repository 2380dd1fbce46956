// The ways into and out of an attachment draft: /attach in its forms, pasted and submitted
// paths, what a send puts into the reservation, the composer after an upload, the pairing of
// intents with requests, and the draft previews.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/previews.hpp"

namespace lorvane::apptest {
namespace {

using app::DraftState;
using app::Effect;
using app::Effects;
using app::Overlay;
using attachments::AttachmentKey;
using attachments::AttachmentRequest;
using attachments::AttachmentSource;
using protocol::ClientRequest;
using protocol::ConversationKey;

// A fresh rig starts in room 1, so kGeneral is the key under which drafts and saved composers are
// looked up. kGeneralTarget is the same room in the form a reservation request carries, so its id
// has to stay equal to this one.
const ConversationKey kGeneral = ConversationKey::Room{1};
const ConversationKey kRandom = ConversationKey::Room{2};
const protocol::ConversationTarget kGeneralTarget = protocol::ConversationTarget::Room{1};

// Starts the room rig with the "attachments" capability, because /attach is refused on a
// connection without it. Tests of that refusal clear the capability themselves.
class AttachRig : public RoomRig {
public:
    AttachRig() : RoomRig({"attachments"}) {}

    // A prepared draft in the current conversation; gives its id.
    std::uint64_t attached(std::size_t file_bytes = 300,
                           attachments::SharedPrepared prepared = nullptr) {
        // Needs a current conversation and a connection with attachment support, since the command
        // must create a draft before the next line dereferences it. The file is not read: the
        // event below plays the part of the finished preparation.
        command("/attach /pics/a.png");
        // The id is read back after the command rather than assumed, because every /attach takes a
        // new one. The prepared event has to carry this id and the current session, or the draft
        // stays in Preparing.
        const std::uint64_t id = app::current_draft(app())->draft_id;
        h.event(prepared_event(*app().conversations.current, app().connection.session, id,
                               prepared ? prepared : prepared_of(4, 4, file_bytes)));
        return id;
    }
    // The effect expected from /attach with a path. The 1 in the key is the rig's session number,
    // the same one the later tests pass to prepared_event and uploaded_event.
    Effect prepare(const ConversationKey& key, std::string path, std::uint64_t draft_id) {
        return Effect::Attachment{AttachmentRequest::Prepare{
            key, AttachmentSource::LocalFile{std::move(path)}, AttachmentKey{1, draft_id}}};
    }
};

TEST(AttachCommand, EveryForm) {
    // One row is one argument and its full outcome. `staged` has a default so that rows without a
    // Prepare can leave it out.
    struct Case {
        std::string_view argument;
        std::string_view status;       // "" when it succeeds without a status
        std::string_view effects;      // the kinds of the effects
        std::string_view staged = "";  // the path of a LocalFile prepared
    };
    // Quotes around a path are removed and backslashes inside them are kept. The extension decides
    // the file type without regard to case, so "my cat.JPEG" passes, while "/pics/png" fails
    // because its name has no extension. The https row ends in .png and still gets the text about
    // local paths, so a URL is told apart from a file of the wrong type.
    const Case cases[] = {
        {"",
         "Usage: /attach <path>, /attach clipboard, /attach preview, /attach clear, or /attach "
         "retry",
         ""},
        {"clear", "", ""},
        {"retry", "No attachment to retry", ""},
        {"preview", "No prepared attachment", ""},
        {"clipboard", "", "PasteClipboard"},
        {"/pics/cat.png", "", "Prepare", "/pics/cat.png"},
        {"'/pics/my cat.JPEG'", "", "Prepare", "/pics/my cat.JPEG"},
        {"\"C:\\pics\\a.webp\"", "", "Prepare", "C:\\pics\\a.webp"},
        {"'/pics/cat.png", "Unclosed attachment path quote", ""},
        {"https://example.com/a.png", "Expected a local image file path", ""},
        {"/pics/notes.txt", "Choose a PNG, JPEG, WebP, or GIF file", ""},
        {"/pics/png", "Choose a PNG, JPEG, WebP, or GIF file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A new rig for each row keeps a draft of one row from being replaced by the next, and
        // makes the first draft id 1, which the checks below rely on.
        AttachRig r;
        Effects effects;
        const Result<void> done = app::run_attach_command(r.app(), c.argument, effects);
        // Success is mapped to an empty string so that one column covers both outcomes.
        EXPECT_EQ(done ? std::string() : done.error(), c.status);
        EXPECT_EQ(effect_kinds(effects), c.effects) << describe(effects);
        if (!c.staged.empty()) {
            EXPECT_EQ(effects.back(), r.prepare(kGeneral, std::string(c.staged), 1));
        }
        // The pointer is null for an empty list or another kind of effect, so this check applies
        // to the clipboard row alone.
        if (const auto* paste =
                effects.empty() ? nullptr : effects[0].get_if<Effect::PasteClipboard>()) {
            EXPECT_EQ(*paste, (Effect::PasteClipboard{kGeneral, 1, false}));
        }
    }
}

TEST(AttachCommand, PreviewOpensTheViewerOnAPreparedDraft) {
    AttachRig r;
    const std::uint64_t id = r.attached();
    // The draft is already prepared here, so the refusal can come from the image setting alone.
    r.app().images.enabled = false;
    r.command("/attach preview");
    EXPECT_EQ(r.status(), "Image previews are disabled");
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    r.app().images.enabled = true;
    r.command("/attach preview");
    // The link is spelled out here, while the click below is checked against draft_link(id).
    // Together they pin the text format of the link as well as the function that builds it.
    EXPECT_EQ(r.app().overlay.current,
              Overlay(Overlay::Image{"lorvane-draft:" + std::to_string(id)}));

    // The draft bar's control opens only the current conversation's draft.
    app::set_overlay(r.app(), Overlay::None{});
    // No draft has the id after this one, so the click must leave the overlay closed.
    r.h.click(app::ClickTarget::DraftPreview{id + 1});
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    r.h.click(app::ClickTarget::DraftPreview{id});
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::Image{app::draft_link(id)}));
}

TEST(AttachPath, RefusalsAndTheTwoFourDraftTexts) {
    AttachRig r;
    r.app().connection.capabilities.clear();
    EXPECT_EQ(r.command("/attach /a.png"), Effects{});
    EXPECT_EQ(r.status(), "Connect to a server with attachment support first");
    r.app().connection.capabilities = {"attachments"};
    // From here on attach_path is called directly, which returns the refusal as an error instead
    // of putting it in the status line.
    r.app().conversations.current.reset();
    Effects effects;
    EXPECT_EQ(app::attach_path(r.app(), "/a.png", effects).error(), "Choose a room or DM first");
    r.app().conversations.current = kGeneral;
    // Reserving already counts as being sent, before any upload has begun. Replacing the draft now
    // would pull it away from a reservation under way.
    r.app().attachments.drafts[kGeneral].state = DraftState::Reserving;
    EXPECT_EQ(app::attach_path(r.app(), std::nullopt, effects).error(),
              "An attachment is already being sent in this conversation");
    EXPECT_TRUE(effects.empty());

    // Four other conversations hold drafts: /attach and a clipboard image say it differently.
    r.app().attachments.drafts.clear();
    // Indexing the map creates a default draft for each room. The map was cleared first, so these
    // are exactly four and the current room, kGeneral, would be the fifth.
    for (std::uint64_t room : {20, 21, 22, 23})
        r.app().attachments.drafts[ConversationKey::Room{room}];
    EXPECT_EQ(r.command("/attach clipboard"), Effects{});
    EXPECT_EQ(r.status(),
              "Four conversations already have attachment drafts; send or clear one first");
    // One pixel of four bytes, the smallest image that matches its stated size of 1 by 1. It
    // arrives for kGeneral, which holds no draft, so the limit applies.
    EXPECT_EQ(r.h.event(app::AppEvent::ClipboardImage{kGeneral, {{0, 0, 0, 0}, 1, 1}, 1}),
              Effects{});
    EXPECT_EQ(r.status(), "Four conversations already have attachment drafts");
    // One of the four may replace its own draft.
    r.app().conversations.current = ConversationKey::Room{20};
    // The limit counts conversations with drafts, so room 20 can swap its own without going over
    // it. The old preparation is cancelled before the new one starts, and the count stays at four.
    const Effects replaced = r.command("/attach /b.png");
    EXPECT_EQ(effect_kinds(replaced), "Cancel Prepare");
    EXPECT_EQ(r.app().attachments.drafts.size(), 4u);
}

TEST(AttachIfImagePath, PastedAndSubmittedPaths) {
    struct Case {
        std::string_view text;
        bool attached;
    };
    // What attaches is one whole absolute path to an image: with a drive letter and either slash,
    // a network share, or quoted when it has spaces. Outer blanks are ignored. "C:x.png" has a
    // drive but no root and stays text, as do bare names, an unclosed quote and a path inside a
    // sentence.
    const Case cases[] = {
        {"C:\\x.png", true},
        {"  c:/pics/x.GIF  ", true},
        {"\\\\server\\share\\x.jpg", true},
        {"\\\\?\\C:\\x.webp", true},
        {"\"C:\\my pics\\x.jpeg\"", true},
        {"/home/me/x.png", true},  // an absolute path of this system
        {"/attach C:\\x.png", false},
        {"/giphy C:\\x.png", false},
        {"x.png", false},
        {"pics\\x.png", false},
        {"C:x.png", false},
        {"C:\\x.txt", false},
        {"C:\\x", false},
        {"//x.png", false},
        {"https://example.com/x.png", false},
        {"'C:\\x.png", false},
        {"look at C:\\x.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AttachRig r;
        const Effects pasted = r.h.paste(std::string(c.text));
        EXPECT_EQ(effect_kinds(pasted), c.attached ? "Prepare" : "");
        // A path that attaches never reaches the composer; anything else is inserted unchanged.
        EXPECT_EQ(r.app().composer.field.text(), c.attached ? "" : c.text);

        // Submitting gets its own rig, so the draft made by the paste cannot influence it. The
        // text is set directly because pasting it would already consume the path.
        AttachRig s;
        s.app().composer.field.set_text(c.text);
        const Effects submitted = s.h.enter();
        // "/attach <path>" attaches as the command it is.
        const bool by_command = c.text.starts_with("/attach ");
        // The start of the list is compared, not the whole, because a row that stays text may
        // produce effects of its own when submitted. "/attach C:\x.png" is false in the table for
        // pasting, yet gives a Prepare here.
        EXPECT_EQ(effect_kinds(submitted).starts_with("Prepare"), c.attached || by_command)
            << describe(submitted);
        if (c.attached) EXPECT_EQ(s.app().composer.field.text(), "");
    }

    // A path that cannot be attached is still consumed, and says why.
    AttachRig r;
    r.app().attachments.drafts[kGeneral].state = DraftState::Uploading;
    EXPECT_EQ(r.h.paste("C:\\x.png"), Effects{});
    EXPECT_EQ(r.app().composer.field.text(), "");
    EXPECT_EQ(r.status(), "An attachment is already being sent in this conversation");
    EXPECT_TRUE(r.app().notices.status->error);
}

TEST(SendDraft, Refusals) {
    AttachRig r;
    Effects effects;
    EXPECT_EQ(app::send_draft(r.app(), "", false, std::nullopt, effects).error(),
              "No attachment selected");
    const std::uint64_t id = r.attached();
    // The context names the draft the GIF was chosen for. With id + 1 it no longer matches the
    // current draft, so the send is refused rather than sending a different picture.
    EXPECT_EQ(
        app::send_draft(r.app(), "", false, app::GifSendContext{std::nullopt, id + 1}, effects)
            .error(),
        "The GIF preview was replaced; choose the GIF again");
    // The limit is inclusive: six bytes are refused and five go through.
    r.app().connection.max_message_bytes = 5;
    EXPECT_EQ(app::send_draft(r.app(), "123456", false, std::nullopt, effects).error(),
              "Attachment caption is too long");
    EXPECT_TRUE(app::send_draft(r.app(), "12345", false, std::nullopt, effects));
    // A single kind in the list also shows that the refusals above, which share `effects`, added
    // nothing to it.
    EXPECT_EQ(effect_kinds(effects), "ReserveAttachment");

    AttachRig q;
    q.attached();
    q.app().conversations.current.reset();
    EXPECT_EQ(app::send_draft(q.app(), "", false, std::nullopt, effects).error(),
              "Choose a conversation first");
    // The conversation is still unset, yet the connection text is given, so the connection is
    // checked before the conversation.
    q.app().connection.phase = app::ConnectionPhase::Connecting{};
    EXPECT_EQ(app::send_draft(q.app(), "", false, std::nullopt, effects).error(),
              "Not connected to a server with attachment support");
}

TEST(SendDraft, CaptionReplyTargetAndTheComposerAfterTheUpload) {
    AttachRig r;
    const std::uint64_t id = r.attached(300);
    const app::ReplyTarget reply{"bob", "look", 41};
    r.app().composer.reply_target = reply;
    r.app().composer.field.set_text("a cat");
    const Effects sent = r.network.deliver(r.h, r.h.enter());
    // 300 is the file size given to attached(), and 41 is the message id of the reply target. Both
    // must reach the server with the reservation, as the upload itself comes later.
    const ClientRequest reserve =
        ClientRequest::ReserveAttachment{kGeneralTarget, "a.png", 300, "a cat", 41};
    EXPECT_EQ(requests_in(sent), std::vector<ClientRequest>{reserve});
    const app::AttachmentDraft& draft = *app::current_draft(r.app());
    EXPECT_EQ(draft.caption, "a cat");
    // The draft keeps the composer's text and reply target as they were at the send. After the
    // upload they are compared with the composer, to tell what was sent from what was typed since.
    EXPECT_EQ(draft.composer_text, "a cat");
    EXPECT_EQ(draft.reply, reply);
    EXPECT_TRUE(draft.clear_composer);
    // The composer keeps its text until the upload is through.
    EXPECT_EQ(r.app().composer.field.text(), "a cat");

    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("t", 300)));
    // Taken before the upload ends, the size serves twice: to show that exactly one entry is
    // added, and as the index of that entry.
    const std::size_t history = r.app().composer.field.history_size();
    r.h.event(uploaded_event(1, id, {}));
    EXPECT_EQ(r.app().composer.field.text(), "");
    ASSERT_EQ(r.app().composer.field.history_size(), history + 1);
    EXPECT_EQ(r.app().composer.field.history_entry(history), "a cat");
    EXPECT_EQ(r.app().composer.reply_target, std::nullopt);
    EXPECT_EQ(r.status(), "Attachment sent to #general");

    // Text typed meanwhile stays, but the reply target sent goes.
    AttachRig q;
    const std::uint64_t second = q.attached(300);
    q.app().composer.reply_target = reply;
    q.app().composer.field.set_text("caption");
    q.network.deliver(q.h, q.h.enter());
    q.network.deliver(q.h, q.network.reply(q.h, q.network.last(), attachment_ticket("t", 300)));
    // The composer now differs from the stored "caption", so the finished upload must not clear
    // it. The reply target is unchanged since the send and is removed on its own.
    q.app().composer.field.set_text("something new");
    q.h.event(uploaded_event(1, second, {}));
    EXPECT_EQ(q.app().composer.field.text(), "something new");
    EXPECT_EQ(q.app().composer.reply_target, std::nullopt);
}

TEST(SendDraft, AnUploadForAnotherConversationClearsItsSavedComposer) {
    AttachRig r;
    const std::uint64_t id = r.attached(300);
    r.app().composer.field.set_text("for general");
    r.network.deliver(r.h, r.h.enter());
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("t", 300)));
    Effects effects;
    // Switching rooms during the upload moves the text of kGeneral into the saved composers, so
    // clearing the open composer would miss it.
    app::open_conversation(r.app(), kRandom, effects);
    ASSERT_EQ(r.app().composer.saved.at(kGeneral).composer.text(), "for general");
    r.h.event(uploaded_event(1, id, {}));
    EXPECT_EQ(r.app().composer.saved.at(kGeneral).composer.text(), "");
    EXPECT_EQ(r.status(), "Attachment sent to #general");
}

TEST(SendDraft, RetryUsesWhatTheLastSendStored) {
    AttachRig r;
    const std::uint64_t id = r.attached(300);
    r.app().composer.reply_target = app::ReplyTarget{"bob", "look", 41};
    r.app().composer.field.set_text("first caption");
    r.network.deliver(r.h, r.h.enter());
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), error(3, "busy")));
    ASSERT_EQ(app::current_draft(r.app())->state, DraftState::Failed);
    // With the composer's reply target gone, the 41 expected below can come from the draft alone.
    r.app().composer.reply_target.reset();
    const Effects retried = r.command("/attach retry");
    const ClientRequest reserve =
        ClientRequest::ReserveAttachment{kGeneralTarget, "a.png", 300, "first caption", 41};
    EXPECT_EQ(requests_in(retried), std::vector<ClientRequest>{reserve});
    // A retry sends the same draft again instead of making a new one, so its id and its order to
    // clear the composer survive the failure.
    EXPECT_EQ(app::current_draft(r.app())->draft_id, id);
    EXPECT_TRUE(app::current_draft(r.app())->clear_composer);
}

TEST(DraftIntents, AFailedHandOverDoesNotShiftThePairing) {
    AttachRig r;
    r.attached(300);
    // The effects are held back, not delivered. The intent is queued when the request is made, so
    // both intents wait in `fifo` before the network has seen either request.
    Effects general_send = r.h.enter();
    r.app().conversations.current = kRandom;
    r.attached(500);
    Effects random_send = r.h.enter();
    ASSERT_EQ(r.app().attachments.intents.fifo.size(), 2u);

    // The newer reservation cannot be handed over; the older one is numbered afterwards.
    r.network.refuse(r.h, *random_send.back().get_if<Effect::Request>());
    EXPECT_EQ(r.app().attachments.drafts.at(kRandom).state, DraftState::Failed);
    EXPECT_EQ(r.app().attachments.drafts.at(kRandom).message,
              "Network queue is full; request was not sent.");
    EXPECT_EQ(r.app().attachments.drafts.at(kGeneral).state, DraftState::Reserving);
    r.network.deliver(r.h, general_send);
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("t", 300)));
    EXPECT_EQ(r.app().attachments.drafts.at(kGeneral).state, DraftState::Uploading);
    EXPECT_TRUE(r.app().attachments.intents.fifo.empty());
    EXPECT_FALSE(r.app().attachments.intents.held.has_value());

    // Another request kind leaves the intents alone.
    r.app().attachments.intents.push(app::AttachmentIntent::Download{"u", 1, std::string(32, 'a')});
    // The queued intent is for the id of 32 'a' and this request for 32 'b', so neither it nor the
    // Ping may take the intent away.
    app::discard_unsent_request(r.app(), ClientRequest::DownloadAttachment{std::string(32, 'b')});
    app::discard_unsent_request(r.app(), ClientRequest::Ping{});
    EXPECT_EQ(r.app().attachments.intents.fifo.size(), 1u);
    EXPECT_FALSE(r.app().attachments.intents.held.has_value());
}

TEST(DraftPreparation, LateResultsAreDroppedAndTheBudgetIsShared) {
    AttachRig r;
    r.command("/attach /a.png");
    r.command("/attach clear");
    // The clear removed draft 1, and its late result must not bring it back.
    r.h.event(prepared_event(kGeneral, 1, 1, prepared_of(4, 4)));
    EXPECT_TRUE(r.app().attachments.drafts.empty());

    r.command("/attach /a.png");  // draft 2
    r.command("/attach /b.png");  // draft 3 replaces it
    r.h.event(prepared_event(kGeneral, 1, 2, prepared_of(4, 4)));
    EXPECT_EQ(app::current_draft(r.app())->state, DraftState::Preparing);
    // The draft id is right this time and the session is wrong, so both parts have to match.
    r.h.event(prepared_event(kGeneral, 0, 3, prepared_of(4, 4)));  // an older session
    EXPECT_EQ(app::current_draft(r.app())->state, DraftState::Preparing);

    // 40 MiB here, then 40 MiB in another conversation: over the shared 64 MiB.
    r.h.event(prepared_event(kGeneral, 1, 3, prepared_of(4096, 2560)));
    EXPECT_EQ(app::current_draft(r.app())->state, DraftState::Attached);
    r.app().conversations.current = kRandom;
    r.command("/attach /c.png");
    const std::uint64_t other = app::current_draft(r.app())->draft_id;
    // 4096 x 2560 pixels at 4 bytes are 41,943,040 bytes, or 40 MiB. The first draft fits alone;
    // with this one the sum is 80 MiB, and the newcomer fails while the first is kept.
    r.h.event(prepared_event(kRandom, 1, other, prepared_of(4096, 2560)));
    EXPECT_EQ(app::current_draft(r.app())->state, DraftState::Failed);
    EXPECT_EQ(app::current_draft(r.app())->message,
              "Attachment previews exceed the 64 MiB draft memory budget; send or clear another "
              "draft first");
    // The failed draft stays to show its message but lets go of its pixels.
    EXPECT_EQ(app::current_draft(r.app())->prepared, nullptr);
}

TEST(DraftPreviews, LinksPauseAndTheViewerOfASentDraft) {
    AttachRig r;
    const attachments::SharedPrepared gif = animated_of("a.gif", 300);
    const std::uint64_t id = r.attached(300, gif);
    const std::string link = app::draft_link(id);
    // A leading plus is accepted in the number. The comparison is by pointer: the lookup gives the
    // very object the draft shares, not a copy.
    EXPECT_EQ(app::find_draft_preview(r.app(), "lorvane-draft:+" + std::to_string(id)), gif.get());
    EXPECT_EQ(app::find_draft_preview(r.app(), "lorvane-draft:" + std::to_string(id + 1)), nullptr);
    EXPECT_EQ(app::draft_preview_image(r.app(), link), gif->animation);

    // The return value is the new state, so the first call gives true for paused and the second
    // gives false.
    EXPECT_TRUE(app::toggle_preview_pause(r.app(), link));
    EXPECT_TRUE(app::draft_preview_state(r.app(), link));
    EXPECT_FALSE(app::toggle_preview_pause(r.app(), link));
    EXPECT_FALSE(app::draft_preview_state(r.app(), link));
    // A link without a readable number is a cache link.
    EXPECT_FALSE(app::toggle_preview_pause(r.app(), "lorvane-draft:-1"));
    EXPECT_FALSE(app::draft_preview_state(r.app(), "lorvane-draft:-1"));

    // A still preview has nothing to pause.
    AttachRig still;
    const std::uint64_t still_id = still.attached();
    EXPECT_FALSE(app::toggle_preview_pause(still.app(), app::draft_link(still_id)));
    EXPECT_EQ(app::draft_preview_image(still.app(), app::draft_link(still_id)), nullptr);

    // The viewer on the draft closes when the draft is sent.
    r.command("/attach preview");
    ASSERT_EQ(r.app().overlay.current, Overlay(Overlay::Image{link}));
    Effects effects;
    ASSERT_TRUE(app::send_draft(r.app(), "", false, std::nullopt, effects));
    // The send has only filled `effects`; delivering them numbers the reservation, so that the
    // ticket can answer it. The viewer is checked once the upload is reported, when the draft is
    // gone.
    r.network.deliver(r.h, effects);
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("t", 300)));
    r.h.event(uploaded_event(1, id, {}));
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    // Its link now names nothing.
    EXPECT_EQ(app::request_image_preview(r.app(), link, effects).error(),
              "This attachment draft is no longer available");
}

}  // namespace
}  // namespace lorvane::apptest
