/*
 * Checks the layout arithmetic that centres, cuts, insets and clamps rects. The first test
 * computes its results while the case table is being built, then compares both parts of each with
 * fixed numbers. The second runs combinations of sizes through centring, insetting and the three
 * cuts, and checks relations instead, such as the parts adding up to the whole. Results capped at
 * coordinate 65535 appear only in the table, because the sweep keeps its rects at the origin.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lorvane/term/rect_cuts.hpp"

namespace lorvane::term {
namespace {

struct Case {
    // Printed on failure, since the failing source line is the same for all rows.
    const char* what;
    RectCut got;
    RectCut want;
};

// Each step over zero, tiny and oversized requests, and rects at the end of the coordinate range.
// A step that gives one rect reports it as `taken` with an empty rest.
TEST(RectCuts, LayoutStepsClampAndNeverWrap) {
    const auto one = [](Rect r) { return RectCut{r, Rect{}}; };
    // Rect numbers are x, y, width, height. At the range's end a cut caps the origin but keeps the
    // size: 3 rows off a rect at y 65534 would put the rest at 65537, so it sits at 65535 with its
    // 3 rows and overlaps the taken part. within_range shortens the size instead: from x 65530
    // only 5 of 20 columns remain.
    const std::vector<Case> cases = {
        {"centred, even spare", one(centred({0, 0, 80, 24}, {50, 15})), one({15, 4, 50, 15})},
        {"centred, odd spare goes after", one(centred({0, 0, 11, 4}, {4, 1})), one({3, 1, 4, 1})},
        {"centred, larger than the outer", one(centred({5, 6, 30, 10}, {100, 17})),
         one({5, 6, 30, 10})},
        {"centred, zero size", one(centred({0, 0, 9, 5}, {0, 0})), one({4, 2, 0, 0})},
        {"centred, in an empty rect", one(centred({7, 8, 0, 0}, {3, 3})), one({7, 8, 0, 0})},
        {"centred, at the range's end", one(centred({65530, 65534, 20, 8}, {10, 2})),
         one({65535, 65535, 10, 2})},
        {"top rows", take_top({2, 3, 10, 5}, 2), {{2, 3, 10, 2}, {2, 5, 10, 3}}},
        {"top, all rows", take_top({2, 3, 10, 5}, 5), {{2, 3, 10, 5}, {2, 8, 10, 0}}},
        {"top, more than there are", take_top({2, 3, 10, 1}, 4), {{2, 3, 10, 1}, {2, 4, 10, 0}}},
        {"top, none", take_top({2, 3, 10, 5}, 0), {{2, 3, 10, 0}, {2, 3, 10, 5}}},
        {"top of an empty rect", take_top({2, 3, 10, 0}, 1), {{2, 3, 10, 0}, {2, 3, 10, 0}}},
        {"top at the range's end",
         take_top({0, 65534, 4, 6}, 3),
         {{0, 65534, 4, 3}, {0, 65535, 4, 3}}},
        {"bottom rows", take_bottom({2, 3, 10, 5}, 2), {{2, 6, 10, 2}, {2, 3, 10, 3}}},
        {"bottom, more than there are",
         take_bottom({2, 3, 10, 1}, 4),
         {{2, 3, 10, 1}, {2, 3, 10, 0}}},
        {"bottom, none", take_bottom({2, 3, 10, 5}, 0), {{2, 8, 10, 0}, {2, 3, 10, 5}}},
        {"bottom at the range's end",
         take_bottom({0, 65534, 4, 6}, 1),
         {{0, 65535, 4, 1}, {0, 65534, 4, 5}}},
        {"columns", split_columns({4, 1, 20, 3}, 6), {{4, 1, 6, 3}, {10, 1, 14, 3}}},
        {"columns, wider than the rect",
         split_columns({4, 1, 3, 3}, 6),
         {{4, 1, 3, 3}, {7, 1, 0, 3}}},
        {"columns, none", split_columns({4, 1, 3, 3}, 0), {{4, 1, 0, 3}, {4, 1, 3, 3}}},
        {"columns at the range's end",
         split_columns({65533, 0, 5, 1}, 4),
         {{65533, 0, 4, 1}, {65535, 0, 1, 1}}},
        {"inside a border", one(inside({0, 0, 10, 5}, {1, 1, 1, 1})), one({1, 1, 8, 3})},
        {"inside, one side only", one(inside({0, 0, 20, 2}, {3, 0, 3, 0})), one({3, 0, 14, 2})},
        {"inside, sides meet", one(inside({5, 5, 2, 1}, {1, 1, 1, 1})), one({6, 6, 0, 0})},
        {"inside, left larger than the rect", one(inside({5, 5, 2, 9}, {4, 0, 4, 0})),
         one({7, 5, 0, 9})},
        {"inside an empty rect", one(inside({5, 5, 0, 0}, {1, 1, 1, 1})), one({5, 5, 0, 0})},
        {"inside at the range's end", one(inside({65534, 65534, 4, 4}, {2, 2, 1, 1})),
         one({65535, 65535, 1, 1})},
        {"within range, inside", one(within_range({3, 4, 10, 10})), one({3, 4, 10, 10})},
        {"within range, past the end", one(within_range({65530, 65000, 20, 600})),
         one({65530, 65000, 5, 535})},
        {"within range, at the end", one(within_range({65535, 65535, 3, 3})),
         one({65535, 65535, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.taken, c.want.taken) << c.what;
        EXPECT_EQ(c.got.rest, c.want.rest) << c.what;
    }
}

// Shared edges count as inside, so an empty part on the far edge passes, as when an inset uses up
// the whole width.
bool lies_within(Rect part, Rect whole) {
    return part.x >= whole.x && part.y >= whole.y && part.right() <= whole.right() &&
           part.bottom() <= whole.bottom();
}

// Away from the range's end the two parts of every cut lie side by side and cover the rect.
TEST(RectCuts, CutsCoverTheRect) {
    // Used for width, height and request alike, so requests fall below, on and above the rect's
    // size, up to the 16-bit maximum.
    const std::vector<std::uint16_t> sizes = {0, 1, 2, 3, 7, 64, 65535};
    for (const std::uint16_t w : sizes) {
        for (const std::uint16_t h : sizes) {
            // From the origin the far edges reach 65535 at most, so nothing is capped and exact
            // adjacency can be expected.
            const Rect r{0, 0, w, h};
            for (const std::uint16_t n : sizes) {
                const auto top = take_top(r, n);
                // The sum is at least int wide, so parts that total 65536 too many fail here
                // rather than wrapping round to h.
                EXPECT_EQ(top.taken.height + top.rest.height, h);
                EXPECT_EQ(top.rest.y, top.taken.bottom());
                const auto bottom = take_bottom(r, n);
                EXPECT_EQ(bottom.taken.height + bottom.rest.height, h);
                // The order is reversed from take_top: the rest comes first and the taken rows
                // start where it ends.
                EXPECT_EQ(bottom.taken.y, bottom.rest.bottom());
                const auto cols = split_columns(r, n);
                EXPECT_EQ(cols.taken.width + cols.rest.width, w);
                EXPECT_EQ(cols.rest.x, cols.taken.right());
                const Rect c = centred(r, {n, n});
                EXPECT_TRUE(lies_within(c, r));
                const Rect in = inside(r, {n, n, n, n});
                EXPECT_TRUE(lies_within(in, r));
                // The comparison comes before the subtraction because unsigned arithmetic would
                // wrap below zero. Width 7 with n 3 leaves 1; with n 7 the sides need 14, so 0 is
                // expected.
                EXPECT_EQ(in.width, w > 2u * n ? w - 2u * n : 0u);
                EXPECT_EQ(in.height, h > 2u * n ? h - 2u * n : 0u);
            }
        }
    }
}

}  // namespace
}  // namespace lorvane::term
