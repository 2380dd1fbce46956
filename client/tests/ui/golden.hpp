// Whole frames kept as text files: one line per row, each ended by "|" so that trailing blanks
// stay visible. Setting LORVANE_UPDATE_GOLDEN rewrites the files from the frames drawn.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "frame_rows.hpp"
#include "lorvane/term/buffer.hpp"

namespace lorvane::ui::testing {

inline std::string frame_text(const term::Buffer& b) {
    std::string out;
    for (const auto& row : rows(b))
        out += row + "|\n";
    return out;
}

inline void expect_golden(const term::Buffer& b, const std::string& name) {
    const std::string path = std::string(LORVANE_UI_GOLDEN_DIR) + "/" + name + ".txt";
    const std::string drawn = frame_text(b);
    if (std::getenv("LORVANE_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << drawn;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden frame " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(drawn, expected.str()) << name << ", drawn:\n" << drawn;
}

}  // namespace lorvane::ui::testing
