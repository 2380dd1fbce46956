/*
 * Checks the events built for requests that fail or are rejected, and the memory accounting of a
 * prepared attachment. A failure event must repeat the identifying fields of its request, so that
 * the receiver can match it to a conversation, draft or preview. Cancel and Reset yield no event.
 * The accounting part builds attachments by hand from blank images and checks that a frame shared
 * with the preview is counted once.
 */
#include "lorvane/attachments/records.hpp"

#include <gtest/gtest.h>

namespace lorvane::attachments {
namespace {

using protocol::ConversationKey;

// Widening to size_t before multiplying keeps the byte count from wrapping in 32 bits.
images::SharedImage image(std::uint32_t width, std::uint32_t height) {
    auto img = std::make_shared<images::RgbaImage>();
    img->width = width;
    img->height = height;
    img->pixels.resize(std::size_t{width} * height * 4);
    return img;
}

TEST(AttachmentFailureEvent, CarriesTheRequestsIdentityAndTheMessage) {
    const config::ServerEndpoint endpoint{"host", std::nullopt, 6667};
    const AttachmentRequest prepare = AttachmentRequest::Prepare{
        ConversationKey::Room{7}, AttachmentSource::LocalFile{"/tmp/a.png"}, AttachmentKey{3, 9}};
    auto event = attachment_failure_event(prepare, "busy");
    ASSERT_TRUE(event.has_value());
    const auto* prepared = event->get_if<AttachmentEvent::Prepared>();
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->conversation, ConversationKey(ConversationKey::Room{7}));
    EXPECT_EQ(prepared->key, (AttachmentKey{3, 9}));
    ASSERT_FALSE(prepared->result.ok());
    EXPECT_EQ(prepared->result.error(), "busy");

    event = attachment_rejected_event(
        AttachmentRequest::Upload{endpoint, protocol::SecretString("t"), nullptr, 3, 9, 10},
        std::string(kWorkerUnavailable));
    // An empty optional becomes a null pointer here, so a lost event fails the assertion below
    // instead of being dereferenced.
    const auto* uploaded = event ? event->get_if<AttachmentEvent::Uploaded>() : nullptr;
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->session, 3u);
    EXPECT_EQ(uploaded->draft_id, 9u);
    // A rejected upload never started, so there is no doubt about its delivery.
    EXPECT_FALSE(uploaded->delivery_unknown);
    EXPECT_EQ(uploaded->result.error(), "Attachment worker is unavailable or busy");

    event =
        attachment_failure_event(AttachmentRequest::Download{"lorvane://attachment/x", 5, endpoint,
                                                             protocol::SecretString("t"), 3, 10},
                                 "busy");
    const auto* downloaded = event ? event->get_if<AttachmentEvent::Downloaded>() : nullptr;
    ASSERT_NE(downloaded, nullptr);
    EXPECT_EQ(downloaded->url, "lorvane://attachment/x");
    EXPECT_EQ(downloaded->preview_request_id, 5u);
    EXPECT_EQ(downloaded->session, 3u);

    EXPECT_FALSE(attachment_failure_event(AttachmentRequest::Cancel{AttachmentKey{3, 9}}, "x"));
    EXPECT_FALSE(attachment_rejected_event(AttachmentRequest::Reset{}, "x"));
}

TEST(PreparedAttachment, DecodedBytesCountAFirstFrameSharedWithThePreviewOnce) {
    const auto first = image(10, 10);  // 400 bytes
    const auto second = image(10, 10);
    auto animation = std::make_shared<images::Animation>();
    animation->frames = {first, second};

    PreparedAttachment still{"a.png", nullptr, image(640, 360), nullptr};
    EXPECT_EQ(still.decoded_bytes(), 921'600u);
    // The preview is the first frame itself: 400 + 400 = 800 bytes.
    PreparedAttachment gif{"a.gif", nullptr, first, animation};
    EXPECT_EQ(gif.decoded_bytes(), 800u);
    // This preview is an image of its own, so its 5 x 5 x 4 = 100 bytes are added to the 800 of
    // the frames.
    PreparedAttachment separate{"a.gif", nullptr, image(5, 5), animation};
    EXPECT_EQ(separate.decoded_bytes(), 900u);

    // size() reports the encoded bytes and needs neither a preview nor an animation.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(123, 0);
    EXPECT_EQ((PreparedAttachment{"a.png", bytes, nullptr, nullptr}.size()), 123u);
}

}  // namespace
}  // namespace lorvane::attachments
