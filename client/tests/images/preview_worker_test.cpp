/*
 * Drives the preview worker by hand on a test clock: requests go in through one queue, the clock
 * is advanced, and replies are read from another. A scripted fetch replaces the download, so the
 * tests can see which jobs started, how many ended and when. They pin down the limit of two jobs
 * at a time, the waiting when replies are not read, and the ways the worker ends. The last test
 * runs one real job against a local HTTPS server.
 */
#include "lorvane/images/preview_worker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace lorvane::images {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;

// A fetch on the test clock: "N" sleeps N seconds and answers "done N"; "throw" throws.
struct FakeFetch {
    Runtime* rt;
    std::vector<std::string> started;
    // Counts fetches whose coroutine has ended, whether by returning, throwing or being destroyed
    // while asleep.
    int unwound = 0;

    detail::PreviewFetch fetch() {
        // The link is taken by value so that it lives in the coroutine frame across the sleep. The
        // captured pointer means the FakeFetch must outlive the fetches it started.
        return [this](std::string link) -> asio::awaitable<Result<DecodedImage>> {
            started.push_back(link);
            struct Count {
                // Set up before the throw, so that a throwing fetch is counted too.
                int* n;
                ~Count() { ++*n; }
            } count{&unwound};
            if (link == "throw") throw std::runtime_error("boom");
            co_await runtime::sleep(*rt, std::chrono::seconds(std::stoi(link)));
            // An error text is enough to tell the replies apart, without building an image.
            co_return err("done " + link);
        };
    }
};

class PreviewWorkerTest : public ::testing::Test {
protected:
    PreviewWorkerTest() {
        // The test keeps the request sender and the reply receiver; the worker owns the opposite
        // ends.
        auto requests = runtime::make_queue<ImagePreviewRequest>(rt_, kCommandQueueCapacity);
        auto replies = runtime::make_queue<ImagePreviewReply>(rt_, kEventQueueCapacity);
        requests_ = std::move(requests.sender);
        replies_ = std::move(replies.receiver);
        worker_ = runtime::spawn(
            rt_, detail::image_preview_worker_using(rt_, std::move(requests.receiver),
                                                    std::move(replies.sender), fake_.fetch()));
        rt_.run_until_idle();
    }
    ~PreviewWorkerTest() override {
        // Fetches still asleep write to fake_ when they unwind, so they have to end while it is
        // alive.
        worker_.abort();
        rt_.run_until_idle();
    }

    void request(const std::string& link, std::uint64_t id) {
        ASSERT_TRUE(requests_.try_send(ImagePreviewRequest{link, id}).ok());
        // Lets the worker take the request at once, which frees its place in the queue if a job
        // can start.
        rt_.run_until_idle();
    }
    // The replies waiting, as "id:text".
    std::vector<std::string> take_replies() {
        std::vector<std::string> out;
        while (auto r = replies_.try_receive()) {
            // An entry reads id, link, text: request 41 for link "1" gives "41:1:done 1".
            out.push_back(std::to_string(r->request_id) + ":" + r->url + ":" +
                          (r->result.ok() ? std::string("image") : r->result.error()));
            // Taking a reply makes room, and this run lets a worker that waits for room send the
            // next one, so the loop can return more replies than the queue holds.
            rt_.run_until_idle();
        }
        return out;
    }

    Runtime rt_{runtime::test_clock};
    FakeFetch fake_{&rt_, {}, 0};
    runtime::Sender<ImagePreviewRequest> requests_;
    runtime::Receiver<ImagePreviewReply> replies_;
    runtime::Task<void> worker_;
};

TEST_F(PreviewWorkerTest, RequestInReplyOut) {
    request("1", 41);
    rt_.advance(1s);
    EXPECT_EQ(take_replies(), (std::vector<std::string>{"41:1:done 1"}));
}

TEST_F(PreviewWorkerTest, AThirdRequestWaitsInTheQueueUntilAJobFinishes) {
    request("5", 1);
    request("3", 2);
    request("1", 3);
    EXPECT_EQ(fake_.started, (std::vector<std::string>{"5", "3"}));
    rt_.advance(3s);
    EXPECT_EQ(fake_.started, (std::vector<std::string>{"5", "3", "1"}));
    rt_.advance(1s);
    // Replies come in the order the jobs finish: link "3" after 3 s, then link "1", which started
    // at 3 s and ends at 4 s, ahead of link "5".
    EXPECT_EQ(take_replies(), (std::vector<std::string>{"2:3:done 3", "3:1:done 1"}));
    rt_.advance(1s);
    EXPECT_EQ(take_replies(), (std::vector<std::string>{"1:5:done 5"}));
}

TEST_F(PreviewWorkerTest, AFailingFetchGivesPreviewFailedAndTheWorkerGoesOn) {
    request("throw", 7);
    request("1", 8);
    rt_.advance(1s);
    // The exception's own text, "boom", does not reach the reply.
    EXPECT_EQ(take_replies(),
              (std::vector<std::string>{"7:throw:Image preview failed", "8:1:done 1"}));
    EXPECT_FALSE(worker_.is_finished());
}

TEST_F(PreviewWorkerTest, WhileTheReplyQueueIsFullNothingNewStarts) {
    request("1", 1);
    request("1", 2);
    rt_.advance(1s);
    request("1", 3);
    request("1", 4);
    rt_.advance(1s);
    // Two replies wait in the queue and the worker waits for room for the third: the fourth
    // request has started with the third, but the fifth stays queued however long it takes.
    request("1", 5);
    rt_.advance(5s);
    EXPECT_EQ(fake_.started.size(), 4u);
    auto replies = take_replies();
    // Draining let the fifth request start, and it needs its own second before its reply can be
    // taken.
    rt_.advance(1s);
    for (auto& r : take_replies())
        replies.push_back(std::move(r));
    EXPECT_EQ(replies.size(), 5u);
    EXPECT_EQ(fake_.started.size(), 5u);
}

TEST_F(PreviewWorkerTest, AbortingTheWorkerEndsItsJobsWithoutReplies) {
    request("10", 1);
    request("10", 2);
    worker_.abort();
    rt_.run_until_idle();
    EXPECT_TRUE(worker_.is_finished());
    EXPECT_EQ(fake_.unwound, 2);
    // Goes past the time at which both fetches would have answered.
    rt_.advance(10s);
    EXPECT_TRUE(take_replies().empty());
}

TEST_F(PreviewWorkerTest, EndsWhenTheRequestQueueEndsAbortingRunningJobs) {
    request("10", 1);
    // Replacing the sender drops the test's end of the queue, which is how the worker learns that
    // no more requests will come. The clock stands still, so the running job cannot have finished
    // by itself.
    requests_ = {};
    rt_.run_until_idle();
    EXPECT_TRUE(worker_.is_finished());
    EXPECT_EQ(fake_.unwound, 1);
    EXPECT_TRUE(take_replies().empty());
}

TEST_F(PreviewWorkerTest, EndsWhenTheReplyQueueCloses) {
    request("1", 1);
    replies_.close();
    // Moves to the end of the job, where its reply has nowhere to go.
    rt_.advance(1s);
    EXPECT_TRUE(worker_.is_finished());
}

// One real preview job through the loopback HTTPS server.
TEST(PreviewJob, DownloadsAndDecodesAPreview) {
    Runtime rt{runtime::test_clock};
    test::HttpsTestServer server;
    test::TempDir dir;
    server.route("/p.png", test::http_ok(fixtures::encode_png(fixtures::pattern(40, 30))));
    DownloadSeam seam;
    // The name resolves to the loopback address while the URL keeps its host name, and the address
    // check below lets just that address through.
    seam.resolve = [](const std::string&) -> Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{Ipv4Address{127, 0, 0, 1}};
    };
    seam.address_allowed = [](const IpAddress& a) {
        return a == IpAddress(Ipv4Address{127, 0, 0, 1});
    };
    // The server's certificate comes from the test authority, so the downloader is given that
    // authority's file; dir keeps the file in place until the test ends.
    seam.extra_ca_file = dir.write("ca.pem", test::test_pki().ca_pem);
    seam.connect_port = server.port();
    const auto downloader = ImageDownloader::with_seam(rt, seam);
    auto reply = runtime::block_on(
        rt, image_preview_job(downloader, make_decode_permits(rt),
                              ImagePreviewRequest{"https://images.example.com/p.png", 9}));
    EXPECT_EQ(reply.url, "https://images.example.com/p.png");
    EXPECT_EQ(reply.request_id, 9u);
    ASSERT_TRUE(reply.result.ok()) << reply.result.error();
    EXPECT_EQ(reply.result->byte_size(), 40u * 30u * 4u);
}

}  // namespace
}  // namespace lorvane::images
