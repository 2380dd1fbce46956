// The fixed texts with which the effect dispatcher reports an effect it could not carry out:
// in the events it feeds back, or on the status line.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::main {

inline constexpr std::string_view kNetworkQueueFull =
    "Network queue is full; request was not sent.";
inline constexpr std::string_view kNetworkUnavailable =
    "Network task is unavailable; request was not sent.";
inline constexpr std::string_view kConnectNotQueued = "Connection could not be queued; try again.";
inline constexpr std::string_view kImageWorkerUnavailable = "Image worker is unavailable or busy";
inline constexpr std::string_view kAttachmentWorkerUnavailable =
    "Attachment worker is unavailable or busy";
inline constexpr std::string_view kVoiceWorkerUnavailable = "Voice worker is unavailable";
inline constexpr std::string_view kRadioWorkerUnavailable = "Radio worker is unavailable or busy.";

inline constexpr std::string_view kMessageCopied = "Message copied";
inline constexpr std::string_view kClipboardUnavailable =
    "Clipboard unavailable; F2 releases mouse capture for terminal selection";
inline constexpr std::string_view kClipboardTextUnavailable = "Clipboard text is unavailable";
inline constexpr std::string_view kClipboardNoImage = "Clipboard has no image";
inline constexpr std::string_view kClipboardNoImageOrText = "Clipboard has no image or text";
inline constexpr std::string_view kClipboardImageTooLarge = "Clipboard image is too large";
inline constexpr std::string_view kClipboardImageTooBig =
    "Clipboard image exceeds attachment dimensions";
inline constexpr std::string_view kChooseConversation =
    "Choose a conversation before attaching an image";

// "Could not change mouse capture: {}"
std::string mouse_capture_failed_text(std::string_view error);
// "Could not save mouse preference: {}"
std::string mouse_preference_failed_text(std::string_view error);
// "Could not save configuration: {}"
std::string save_config_failed_text(std::string_view error);

}  // namespace lorvane::main
