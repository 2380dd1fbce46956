/*
 * Works through a queue of effects one at a time, handing each to a worker's queue, the clipboard,
 * the terminal or the settings file. What the App must hear of goes back to it as an event, and
 * the effects it answers with join the back of the same queue, so one call lasts until the queue
 * is empty or a Quit is reached. Effects can grow stale while they wait, so some handlers compare
 * them with the App's current state before acting. The targets and the App are held by reference
 * and must outlive the call.
 */
#include "dispatcher.hpp"

#include <deque>
#include <string>
#include <utility>
#include <variant>

#include "lorvane/app/dispatch.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/main/effect_texts.hpp"

namespace lorvane::main {

std::string mouse_capture_failed_text(std::string_view error) {
    return "Could not change mouse capture: " + std::string(error);
}

std::string mouse_preference_failed_text(std::string_view error) {
    return "Could not save mouse preference: " + std::string(error);
}

std::string save_config_failed_text(std::string_view error) {
    return "Could not save configuration: " + std::string(error);
}

namespace {

using app::Effect;

// One call's work: the pending effects and where they go. It carries effects out and tells the
// App what came of them; what the App keeps is the App's to write.
class Drain {
public:
    Drain(EffectTargets& t, app::App& app, app::Effects effects)
        : t_(t),
          app_(app),
          pending_(std::make_move_iterator(effects.begin()),
                   std::make_move_iterator(effects.end())) {}

    asio::awaitable<bool> run() {
        while (!pending_.empty() && !quit_) {
            // Taken off the queue first, so `pending_` holds only what is still to come when the
            // handler adds to it. Handlers take their effect by value, which keeps it in their own
            // coroutine frame while they are suspended.
            Effect effect = std::move(pending_.front());
            pending_.pop_front();
            // One handler per kind of effect: a kind without its own does not compile.
            co_await std::visit([this](auto& e) { return carry_out(std::move(e)); }, effect.value);
        }
        co_return quit_;
    }

private:
    // A failure the App hears of as an event of its own kind, at once; its effects run after
    // those already pending.
    void feed_back(app::AppEvent event) {
        for (auto& e : t_.handle(app_, std::move(event)))
            pending_.push_back(std::move(e));
    }

    // What came of an effect, for the App to take in at once.
    void report(app::AppEvent outcome) {
        for (auto& e : app::handle_app_event(app_, std::move(outcome)))
            pending_.push_back(std::move(e));
    }

    // A status expiring 5 s after the latest tick.
    void status_from_tick(std::string text, bool error) {
        report(app::AppEvent::EffectStatus{std::move(text), error, std::nullopt,
                                           app::kStatusLifetime});
    }
    // An error status expiring `life` after the current instant.
    void status_from_now(std::string text, app::Duration life) {
        // Reads the clock through `rt`, which is null by default in EffectTargets and must be set
        // before a status is made here.
        report(app::AppEvent::EffectStatus{std::move(text), true, t_.rt->now(), life});
    }

    // The clipboard is stored in the targets and not in this object, so later calls reuse it.
    platform::Clipboard& clipboard() {
        if (!t_.clipboard) t_.clipboard = t_.make_clipboard();
        return *t_.clipboard;
    }

    // Whatever is still pending is dropped.
    asio::awaitable<void> carry_out(Effect::Quit) {
        // `run` tests the flag before it takes the next effect.
        quit_ = true;
        co_return;
    }

    asio::awaitable<void> carry_out(Effect::SetMouseCapture e) {
        // The terminal comes first: if it refuses the switch, the preference is not saved and the
        // file does not claim a state that was never reached.
        Result<void> switched = t_.set_mouse_capture(e.enabled);
        if (!switched) {
            report(app::AppEvent::MouseCaptureFailed{mouse_capture_failed_text(switched.error())});
            co_return;
        }
        // Only `mouse` changes: every other key keeps what the file says.
        Result<config::ClientConfig> loaded = config::load_config(t_.config_path);
        // A file that cannot be loaded is not overwritten. The switch itself stays in force, and
        // only the saving is reported as failed.
        if (!loaded) {
            status_from_tick(mouse_preference_failed_text(loaded.error()), true);
            co_return;
        }
        loaded->mouse = e.enabled;
        Result<void> saved = config::save_config(*loaded, t_.config_path);
        if (!saved) status_from_tick(mouse_preference_failed_text(saved.error()), true);
    }

    asio::awaitable<void> carry_out(Effect::CopyText e) {
        auto placed = co_await clipboard().set_text(std::move(e.text));
        if (placed) {
            status_from_tick(std::string(kMessageCopied), false);
        } else {
            status_from_tick(std::string(kClipboardUnavailable), true);
        }
    }

    asio::awaitable<void> carry_out(Effect::PasteClipboardText) {
        // The text is meant for the emoji overlay. If that has closed, or there is no own name,
        // the paste is dropped without a status.
        if (!app_.overlay.current.is<app::Overlay::Emoji>() || !app_.connection.own_name) co_return;
        auto text = co_await clipboard().get_text();
        if (text) {
            feed_back(app::AppEvent::Paste{std::move(*text)});
        } else {
            status_from_tick(std::string(kClipboardTextUnavailable), true);
        }
    }

    asio::awaitable<void> carry_out(Effect::Radio e) {
        // Both flags are read before the send, because the command is moved away by it.
        const bool stop = e.command.is<radio::RadioCommand::Stop>();
        // Only a connection-level reset sends Reset; an ended worker drops it without a word.
        const bool reset = e.command.is<radio::RadioCommand::Reset>();
        auto sent = co_await t_.radio.send(std::move(e.command));
        if (sent || reset) co_return;
        // For commands other than Stop and Reset the App is told that the radio has stopped, under
        // its current session and generation. A failed Stop needs no such event and only shows the
        // status below.
        if (!stop) {
            feed_back(app::AppEvent::Radio{
                radio::RadioEvent::Stopped{app_.connection.session, app_.radio.generation}});
        }
        status_from_now(std::string(kRadioWorkerUnavailable), app::kStatusLifetime);
    }

    asio::awaitable<void> carry_out(Effect::Voice e) {
        const auto* join = e.command.get_if<voice::VoiceCommand::Join>();
        // A Join brings its own generation, other commands go by the App's current one. The number
        // is copied now because `join` points into the command that the send moves away.
        const std::uint64_t generation = join ? join->generation : app_.voice.generation;
        const bool leave = e.command.is<voice::VoiceCommand::Leave>();
        auto sent = co_await t_.voice.send(std::move(e.command));
        // A Leave that cannot be delivered is passed over in silence; other commands end the call
        // with a reason.
        if (sent || leave) co_return;
        feed_back(app::AppEvent::Voice{
            voice::VoiceEvent::Ended{std::string(kVoiceWorkerUnavailable), generation}});
    }

    asio::awaitable<void> carry_out(Effect::Image e) {
        // try_send does not wait. On failure it hands the request back, so the reply can carry the
        // same url and request id and the App can tell which preview failed.
        auto sent = t_.image.try_send(std::move(e.request));
        if (sent) co_return;
        images::ImagePreviewRequest back = std::move(sent.error().value);
        feed_back(app::AppEvent::Image{images::ImagePreviewReply{
            back.url, back.request_id, err(std::string(kImageWorkerUnavailable))}});
    }

    asio::awaitable<void> carry_out(Effect::Attachment e) {
        auto sent = t_.attachments.try_send(std::move(e.request));
        if (sent) co_return;
        auto event = attachments::attachment_rejected_event(
            std::move(sent.error().value), std::string(kAttachmentWorkerUnavailable));
        // Not every refused request yields an event; without one the App hears nothing.
        if (event) feed_back(app::AppEvent::Attachment{std::move(*event)});
    }

    asio::awaitable<void> carry_out(Effect::PasteClipboard e) {
        // The session or the conversation may have changed since the paste was asked for. It is
        // dropped then, so that an image does not land in the wrong conversation.
        if (e.session != app_.connection.session || e.conversation != app_.conversations.current)
            co_return;
        auto image = co_await clipboard().get_image();
        if (!image) {
            // Text is only a fallback for a clipboard without an image, and only where the effect
            // allows it.
            if (!e.allow_text) {
                status_from_now(std::string(kClipboardNoImage), kClipboardStatusLifetime);
                co_return;
            }
            auto text = co_await clipboard().get_text();
            if (text) {
                feed_back(app::AppEvent::Paste{std::move(*text)});
            } else {
                status_from_now(std::string(kClipboardNoImageOrText), kClipboardStatusLifetime);
            }
            co_return;
        }
        const std::uint64_t w = image->width;
        const std::uint64_t h = image->height;
        // Tests whether w * h would overflow without multiplying. With h = 2 the largest width
        // allowed is 9223372036854775807; one more would make the product 2^64. The test for zero
        // guards the division.
        if (h != 0 && w > UINT64_MAX / h) {
            status_from_now(std::string(kClipboardImageTooLarge), kClipboardStatusLifetime);
            co_return;
        }
        // Checks the dimensions together with the number of bytes actually received.
        if (!platform::clipboard_image_fits(w, h, image->rgba.size())) {
            status_from_now(std::string(kClipboardImageTooBig), kClipboardStatusLifetime);
            co_return;
        }
        // With no conversation open on either side, the comparison at the top finds them equal, so
        // that case gets here and needs its own answer.
        if (!e.conversation) {
            status_from_now(std::string(kChooseConversation), kClipboardStatusLifetime);
            co_return;
        }
        feed_back(app::AppEvent::ClipboardImage{
            *e.conversation,
            attachments::AttachmentSource::ClipboardImage{std::move(image->rgba), w, h},
            e.session});
    }

    asio::awaitable<void> carry_out(Effect::Connect e) {
        net::ConnectParams& params = e.params;
        // A closed voice or radio queue drops the hand-over without a word.
        (void)co_await t_.voice.send(voice::VoiceCommand::SetServer{
            config::ServerEndpoint{params.host, params.ca_cert, params.port}});
        (void)co_await t_.radio.send(radio::RadioCommand::SetServer{
            config::ServerEndpoint{params.host, params.ca_cert, params.port}});
        // Comes last because it moves the parameters away, and the two hand-overs above still read
        // them.
        auto sent = t_.net.try_send(net::NetCommand::Connect{std::move(params)});
        if (sent) co_return;
        feed_back(app::AppEvent::Network{
            net::NetEvent::Closed{std::string(kConnectNotQueued), app_.connection.session, false}});
    }

    asio::awaitable<void> carry_out(Effect::Request e) {
        auto sent = t_.net.try_send(net::NetCommand::Request{std::move(e.request)});
        if (sent) co_return;
        // A full queue gets its own text; other failures are reported as the network being
        // unavailable.
        const std::string_view text = sent.error().reason == runtime::SendFailure::Full
                                          ? kNetworkQueueFull
                                          : kNetworkUnavailable;
        // The failed send returns the command it was given, which is known to be a Request, so
        // std::get finds that alternative.
        net::OutgoingRequest back =
            std::move(std::get<net::NetCommand::Request>(sent.error().value.value).request);
        // The App withdraws what it filed for the request before it hears of the failure.
        report(app::AppEvent::RequestUnsent{back.pending.request});
        // Must follow the report above, which still reads the request id from `back` before it is
        // moved.
        feed_back(
            app::AppEvent::Network{app::refused_request_event(std::move(back), std::string(text))});
    }

    asio::awaitable<void> carry_out(Effect::SaveConfig e) {
        // Writes the whole configuration the effect carries, unlike the mouse switch, which
        // changes one key of the file. Success is not reported.
        Result<void> saved = config::save_config(e.config, t_.config_path);
        if (!saved) {
            status_from_now(save_config_failed_text(saved.error()), app::kStatusLifetime);
        }
        // Makes this function a coroutine: nothing else in it is a co_await or co_return.
        co_return;
    }

    EffectTargets& t_;
    app::App& app_;
    std::deque<Effect> pending_;
    bool quit_ = false;
};

}  // namespace

asio::awaitable<bool> apply_effects(EffectTargets& targets, app::App& app, app::Effects effects) {
    // `drain` lives in this coroutine's frame, and awaiting `run` here keeps it alive to the end.
    // Returning the awaitable of `run` unawaited would leave it pointing at a destroyed object.
    Drain drain(targets, app, std::move(effects));
    co_return co_await drain.run();
}

}  // namespace lorvane::main
