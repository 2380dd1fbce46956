// The system clipboard: placing a text, reading a text, reading a PNG picture. With a display,
// the wl-clipboard or xclip tools do the work as child processes started without a shell; a
// text copied without a display goes to the terminal as OSC 52. Every read is bounded in time
// (on the runtime's clock) and in size. A failure carries no text: the caller has its own.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::platform {

// A picture's pixels: 8-bit RGBA, rows top to bottom, width * height * 4 bytes.
struct ClipboardBitmap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct ClipboardFailure {};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual asio::awaitable<Result<void, ClipboardFailure>> set_text(std::string text) = 0;
    virtual asio::awaitable<Result<std::string, ClipboardFailure>> get_text() = 0;
    virtual asio::awaitable<Result<ClipboardBitmap, ClipboardFailure>> get_image() = 0;
};

// The attachment limits a clipboard picture must meet: checked on the PNG header before the
// picture is decoded, and again by the caller on the decoded result.
inline constexpr std::uint64_t kMaxClipboardImageSide = 8192;
inline constexpr std::uint64_t kMaxClipboardImagePixels = 16'000'000;
// What a clipboard child may write, and how long it may take.
inline constexpr std::size_t kMaxClipboardBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxClipboardTextBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kClipboardTimeLimit{3};

// width <= 8192, height <= 8192, 1 <= width * height <= 16,000,000 and bytes == 4 * w * h.
bool clipboard_image_fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes);

// Width and height from a PNG's signature and IHDR chunk; nothing when it is no PNG.
struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::optional<PngSize> png_header_size(std::span<const std::uint8_t> bytes);

// The OSC 52 sequence that sets the clipboard to `text` (base64).
std::string osc52_sequence(std::string_view text);

// The tool set the clipboard uses.
enum class ClipboardTool { Wayland, X11, Terminal };
// Wayland when WAYLAND_DISPLAY is set, X11 when DISPLAY is set, otherwise the terminal.
ClipboardTool choose_clipboard_tool(const char* wayland_display, const char* display);

// The argument vectors of the children (program first).
std::vector<std::string> copy_command(ClipboardTool tool);
std::vector<std::string> paste_text_command(ClipboardTool tool);
std::vector<std::string> paste_png_command(ClipboardTool tool);

// Writes bytes to the terminal (for OSC 52).
using TerminalWriter = std::function<bool(std::string_view bytes)>;

// The program's clipboard, with the tool chosen from the environment.
std::unique_ptr<Clipboard> make_system_clipboard(runtime::Runtime& rt, TerminalWriter write);
// The children a clipboard starts (argument vectors, program first; empty: none).
struct ClipboardCommands {
    std::vector<std::string> copy;
    std::vector<std::string> paste_text;
    std::vector<std::string> paste_png;
};
ClipboardCommands clipboard_commands(ClipboardTool tool);
// A clipboard using these children; without a copy command it copies through OSC 52.
std::unique_ptr<Clipboard> make_clipboard_with(runtime::Runtime& rt, ClipboardCommands commands,
                                               TerminalWriter write);

}  // namespace lorvane::platform
