/*
 * Runs apply_effects on a test runtime with the worker queues and an App, and checks where each
 * effect ends: in a worker's queue, in an event fed back to the App, in the status notice, or
 * nowhere. The Dispatch fixture builds these parts, and its run method spawns the dispatcher and
 * lets the runtime go until it is idle. Table tests repeat an effect with a queue that has room,
 * is full or is closed. Fed-back events are recorded and then normally given to the App's own
 * handler, so a test can check both the event and the state it leaves.
 */
#include "dispatcher.hpp"

#include "loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/main/effect_texts.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::main {
namespace {

using namespace std::chrono_literals;
using app::Effect;

// The state a queue is put in before the effects run. Delivered means that it is left open and
// empty.
enum class Outcome { Delivered, Full, Closed };

// Gives the suffix of the parameterised test names. There is no default case, so a compiler can
// warn when a new enumerator is not handled.
std::string outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Delivered:
            return "Delivered";
        case Outcome::Full:
            return "Full";
        case Outcome::Closed:
            return "Closed";
    }
    return "";
}

// A scripted clipboard: fixed answers, counting the calls.
class FakeClipboard : public platform::Clipboard {
public:
    // While false, set_text fails and nothing is added to placed.
    bool set_ok = true;
    // An empty value makes get_text fail, which stands for a clipboard without text. The image
    // below follows the same rule.
    std::optional<std::string> text;
    std::optional<platform::ClipboardBitmap> image;
    std::vector<std::string> placed;
    int image_reads = 0;

    asio::awaitable<Result<void, platform::ClipboardFailure>> set_text(std::string t) override {
        if (!set_ok) co_return err(platform::ClipboardFailure{});
        placed.push_back(std::move(t));
        co_return Result<void, platform::ClipboardFailure>{};
    }
    asio::awaitable<Result<std::string, platform::ClipboardFailure>> get_text() override {
        if (!text) co_return err(platform::ClipboardFailure{});
        co_return *text;
    }
    asio::awaitable<Result<platform::ClipboardBitmap, platform::ClipboardFailure>> get_image()
        override {
        ++image_reads;
        if (!image) co_return err(platform::ClipboardFailure{});
        co_return *image;
    }
};

// The dispatcher's world: an App, the five queues (fillable and closable), the fed-back events.
class Dispatch : public testing::Test {
protected:
    // The loop's ends of the queues go into t, while the workers' ends stay in q, where the tests
    // use them to receive commands or to close a queue.
    Dispatch() {
        q = make_worker_queues(rt);
        t.rt = &rt;
        (void)take_loop_ends(q, t);
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/lorvane-dispatch-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // Only the path is set. No file exists there until a test or the dispatcher writes one,
        // which is what the test of the defaults relies on.
        t.config_path = dir / "config.toml";
        // The dispatcher calls this when it first needs a clipboard. The fake is a copy of
        // clip_template, so a test must fill the template before it runs the effect. Later changes
        // have to be made on t.clipboard.
        t.make_clipboard = [this] {
            ++clipboards_made;
            auto c = std::make_unique<FakeClipboard>();
            *c = clip_template;
            return c;
        };
        // The call is recorded before the scripted failure, so a refused switch is counted as
        // well.
        t.set_mouse_capture = [this](bool on) -> Result<void> {
            mouse_calls.push_back(on);
            if (mouse_error) return err(*mouse_error);
            return {};
        };
        // The event is copied into fed before it is moved on, since the handler consumes it.
        t.handle = [this](app::App& a, app::AppEvent e) {
            fed.push_back(e);
            return app::handle_app_event(a, std::move(e));
        };
        // Notices expire relative to the App's time. With both clocks equal, tests can compare an
        // expiry with rt.now().
        h.app().now = rt.now();
    }
    // The removal is recursive because one test turns the config path into a directory with
    // content.
    ~Dispatch() override { std::filesystem::remove_all(dir); }

    // Returns true only when the dispatcher ended by asking to quit. A dispatcher that still waits
    // fails the test here and its result is not taken, so tests that expect waiting spawn
    // apply_effects themselves.
    bool run(app::Effects effects) {
        auto task = runtime::spawn(rt, apply_effects(t, h.app(), std::move(effects)));
        rt.run_until_idle();
        EXPECT_TRUE(task.is_finished()) << "the dispatcher is still waiting";
        if (!task.is_finished()) return false;
        auto r = task.take_result();
        return r.ok() && *r;
    }

    // Brings a queue into the given state.
    template <class T>
    void prepare(runtime::Sender<T>& tx, runtime::Receiver<T>& rx, Outcome o,
                 std::function<T()> filler) {
        // Dropping the receiver closes the queue for the sender.
        if (o == Outcome::Closed) rx.reset();
        // Sending until it fails fills the queue without knowing its capacity. A send may consume
        // its value, so filler makes a new one each time.
        if (o == Outcome::Full) {
            while (tx.try_send(filler()).ok()) {
            }
        }
    }

    // An absent notice gives nullopt, which keeps it apart from a notice with empty text.
    std::optional<std::string> status_text() const {
        if (!h.app().notices.status) return std::nullopt;
        return h.app().notices.status->text;
    }

    // Declared first and so destroyed last, after the queues and targets that were built on it.
    // Expiry times are compared exactly, which needs a clock that does not run on during the test.
    runtime::Runtime rt{runtime::TestClock{}};
    apptest::AppHarness h;
    EffectTargets t;
    // Must be declared before the references below, which bind to its members. The constructor
    // later assigns to q, which replaces the members' contents in place and leaves the references
    // valid.
    WorkerQueues q;
    // The workers' ends of the command queues.
    runtime::Receiver<net::NetCommand>& net_rx = q.net_commands.receiver;
    runtime::Receiver<radio::RadioCommand>& radio_rx = q.radio_commands.receiver;
    runtime::Receiver<voice::VoiceCommand>& voice_rx = q.voice_commands.receiver;
    runtime::Receiver<images::ImagePreviewRequest>& image_rx = q.image_requests.receiver;
    runtime::Receiver<attachments::AttachmentRequest>& att_rx = q.attachment_requests.receiver;
    std::filesystem::path dir;
    FakeClipboard clip_template;
    int clipboards_made = 0;
    std::vector<bool> mouse_calls;
    // When set, the mouse callback fails with this text.
    std::optional<std::string> mouse_error;
    std::vector<app::AppEvent> fed;
};

const protocol::ConversationKey kRoomSeven = protocol::ConversationKey::Room{7};

// Builds a request together with its pending copy. The copy names the conversation, so a failure
// can be traced back to what asked for it.
net::OutgoingRequest gif_request(std::uint64_t session) {
    protocol::ClientRequest req = protocol::ClientRequest::GifSearch{"cats"};
    return net::OutgoingRequest{protocol::PendingRequest{req, kRoomSeven}, req, session};
}

// Effect x queue state: what reaches the worker, what is fed back, what the status says.
class EffectTable : public Dispatch, public testing::WithParamInterface<Outcome> {};

TEST_P(EffectTable, RequestIsSentOrFailsWithItsText) {
    const Outcome o = GetParam();
    prepare<net::NetCommand>(t.net, net_rx, o, [] { return net::NetCommand::Shutdown{}; });
    // Differs from the request's session 2, so the check below shows which of the two the failure
    // carries.
    h.app().connection.session = 3;
    EXPECT_FALSE(run({Effect::Request{gif_request(2)}}));
    if (o == Outcome::Delivered) {
        EXPECT_TRUE(fed.empty());
        auto got = net_rx.try_receive();
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->is<net::NetCommand::Request>());
        return;
    }
    ASSERT_EQ(fed.size(), 1u);
    const auto* failed = fed[0].get_if<app::AppEvent::Network>();
    ASSERT_NE(failed, nullptr);
    const auto& f = std::get<net::NetEvent::Failed>(failed->event.value);
    // A request does not wait for room: a full queue refuses it at once, with a text of its own.
    EXPECT_EQ(f.error, o == Outcome::Full ? kNetworkQueueFull : kNetworkUnavailable);
    EXPECT_EQ(f.session, 2u);  // the request's own session
    EXPECT_FALSE(f.request_id.has_value());
    // The pending copy comes back whole: the App finds its marks by the conversation.
    EXPECT_EQ(f.request, protocol::ClientRequest(protocol::ClientRequest::GifSearch{"cats"}));
    EXPECT_EQ(f.conversation, std::optional<protocol::ConversationKey>(kRoomSeven));
}

TEST_P(EffectTable, ConnectHandsServersOnThenQueuesOrFeedsBackClosed) {
    const Outcome o = GetParam();
    prepare<net::NetCommand>(t.net, net_rx, o, [] { return net::NetCommand::Shutdown{}; });
    // The side workers have ended whatever the network queue does: their hand-overs vanish.
    voice_rx.reset();
    radio_rx.reset();
    // A connect effect carries no session number here, so the Closed event must take this one from
    // the App.
    h.app().connection.session = 5;
    net::ConnectParams params;
    params.host = "chat.example";
    params.port = 7000;
    EXPECT_FALSE(run({Effect::Connect{std::move(params)}}));
    if (o == Outcome::Delivered) {
        EXPECT_TRUE(fed.empty());
        auto got = net_rx.try_receive();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(std::get<net::NetCommand::Connect>(got->value).params.host, "chat.example");
        return;
    }
    ASSERT_EQ(fed.size(), 1u);
    const auto& closed =
        std::get<net::NetEvent::Closed>(fed[0].get_if<app::AppEvent::Network>()->event.value);
    // Full and closed queues share one text for a connect, unlike for a request.
    EXPECT_EQ(closed.error, kConnectNotQueued);
    EXPECT_EQ(closed.session, 5u);
    EXPECT_FALSE(closed.registering);
}

TEST_P(EffectTable, ImageIsSentOrAnsweredWithTheWorkerError) {
    const Outcome o = GetParam();
    prepare<images::ImagePreviewRequest>(t.image, image_rx, o, [] {
        return images::ImagePreviewRequest{"x", 0};
    });
    EXPECT_FALSE(run({Effect::Image{images::ImagePreviewRequest{"https://a.example/p.png", 9}}}));
    if (o == Outcome::Delivered) {
        EXPECT_TRUE(fed.empty());
        EXPECT_EQ(image_rx.try_receive()->url, "https://a.example/p.png");
        return;
    }
    // A full queue and an ended worker give the same answer. It repeats the URL and the request id
    // 9, so the App can match it to the preview it asked for.
    ASSERT_EQ(fed.size(), 1u);
    const auto& reply = fed[0].get_if<app::AppEvent::Image>()->reply;
    EXPECT_EQ(reply.url, "https://a.example/p.png");
    EXPECT_EQ(reply.request_id, 9u);
    ASSERT_FALSE(reply.result.ok());
    EXPECT_EQ(reply.result.error(), kImageWorkerUnavailable);
}

TEST_P(EffectTable, AttachmentIsSentOrAnsweredWithTheRejectionEvent) {
    const Outcome o = GetParam();
    prepare<attachments::AttachmentRequest>(t.attachments, att_rx, o,
                                            [] { return attachments::AttachmentRequest::Reset{}; });
    attachments::AttachmentRequest::Download download;
    download.url = "https://a.example/f";
    download.preview_request_id = 4;
    // Two effects with different needs: the Download has someone waiting for an answer, the Reset
    // has not.
    EXPECT_FALSE(run({Effect::Attachment{download},
                      Effect::Attachment{attachments::AttachmentRequest::Reset{}}}));
    if (o == Outcome::Delivered) {
        EXPECT_TRUE(fed.empty());
        EXPECT_TRUE(att_rx.try_receive()->is<attachments::AttachmentRequest::Download>());
        return;
    }
    // The Download is answered, the Reset vanishes.
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_NE(fed[0].get_if<app::AppEvent::Attachment>(), nullptr);
}

TEST_P(EffectTable, RadioWaitsForRoomAndReportsAClosedWorker) {
    const Outcome o = GetParam();
    prepare<radio::RadioCommand>(t.radio, radio_rx, o,
                                 [] { return radio::RadioCommand::SetVolume{1}; });
    // These two numbers must come back in the Stopped event, because the volume command itself
    // carries neither.
    h.app().connection.session = 6;
    h.app().radio.generation = 2;
    // Spawned by hand because run would report a waiting dispatcher as a failure.
    auto task = runtime::spawn(
        rt, apply_effects(t, h.app(), {Effect::Radio{radio::RadioCommand::SetVolume{40}}}));
    rt.run_until_idle();
    if (o == Outcome::Full) {
        // A full queue holds the dispatcher until the worker takes a command.
        EXPECT_FALSE(task.is_finished());
        // Taking one filler command makes the room that the waiting SetVolume needs. After the
        // next idle run the dispatcher must be finished.
        ASSERT_TRUE(radio_rx.try_receive().ok());
        rt.run_until_idle();
    }
    ASSERT_TRUE(task.is_finished());
    if (o != Outcome::Closed) {
        EXPECT_TRUE(fed.empty());
        EXPECT_FALSE(status_text().has_value());
        return;
    }
    // A closed worker has two effects: the App is told that the radio stopped, and the user sees a
    // notice for five seconds.
    ASSERT_EQ(fed.size(), 1u);
    const auto& stopped =
        std::get<radio::RadioEvent::Stopped>(fed[0].get_if<app::AppEvent::Radio>()->event.value);
    EXPECT_EQ(stopped.session_number, 6u);
    EXPECT_EQ(stopped.generation, 2u);
    EXPECT_EQ(status_text(), kRadioWorkerUnavailable);
    EXPECT_EQ(h.app().notices.status->expires, rt.now() + 5s);
}

TEST_P(EffectTable, VoiceWaitsForRoomAndEndsTheSessionOfAClosedWorker) {
    const Outcome o = GetParam();
    prepare<voice::VoiceCommand>(t.voice, voice_rx, o,
                                 [] { return voice::VoiceCommand::SetMuted{true}; });
    voice::VoiceCommand::Join join;
    // The number belongs to the Join and is set nowhere in the App, so finding it in the Ended
    // event proves that it was copied from the command.
    join.generation = 11;
    auto task = runtime::spawn(
        rt, apply_effects(t, h.app(),
                          {Effect::Voice{join}, Effect::Voice{voice::VoiceCommand::Leave{}}}));
    rt.run_until_idle();
    if (o == Outcome::Full) {
        EXPECT_FALSE(task.is_finished());
        // Two commands need two free places. The first receive lets the Join in, after which the
        // Leave waits on a queue that is full again; the second receive lets the Leave in and the
        // dispatcher ends.
        ASSERT_TRUE(voice_rx.try_receive().ok());
        rt.run_until_idle();
        ASSERT_TRUE(voice_rx.try_receive().ok());
        rt.run_until_idle();
    }
    ASSERT_TRUE(task.is_finished());
    if (o != Outcome::Closed) {
        EXPECT_TRUE(fed.empty());
        return;
    }
    // The Join is answered with Ended under its own generation; the Leave vanishes.
    ASSERT_EQ(fed.size(), 1u);
    const auto& ended =
        std::get<voice::VoiceEvent::Ended>(fed[0].get_if<app::AppEvent::Voice>()->event.value);
    EXPECT_EQ(ended.message, kVoiceWorkerUnavailable);
    EXPECT_EQ(ended.generation, 11u);
}

// Each of the six tests above runs once per queue state, which makes 18 tests.
INSTANTIATE_TEST_SUITE_P(Queues, EffectTable,
                         testing::Values(Outcome::Delivered, Outcome::Full, Outcome::Closed),
                         [](const testing::TestParamInfo<Outcome>& i) {
                             return outcome_name(i.param);
                         });

// The App as the dispatcher leaves it after a request the network task never took: nothing it
// marked when queueing the request stays set.
class Refusal : public Dispatch, public testing::WithParamInterface<Outcome> {
protected:
    // The base fixture is complete at this point, so the network queue can be filled or closed
    // before a test makes its request. Room 7 is the one room added here, which is why the tests
    // find it at rooms[0].
    Refusal() {
        prepare<net::NetCommand>(t.net, net_rx, GetParam(),
                                 [] { return net::NetCommand::Shutdown{}; });
        h.sign_in("alice");
        h.add_room(7, "lobby");
        h.app().conversations.current = kRoomSeven;
        h.app().connection.capabilities = {"giphy", "attachments"};
    }
    // The text the App must show, depending on whether the queue was full or its worker had ended.
    std::string_view refusal_text() const {
        return GetParam() == Outcome::Full ? kNetworkQueueFull : kNetworkUnavailable;
    }
};

TEST_P(Refusal, TheGifPickerStopsLoadingAndShowsTheReason) {
    app::Effects effects;
    ASSERT_TRUE(app::start_gif_search(h.app(), "cats", effects));
    // Confirms that the search did set its mark. Without this, the check that it is cleared would
    // prove nothing.
    ASSERT_TRUE(h.app().gif.session && h.app().gif.session->loading);
    // The refused request is fed back as a failure, and the App's own handler clears the marks
    // while run is still working.
    EXPECT_FALSE(run(std::move(effects)));
    ASSERT_TRUE(h.app().gif.session.has_value());
    EXPECT_FALSE(h.app().gif.session->loading);
    EXPECT_EQ(h.app().gif.session->status, refusal_text());
    // No reply will come for a request that was never queued, so no intent may be left counted or
    // held for one.
    EXPECT_EQ(h.app().gif.intents.outstanding(), 0u);
    EXPECT_FALSE(h.app().gif.intents.held.has_value());
}

TEST_P(Refusal, TheConversationMayAskForItsHistoryAgain) {
    app::Effects effects;
    app::request_history(h.app(), kRoomSeven, std::nullopt, effects);
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_FALSE(run(std::move(effects)));
    EXPECT_FALSE(h.app().conversations.rooms[0].view.history_loading);
    EXPECT_EQ(status_text(),
              "could not load history: not sent (" + std::string(refusal_text()) + ")");
    // A second request yields an effect only if the loading mark was cleared. If the mark had
    // stayed, the list would be empty and the room could not load its history.
    app::Effects again;
    app::request_history(h.app(), kRoomSeven, std::nullopt, again);
    EXPECT_EQ(again.size(), 1u) << "the refused request left the history marked as loading";
}

// Delivered is left out because the tests of this fixture are about a request that was refused.
INSTANTIATE_TEST_SUITE_P(Queues, Refusal, testing::Values(Outcome::Full, Outcome::Closed),
                         [](const testing::TestParamInfo<Outcome>& i) {
                             return outcome_name(i.param);
                         });

TEST_F(Dispatch, RadioStopToAClosedWorkerOnlySetsTheStatus) {
    radio_rx.reset();
    // Unlike the volume command in the table above, a Stop gets no Stopped event in reply, only
    // the notice.
    EXPECT_FALSE(run({Effect::Radio{radio::RadioCommand::Stop{}}}));
    EXPECT_TRUE(fed.empty());
    EXPECT_EQ(status_text(), kRadioWorkerUnavailable);
}

// The connection-level reset that opens a turn's effects: ended workers drop it silently.
TEST_F(Dispatch, AConnectionResetToEndedWorkersGoesWithoutAWord) {
    voice_rx.reset();
    radio_rx.reset();
    EXPECT_FALSE(run({Effect::Voice{voice::VoiceCommand::Leave{}},
                      Effect::Radio{radio::RadioCommand::Reset{3}}}));
    EXPECT_TRUE(fed.empty());
    EXPECT_FALSE(status_text().has_value());
}

TEST_F(Dispatch, AConnectionResetReachesBothWorkersInOrder) {
    EXPECT_FALSE(run({Effect::Voice{voice::VoiceCommand::Leave{}},
                      Effect::Radio{radio::RadioCommand::Reset{3}}}));
    // Each command must be in its own worker's queue, and the Reset must still carry the session
    // number 3.
    EXPECT_TRUE(voice_rx.try_receive()->is<voice::VoiceCommand::Leave>());
    EXPECT_EQ(std::get<radio::RadioCommand::Reset>(radio_rx.try_receive()->value).session_number,
              3u);
}

TEST_F(Dispatch, QuitStopsTheDrainAndDropsWhatIsPending) {
    // The effect before Quit is carried out and the one after it is dropped, so only "a" reaches
    // the queue and run returns true.
    EXPECT_TRUE(run({Effect::Image{images::ImagePreviewRequest{"a", 1}}, Effect::Quit{},
                     Effect::Image{images::ImagePreviewRequest{"b", 2}}}));
    EXPECT_EQ(image_rx.try_receive()->url, "a");
    EXPECT_FALSE(image_rx.try_receive().ok());
}

TEST_F(Dispatch, EffectsOfAFedBackEventRunAfterThoseAlreadyPending) {
    // Closing the network queue makes the request fail, and that failure is the fed-back event
    // this test needs.
    net_rx.reset();
    std::vector<std::string> order;
    // Replaces the fixture's handler, so nothing is recorded in fed and the App does not see the
    // event. It returns one new effect, whose place in the order is then checked.
    t.handle = [&](app::App&, app::AppEvent e) -> app::Effects {
        order.push_back("fed");
        (void)e;
        return {Effect::Image{images::ImagePreviewRequest{"from-feedback", 1}}};
    };
    EXPECT_FALSE(run({Effect::Request{gif_request(0)},
                      Effect::Image{images::ImagePreviewRequest{"pending", 2}}}));
    // The failure is handled while the "pending" image still waits. The new effect must join the
    // end of the line, not run at once.
    EXPECT_EQ(image_rx.try_receive()->url, "pending");
    EXPECT_EQ(image_rx.try_receive()->url, "from-feedback");
    EXPECT_EQ(order.size(), 1u);
}

TEST_F(Dispatch, CopyTextSetsItsNoticeOrError) {
    // Sets the App's time one second behind the runtime's. The notice must then expire at rt.now()
    // + 4s, which shows which clock it was counted from.
    h.app().now = rt.now() - 1s;
    EXPECT_FALSE(run({Effect::CopyText{"hello"}}));
    EXPECT_EQ(status_text(), kMessageCopied);
    EXPECT_FALSE(h.app().notices.status->error);
    EXPECT_EQ(h.app().notices.status->expires, h.app().now + 5s);  // counted from the latest tick
    EXPECT_EQ(static_cast<FakeClipboard&>(*t.clipboard).placed, std::vector<std::string>{"hello"});

    // The template was copied when the clipboard was made, so the failure has to be switched on in
    // the live object.
    static_cast<FakeClipboard&>(*t.clipboard).set_ok = false;
    EXPECT_FALSE(run({Effect::CopyText{"again"}}));
    EXPECT_EQ(status_text(), kClipboardUnavailable);
    EXPECT_TRUE(h.app().notices.status->error);
    EXPECT_EQ(clipboards_made, 1);  // created once, then kept
}

// The byte count is given apart from the size, so a case can build a bitmap whose data does not
// match its dimensions.
platform::ClipboardBitmap bitmap(std::uint64_t w, std::uint64_t h, std::uint64_t bytes) {
    return platform::ClipboardBitmap{w, h, std::vector<std::uint8_t>(bytes)};
}

// One clipboard content together with the state of the App. The image and text fill the fake
// clipboard; an absent one makes its read fail.
struct PasteCase {
    std::string name;
    std::optional<platform::ClipboardBitmap> image;
    std::optional<std::string> text;
    bool allow_text;
    bool conversation_open;
    std::optional<std::string> status;  // none: an event is fed back
};

class PasteClipboard : public Dispatch, public testing::WithParamInterface<PasteCase> {};

TEST_P(PasteClipboard, MeasuresTheImageBeforeLookingAtTheConversation) {
    const PasteCase& c = GetParam();
    clip_template.image = c.image;
    clip_template.text = c.text;
    std::optional<protocol::ConversationKey> conv;
    // The effect and the App get the same conversation, so the paste is not refused for a
    // conversation that changed in between.
    if (c.conversation_open) conv = protocol::ConversationKey::Room{7};
    h.app().conversations.current = conv;
    h.app().connection.session = 2;
    EXPECT_FALSE(run({Effect::PasteClipboard{conv, 2, c.allow_text}}));
    if (c.status) {
        EXPECT_EQ(status_text(), *c.status);
        // Paste notices stay for six seconds, one more than the other notices checked here.
        EXPECT_EQ(h.app().notices.status->expires, rt.now() + 6s);
        EXPECT_TRUE(fed.empty());
    } else {
        ASSERT_EQ(fed.size(), 1u);
        // An image arrives as its own event with the session of the paste, while text arrives as
        // an ordinary paste.
        if (c.image) {
            const auto* img = fed[0].get_if<app::AppEvent::ClipboardImage>();
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->image.width, c.image->width);
            EXPECT_EQ(img->session, 2u);
        } else {
            EXPECT_EQ(fed[0].get_if<app::AppEvent::Paste>()->text, *c.text);
        }
    }
}

// The accepted size is 8192 x 1953, or 15,998,976 pixels, while 4000 x 4001, or 16,004,000, is
// refused. A width of 8193 is refused even at one row, and a 2 x 2 image needs exactly 16 bytes,
// so 15 fail. Two sides of 2^33 multiply to 2^66, which does not fit in 64 bits; that case has its
// own text. EmptyWithoutConversation must name the missing image and not the missing conversation,
// because the clipboard is looked at first.
INSTANTIATE_TEST_SUITE_P(
    Table, PasteClipboard,
    testing::Values(PasteCase{"LargestAccepted", bitmap(8192, 1953, 8192ull * 1953 * 4),
                              std::nullopt, false, true, std::nullopt},
                    PasteCase{"TooManyPixels", bitmap(4000, 4001, 4000ull * 4001 * 4), std::nullopt,
                              false, true, std::string(kClipboardImageTooBig)},
                    PasteCase{"TooWide", bitmap(8193, 1, 8193 * 4), std::nullopt, false, true,
                              std::string(kClipboardImageTooBig)},
                    PasteCase{"ZeroWidth", bitmap(0, 10, 0), std::nullopt, false, true,
                              std::string(kClipboardImageTooBig)},
                    PasteCase{"BytesNotFourPerPixel", bitmap(2, 2, 15), std::nullopt, false, true,
                              std::string(kClipboardImageTooBig)},
                    PasteCase{"Overflowing", bitmap(1ull << 33, 1ull << 33, 4), std::nullopt, false,
                              true, std::string(kClipboardImageTooLarge)},
                    PasteCase{"NoConversation", bitmap(2, 2, 16), std::nullopt, false, false,
                              std::string(kChooseConversation)},
                    PasteCase{"EmptyWithoutConversation", std::nullopt, std::nullopt, false, false,
                              std::string(kClipboardNoImage)},
                    PasteCase{"TextAllowed", std::nullopt, std::string("hi"), true, true,
                              std::nullopt},
                    PasteCase{"NothingAtAll", std::nullopt, std::nullopt, true, true,
                              std::string(kClipboardNoImageOrText)}),
    [](const testing::TestParamInfo<PasteCase>& i) { return i.param.name; });

TEST_F(Dispatch, PasteForAnOldSessionTouchesNothing) {
    h.app().connection.session = 5;
    // The effect belongs to session 4 and the App is now in 5. The sessions must be compared
    // before a clipboard is even created, and the user gets no notice.
    EXPECT_FALSE(run({Effect::PasteClipboard{std::nullopt, 4, true}}));
    EXPECT_EQ(clipboards_made, 0);
    EXPECT_FALSE(status_text().has_value());
}

TEST_F(Dispatch, PasteTextOutsideTheEmojiPickerIsDropped) {
    // There is text to paste, so the empty result comes from the closed picker and not from an
    // empty clipboard.
    clip_template.text = "x";
    EXPECT_FALSE(run({Effect::PasteClipboardText{}}));
    EXPECT_EQ(clipboards_made, 0);
    EXPECT_TRUE(fed.empty());
}

TEST_F(Dispatch, MouseToggleSavesOnlyTheMouseKey) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the dispatcher reads it.
    std::ofstream(t.config_path) << "server = \"file.example\"\nport = 7000\n";
    EXPECT_FALSE(run({Effect::SetMouseCapture{false}}));
    EXPECT_EQ(mouse_calls, std::vector<bool>{false});
    const auto back = config::load_config(t.config_path);
    ASSERT_TRUE(back.ok());
    // Server and port must survive the save, and the username, which the file did not set, reads
    // back empty. Only the mouse setting is new.
    EXPECT_EQ(*back, (config::ClientConfig{"file.example", 7000, "", std::nullopt, false}));
}

TEST_F(Dispatch, MouseToggleWithoutAFileWritesTheDefaults) {
    EXPECT_FALSE(run({Effect::SetMouseCapture{true}}));
    const auto back = config::load_config(t.config_path);
    ASSERT_TRUE(back.ok());
    config::ClientConfig expected = config::default_settings();
    // Set explicitly so that the comparison does not depend on the default for this field.
    expected.mouse = true;
    EXPECT_EQ(*back, expected);
}

TEST_F(Dispatch, AFailedMouseSwitchTurnsCaptureOffAndLeavesTheFile) {
    mouse_error = "no tty";
    h.app().options.mouse_capture = true;
    EXPECT_FALSE(run({Effect::SetMouseCapture{false}}));
    EXPECT_FALSE(h.app().options.mouse_capture);
    EXPECT_EQ(status_text(), "Could not change mouse capture: no tty");
    // The file is written only after the switch has worked, so a failure must not create one.
    EXPECT_FALSE(std::filesystem::exists(t.config_path));
}

TEST_F(Dispatch, AnUnreadableFileStopsTheMouseSave) {
    std::ofstream(t.config_path) << "bogus = 1\n";
    EXPECT_FALSE(run({Effect::SetMouseCapture{true}}));
    EXPECT_EQ(status_text(),
              "Could not save mouse preference: " + config::invalid_config_text(t.config_path, 1));
}

TEST_F(Dispatch, SaveConfigFailureIsReported) {
    // A directory with content at the config path makes the save fail, since no file can be
    // written or moved onto it.
    std::filesystem::create_directories(t.config_path / "inside");
    config::ClientConfig c = config::default_settings();
    EXPECT_FALSE(run({Effect::SaveConfig{c}}));
    ASSERT_TRUE(status_text().has_value());
    // rfind from position 0 tests for a prefix. The rest of the text is the reason for the
    // failure, which can differ between systems.
    EXPECT_EQ(status_text()->rfind("Could not save configuration: ", 0), 0u);
    EXPECT_EQ(h.app().notices.status->expires, rt.now() + 5s);
}

}  // namespace
}  // namespace lorvane::main
