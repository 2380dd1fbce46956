// Track uploads: the title rule, the file reader on real files, and the upload against the
// scripted TLS server on loopback. Deadlines run on the test clock.
#include "upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "media.hpp"
#include "support/side_server.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::radio {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using Bytes = std::vector<std::uint8_t>;
using test::pump_until;

// Covers what happens to a local track from its path to the server's confirmation. The title and
// file tests call their functions directly on strings and on files in a temporary directory. The
// upload tests skip the disk and send generated bytes. Each of them first gives the server a
// script, then runs the upload on the test's runtime. A script reports what it received through an
// atomic that the test body reads afterwards.
constexpr std::string_view kTicket = "upload-ticket-19be44";

TEST(UploadTitleTest, KeepsPrintableCharactersOfTheLastComponentWithinOneHundredTwentyBytes) {
    const std::string letters(200, 'a');
    // 119 ASCII bytes, then a two-byte character that would end at byte 121.
    const std::string split = std::string(119, 'b') + "\xc3\xa9" + "tail";
    // In `split` the two-byte character starts at byte 120 and would end at 121, so it is dropped
    // whole and 119 bytes remain. Control characters, U+0085 among them, vanish, while an invalid
    // byte becomes U+FFFD. Spaces are trimmed at both ends, including the wide U+2003, and a name
    // with nothing left takes the fallback title. The literals are split after a hex escape
    // because a following `d` or `b` would be read as another hex digit.
    const struct {
        std::string path;
        std::string title;
    } cases[] = {
        {"music/song.mp3", "song.mp3"},
        {"/tmp/a\tb\nc\xc2\x85"
         "d.ogg",
         "abcd.ogg"},
        {"dir/" + letters, std::string(120, 'a')},
        {split, std::string(119, 'b')},
        {"   ", std::string(kUntitledTrack)},
        {"\x01\x02\x7f", std::string(kUntitledTrack)},
        {"  padded name.wav \xe2\x80\x83", "padded name.wav"},
        {"bad\xff"
         "byte.flac",
         "bad\xef\xbf\xbd"
         "byte.flac"},
        {"", std::string(kUntitledTrack)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_track_title(c.path), c.title) << c.path;
}

class TrackFileTest : public testing::Test {
protected:
    test::TempDir dir;

    // Byte i holds i % 251, so the content depends on the position. The stream is closed when the
    // function returns, which puts the whole file on disk before the caller opens it.
    std::string file_of(const std::string& name, std::size_t size) {
        const auto path = dir.path() / name;
        std::ofstream out(path, std::ios::binary);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i % 251);
        out << bytes;
        return path.string();
    }
};

TEST_F(TrackFileTest, TakesRegularFilesOfOneByteToTwentyFourMebibytes) {
    const auto largest = read_track_file(file_of("largest.wav", kMaxTrackBytes));
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->title, "largest.wav");
    ASSERT_EQ(largest->data->size(), kMaxTrackBytes);
    // For 24 MiB the last index is 25165823, and its remainder by 251 is 61. A tail left at zero
    // would therefore fail here.
    EXPECT_EQ((*largest->data)[kMaxTrackBytes - 1], (kMaxTrackBytes - 1) % 251);

    const auto one = read_track_file(file_of("one.mp3", 1));
    ASSERT_TRUE(one);
    // The braces make a vector with one element of value 0, the first byte of the pattern, and not
    // an empty vector.
    EXPECT_EQ(*one->data, Bytes{0});

    // One byte too few, one too many and a path that is a directory all get the same message.
    for (const auto& refused :
         {file_of("empty.mp3", 0), file_of("big.mp3", kMaxTrackBytes + 1), dir.path().string()}) {
        const auto r = read_track_file(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error(), kChooseRegularAudioFile) << refused;
    }

    // A file that cannot be opened keeps the system's own error text instead.
    const auto missing = read_track_file((dir.path() / "missing.mp3").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::system_category().message(ENOENT));
}

TEST_F(TrackFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const auto fifo = (dir.path() / "pipe.mp3").string();
    // A plain read-only open of a FIFO blocks until someone opens it for writing. Nobody does so
    // here, so a reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = read_track_file(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kChooseRegularAudioFile);
}

TEST_F(TrackFileTest, TheReaderTaskCarriesItsUploadAndRoom) {
    runtime::Runtime rt{runtime::test_clock};
    const auto read = runtime::block_on(rt, radio_upload_reader(rt, file_of("x.ogg", 10), 3, 42));
    EXPECT_EQ(read.upload_id, 3u);
    EXPECT_EQ(read.room_id, 42u);
    ASSERT_TRUE(read.file);
    EXPECT_EQ(read.file->data->size(), 10u);
    // An empty file does not make the task itself fail: the refusal travels in `file`.
    const auto failed = runtime::block_on(rt, radio_upload_reader(rt, file_of("y.ogg", 0), 4, 1));
    ASSERT_FALSE(failed.file);
    EXPECT_EQ(failed.file.error(), kChooseRegularAudioFile);
}

// Opening steps shared by the scripts. The handshake must succeed before the request is read, and
// a false result makes the script give up without answering.
bool authorised(test::ServerConnection& c) {
    return c.handshake() &&
           test::read_request(
               c, protocol::ClientRequest::MediaAuthorize{protocol::SecretString(kTicket)}, 1);
}

class UploadTest : public testing::Test {
protected:
    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    test::TlsTestServer server;

    // The client needs the test CA on disk to accept the server's certificate, so the file is
    // written each time an endpoint is built.
    config::ServerEndpoint endpoint() {
        return {"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem), server.port()};
    }

    // The bytes run 1, 14, 27 and so on, repeating after 256. The vector is shared and constant,
    // so a test can keep it for comparison while the upload reads it.
    static TrackData data_of(std::size_t size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
        return std::make_shared<const Bytes>(std::move(bytes));
    }

    UploadResult upload(TrackData data, std::uint64_t id = 9) {
        return runtime::block_on(rt, radio_upload(rt, {endpoint(), protocol::SecretString(kTicket),
                                                       std::move(data), id}));
    }
};

TEST_F(UploadTest, SendsExactlyTheTrackBytesAfterTheServerConfirmsTheirCount) {
    const auto data = data_of(kMaxTrackBytes);
    std::atomic<bool> matched{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{kMaxTrackBytes}, 1);
        const auto got = c.read_exact(kMaxTrackBytes, 60s);
        // Set before the Ack goes out, so a successful result cannot reach the test ahead of this
        // value.
        matched = got && *got == *data;
        c.send(ServerMessage::Ack{}, 1);
        c.wait_closed();
    });
    const auto result = upload(data);
    EXPECT_EQ(result.upload_id, 9u);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_TRUE(matched);
}

TEST_F(UploadTest, TheServersAnswerDecidesTheResult) {
    const std::string refusal = "Queue \x07full";
    const struct {
        const char* what;
        std::uint64_t ready;
        ServerMessage answer;
        std::optional<std::string> error;
    } cases[] = {
        {"acknowledged", 100, ServerMessage::Ack{}, std::nullopt},
        {"refused bytes", 100, ServerMessage::Error{4, refusal}, refusal},
        {"accepted as a message", 100, ServerMessage::MessageAccepted{1, 2},
         std::string(kUploadNotAcknowledged)},
        {"ready for another count", 99, ServerMessage::Ack{}, std::string(kInvalidMediaResponse)},
    };
    for (const auto& c : cases) {
        // The values are copied into the script, which then does not depend on the loop variable.
        server.add_script([ready = c.ready, answer = c.answer](test::ServerConnection& conn) {
            if (!authorised(conn)) return;
            conn.send(ServerMessage::MediaReady{ready}, 1);
            // A ready count of 99 for 100 bytes must end the upload at once, so that row's Ack is
            // never sent.
            if (ready != 100 || !conn.read_exact(100)) return conn.wait_closed(), void();
            conn.send(answer, 1);
            conn.wait_closed();
        });
        EXPECT_EQ(upload(data_of(100)).error, c.error) << c.what;
    }
}

TEST_F(UploadTest, AnUnansweredUploadTimesOutAfterOneHundredTwentySeconds) {
    std::atomic<bool> received{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{10}, 1);
        received = c.read_exact(10).has_value();
        c.stay_silent();
    });
    // Spawned and not blocked on, because the test has to move the clock while the upload is
    // waiting.
    auto task = runtime::spawn(
        rt, radio_upload(rt, {endpoint(), protocol::SecretString(kTicket), data_of(10), 2}));
    ASSERT_TRUE(pump_until(rt, [&] { return received.load(); }));
    rt.advance(119s);
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    rt.advance(1s);
    const auto result = runtime::block_on(rt, task.join());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->upload_id, 2u);
    EXPECT_EQ(result->error, std::string(kUploadTimedOut));
    // The script refers to the local `received`, so the server is stopped while that local still
    // exists.
    server.stop();
}

}  // namespace
}  // namespace lorvane::radio
