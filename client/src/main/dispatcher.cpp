#include "dispatcher.hpp"

#include <deque>
#include <string>
#include <utility>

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

// One call's work: the pending effects and where they go.
class Drain {
public:
    Drain(EffectTargets& t, app::App& app, app::Effects effects)
        : t_(t),
          app_(app),
          pending_(std::make_move_iterator(effects.begin()),
                   std::make_move_iterator(effects.end())) {}

    asio::awaitable<bool> run() {
        while (!pending_.empty()) {
            Effect effect = std::move(pending_.front());
            pending_.pop_front();
            if (effect.is<Effect::Quit>()) co_return true;
            co_await carry_out(std::move(effect));
        }
        co_return false;
    }

private:
    // Hands the event to the App at once; its effects run after those already pending.
    void feed_back(AppEvent event) {
        for (auto& e : t_.handle(app_, std::move(event)))
            pending_.push_back(std::move(e));
    }

    void status(std::string_view text, bool error, app::Instant expires) {
        app_.notices.status = app::StatusLine{std::string(text), error, expires};
    }
    // Expiring 5 s after the latest tick.
    void status_from_tick(std::string_view text, bool error) {
        status(text, error, app_.now + app::kStatusLifetime);
    }
    // Expiring `life` after the current instant.
    void status_from_now(std::string_view text, app::Duration life) {
        status(text, true, t_.rt->now() + life);
    }

    platform::Clipboard& clipboard() {
        if (!t_.clipboard) t_.clipboard = t_.make_clipboard();
        return *t_.clipboard;
    }

    asio::awaitable<void> carry_out(Effect effect) {
        if (auto* e = std::get_if<Effect::SetMouseCapture>(&effect.value)) {
            set_mouse_capture(e->enabled);
        } else if (auto* e = std::get_if<Effect::CopyText>(&effect.value)) {
            co_await copy_text(std::move(e->text));
        } else if (effect.is<Effect::PasteClipboardText>()) {
            co_await paste_text();
        } else if (auto* e = std::get_if<Effect::Radio>(&effect.value)) {
            co_await send_radio(std::move(e->command));
        } else if (auto* e = std::get_if<Effect::Voice>(&effect.value)) {
            co_await send_voice(std::move(e->command));
        } else if (auto* e = std::get_if<Effect::Image>(&effect.value)) {
            send_image(std::move(e->request));
        } else if (auto* e = std::get_if<Effect::Attachment>(&effect.value)) {
            send_attachment(std::move(e->request));
        } else if (auto* e = std::get_if<Effect::PasteClipboard>(&effect.value)) {
            co_await paste_clipboard(*e);
        } else if (auto* e = std::get_if<Effect::Connect>(&effect.value)) {
            co_await connect(std::move(e->params));
        } else if (auto* e = std::get_if<Effect::Request>(&effect.value)) {
            send_request(std::move(e->request));
        } else if (auto* e = std::get_if<Effect::SaveConfig>(&effect.value)) {
            save(e->config);
        }
    }

    void set_mouse_capture(bool enabled) {
        Result<void> switched = t_.set_mouse_capture(enabled);
        if (!switched) {
            app_.options.mouse_capture = false;
            status_from_tick(mouse_capture_failed_text(switched.error()), true);
            return;
        }
        // Only `mouse` changes: every other key keeps what the file says.
        Result<ClientConfig> loaded = load_config(t_.config_path);
        if (!loaded) {
            status_from_tick(mouse_preference_failed_text(loaded.error()), true);
            return;
        }
        loaded->mouse = enabled;
        Result<void> saved = save_config(*loaded, t_.config_path);
        if (!saved) status_from_tick(mouse_preference_failed_text(saved.error()), true);
    }

    asio::awaitable<void> copy_text(std::string text) {
        auto placed = co_await clipboard().set_text(std::move(text));
        if (placed) {
            status_from_tick(kMessageCopied, false);
        } else {
            status_from_tick(kClipboardUnavailable, true);
        }
    }

    asio::awaitable<void> paste_text() {
        if (!app_.overlay.current.is<app::Overlay::Emoji>() || !app_.connection.own_name) co_return;
        auto text = co_await clipboard().get_text();
        if (text) {
            feed_back(AppEvent::Paste{std::move(*text)});
        } else {
            status_from_tick(kClipboardTextUnavailable, true);
        }
    }

    asio::awaitable<void> send_radio(radio::RadioCommand command) {
        const bool stop = command.is<radio::RadioCommand::Stop>();
        auto sent = co_await t_.radio.send(std::move(command));
        if (sent) co_return;
        if (!stop) {
            feed_back(AppEvent::Radio{
                radio::RadioEvent::Stopped{app_.connection.session, app_.radio.generation}});
        }
        status_from_now(kRadioWorkerUnavailable, app::kStatusLifetime);
    }

    asio::awaitable<void> send_voice(voice::VoiceCommand command) {
        const auto* join = command.get_if<voice::VoiceCommand::Join>();
        const std::uint64_t generation = join ? join->generation : app_.voice.generation;
        const bool leave = command.is<voice::VoiceCommand::Leave>();
        auto sent = co_await t_.voice.send(std::move(command));
        if (sent || leave) co_return;
        feed_back(AppEvent::Voice{
            voice::VoiceEvent::Ended{std::string(kVoiceWorkerUnavailable), generation}});
    }

    void send_image(images::ImagePreviewRequest request) {
        auto sent = t_.image.try_send(std::move(request));
        if (sent) return;
        images::ImagePreviewRequest back = std::move(sent.error().value);
        feed_back(AppEvent::Image{images::ImagePreviewReply{
            back.url, back.request_id, err(std::string(kImageWorkerUnavailable))}});
    }

    void send_attachment(attachments::AttachmentRequest request) {
        auto sent = t_.attachments.try_send(std::move(request));
        if (sent) return;
        auto event = attachments::attachment_rejected_event(
            std::move(sent.error().value), std::string(kAttachmentWorkerUnavailable));
        if (event) feed_back(AppEvent::Attachment{std::move(*event)});
    }

    asio::awaitable<void> paste_clipboard(const Effect::PasteClipboard& e) {
        if (e.session != app_.connection.session || e.conversation != app_.conversations.current)
            co_return;
        auto image = co_await clipboard().get_image();
        if (!image) {
            if (!e.allow_text) {
                status_from_now(kClipboardNoImage, kClipboardStatusLifetime);
                co_return;
            }
            auto text = co_await clipboard().get_text();
            if (text) {
                feed_back(AppEvent::Paste{std::move(*text)});
            } else {
                status_from_now(kClipboardNoImageOrText, kClipboardStatusLifetime);
            }
            co_return;
        }
        const std::uint64_t w = image->width;
        const std::uint64_t h = image->height;
        if (h != 0 && w > UINT64_MAX / h) {
            status_from_now(kClipboardImageTooLarge, kClipboardStatusLifetime);
            co_return;
        }
        if (!platform::clipboard_image_fits(w, h, image->rgba.size())) {
            status_from_now(kClipboardImageTooBig, kClipboardStatusLifetime);
            co_return;
        }
        if (!e.conversation) {
            status_from_now(kChooseConversation, kClipboardStatusLifetime);
            co_return;
        }
        feed_back(AppEvent::ClipboardImage{
            *e.conversation,
            attachments::AttachmentSource::ClipboardImage{std::move(image->rgba), w, h},
            e.session});
    }

    asio::awaitable<void> connect(net::ConnectParams params) {
        // A closed voice or radio queue drops the hand-over without a word.
        (void)co_await t_.voice.send(voice::VoiceCommand::SetServer{
            ServerEndpoint{params.host, params.ca_cert, params.port}});
        (void)co_await t_.radio.send(radio::RadioCommand::SetServer{
            ServerEndpoint{params.host, params.ca_cert, params.port}});
        auto sent = t_.net.try_send(net::NetCommand::Connect{std::move(params)});
        if (sent) co_return;
        feed_back(AppEvent::Network{
            net::NetEvent::Closed{std::string(kConnectNotQueued), app_.connection.session, false}});
    }

    void send_request(net::OutgoingRequest outgoing) {
        auto sent = t_.net.try_send(net::NetCommand::Request{std::move(outgoing)});
        if (sent) return;
        const std::string_view text = sent.error().reason == runtime::SendFailure::Full
                                          ? kNetworkQueueFull
                                          : kNetworkUnavailable;
        net::OutgoingRequest back =
            std::move(std::get<net::NetCommand::Request>(sent.error().value.value).request);
        feed_back(AppEvent::Network{
            app::refused_request_event(app_, std::move(back), std::string(text))});
    }

    void save(const ClientConfig& config) {
        Result<void> saved = save_config(config, t_.config_path);
        if (!saved) status_from_now(save_config_failed_text(saved.error()), app::kStatusLifetime);
    }

    EffectTargets& t_;
    app::App& app_;
    std::deque<Effect> pending_;
};

}  // namespace

asio::awaitable<bool> apply_effects(EffectTargets& targets, app::App& app, app::Effects effects) {
    Drain drain(targets, app, std::move(effects));
    co_return co_await drain.run();
}

}  // namespace lorvane::main
