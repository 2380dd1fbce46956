/*
 * Holds the clipboard's decisions that need no process or I/O: size limits, PNG header parsing,
 * the OSC 52 encoding, and the choice of tool with its command lines. The functions share no state
 * and depend only on their arguments. A tool chosen from the two display variables is turned into
 * argument vectors, where an empty vector means that no child can do the job.
 */
#include <cstring>

#include "lorvane/common/big_endian.hpp"
#include "lorvane/platform/clipboard.hpp"

namespace lorvane::platform {

bool clipboard_image_fits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
    if (width > kMaxClipboardImageSide || height > kMaxClipboardImageSide) return false;
    const std::uint64_t pixels = width * height;  // both at most 8192: no overflow
    // Dividing alone would let stray bytes through: for 2 x 2 pixels 16 bytes fit, while 17 / 4 is
    // also 4 and only the remainder rejects it.
    return pixels >= 1 && pixels <= kMaxClipboardImagePixels && bytes / 4 == pixels &&
           bytes % 4 == 0;
}

std::optional<PngSize> png_header_size(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Signature, IHDR length (13) and type, then width and height.
    if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
    if (std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    // Eight signature bytes, four of length and four of type put the width at offset 16 and the
    // height at 20. Zero sides are returned as they are, so the caller has to reject them.
    return PngSize{read_be32(bytes.data() + 16), read_be32(bytes.data() + 20)};
}

std::string osc52_sequence(std::string_view text) {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The "c" selects the clipboard; the ESC and backslash added at the end terminate the
    // sequence.
    std::string out = "\x1b]52;c;";
    std::size_t i = 0;
    // The cast keeps bytes above 0x7F from turning negative where char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    // Three bytes become four characters: "Man" gives the indexes 19, 22, 5 and 46, so "TWFu".
    // Adding to i avoids the wrap that size() - 3 would have on short texts.
    for (; i + 3 <= text.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{byte(i)} << 16) | (std::uint32_t{byte(i + 1)} << 8) |
                                std::uint32_t{byte(i + 2)};
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One byte left over: "M" gives "TQ==". An empty text enters neither branch and leaves the
    // payload empty.
    if (i + 1 == text.size()) {
        const std::uint32_t v = std::uint32_t{byte(i)} << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        // Two bytes left over fill three characters: "Ma" gives "TWE=".
        const std::uint32_t v = (std::uint32_t{byte(i)} << 16) | (std::uint32_t{byte(i + 1)} << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    out += "\x1b\\";
    return out;
}

// An empty variable counts as unset. Wayland is tested first because a Wayland session with
// Xwayland usually sets both.
ClipboardTool choose_clipboard_tool(const char* wayland_display, const char* display) {
    if (wayland_display != nullptr && wayland_display[0] != '\0') return ClipboardTool::Wayland;
    if (display != nullptr && display[0] != '\0') return ClipboardTool::X11;
    return ClipboardTool::Terminal;
}

std::vector<std::string> copy_command(ClipboardTool tool) {
    switch (tool) {
        case ClipboardTool::Wayland:
            return {"wl-copy", "--type", "text/plain;charset=utf-8"};
        case ClipboardTool::X11:
            return {"xclip", "-selection", "clipboard", "-in"};
        case ClipboardTool::Terminal:
            break;
    }
    return {};
}

std::vector<std::string> paste_text_command(ClipboardTool tool) {
    switch (tool) {
        case ClipboardTool::Wayland:
            // Without --no-newline, wl-paste would add a line break that was not in the copied
            // text.
            return {"wl-paste", "--no-newline", "--type", "text/plain"};
        case ClipboardTool::X11:
            return {"xclip", "-selection", "clipboard", "-out"};
        case ClipboardTool::Terminal:
            break;
    }
    return {};
}

std::vector<std::string> paste_png_command(ClipboardTool tool) {
    switch (tool) {
        case ClipboardTool::Wayland:
            return {"wl-paste", "--type", "image/png"};
        case ClipboardTool::X11:
            return {"xclip", "-selection", "clipboard", "-target", "image/png", "-out"};
        case ClipboardTool::Terminal:
            break;
    }
    return {};
}

}  // namespace lorvane::platform
