// Reading a drawn buffer back as rows of text, and finding the regions hit at a cell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui::testing {

inline std::vector<std::string> rows(const term::Buffer& b) {
    std::vector<std::string> out;
    for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y)
        out.push_back(b.row_text(y));
    return out;
}

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// The text of `width` cells from (x, y).
inline std::string cells_text(const term::Buffer& b, std::uint16_t x, std::uint16_t y,
                              std::uint16_t width) {
    std::string out;
    for (std::uint16_t i = 0; i < width; ++i) {
        const auto& cell = b.at(static_cast<std::uint16_t>(x + i), y);
        if (cell.kind != term::Cell::Kind::WideTail) out += cell.symbol;
    }
    return out;
}

// The region a click at (x, y) hits: the last one pushed that contains the cell.
inline std::optional<app::ClickTarget> hit(const ClickSink& sink, std::uint16_t x,
                                           std::uint16_t y) {
    for (auto it = sink.click_regions.rbegin(); it != sink.click_regions.rend(); ++it) {
        if (it->rect.contains({x, y})) return it->target;
    }
    return std::nullopt;
}

// No terminal control, C1 code or bidirectional control reached a cell, and no cell holds more
// than a cell may keep.
inline void expect_inert(const term::Buffer& b) {
    for (const auto& row : rows(b)) {
        EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
        EXPECT_EQ(row.find('\x07'), std::string::npos) << row;
        EXPECT_EQ(row.find("\xc2\x85"), std::string::npos) << row;
        EXPECT_EQ(row.find("\u202E"), std::string::npos) << row;
        EXPECT_EQ(row.find("\u2066"), std::string::npos) << row;
    }
    for (const auto& cell : b.cells())
        EXPECT_LE(cell.symbol.size(), term::kMaxCellBytes);
}

}  // namespace lorvane::ui::testing
