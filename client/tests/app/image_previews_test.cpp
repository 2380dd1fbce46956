// Image preview actions: /image and the message keys, clicks on image links, attachment
// downloads through the server, and what a session end does to downloads in flight.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/previews.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using app::Overlay;
using images::PreviewState;
using protocol::ClientRequest;
using protocol::ConversationKey;

const ConversationKey kGeneral = ConversationKey::Room{1};
const std::string kPng = "https://img.example.com/cat.png";
const std::string kGif1 = "https://img.example.com/a.gif";
const std::string kGif2 = "https://img.example.com/b.gif";
// The middle part is kAttachmentId, which the download request must carry on its own. The file
// name is percent-encoded: %2E is a dot, so it reads cat.png.
const std::string kAttachment = "lorvane://attachment/0123456789abcdef0123456789abcdef/cat%2Epng";
const std::string kAttachmentId = "0123456789abcdef0123456789abcdef";

images::DecodedImage still_image() {
    images::RgbaImage image;
    image.width = 2;
    image.height = 2;
    // Two by two pixels at four bytes each make 16 bytes.
    image.pixels.resize(16);
    return images::DecodedImage::Still{std::move(image)};
}

// Two frames, so that there is something to animate and to pause.
images::DecodedImage animated_image() {
    images::Animation animation;
    for (int i = 0; i < 2; ++i) {
        auto frame = std::make_shared<images::RgbaImage>();
        frame->width = 2;
        frame->height = 2;
        frame->pixels.resize(16);
        animation.frames.push_back(frame);
        // End times count from the start of the animation and rise: 100 for the first frame, 200
        // for the second. They are not the length of each frame.
        animation.ends_ms.push_back(100 * (i + 1));
    }
    return images::DecodedImage::Animated{std::move(animation)};
}

// A room with three messages to choose from: 10 has no link, 11 one still image, 12 an attachment,
// a still image and a GIF in that order. The order matters, as the tests depend on which link of a
// message a key picks.
class PreviewRig : public RoomRig {
public:
    PreviewRig() : RoomRig({"attachments"}) {
        // A reference, so the lines go straight into the App's first room without passing through
        // server events.
        app::RoomEntry& general = h.app().conversations.rooms[0];
        general.view.lines.push_back(
            app::ConversationLine::Message{record(10, "bob", "no images")});
        general.view.lines.push_back(
            app::ConversationLine::Message{record(11, "bob", "see " + kPng)});
        general.view.lines.push_back(app::ConversationLine::Message{
            record(12, "bob", kAttachment + " " + kPng + " " + kGif1)});
    }

    // Sets the selection directly, then presses the key. The effects pass through the fake
    // network, so a download request among them is numbered and can be answered through
    // network.last().
    Effects select_and_key(std::uint64_t message_id, char32_t ch) {
        app().conversations.selected_message_id = message_id;
        return network.deliver(h, h.key(term::char_key(ch)));
    }
    // The image worker's answer to a request of these effects.
    void load(const Effects& effects, images::DecodedImage image) {
        // Answers the first image request only, echoing its URL and id so that the cache can match
        // the reply. The image is moved into that reply, so the loop must not go on to another.
        for (const Effect& effect : effects) {
            if (const auto* fetch = effect.get_if<Effect::Image>()) {
                h.event(app::AppEvent::Image{images::ImagePreviewReply{
                    fetch->request.url, fetch->request.request_id, std::move(image)}});
                return;
            }
        }
        ADD_FAILURE() << "no image request in " << describe(effects);
    }
    // Null when the cache has no entry for the link. Tests look the state up again after each
    // event instead of holding on to the pointer.
    const PreviewState* preview(std::string_view url) const {
        return h.app().images.previews.get(url);
    }
};

// The command, the click and the key must each refuse with the same status and leave the cache
// empty.
TEST(ImagePreviews, DisabledPreviewsRefuseEveryWayIn) {
    PreviewRig r;
    r.app().images.enabled = false;
    constexpr std::string_view kDisabled = "Image previews are disabled by LORVANE_IMAGE_PROTOCOL";
    EXPECT_EQ(r.command("/image " + kPng), Effects{});
    EXPECT_EQ(r.status(), kDisabled);
    // Cleared between the attempts, or the text left by one would satisfy the check of the next.
    r.app().notices.status.reset();
    EXPECT_EQ(r.h.click(app::ClickTarget::ImagePreview{11, kPng}), Effects{});
    EXPECT_EQ(r.status(), kDisabled);
    // The click still selects its message, although the preview is refused.
    EXPECT_EQ(r.app().conversations.selected_message_id, 11u);
    r.app().notices.status.reset();
    EXPECT_EQ(r.select_and_key(11, U'i'), Effects{});
    EXPECT_EQ(r.status(), kDisabled);
    EXPECT_TRUE(r.app().images.previews.entries().empty());
}

TEST(ImagePreviews, TheImageKeyLoadsFirstAndOpensOnceLoaded) {
    PreviewRig r;
    // Message 10 has no link, so the key only explains itself in the status.
    EXPECT_EQ(r.select_and_key(10, U'i'), Effects{});
    EXPECT_EQ(r.status(), "Select a message with an image URL first");

    // The first press only loads: the entry is Loading and the viewer stays closed. It takes
    // another press after the image has arrived to open it.
    const Effects loading = r.select_and_key(11, U'i');
    EXPECT_EQ(loading, (Effects{Effect::Image{images::ImagePreviewRequest{kPng, 1}}}));
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
    ASSERT_NE(r.preview(kPng), nullptr);
    EXPECT_TRUE(r.preview(kPng)->is<PreviewState::Loading>());
    // Asking again while it loads asks nothing more.
    EXPECT_EQ(r.select_and_key(11, U'i'), Effects{});

    r.load(loading, still_image());
    EXPECT_TRUE(r.preview(kPng)->is<PreviewState::Still>());
    // The capital letter works like the small one.
    EXPECT_EQ(r.select_and_key(11, U'I'), Effects{});
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::Image{kPng}));
}

TEST(ImagePreviews, PauseTakesTheViewerOrTheFirstAnimatedLinkOfTheMessage) {
    PreviewRig r;
    // Message 12 links an attachment, a still image and, third, a GIF; only the GIF animates.
    for (const std::string& url : {kPng, kGif1}) {
        // Fresh on each pass, because load answers the first image request it finds and would
        // otherwise answer the first link again.
        Effects effects;
        ASSERT_TRUE(app::request_image_preview(r.app(), url, effects));
        r.load(effects, url == kGif1 ? animated_image() : still_image());
    }
    // Message 11 has a loaded image, but a still one, so there is nothing to pause.
    EXPECT_EQ(r.select_and_key(11, U'p'), Effects{});
    EXPECT_EQ(r.status(), "Select or open a loaded GIF first");
    // The attachment was never loaded and the PNG is still, so the choice falls on the third link.
    r.select_and_key(12, U'p');
    EXPECT_TRUE(r.app().images.previews.is_paused(kGif1));
    Effects effects;
    // Pause is a toggle: the same message is still selected, so this second call resumes the GIF.
    ASSERT_TRUE(app::run_image_command(r.app(), "pause", effects));
    EXPECT_FALSE(r.app().images.previews.is_paused(kGif1));

    // With the viewer open, its link is paused whatever is selected.
    r.app().conversations.selected_message_id = 11;
    // The GIF is already in the cache, so the command opens the viewer without a new request;
    // effects is still empty at the end.
    ASSERT_TRUE(app::run_image_command(r.app(), kGif1, effects));
    ASSERT_EQ(r.app().overlay.current, Overlay(Overlay::Image{kGif1}));
    // Message 11 has no GIF, so this can only succeed through the open viewer.
    ASSERT_TRUE(app::run_image_command(r.app(), "pause", effects));
    EXPECT_TRUE(r.app().images.previews.is_paused(kGif1));
    EXPECT_TRUE(effects.empty());

    // What counts is the loaded state, not the ending of the URL: kGif2 was never loaded and is
    // passed over for kGif1.
    EXPECT_EQ(app::first_animated_url(std::vector<std::string>{kPng, kGif2, kGif1},
                                      r.app().images.previews),
              kGif1);
    EXPECT_EQ(app::first_animated_image(r.app().images.previews, "only " + kPng), std::nullopt);
}

TEST(ImagePreviews, ImageCommandLinksAndClear) {
    PreviewRig r;
    Effects effects;
    // Plain http and a loopback address are turned down before a request is made or the viewer
    // opens.
    EXPECT_FALSE(app::run_image_command(r.app(), "http://img.example.com/cat.png", effects));
    EXPECT_FALSE(app::run_image_command(r.app(), "https://127.0.0.1/cat.png", effects));
    EXPECT_TRUE(effects.empty());
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));

    // A direct link loads and the viewer opens on it at once.
    ASSERT_TRUE(app::run_image_command(r.app(), kGif2, effects));
    // Unlike the image key, the command does not wait for the image before it opens the viewer.
    EXPECT_EQ(effects, (Effects{Effect::Image{images::ImagePreviewRequest{kGif2, 1}}}));
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::Image{kGif2}));
    // A third load while two are loading is refused by the cache.
    ASSERT_TRUE(app::request_image_preview(r.app(), kPng, effects));
    // kGif2 and kPng are both unanswered, so this is the third. The refusal comes back as the
    // call's error.
    EXPECT_EQ(app::request_image_preview(r.app(), kGif1, effects).error(),
              "Two images are already loading");

    // Clearing drops entries that are still loading too, and closes the viewer, whose link has
    // just gone.
    ASSERT_TRUE(app::run_image_command(r.app(), "clear", effects));
    EXPECT_TRUE(r.app().images.previews.entries().empty());
    EXPECT_EQ(r.app().overlay.current, Overlay(Overlay::None{}));
}

TEST(ImagePreviews, ClickingALinkOfAMessage) {
    PreviewRig r;
    // A link the message does not have, or a message not in the conversation: nothing.
    EXPECT_EQ(r.h.click(app::ClickTarget::ImagePreview{11, kGif1}), Effects{});
    EXPECT_EQ(r.h.click(app::ClickTarget::ImagePreview{99, kPng}), Effects{});
    EXPECT_EQ(r.app().conversations.selected_message_id, std::nullopt);
    EXPECT_TRUE(r.app().images.previews.entries().empty());

    // The PNG is the second link of message 12, behind an attachment. An image request instead of
    // a server request shows that the clicked link was taken, not the first.
    const Effects clicked = r.h.click(app::ClickTarget::ImagePreview{12, kPng});
    EXPECT_EQ(effect_kinds(clicked), "Image") << describe(clicked);
    EXPECT_EQ(r.app().conversations.selected_message_id, 12u);
}

TEST(ImagePreviews, AttachmentLinksAreDownloadedThroughTheServer) {
    PreviewRig r;
    // Without the capability the call itself still succeeds. The failure is recorded in the
    // preview, and nothing is sent.
    r.app().connection.capabilities.clear();
    Effects effects;
    ASSERT_TRUE(app::request_image_preview(r.app(), kAttachment, effects));
    EXPECT_TRUE(effects.empty());
    ASSERT_NE(r.preview(kAttachment), nullptr);
    ASSERT_TRUE(r.preview(kAttachment)->is<PreviewState::Failed>());
    EXPECT_EQ(r.preview(kAttachment)->get_if<PreviewState::Failed>()->error,
              "This server does not support attachment downloads");

    // Removes the failed entry, so the second half starts from an empty cache.
    r.app().images.previews.clear();
    r.app().connection.capabilities = {"attachments"};
    // The key takes the first link of message 12, the attachment. It goes out as a server request
    // for the bare id, not as an image request.
    const Effects asked = r.select_and_key(12, U'i');
    EXPECT_EQ(requests_in(asked),
              std::vector<ClientRequest>{ClientRequest::DownloadAttachment{kAttachmentId}});
    // Read while the entry is Loading, the state that holds it. This id ties together the preview,
    // the download and its result.
    const std::uint64_t preview_id =
        r.preview(kAttachment)->get_if<PreviewState::Loading>()->request_id;
    const Effects handed = r.network.deliver(
        r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("dl", 900)));
    ASSERT_EQ(effect_kinds(handed), "Download") << describe(handed);
    const auto& download = std::get<attachments::AttachmentRequest::Download>(
        handed[0].get_if<Effect::Attachment>()->request.value);
    EXPECT_EQ(download.url, kAttachment);
    EXPECT_EQ(download.preview_request_id, preview_id);
    EXPECT_EQ(download.session, 1u);
    EXPECT_EQ(download.size, 900u);
    // The download is listed under its preview id from the ticket until its result arrives.
    EXPECT_EQ(r.app().attachments.downloads.at(preview_id),
              std::make_pair(kAttachment, preview_id));

    // A result of another session is dropped; the session's own completes the preview.
    r.h.event(app::AppEvent::Attachment{
        attachments::AttachmentEvent::Downloaded{kAttachment, still_image(), preview_id, 0}});
    EXPECT_TRUE(r.preview(kAttachment)->is<PreviewState::Loading>());
    // Differs from the event before only in the last field, session 1 instead of 0. It turns the
    // preview into a still image and takes the download off the list.
    r.h.event(app::AppEvent::Attachment{
        attachments::AttachmentEvent::Downloaded{kAttachment, still_image(), preview_id, 1}});
    EXPECT_TRUE(r.preview(kAttachment)->is<PreviewState::Still>());
    EXPECT_TRUE(r.app().attachments.downloads.empty());
}

TEST(ImagePreviews, AFailedOrRefusedDownloadRequestFailsItsPreview) {
    PreviewRig r;
    // A different id from kAttachment, so the two links have separate previews and requests.
    const std::string other = "lorvane://attachment/ffffffffffffffffffffffffffffffff/b%2Epng";
    Effects effects;
    ASSERT_TRUE(app::request_image_preview(r.app(), kAttachment, effects));
    ASSERT_TRUE(app::request_image_preview(r.app(), other, effects));
    ASSERT_EQ(requests_in(effects).size(), 2u);
    // The first is numbered and refused by the server; the second never leaves.
    r.network.deliver(r.h, Effects{effects[0]});
    // The server's text becomes the preview's error word for word.
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), error(4, "no such attachment")));
    EXPECT_EQ(r.preview(kAttachment)->get_if<PreviewState::Failed>()->error, "no such attachment");
    r.network.refuse(r.h, *effects[1].get_if<Effect::Request>());
    EXPECT_EQ(r.preview(other)->get_if<PreviewState::Failed>()->error,
              "Network queue is full; request was not sent.");
    // Each way of failing must settle the intent kept for its request, or it would stay
    // outstanding with no answer to come.
    EXPECT_EQ(r.app().attachments.intents.outstanding(), 0u);
}

TEST(ImagePreviews, ASessionEndFailsDownloadsInFlight) {
    PreviewRig r;
    const std::string other = "lorvane://attachment/ffffffffffffffffffffffffffffffff/b%2Epng";
    Effects effects;
    // One download is handed to the service, the other still waits for its ticket.
    ASSERT_TRUE(app::request_image_preview(r.app(), kAttachment, effects));
    // Hands the first request over and leaves effects empty. Otherwise the delivery after the next
    // request would send the first one a second time.
    r.network.deliver(r.h, std::exchange(effects, {}));
    r.network.deliver(r.h, r.network.reply(r.h, r.network.last(), attachment_ticket("dl", 900)));
    ASSERT_TRUE(app::request_image_preview(r.app(), other, effects));
    r.network.deliver(r.h, effects);
    // Only the download whose ticket has arrived is listed; the other exists so far only as an
    // open request.
    ASSERT_EQ(r.app().attachments.downloads.size(), 1u);

    // One event ends both, but each preview's message tells how far it had come: the one handed to
    // the service did not complete, the other was never started. The single Reset is for the
    // service.
    const Effects ended = r.h.net(net::NetEvent::Disconnected{"gone", {}, 1});
    EXPECT_EQ(effect_kinds(ended), "Reset");
    EXPECT_EQ(r.preview(kAttachment)->get_if<PreviewState::Failed>()->error,
              "Disconnected before attachment download completed");
    EXPECT_EQ(r.preview(other)->get_if<PreviewState::Failed>()->error,
              "Disconnected before attachment download");
    EXPECT_TRUE(r.app().attachments.downloads.empty());
    EXPECT_EQ(r.app().attachments.intents.outstanding(), 0u);
}

// Scroll counts lines up from the bottom, so a preview that grows below the top line would push
// the visible text up unless scroll grows with it.
TEST(ImagePreviews, AGrowingPreviewBelowTheTopKeepsTheViewSteady) {
    PreviewRig r;
    r.app().frame.message_lines = 100;
    r.app().frame.message_rows = 20;
    // One slot at line 75, below the top line 100 - 20 - 10 = 70; 7 lines once loaded.
    r.h.geometry().view = [](const app::App& app, std::string_view link) {
        // Read from the cache at each call, so the slot's height changes the moment the image is
        // loaded.
        const PreviewState* state = app.images.previews.get(link);
        const bool loaded = state != nullptr && state->is<PreviewState::Still>();
        return std::vector<app::PreviewSlot>{{75, loaded ? 7u : 1u}};
    };
    for (const std::uint64_t scroll : {10u, 0u}) {
        SCOPED_TRACE(scroll);
        // Puts the slot back to one line, so that the second pass sees the same growth as the
        // first.
        r.app().images.previews.clear();
        r.app().conversations.rooms[0].view.scroll = scroll;
        Effects effects;
        ASSERT_TRUE(app::request_image_preview(r.app(), kPng, effects));
        r.load(effects, still_image());
        // The slot grows by 7 - 1 = 6 lines. Scrolled up by 10, the view moves to 16, and the top
        // line stays at 106 - 20 - 16 = 70. At 0 the view follows the bottom and must stay there.
        EXPECT_EQ(r.app().conversations.rooms[0].view.scroll, scroll == 0 ? 0u : 16u);
    }
}

}  // namespace
}  // namespace lorvane::apptest
