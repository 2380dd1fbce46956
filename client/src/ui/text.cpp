#include "lorvane/ui/text.hpp"
#include "lorvane/common/utf8.hpp"

#include <ctime>
#include <optional>

#include "lorvane/protocol/attachment.hpp"
#include "lorvane/protocol/url.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::ui {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool starts_with_white_space(std::string_view cluster) {
    return !cluster.empty() && is_white_space(decode_utf8(cluster, 0).cp);
}

std::string padding(std::size_t n) {
    return std::string(n, ' ');
}

void wrap_piece(std::string_view piece, std::size_t width, std::vector<std::string>& lines) {
    std::string line;
    std::size_t line_w = 0;
    std::string pending;
    std::size_t pending_w = 0;
    auto emit = [&] {
        lines.push_back(std::move(line));
        line.clear();
        line_w = 0;
    };

    std::size_t pos = 0;
    while (pos < piece.size()) {
        // One segment: a run of non-white-space clusters and at most one white-space cluster.
        std::size_t word_start = pos;
        std::size_t word_end = pos;
        std::string_view ws;
        while (pos < piece.size()) {
            std::size_t end = term::next_grapheme_boundary(piece, pos);
            std::string_view cluster = piece.substr(pos, end - pos);
            pos = end;
            if (starts_with_white_space(cluster)) {
                ws = cluster;
                break;
            }
            word_end = pos;
        }
        std::string_view word = piece.substr(word_start, word_end - word_start);
        if (word.empty()) {
            pending.append(ws);
            pending_w += term::display_width(ws);
            continue;
        }
        std::size_t n = term::display_width(word);
        if (!line.empty() && line_w + pending_w + n > width) {
            emit();
        } else if (line_w + pending_w < width) {
            line.append(pending);
            line_w += pending_w;
        }
        pending.clear();
        pending_w = 0;
        term::for_each_grapheme(word, [&](std::string_view cluster, std::size_t) {
            std::size_t cw = term::cluster_width(cluster);
            if (line_w + cw > width && !line.empty()) emit();
            if (cw > width) return;  // can never fit
            line.append(cluster);
            line_w += cw;
        });
        pending.assign(ws);
        pending_w = term::display_width(ws);
    }
    emit();
}

// The text after the last "/" of the link's path, or nothing when the link does not parse
// or its path does not begin with "/".
std::optional<std::string> last_path_segment(std::string_view link) {
    const auto url = protocol::url::parse(link);
    if (!url || !url->path.starts_with('/')) return std::nullopt;
    return url->path.substr(url->path.rfind('/') + 1);
}

}  // namespace

std::size_t text_width(std::string_view text) {
    return term::display_width(text);
}

std::string prefix_within_width(std::string_view text, std::size_t width) {
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = term::next_grapheme_boundary(text, pos);
        std::size_t w = term::cluster_width(text.substr(pos, end - pos));
        if (used + w > width) break;
        used += w;
        pos = end;
    }
    return std::string(text.substr(0, pos));
}

std::string truncate_to_width(std::string_view text, std::size_t max_width) {
    if (text_width(text) <= max_width) return std::string(text);
    if (max_width == 0) return {};
    std::string out = prefix_within_width(text, max_width - 1);
    out.append(kEllipsis);
    return out;
}

std::string pad_center(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    std::size_t fill = width > w ? width - w : 0;
    std::size_t before = fill / 2;
    return padding(before) + std::string(text) + padding(fill - before);
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    return padding(width > w ? width - w : 0) + std::string(text);
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    return std::string(text) + padding(width > w ? width - w : 0);
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    if (width == 0) return lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view piece =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        wrap_piece(piece, width, lines);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string local_clock_time(std::uint64_t unix_ms) {
    constexpr std::uint64_t kLatest = 185480451503999999ULL;
    if (unix_ms > kLatest) return std::string(kUnknownClockTime);
    auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::string(kUnknownClockTime);
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M", &tm) != 5) return std::string(kUnknownClockTime);
    return std::string(buf, 5);
}

std::string image_display_name(std::string_view link) {
    std::string name;
    if (auto attachment = protocol::parse_attachment_url(link)) {
        name = attachment->file_name;
    } else {
        std::optional<std::string> segment = last_path_segment(link);
        name = segment && !segment->empty() ? *segment : std::string(kUnnamedImage);
    }
    return truncate_to_width(sanitized(name, false), 80);
}

}  // namespace lorvane::ui
