// Transfer connections against the scripted TLS server on loopback, which checks the
// authorisation frame and the bytes exactly. Deadlines run on the test clock.
#include "transfer.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <memory_resource>

#include "fixtures.hpp"
#include "lorvane/attachments/service.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "operations.hpp"
#include "support/server_encoder.hpp"
#include "support/side_server.hpp"
#include "support/test_helpers.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::attachments {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using Bytes = std::vector<std::uint8_t>;
using test::frame_bytes;
using test::pump_until;
using test::with_length;

constexpr std::string_view kTicket = "ticket-4f1c9e27b8a04d55";

// An Error reply whose frame length field is exactly `length`.
Bytes error_frame_of_length(std::uint32_t length) {
    // The four bytes of the length prefix are not part of the length it states. What remains is
    // the length with an empty text, and each 'e' adds one byte. A length below that would wrap
    // the subtraction.
    const std::size_t empty = frame_bytes(ServerMessage::Error{1, ""}, 1).size() - 4;
    return frame_bytes(ServerMessage::Error{1, std::string(length - empty, 'e')}, 1);
}

// The authorisation the client must send: exactly this request, with request id 1.
bool read_authorization(test::ServerConnection& c, std::string_view ticket) {
    return test::read_request(
        c, protocol::ClientRequest::AuthorizeAttachmentTransfer{protocol::SecretString(ticket)}, 1);
}

Bytes png_file() {
    return images::fixtures::encode_png(images::fixtures::pattern(40, 30));
}

// Fills in just the name and the bytes. The preview and the animation stay null, which is enough
// for an upload.
SharedPrepared prepared_with(Bytes bytes) {
    auto prepared = std::make_shared<PreparedAttachment>();
    prepared->file_name = "cat.png";
    prepared->bytes = std::make_shared<const Bytes>(std::move(bytes));
    return prepared;
}

// Each connection the client opens is served by the next script added, so a test lists its scripts
// in the order of its calls. The network is real, while time stands still on the test clock until
// a test advances it.
class TransferTest : public testing::Test {
protected:
    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    test::TlsTestServer server;
    // The download function and the CA loader are left empty. One test below sets its own loader.
    AttachmentContext ctx{
        &rt, make_attachment_blocking_permits(rt), images::make_decode_permits(rt), {}, {}};
    protocol::SecretString ticket{kTicket};

    // Names the test authority as the extra CA, which the client needs to accept the test server's
    // certificate.
    config::ServerEndpoint endpoint() {
        return {"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem), server.port()};
    }

    // The size is passed apart from the bytes so that a test can make them disagree. The locals
    // live until block_on returns, which covers the references the coroutine holds. The flag tells
    // the caller whether the server may hold the attachment despite an error.
    Result<void> upload(const Bytes& bytes, std::uint64_t size, bool& unknown) {
        const auto ep = endpoint();
        const auto prepared = prepared_with(bytes);
        return runtime::block_on(rt, upload_attachment(ctx, ep, ticket, *prepared, size, unknown));
    }

    Result<images::DecodedImage> download(std::uint64_t size) {
        const auto ep = endpoint();
        return runtime::block_on(rt, download_attachment(ctx, ep, ticket, size));
    }

    // Connects and reads one reply without sending an authorisation, so connection and framing
    // errors can be tested alone. The endpoint is a by-value parameter and is kept in the
    // coroutine frame, so callers may pass a temporary. The context is a reference and must
    // outlive the task.
    static asio::awaitable<Result<ServerMessage>> connect_and_read(const AttachmentContext& ctx,
                                                                   config::ServerEndpoint ep) {
        auto conn = co_await connect_attachment_transport(ctx, ep);
        if (!conn) co_return err(std::move(conn.error()));
        co_return co_await read_transfer_reply(*conn);
    }
};

TEST_F(TransferTest, UploadSendsTheTicketThenExactlyTheBytes) {
    const Bytes bytes = png_file();
    // Atomic because the script does blocking reads while the test itself is blocked in the
    // upload, so the two run on different threads. The value is stored before the acknowledgement
    // is sent, and is therefore set by the time the upload succeeds.
    std::atomic<bool> bytes_matched{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{bytes.size()}, 1);
        const auto got = c.read_exact(bytes.size());
        bytes_matched = got && *got == bytes;
        c.send(ServerMessage::MessageAccepted{5, 6}, 1);
        c.wait_closed();
    });
    bool unknown = false;
    const auto result = upload(bytes, bytes.size(), unknown);
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(bytes_matched);
}

// Four connections fail at different points of the same exchange. The flag must be true just where
// the bytes went out and no clear answer came back: an Error reply settles the matter, a broken
// connection or an unexpected message does not.
TEST_F(TransferTest, UploadDeliveryUnknownFollowsWhereItFailed) {
    const Bytes bytes(100, 7);
    // Refused at the readiness step: nothing was sent.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::Error{7, "ticket\r\nexpired"}, 1);
        c.wait_closed();
    });
    // The bytes refused with an error: the server holds nothing.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{100}, 1);
        (void)c.read_exact(100);
        c.send(ServerMessage::Error{9, "quota\texceeded"}, 1);
        c.wait_closed();
    });
    // The connection breaks after the bytes were written: the server may hold them.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{100}, 1);
        (void)c.read_exact(100);
        c.close_abrupt();
    });
    // An acknowledgement of the wrong kind.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{100}, 1);
        (void)c.read_exact(100);
        c.send(ServerMessage::Pong{}, 1);
        c.wait_closed();
    });
    struct Expect {
        std::string text;
        bool unknown;
    };
    // In the order of the scripts above. The control characters in the server's texts are gone:
    // "ticket\r\nexpired" becomes "ticketexpired".
    const Expect expected[] = {{"ticketexpired", false},
                               {"quotaexceeded", false},
                               {"Attachment reply was interrupted", true},
                               {"Invalid attachment upload acknowledgement", true}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.text);
        bool unknown = false;
        const auto result = upload(bytes, 100, unknown);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), e.text);
        EXPECT_EQ(unknown, e.unknown);
    }
}

TEST_F(TransferTest, UploadChecksTheSizeBeforeConnecting) {
    bool unknown = false;
    const auto zero = upload({}, 0, unknown);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Attachment must contain 1 byte to 8 MiB");
    // Ten bytes against a stated size of eleven: the request's size no longer fits the data, so
    // sending would break the exchange.
    const auto changed = upload(Bytes(10, 1), 11, unknown);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Attachment size changed before upload");
    EXPECT_FALSE(unknown);
    // Both refusals come before any connection, so the server needs no script.
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(TransferTest, DownloadReadsTheAnnouncedBytesAndDecodesThem) {
    const Bytes bytes = png_file();
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{bytes.size()}, 1);
        // The surplus after the image shows that the client stops at the announced size instead of
        // reading until the stream ends.
        Bytes more = bytes;
        more.insert(more.end(), 1000, 0xEE);  // never read
        c.send_raw(more);
        c.wait_closed();
    });
    const auto image = download(bytes.size());
    ASSERT_TRUE(image) << image.error();
    const auto* still = image->get_if<images::DecodedImage::Still>();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->image.width, 40u);
    EXPECT_EQ(still->image.height, 30u);
}

TEST_F(TransferTest, DownloadCutShortIsInterrupted) {
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{500}, 1);
        // One byte short of the announced 500. The TLS stream is then closed in the orderly way,
        // which still must not pass for a complete download.
        c.send_raw(Bytes(499, 1));
        c.close_notify();
    });
    const auto image = download(500);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "Attachment download was interrupted");
}

// Three bad answers to the authorisation: a size one byte off, a message of the wrong kind, and an
// Error whose text has to be cleaned before it is shown.
TEST_F(TransferTest, ReadinessMustConfirmTheTransferSize) {
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{499}, 1);
        c.wait_closed();
    });
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::MessageAccepted{1, 2}, 1);
        c.wait_closed();
    });
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        // The escape and delete characters are removed, but the printable rest of the sequence
        // stays. That leaves "[31mno ", 7 characters, and 249 of the 300 'x' fill the limit of
        // 256.
        std::string text = "\x1b[31mno\x7f ";
        text += std::string(300, 'x');
        c.send(ServerMessage::Error{3, text}, 1);
        c.wait_closed();
    });
    for (const std::string& expected : {std::string("Invalid attachment transfer readiness reply"),
                                        std::string("Invalid attachment transfer readiness reply"),
                                        "[31mno " + std::string(249, 'x')}) {
        const auto image = download(500);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), expected);
    }
}

// The stated length covers a two-byte opcode and a four-byte request id, so 6 is the smallest
// valid value and 5 is one too few. At the other end 8192 passes and 8193 does not. The reply must
// carry request id 1, the id of the client's request.
TEST_F(TransferTest, ReplyFramesAreBoundedAndCorrelated) {
    struct Case {
        std::string name;
        Bytes reply;
        std::string error;  // empty: the reply is accepted
    };
    const Case cases[] = {
        {"length 5", with_length(5, Bytes(5, 0)), "Invalid attachment reply length"},
        {"length 6", frame_bytes(ServerMessage::Pong{}, 1), ""},
        {"length 8192", error_frame_of_length(8192), ""},
        {"length 8193", error_frame_of_length(8193), "Invalid attachment reply length"},
        {"request id 0", frame_bytes(ServerMessage::Pong{}, 0),
         "Invalid attachment request correlation"},
        {"request id 2", frame_bytes(ServerMessage::Pong{}, 2),
         "Invalid attachment request correlation"},
        {"unknown opcode", with_length(6, {0x7F, 0x7F, 0, 0, 0, 1}), "Invalid attachment reply"},
        {"no prefix", {0, 0}, "Attachment reply was interrupted"},
        {"cut frame", with_length(20, {0, 6, 0, 0, 0, 1}), "Attachment reply was interrupted"},
    };
    // The scripts are added in the order of the cases, and the loop below connects in that same
    // order, so each connection meets its own reply. Every script closes after its bytes, which
    // turns a short frame into an interruption instead of a wait.
    for (const Case& c : cases) {
        server.add_script([reply = c.reply](test::ServerConnection& conn) {
            if (!conn.handshake()) return;
            conn.send_raw(reply);
            conn.close_notify();
        });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = runtime::block_on(rt, connect_and_read(ctx, endpoint()));
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << reply.error();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        }
    }
}

// The limit is inclusive: 1,048,576 bytes pass the size check and one more is refused. A directory
// fails as not being a regular file, and a missing path has a text of its own.
TEST_F(TransferTest, ExtraCaFileMustBeARegularFileOfAtMostOneMiB) {
    std::filesystem::create_directory(dir.path() / "ca.d");
    const auto big = dir.write("big.pem", std::string(1'048'577, 'a'));
    const auto exact = dir.write("exact.pem", std::string(1'048'576, 'a'));
    struct Case {
        std::filesystem::path ca;
        std::string error;
    };
    const Case cases[] = {
        {dir.path() / "ca.d", "Attachment CA certificate must be a regular file of at most 1 MiB"},
        {big, "Attachment CA certificate must be a regular file of at most 1 MiB"},
        {dir.path() / "missing.pem", "Could not inspect attachment CA certificate"},
        // Passes the size check; the configuration itself then refuses it.
        {exact, std::string(net::kCaNoCertificates)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca.string());
        const config::ServerEndpoint ep{"127.0.0.1", c.ca, server.port()};
        const auto conn = runtime::block_on(rt, connect_and_read(ctx, ep));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), c.error);
    }
    // Each failed load must give its permit back, or later transfers would run out of them. No
    // connection may have been made either, since the configuration is needed first.
    EXPECT_EQ(ctx.blocking_permits.available_permits(), ATTACHMENT_BLOCKING_PERMITS);
    EXPECT_EQ(server.accepted(), 0u);
}

// The job that loads the TLS configuration ended without a result (it threw): the transfer
// fails with its own text, and the job's permit comes back.
TEST_F(TransferTest, ATlsSetUpThatEndsWithoutAResultFailsTheTransfer) {
    // The permit is a by-value parameter, so it is released when the exception leaves the
    // function.
    ctx.load_ca = [](const std::optional<std::filesystem::path>&,
                     runtime::Permit) -> Result<net::SharedTlsConfig> {
        throw std::runtime_error("the TLS library gave up");
    };
    const auto conn = runtime::block_on(rt, connect_and_read(ctx, endpoint()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "Could not initialize attachment TLS");
    EXPECT_EQ(ctx.blocking_permits.available_permits(), ATTACHMENT_BLOCKING_PERMITS);
    EXPECT_EQ(server.accepted(), 0u);
}

// A ticket that no request frame can carry is refused before anything is written.
TEST_F(TransferTest, ATicketThatCannotBeSentFailsBeforeAnyFrame) {
    std::atomic<int> frames{0};
    // One script for the upload and one for the download. The connection and the handshake
    // succeed, so a frame could arrive and would be counted.
    for (int i = 0; i < 2; ++i) {
        server.add_script([&](test::ServerConnection& c) {
            if (!c.handshake()) return;
            if (c.read_frame()) ++frames;
        });
    }
    // This is one character more than an unsigned 16-bit length can express (65,535).
    ticket = protocol::SecretString(std::string(65536, 't'));
    const Bytes png = png_file();
    bool unknown = false;
    const auto up = upload(png, png.size(), unknown);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), "Invalid attachment transfer ticket");
    // No attachment bytes went out, so the delivery is not in doubt.
    EXPECT_FALSE(unknown);
    const auto down = download(10);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "Invalid attachment transfer ticket");
    // Both scripts must have ended before the count is read; a zero seen earlier might just mean
    // that a frame was still on its way.
    ASSERT_TRUE(server.wait_finished(2));
    EXPECT_EQ(frames.load(), 0);
}

// With every permit held by the test, a host check placed after the permit would leave the call
// waiting instead of returning its error.
TEST_F(TransferTest, AnInvalidHostFailsBeforeTakingAPermit) {
    std::vector<runtime::Permit> held;
    for (std::size_t i = 0; i < ATTACHMENT_BLOCKING_PERMITS; ++i)
        held.push_back(ctx.blocking_permits.try_acquire().value());
    const config::ServerEndpoint ep{"bad host", std::nullopt, server.port()};
    const auto conn = runtime::block_on(rt, connect_and_read(ctx, ep));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "Invalid TLS server hostname");
}

TEST_F(TransferTest, ConnectionAndHandshakeFailuresHaveTheirTexts) {
    // The certificate is issued for another name while the client gets the usual CA file, so the
    // refusal comes in the handshake and not in the connection.
    test::TlsTestServer wrong_name({.cert = test::test_pki().wrong_name});
    const auto handshake = runtime::block_on(
        rt, connect_and_read(ctx, {"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem),
                                   wrong_name.port()}));
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error(), "Attachment TLS handshake failed");

    std::uint16_t closed_port = 0;
    {
        // The server is created just to obtain a port and is destroyed at the end of the block,
        // which leaves nothing listening there.
        test::TlsTestServer gone;
        closed_port = gone.port();
    }
    const auto refused =
        runtime::block_on(rt, connect_and_read(ctx, {"127.0.0.1", {}, closed_port}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Attachment connection failed");
}

TEST_F(TransferTest, AFifthTransferWaitsForABlockingPermit) {
    std::vector<runtime::Permit> held;
    for (std::size_t i = 0; i < ATTACHMENT_BLOCKING_PERMITS; ++i)
        held.push_back(ctx.blocking_permits.try_acquire().value());
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake()) return;
        c.send(ServerMessage::Pong{}, 1);
        c.wait_closed();
    });
    auto task = runtime::spawn(rt, connect_and_read(ctx, endpoint()));
    // The condition also watches for an accepted connection, so a transfer that went ahead without
    // a permit would be noticed. The 300 ms must pass without either event, hence the expected
    // false.
    EXPECT_FALSE(pump_until(
        rt, [&] { return task.is_finished() || server.accepted() > 0; }, 300ms));
    EXPECT_EQ(ctx.blocking_permits.waiting(), 1u);
    // Returning one permit lets the task load its configuration, connect and read the scripted
    // reply.
    held.pop_back();
    const auto reply = runtime::block_on(rt, task.join());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply) << reply->error();
}

// Watches every block it hands out and records whether it held only zeros when given back.
using test::WatchingResource;

// The frame contains the ticket, so its memory must be zeroed before it is released. The test
// passes its own memory resource and covers both ways out: a normal return, and the destruction of
// a coroutine that is still waiting for a reply.
TEST_F(TransferTest, TheAuthorisationFrameIsWipedAlsoWhenTheDeadlineExpires) {
    std::atomic<bool> authorised{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{10}, 1);
        c.wait_closed();
    });
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        authorised = true;
        c.stay_silent();
    });
    // The lambda captures nothing, so the coroutine does not depend on the lambda object staying
    // alive. The ticket and the memory resource are references and must outlive the task.
    auto authorise = [](const AttachmentContext& ctx, config::ServerEndpoint ep,
                        const protocol::SecretString& ticket,
                        WatchingResource& memory) -> asio::awaitable<Result<void>> {
        auto conn = co_await connect_attachment_transport(ctx, ep);
        if (!conn) co_return err(std::move(conn.error()));
        co_return co_await authorize_transfer(*conn, ticket, 10, &memory);
    };

    WatchingResource answered;
    const auto ok = runtime::block_on(rt, authorise(ctx, endpoint(), ticket, answered));
    EXPECT_TRUE(ok) << ok.error();
    // A single block is expected: had the buffer grown, the earlier block would have been another
    // copy of the ticket to wipe.
    EXPECT_EQ(answered.allocated, 1u);
    EXPECT_EQ(answered.released_zeroed, std::vector<bool>{true});

    WatchingResource abandoned;
    auto task = runtime::spawn(
        rt, runtime::timeout(rt, 30s, authorise(ctx, endpoint(), ticket, abandoned)));
    // The server has read the authorisation once this is set, so the frame exists and the client
    // is waiting when the clock moves.
    ASSERT_TRUE(pump_until(rt, [&] { return authorised.load(); }));
    EXPECT_TRUE(abandoned.released_zeroed.empty()) << "held while the reply is awaited";
    // The clock has not moved since the task started, so this reaches the deadline exactly and the
    // waiting coroutine is abandoned.
    rt.advance(30s);
    const auto timed_out = runtime::block_on(rt, task.join());
    ASSERT_TRUE(timed_out);
    // The task itself ended normally, but the timeout gives no value because the deadline came
    // first.
    EXPECT_FALSE(*timed_out);
    EXPECT_EQ(abandoned.allocated, 1u);
    EXPECT_EQ(abandoned.released_zeroed, std::vector<bool>{true});
    server.stop();
}

TEST_F(TransferTest, AnUploadPastItsDeadlineMayHaveBeenDeliveredOnlyOnceAuthorised) {
    // A counter and not a flag, because both rounds wait for a stall of their own.
    std::atomic<int> stalled{0};
    // Stalls before confirming readiness.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        ++stalled;
        c.stay_silent();
    });
    // Takes the bytes and never acknowledges them.
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{100}, 1);
        (void)c.read_exact(100);
        ++stalled;
        c.stay_silent();
    });
    auto shared = std::make_shared<const AttachmentContext>(ctx);
    // The first round meets the script that never confirms readiness, the second the one that
    // takes the bytes without an acknowledgement. Only in the second may the server hold the
    // attachment.
    for (const bool authorised : {false, true}) {
        SCOPED_TRACE(authorised);
        const AttachmentRequest request =
            AttachmentRequest::Upload{endpoint(), ticket, prepared_with(Bytes(100, 3)), 4, 5, 100};
        auto job = runtime::spawn(rt, run_attachment_job(shared, request));
        const int before = stalled;
        ASSERT_TRUE(pump_until(rt, [&] { return stalled > before; }));
        // The upload has sixty seconds in all: still running at 59, ended at 60. Time spent
        // pumping the network does not count, as the test clock stands still meanwhile.
        rt.advance(59s);
        EXPECT_FALSE(job.is_finished());
        rt.advance(1s);
        const auto event = runtime::block_on(rt, job.join());
        ASSERT_TRUE(event);
        const auto& uploaded = *event->get_if<AttachmentEvent::Uploaded>();
        EXPECT_EQ(uploaded.result.error(), "Attachment upload timed out");
        EXPECT_EQ(uploaded.delivery_unknown, authorised);
        EXPECT_EQ(uploaded.session, 4u);
        EXPECT_EQ(uploaded.draft_id, 5u);
    }
    server.stop();
}

TEST_F(TransferTest, ADownloadPastThirtySecondsTimesOut) {
    std::atomic<bool> stalled{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !read_authorization(c, kTicket)) return;
        c.send(ServerMessage::AttachmentReady{100}, 1);
        // Half of the announced 100 bytes arrive, so the deadline has to cut off a transfer in
        // progress and not just the wait for readiness.
        c.send_raw(Bytes(50, 1));
        stalled = true;
        c.stay_silent();
    });
    auto shared = std::make_shared<const AttachmentContext>(ctx);
    const AttachmentRequest request =
        AttachmentRequest::Download{"lorvane://attachment/a/b.png", 8, endpoint(), ticket, 9, 100};
    auto job = runtime::spawn(rt, run_attachment_job(shared, request));
    ASSERT_TRUE(pump_until(rt, [&] { return stalled.load(); }));
    rt.advance(30s);
    const auto event = runtime::block_on(rt, job.join());
    ASSERT_TRUE(event);
    const auto& downloaded = *event->get_if<AttachmentEvent::Downloaded>();
    EXPECT_EQ(downloaded.result.error(), "Attachment download timed out");
    // The timeout event repeats the request's own url, preview id and session, so the receiver can
    // match it to the preview it asked for.
    EXPECT_EQ(downloaded.url, "lorvane://attachment/a/b.png");
    EXPECT_EQ(downloaded.preview_request_id, 8u);
    EXPECT_EQ(downloaded.session, 9u);
    server.stop();
}

TEST(ServerRefusalText, StripsControlsAndKeeps256Characters) {
    // The literal is split so that the 'c' is not read as another hex digit of the escape. The
    // bytes C2 9F are one control character, U+009F, encoded in UTF-8, so it must be removed as a
    // whole.
    EXPECT_EQ(server_refusal_text("a\r\nb\x1b"
                                  "c\xc2\x9f"),
              "abc");
    // Controls are removed before the text is cut. Cutting first would use up 100 of the 256
    // characters on line breaks and leave 156 'z'.
    const std::string long_text = std::string(100, '\n') + std::string(300, 'z');
    EXPECT_EQ(server_refusal_text(long_text), std::string(256, 'z'));
}

}  // namespace
}  // namespace lorvane::attachments
