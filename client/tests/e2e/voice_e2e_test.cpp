// `/voice on` in the real program: lorvane in tmux against the test chat server with voice rooms
// and the QUIC voice peer on loopback, with real audio devices and an X display from the audio
// fixture (the voice worker starts the audio thread, whose push-to-talk key source needs X).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lorvane/app/voice.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane_fixture.hpp"
#include "support/audio_fixture.hpp"
#include "support/quic_voice_peer.hpp"

namespace lorvane::e2e {
namespace {

// Built before the chat server, which hands out the peer's port and tokens.
struct VoicePeerHolder {
    test::QuicVoicePeer peer_;
};

test::ChatServer::Options with_voice(test::QuicVoicePeer& peer) {
    test::ChatServer::Options options;
    options.chat.voice_port = peer.port_v4();
    options.chat.voice_session_opened = [&peer](const std::string& token, std::uint64_t session) {
        peer.add_session(token, session);
    };
    options.chat.capabilities.push_back("voice");
    return options;
}

class Voice : protected VoicePeerHolder, public LorvaneTest {
protected:
    Voice() : LorvaneTest(with_voice(peer_)) {}

    // One sound server and display for the suite; a failure to start fails every test.
    static void SetUpTestSuite() { audio_.emplace(testing::AudioFixture::start()); }
    static void TearDownTestSuite() { audio_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(*audio_) << audio_->error();
        extra_env_ = {"PULSE_SERVER=" + audio().pulse_server(), "DISPLAY=" + audio().display()};
    }

    static testing::AudioFixture& audio() { return ***audio_; }

    // Signs in on the login form (user name prefilled) and waits for the lobby's first message.
    // Types /voice on and waits until the worker reports the session up.
    static void voice_on(TmuxSession& t) {
        t.type("/voice on");
        t.keys({"Enter"});
        ASSERT_TRUE(t.wait_for(app::voice_connected_text("F9"))) << t.screen();
    }

    std::size_t voice_in_lobby() const {
        return server_.read([](const test::ChatState& s) {
            return s.voice_participants(*s.room_id(std::string(test::demo::kLobby))).size();
        });
    }

    static inline std::optional<Result<std::unique_ptr<testing::AudioFixture>>> audio_;
};

TEST_F(Voice, VoiceOnJoinsThroughThePeerAndVoiceOffLeavesIt) {
    auto alice = start(server_args("alice"), 120, 30);
    sign_in(*alice);
    // Before joining, the strip offers to join the open room.
    ASSERT_TRUE(alice->wait_for(std::string(ui::kVoiceOff))) << alice->screen();
    EXPECT_TRUE(alice->wait_for(std::string(ui::kVoiceJoin))) << alice->screen();

    voice_on(*alice);
    // The strip: joined and connected, the push-to-talk key shown, the leave button offered.
    const auto screen = alice->screen();
    EXPECT_EQ(screen.find(std::string(ui::kVoiceJoining)), std::string::npos) << screen;
    EXPECT_EQ(screen.find(std::string(ui::kVoiceOff)), std::string::npos) << screen;
    EXPECT_NE(screen.find("#lobby [F9]"), std::string::npos) << screen;
    EXPECT_NE(screen.find(std::string(ui::kVoiceLeave)), std::string::npos) << screen;
    // The peer authorised the token the chat server handed out, and the server counts alice in.
    EXPECT_EQ(peer_.wait_for_authorized(1, kWait), 1u);
    EXPECT_EQ(peer_.tokens(), std::vector<std::string>{"voice-token-1"});
    EXPECT_EQ(voice_in_lobby(), 1u);

    alice->type("/voice off");
    alice->keys({"Enter"});
    EXPECT_TRUE(alice->wait_for(std::string(app::kVoiceOff))) << alice->screen();
    EXPECT_TRUE(alice->wait_for(std::string(ui::kVoiceOff))) << alice->screen();
    const auto closes = peer_.wait_for_closes(1, kWait);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].application);
    EXPECT_EQ(closes[0].code, 0u);
    EXPECT_EQ(closes[0].reason, "voice ended");
    EXPECT_TRUE(server_.wait_until([&](const test::ChatState& s) {
        return s.voice_participants(*s.room_id(std::string(test::demo::kLobby))).empty();
    }));

    // The program still runs and quits cleanly.
    alice->keys({"C-c"});
    EXPECT_EQ(alice->wait_exit(), 0) << alice->screen();
}

TEST_F(Voice, HoldingThePushToTalkKeyTransmitsToThePeer) {
    auto alice = start(server_args("alice"), 120, 30);
    sign_in(*alice);
    voice_on(*alice);
    ASSERT_EQ(peer_.wait_for_authorized(1, kWait), 1u);
    // Nothing is sent while the key is up.
    EXPECT_TRUE(peer_.wait_for_datagrams(1, 500ms).empty());

    // The key held on the program's X display (released by xdotool after a while).
    auto held = audio().spawn_on_display({"xdotool", "keydown", "F9", "sleep", "3", "keyup", "F9"});
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(alice->wait_for(std::string(ui::kTransmitting))) << alice->screen();
    // Audio frames reach the peer while it is held.
    EXPECT_GE(peer_.wait_for_datagrams(10, kWait).size(), 10u);
    ASSERT_EQ(held->wait_for(kWait), 0);
    EXPECT_TRUE(poll_until([&] {
        return !alice->find(std::string(ui::kTransmitting)).has_value();
    })) << alice->screen();
    alice->keys({"C-c"});
    EXPECT_EQ(alice->wait_exit(), 0) << alice->screen();
}

}  // namespace
}  // namespace lorvane::e2e
