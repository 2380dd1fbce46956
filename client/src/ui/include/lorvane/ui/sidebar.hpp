// The conversation list: joined rooms, then direct conversations, one row each, with the open
// one highlighted, unread badges, presence marks and overflow marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kRoomsHeader = "rooms";
inline constexpr std::string_view kDmsHeader = "dms";
inline constexpr std::string_view kSidebarTitle = " rooms ";
inline constexpr std::string_view kOverflowMark = "⋯";
inline constexpr std::string_view kBadgeOverflow = " 99+ ";

struct PresenceMark {
    std::string_view glyph;
    term::Rgb colour;

    bool operator==(const PresenceMark&) const = default;
};

struct SidebarRow : VariantAccess<SidebarRow> {
    struct Header {
        std::string_view label;
        bool operator==(const Header&) const = default;
    };
    struct Conversation {
        std::string label;
        protocol::ConversationKey key;
        std::optional<PresenceMark> presence;
        std::uint32_t unread = 0;
        bool mention = false;
        bool selected = false;
        bool operator==(const Conversation&) const = default;
    };
    using Value = std::variant<Header, Conversation>;
    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, SidebarRow>>>
    SidebarRow(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const SidebarRow&) const = default;
};

// " 7 " for 7 unread messages, " 99+ " from 100 on.
std::string unread_badge(std::uint32_t unread);

// The rows in order: (without the roomy panel) the rooms header, the rooms, the dms header,
// the direct conversations.
std::vector<SidebarRow> sidebar_rows(const app::App& app, bool roomy);
// What sidebar_rows would hold, without building the rows.
std::size_t sidebar_row_count(const app::App& app, bool roomy);
SidebarRow sidebar_row(const app::App& app, bool roomy, std::size_t index);
// The row of the open conversation, if it has one.
std::optional<std::size_t> sidebar_selected_row(const app::App& app, bool roomy);

// The first visible row for the sidebar rect and the largest it can be.
app::SidebarScroll sidebar_scroll_offset(const app::App& app, term::Rect sidebar, bool roomy);

void draw_sidebar(const app::App& app, term::Buffer& buf, term::Rect area, bool roomy,
                  ClickSink& out);

// Everything the sidebar's cells and click regions are made from: two equal contents draw the
// same cells over a blank area.
struct SidebarContent {
    term::Rect area;
    bool roomy = false;
    std::size_t first = 0;         // the first visible row
    std::size_t total = 0;         // rows in all
    std::vector<SidebarRow> rows;  // the visible ones

    bool operator==(const SidebarContent&) const = default;
};
SidebarContent sidebar_content(const app::App& app, term::Rect area, bool roomy);
// Reports the click regions of `content` and, given a buffer, draws it (draw_sidebar is the
// two in one).
void draw_sidebar_content(term::Buffer* buf, const SidebarContent& content, ClickSink& out);

}  // namespace lorvane::ui
