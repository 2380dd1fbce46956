// The effect dispatcher: carries out the effects the App decided, in order, and tells the App
// what came of each: a failure event fed back through handle_app_event, or an outcome (a status
// line to show, mouse capture lost, a request never sent) that the App takes in. It writes
// nothing of the App itself. The effects of either join the back of the queue.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "lorvane/app/app.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/platform/clipboard.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::main {

inline constexpr app::Duration kClipboardStatusLifetime = std::chrono::seconds(6);

// Everything the dispatcher hands effects to; owned by the main loop, lent for each call.
struct EffectTargets {
    runtime::Runtime* rt = nullptr;
    runtime::Sender<net::NetCommand> net;
    runtime::Sender<radio::RadioCommand> radio;
    runtime::Sender<voice::VoiceCommand> voice;
    runtime::Sender<images::ImagePreviewRequest> image;
    runtime::Sender<attachments::AttachmentRequest> attachments;
    std::filesystem::path config_path;
    // Empty until the first clipboard effect creates it with make_clipboard.
    std::unique_ptr<platform::Clipboard> clipboard;
    std::function<std::unique_ptr<platform::Clipboard>()> make_clipboard;
    // Switches the terminal's mouse reporting.
    std::function<Result<void>(bool enabled)> set_mouse_capture;
    // Where fed-back failure events go: handle_app_event (tests watch them on their way).
    // Outcomes go to handle_app_event directly.
    std::function<app::Effects(app::App&, app::AppEvent)> handle = app::handle_app_event;
};

// Carries out `effects`; true when Effect::Quit was reached (what was still pending is dropped).
asio::awaitable<bool> apply_effects(EffectTargets& targets, app::App& app, app::Effects effects);

}  // namespace lorvane::main
