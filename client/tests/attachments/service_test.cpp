// The attachment service's concurrency: four operations at most, refusals queued in order,
// Cancel and Reset, and its end. Preparations of GIF links stand in for long operations: their
// download waits at a gate the test opens.
#include "lorvane/attachments/service.hpp"

#include <gtest/gtest.h>

#include "fake_download.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/runtime/task.hpp"
#include "operations.hpp"

namespace lorvane::attachments {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGifLink = "https://media.giphy.com/media/abc/giphy.gif";

// The draft number tells the operations of a test apart; the session stays 3, which is why the
// Cancel requests below name {3, draft}.
AttachmentRequest gif_prepare(std::uint64_t draft, std::string link = std::string(kGifLink)) {
    return AttachmentRequest::Prepare{protocol::ConversationKey::Room{7},
                                      AttachmentSource::GifLink{std::move(link), "cat.gif"},
                                      AttachmentKey{3, draft}};
}

// Used to occupy an event queue. Its draft id 999 is not used by the requests here, so it cannot
// pass for an answer to one.
AttachmentEvent dummy_event() {
    return AttachmentEvent::Uploaded{Result<void>{}, false, 0, 999};
}

// An event that is neither Prepared nor Uploaded is taken to be Downloaded and dereferenced
// without a check. That kind has no draft, so its preview request id is returned.
std::uint64_t draft_of(const AttachmentEvent& event) {
    if (const auto* prepared = event.get_if<AttachmentEvent::Prepared>())
        return prepared->key.draft_id;
    if (const auto* uploaded = event.get_if<AttachmentEvent::Uploaded>()) return uploaded->draft_id;
    return event.get_if<AttachmentEvent::Downloaded>()->preview_request_id;
}

std::string error_of(const AttachmentEvent& event) {
    if (const auto* prepared = event.get_if<AttachmentEvent::Prepared>()) {
        return prepared->result ? "" : prepared->result.error();
    }
    if (const auto* uploaded = event.get_if<AttachmentEvent::Uploaded>()) {
        return uploaded->result ? "" : uploaded->result.error();
    }
    const auto& downloaded = *event.get_if<AttachmentEvent::Downloaded>();
    return downloaded.result ? "" : downloaded.result.error();
}

// Runs the real service on a test clock against a fake download. A test sends requests, lets the
// runtime go idle and then looks at the events and at the fake's counters. The queues come before
// the task in the member order because the constructor body hands their ends to the service.
class ServiceTest : public testing::Test {
protected:
    explicit ServiceTest(std::size_t event_capacity = kEventQueueCapacity)
        : requests(runtime::make_queue<AttachmentRequest>(rt, kCommandQueueCapacity)),
          events(runtime::make_queue<AttachmentEvent>(rt, event_capacity)) {
        // Set before any request is sent, so that downloads stay pending and keep their places
        // occupied until the test lets them go.
        fake->gated = true;
        // The request receiver moves into the service, while the test keeps the request sender and
        // the event receiver. Resetting either of those is how the last tests end the service.
        service = runtime::spawn(
            rt, attachment_service(rt, std::move(requests.receiver), events.sender,
                                   {make_attachment_blocking_permits(rt),
                                    images::make_decode_permits(rt), fakes::download_from(fake)}));
        rt.run_until_idle();
    }
    ~ServiceTest() override {
        // Aborting and then running the runtime lets the service and its operations unwind while
        // the runtime, the queues and the fake still exist.
        service.abort();
        rt.run_until_idle();
    }

    void send(AttachmentRequest request) {
        ASSERT_TRUE(requests.sender.try_send(std::move(request)));
    }
    // Going idle first lets pending work reach the queue. The test clock does not advance here, so
    // deadlines do not expire by calling this.
    std::vector<AttachmentEvent> received() {
        rt.run_until_idle();
        std::vector<AttachmentEvent> out;
        while (auto e = events.receiver.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
    // Lets every gated download answer, now and later.
    void open_gate() {
        // Clearing the flag frees later downloads from waiting; closing the gate wakes those
        // already at it. Either one alone would leave some of them stuck.
        fake->gated = false;
        fake->gate.close();
    }

    runtime::Runtime rt{runtime::test_clock};
    std::shared_ptr<fakes::FakeDownloads> fake = std::make_shared<fakes::FakeDownloads>(rt);
    runtime::Queue<AttachmentRequest> requests;
    runtime::Queue<AttachmentEvent> events;
    runtime::Task<void> service;
};

// Four gated preparations fill the places, then one request of each kind is refused. The distinct
// numbers in the upload and the download show that each refusal copies the fields of its own
// request.
TEST_F(ServiceTest, AFifthRequestIsRefusedWithItsOwnFields) {
    for (std::uint64_t d = 1; d <= 4; ++d)
        send(gif_prepare(d));
    ASSERT_TRUE(received().empty());
    ASSERT_EQ(fake->started.size(), 4u);

    send(gif_prepare(5));
    send(AttachmentRequest::Upload{{}, "t", nullptr, 11, 12, 100});
    send(AttachmentRequest::Download{"lorvane://attachment/x/y.png", 21, {}, "t", 22, 100});
    const auto refused = received();
    ASSERT_EQ(refused.size(), 3u);
    const std::string too_many = "Too many attachment operations; try again shortly";

    const auto& prepared = *refused[0].get_if<AttachmentEvent::Prepared>();
    EXPECT_EQ(prepared.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{7}));
    EXPECT_EQ(prepared.key, (AttachmentKey{3, 5}));
    EXPECT_EQ(prepared.result.error(), too_many);

    const auto& uploaded = *refused[1].get_if<AttachmentEvent::Uploaded>();
    EXPECT_EQ(uploaded.result.error(), too_many);
    EXPECT_FALSE(uploaded.delivery_unknown);
    EXPECT_EQ(uploaded.session, 11u);
    EXPECT_EQ(uploaded.draft_id, 12u);

    const auto& downloaded = *refused[2].get_if<AttachmentEvent::Downloaded>();
    EXPECT_EQ(downloaded.result.error(), too_many);
    EXPECT_EQ(downloaded.url, "lorvane://attachment/x/y.png");
    EXPECT_EQ(downloaded.preview_request_id, 21u);
    EXPECT_EQ(downloaded.session, 22u);
    // The refused preparation must not have started a download.
    EXPECT_EQ(fake->started.size(), 4u);
}

// The fake has no answer registered for the link, so each preparation ends with a download error
// once the gate opens. An error frees a place just as a success would.
TEST_F(ServiceTest, EveryOperationAnswersOnceAndFreesItsPlace) {
    for (std::uint64_t d = 1; d <= 4; ++d)
        send(gif_prepare(d));
    rt.run_until_idle();
    open_gate();
    const auto done = received();
    ASSERT_EQ(done.size(), 4u);
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(draft_of(done[i]), i + 1);
        EXPECT_EQ(error_of(done[i]), "Image download failed");
    }
    // All four places are free again.
    for (std::uint64_t d = 5; d <= 8; ++d)
        send(gif_prepare(d));
    const auto later = received();
    EXPECT_EQ(later.size(), 4u);
    EXPECT_EQ(fake->started.size(), 8u);
}

TEST_F(ServiceTest, APanickingJobAnswersWorkerFailed) {
    fake->gated = false;
    // Cutting the last four characters drops ".gif", so the link ends in "giphypanic.gif". It
    // still passes the link check and so reaches the fake.
    send(gif_prepare(1, std::string(kGifLink.substr(0, kGifLink.size() - 4)) + "panic.gif"));
    const auto done = received();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(error_of(done[0]), "Attachment worker failed");
    EXPECT_EQ(draft_of(done[0]), 1u);
}

// A refused upload reports delivery_unknown as false because it never ran. One that ended without
// a result may already have sent its bytes, so the fallback has to report true.
TEST(OperationFallback, AnUploadThatFailedUnexpectedlyMayHaveBeenDelivered) {
    const auto upload =
        operation_fallback_event(AttachmentRequest::Upload{{}, "t", nullptr, 1, 2, 3});
    ASSERT_TRUE(upload);
    const auto& uploaded = *upload->get_if<AttachmentEvent::Uploaded>();
    EXPECT_EQ(uploaded.result.error(), "Attachment worker failed");
    EXPECT_TRUE(uploaded.delivery_unknown);
    const auto download =
        operation_fallback_event(AttachmentRequest::Download{"u", 5, {}, "t", 6, 7});
    ASSERT_TRUE(download);
    EXPECT_EQ(download->get_if<AttachmentEvent::Downloaded>()->result.error(),
              "Attachment worker failed");
    EXPECT_FALSE(operation_fallback_event(AttachmentRequest::Reset{}));
    EXPECT_FALSE(operation_fallback_event(AttachmentRequest::Cancel{{1, 2}}));
}

TEST_F(ServiceTest, APreparationPastThirtySecondsTimesOut) {
    send(gif_prepare(1));
    // The preparation must be running before the clock moves, or its thirty seconds would start
    // later than the test assumes.
    rt.run_until_idle();
    rt.advance(29s);
    EXPECT_TRUE(received().empty());
    rt.advance(1s);
    const auto done = received();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(error_of(done[0]), "Attachment preparation timed out");
    // The deadline must also destroy the download that is still waiting, not just report the
    // timeout.
    EXPECT_EQ(fake->unwound, 1);
}

TEST_F(ServiceTest, CancelWaitsForThatPreparationAndNothingFollows) {
    for (std::uint64_t d = 1; d <= 4; ++d)
        send(gif_prepare(d));
    rt.run_until_idle();
    send(AttachmentRequest::Cancel{{3, 99}});  // no such preparation: nothing changes
    send(AttachmentRequest::Cancel{{3, 2}});
    // Handled right after the Cancel: the cancelled operation has ended, so its place is free.
    send(gif_prepare(5));
    // Emptiness proves two things: the cancelled preparation sent no event, and request 5 was not
    // refused for lack of a place.
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(fake->unwound, 1);
    EXPECT_EQ(fake->started.size(), 5u);

    open_gate();
    const auto done = received();
    // Drafts 1, 3, 4 and 5 answer; draft 2 stays silent even after the gate opens.
    ASSERT_EQ(done.size(), 4u);
    for (const auto& e : done)
        EXPECT_NE(draft_of(e), 2u);
}

// The queue has room for a single event and the dummy takes it, so whatever the service wants to
// send must wait until the test receives something.
class FullEventQueueTest : public ServiceTest {
protected:
    FullEventQueueTest() : ServiceTest(1) { EXPECT_TRUE(events.sender.try_send(dummy_event())); }
};

// With four places taken, drafts 100 to 115 are refused while the event queue is full. The
// refusals must be kept by the service and not lost or reordered.
TEST_F(FullEventQueueTest, SixteenRefusalsWaitInArrivalOrder) {
    for (std::uint64_t d = 1; d <= 4; ++d)
        send(gif_prepare(d));
    rt.run_until_idle();
    for (std::uint64_t d = 100; d < 116; ++d)
        send(gif_prepare(d));
    rt.run_until_idle();
    EXPECT_EQ(events.receiver.size(), 1u);  // only the event that filled the queue
    std::vector<std::uint64_t> order;
    // Seventeen rounds: the dummy first, then the sixteen refusals.
    for (int i = 0; i < 17; ++i) {
        auto e = events.receiver.try_receive();
        ASSERT_TRUE(e);
        if (i > 0) {
            order.push_back(draft_of(*e));
            EXPECT_EQ(error_of(*e), "Too many attachment operations; try again shortly");
        }
        // Each receive frees the one slot, and the service needs a turn to fill it before the next
        // try_receive.
        rt.run_until_idle();
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t d = 100; d < 116; ++d)
        expected.push_back(d);
    EXPECT_EQ(order, expected);
}

TEST_F(FullEventQueueTest, ACancelledPreparationWaitingForRoomSendsNothing) {
    fake->gated = false;
    send(gif_prepare(1));
    rt.run_until_idle();
    EXPECT_EQ(fake->answered, 1);  // finished; its event waits for room
    // The work is already done at this point, so the Cancel has to withdraw an event that is still
    // waiting to be sent.
    send(AttachmentRequest::Cancel{{3, 1}});
    rt.run_until_idle();
    ASSERT_TRUE(events.receiver.try_receive());  // the dummy
    EXPECT_TRUE(received().empty());
}

TEST_F(FullEventQueueTest, ResetDropsPendingRefusalsAndEveryOperation) {
    for (std::uint64_t d = 1; d <= 4; ++d)
        send(gif_prepare(d));
    send(gif_prepare(5));
    send(gif_prepare(6));
    rt.run_until_idle();
    send(AttachmentRequest::Reset{});
    rt.run_until_idle();
    EXPECT_EQ(fake->unwound, 4);
    // Taking the dummy makes room, so a refusal that had survived the reset would show up in the
    // next check.
    ASSERT_TRUE(events.receiver.try_receive());  // the dummy
    EXPECT_TRUE(received().empty()) << "refusals pending at the reset are dropped";

    // The service goes on with a clean slate.
    fake->gated = false;
    send(gif_prepare(7));
    const auto done = received();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(draft_of(done[0]), 7u);
}

// Without a receiver there is nobody to answer, so the service must end and take its three waiting
// downloads with it.
TEST_F(ServiceTest, ClosingTheEventQueueEndsTheServiceAndItsOperations) {
    for (std::uint64_t d = 1; d <= 3; ++d)
        send(gif_prepare(d));
    rt.run_until_idle();
    events.receiver.reset();
    rt.run_until_idle();
    EXPECT_TRUE(service.is_finished());
    EXPECT_EQ(fake->unwound, 3);
}

TEST_F(ServiceTest, ClosingTheRequestQueueEndsTheService) {
    send(gif_prepare(1));
    rt.run_until_idle();
    // The service does not wait for the gated download to finish: it ends at once and the download
    // is unwound.
    requests.sender.reset();
    rt.run_until_idle();
    EXPECT_TRUE(service.is_finished());
    EXPECT_EQ(fake->unwound, 1);
}

}  // namespace
}  // namespace lorvane::attachments
