// The diff writer against terminals that count joined emoji, flags, variation selectors and skin
// tones differently from our width rule: one that clusters as we do (kitty) and two that lay
// out code point by code point (xterm, tmux 3.3). After every frame each model shows the buffer
// on every cell outside those clusters, has neither wrapped nor scrolled, and has auto-wrap on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lorvane/platform/sequences.hpp"
#include "lorvane/term/unicode.hpp"
#include "lorvane/term/writer.hpp"
#include "terminal_model.hpp"

namespace lorvane::term {
namespace {

constexpr Rgb kText = rgb(0xcdd6f4);
constexpr Rgb kDim = rgb(0x6c7086);
constexpr Rgb kBorder = rgb(0x585b70);
constexpr Rgb kOverlayBack = rgb(0x181825);
constexpr Rgb kSelectedBack = rgb(0x45475a);

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string kFlag = "\U0001F1EB\U0001F1F7";
const std::string kHeart = "\u2764\uFE0F";
const std::string kWave = "\U0001F44B";
const std::string kThumbsMedium = "\U0001F44D\U0001F3FD";
const std::string kHeartOnFire = "\u2764\uFE0F\u200D\U0001F525";
const std::string kFirefighter = "\U0001F9D1\u200D\U0001F692";
const std::string kTones[] = {"\U0001F3FB", "\U0001F3FC", "\U0001F3FD", "\U0001F3FE", "\U0001F3FF"};

std::string repeat(std::string_view s, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i)
        out += s;
    return out;
}

struct NamedModel {
    const char* name;
    TextLayout layout;
};
constexpr NamedModel kModels[] = {
    {"clustering (kitty)", TextLayout::Clusters},
    {"code points (xterm)", TextLayout::CodePoints},
    {"code points, joined after ZWJ (tmux 3.3)", TextLayout::CodePointsJoiningAfterZwj},
};

// One screen whose bytes go to every model; each frame is checked against every model.
class ModelRun {
public:
    explicit ModelRun(Size size) : size_(size), screen_(size) {
        for (const NamedModel& m : kModels)
            models_.emplace_back(size, m.layout);
    }

    // Draws one frame, writes it and checks every model; returns the frame's bytes.
    std::string frame(const std::function<void(Frame&)>& draw, const std::string& what) {
        Frame& f = screen_.begin_frame();
        draw(f);
        const Buffer want = f.buffer();
        const bool has_cursor = f.has_cursor();
        const Position cursor = f.cursor();
        const std::string bytes = screen_.end_frame();
        for (std::size_t i = 0; i < models_.size(); ++i) {
            SCOPED_TRACE(std::string(kModels[i].name) + ", " + what);
            TerminalModel& model = models_[i];
            model.feed(bytes);
            EXPECT_EQ(model.error(), "");
            EXPECT_EQ(model_mismatch(model, want, kModels[i].layout == TextLayout::Clusters), "");
            EXPECT_EQ(model.scrolled(), 0u);
            EXPECT_TRUE(model.autowrap());
            EXPECT_EQ(model.cursor_visible(), has_cursor);
            if (has_cursor) EXPECT_EQ(model.cursor(), cursor);
        }
        return bytes;
    }

    const TerminalModel& model(std::size_t i) const { return models_[i]; }
    std::vector<std::string> rows(std::size_t i) const {
        std::vector<std::string> out;
        for (unsigned y = 0; y < size_.rows; ++y)
            out.push_back(models_[i].row_text(y));
        return out;
    }

private:
    Size size_;
    Screen screen_;
    std::vector<TerminalModel> models_;
};

// A chat screen in small: a sidebar and a message pane in one rounded panel, the messages
// bottom-aligned in the pane.
constexpr std::uint16_t kCols = 60, kRows = 16, kSidebar = 14;

void draw_chat(Frame& f, const std::vector<std::string>& messages) {
    Buffer& b = f.buffer();
    const Style border = fg(kBorder);
    b.set_string(0, 0, "\u256D" + repeat("\u2500", kCols - 2) + "\u256E", border);
    b.set_string(0, kRows - 1, "\u2570" + repeat("\u2500", kCols - 2) + "\u256F", border);
    for (std::uint16_t y = 1; y + 1 < kRows; ++y) {
        b.set_string(0, y, "\u2502", border);
        b.set_string(kSidebar, y, "\u2502", border);
        b.set_string(kCols - 1, y, "\u2502", border);
    }
    b.set_string(2, 1, "#lobby", fg(kText).with_bold());
    b.set_string(2, 2, "#random", fg(kDim));
    b.set_string(2, 3, "@bob " + kWave, fg(kDim), kSidebar - 3);
    const std::uint16_t pane = kSidebar + 1, width = kCols - kSidebar - 2;
    std::uint16_t y =
        kRows - 1 - static_cast<std::uint16_t>(std::min<std::size_t>(messages.size(), kRows - 2));
    const std::size_t first = messages.size() > kRows - 2u ? messages.size() - (kRows - 2u) : 0;
    for (std::size_t i = first; i < messages.size(); ++i, ++y)
        b.set_string(pane, y, messages[i], fg(kText), width);
}

struct PickerRow {
    std::string emoji, name, shortcode;
};

// The emoji picker over the chat: a panel with the query, one row per result, the selected one
// marked and highlighted.
void draw_picker(Frame& f, const std::string& query, const std::vector<PickerRow>& rows,
                 std::size_t selected) {
    Buffer& b = f.buffer();
    const std::uint16_t x = 12, y = 2, w = 40;
    const auto h = static_cast<std::uint16_t>(rows.size() + 4);
    const Style back = fg_bg(kText, kOverlayBack);
    b.fill(Rect{x, y, w, h}, back);
    const Style border = fg_bg(kBorder, kOverlayBack);
    b.set_string(x, y, "\u256D emoji " + repeat("\u2500", w - 9) + "\u256E", border);
    b.set_string(x, static_cast<std::uint16_t>(y + h - 1),
                 "\u2570" + repeat("\u2500", w - 2) + "\u256F", border);
    for (std::uint16_t r = 1; r + 1 < h; ++r) {
        b.set_string(x, static_cast<std::uint16_t>(y + r), "\u2502", border);
        b.set_string(static_cast<std::uint16_t>(x + w - 1), static_cast<std::uint16_t>(y + r),
                     "\u2502", border);
    }
    b.set_string(x + 2, y + 1, "> " + query, back);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto ry = static_cast<std::uint16_t>(y + 3 + i);
        const bool on = i == selected;
        const Style style = on ? fg_bg(kText, kSelectedBack).with_bold() : back;
        b.fill(Rect{static_cast<std::uint16_t>(x + 1), ry, static_cast<std::uint16_t>(w - 2), 1},
               style);
        b.set_string(x + 1, ry, (on ? "\u25B8 " : "  ") + rows[i].emoji + "  " + rows[i].name,
                     style, w - 2);
        const auto code_x = static_cast<std::uint16_t>(x + w - 1 - rows[i].shortcode.size());
        b.set_string(code_x, ry, rows[i].shortcode, on ? style : fg_bg(kDim, kOverlayBack));
    }
}

const std::vector<std::string> kMessages = {
    "alice  good morning",
    "bob    " + kWave + kTones[2] + " hi!",
    "alice  " + kFamily + " the whole family " + kFamily,
    "bob    " + kFlag + " Paris " + kFlag + kFlag,
    "alice  " + kHeart + " red heart " + kHeart + kHeart + kHeart,
    "bob    " + kThumbsMedium + kThumbsMedium + " " + kHeartOnFire,
};

const std::vector<PickerRow> kAllEmoji = {
    {"\U0001F600", "grinning face", ":grinning:"},
    {kHeart, "red heart", ":heart:"},
    {kFamily, "family: man, woman, girl", ":family_mwg:"},
    {kFlag, "flag: France", ":fr:"},
    {"\U0001F525", "fire", ":fire:"},
    {kFirefighter, "firefighter", ":firefighter:"},
    {kThumbsMedium, "thumbs up: medium skin tone", ""},
    {kHeartOnFire, "heart on fire", ":heart_on_fire:"},
};

std::vector<PickerRow> wave_rows() {
    std::vector<PickerRow> rows = {{kWave, "waving hand", ":wave:"}};
    const char* tones[] = {"light", "medium-light", "medium", "medium-dark", "dark"};
    for (int i = 0; i < 5; ++i)
        rows.push_back(
            {kWave + kTones[i], std::string("waving hand: ") + tones[i] + " skin tone", ""});
    rows.push_back({"\U0001F30A", "water wave", ":ocean:"});
    return rows;
}

TEST(WriterModel, EmojiPickerOpenTypeWaveMoveAndEscLeavesThePaneAsItWas) {
    ModelRun run(Size{kCols, kRows});
    run.frame([](Frame& f) { draw_chat(f, kMessages); }, "the chat");
    std::vector<std::vector<std::string>> before;
    for (std::size_t m = 0; m < std::size(kModels); ++m)
        before.push_back(run.rows(m));

    run.frame(
        [](Frame& f) {
            draw_chat(f, kMessages);
            draw_picker(f, "", kAllEmoji, 0);
        },
        "picker open");
    const std::vector<PickerRow> wave = wave_rows();
    const std::string typed = "wave";
    for (std::size_t n = 1; n <= typed.size(); ++n) {
        const std::string query = typed.substr(0, n);
        // Fewer results as the query grows: the rows below the list go back to the chat.
        std::vector<PickerRow> rows = n < typed.size() ? kAllEmoji : wave;
        if (n < typed.size()) rows.resize(rows.size() - n);
        run.frame(
            [&](Frame& f) {
                draw_chat(f, kMessages);
                draw_picker(f, query, rows, 0);
            },
            "typed " + query);
    }
    // The selection walks down over every skin tone and back up.
    for (std::size_t s : {1u, 2u, 3u, 4u, 5u, 6u, 5u, 2u, 0u}) {
        run.frame(
            [&](Frame& f) {
                draw_chat(f, kMessages);
                draw_picker(f, typed, wave, s);
            },
            "selection " + std::to_string(s));
    }
    run.frame([](Frame& f) { draw_chat(f, kMessages); }, "Esc");
    for (std::size_t m = 0; m < std::size(kModels); ++m)
        EXPECT_EQ(run.rows(m), before[m]) << kModels[m].name;
}

// Messages arrive one by one: every older line moves up a row, so a cluster lands on cells
// whose neighbours stay unchanged, next to the borders and at the bottom row.
TEST(WriterModel, MessagesWithJoinedAndModifiedEmojiScrollingUpKeepEveryBorder) {
    ModelRun run(Size{kCols, kRows});
    std::vector<std::string> shown;
    const std::uint16_t width = kCols - kSidebar - 2;
    const std::vector<std::string> arriving = {
        kFamily + " " + kFlag + " " + kHeart,
        // Cut at the pane's right edge, with the last cluster against the border.
        repeat(kThumbsMedium, width / 2),
        "x" + repeat(kFamily, width / 2),
        repeat(kHeart, width / 2),
        repeat(kFlag, width / 2 - 1) + "ab",
        repeat(kWave + kTones[4], width / 2),
        "plain text only",
        kHeartOnFire + " " + kFirefighter + " " + kHeartOnFire,
    };
    for (const std::string& m : kMessages)
        shown.push_back(m);
    run.frame([&](Frame& f) { draw_chat(f, shown); }, "first");
    for (std::size_t i = 0; i < 3; ++i) {
        for (const std::string& m : arriving) {
            shown.push_back(m);
            run.frame([&](Frame& f) { draw_chat(f, shown); },
                      "message " + std::to_string(shown.size()));
        }
    }
    // The borders of the last screen in every model, row by row.
    for (std::size_t m = 0; m < std::size(kModels); ++m) {
        for (unsigned y = 1; y + 1 < kRows; ++y) {
            EXPECT_EQ(run.model(m).at(kSidebar, y).text, "\u2502")
                << kModels[m].name << " row " << y;
            EXPECT_EQ(run.model(m).at(kCols - 1, y).text, "\u2502")
                << kModels[m].name << " row " << y;
        }
    }
}

// Clusters in the last columns of the screen and on its last row: a terminal counting code
// points would wrap them onto the next row or scroll the whole screen.
TEST(WriterModel, ClustersAtTheRightEdgeAndOnTheLastRowNeitherWrapNorScroll) {
    const std::string clusters[] = {kFamily,           kFlag,        kHeart,
                                    kWave + kTones[0], kHeartOnFire, kFirefighter};
    for (const std::string& c : clusters) {
        ModelRun run(Size{10, 3});
        auto fill_rows = [](Frame& f) {
            for (std::uint16_t y = 0; y < 3; ++y)
                f.buffer().set_string(0, y, "0123456789", fg(kText));
        };
        run.frame(fill_rows, "digits");
        for (std::uint16_t y = 0; y < 3; ++y) {
            run.frame(
                [&](Frame& f) {
                    fill_rows(f);
                    f.buffer().set_string(8, y, c, fg(kText));
                },
                "cluster at the end of row " + std::to_string(y));
            run.frame(
                [&](Frame& f) {
                    fill_rows(f);
                    f.buffer().set_string(6, y, c, fg(kText));
                },
                "cluster two columns before the end of row " + std::to_string(y));
        }
        run.frame(fill_rows, "digits again");
        for (std::size_t m = 0; m < std::size(kModels); ++m) {
            EXPECT_EQ(run.rows(m), (std::vector<std::string>(3, "0123456789")))
                << kModels[m].name << " after " << c;
        }
    }
}

// The bytes of a skin-tone cluster in the middle of unchanged text: auto-wrap off, its second
// column blanked, the cluster, then the cells a code-point terminal covers written again though
// unchanged, the next changed cell placed absolutely, and auto-wrap on again.
TEST(WriterModel, AClusterOfUncertainWidthIsWrittenWithItsSurroundings) {
    Screen screen(Size{8, 1});
    screen.begin_frame().buffer().set_string(0, 0, "abcdefgh", Style{});
    (void)screen.end_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", Style{});
    f.buffer().set_string(2, 0, kWave + kTones[0], Style{});
    f.buffer().set_string(4, 0, "efgh", Style{});
    EXPECT_EQ(screen.end_frame(),
              "\x1b[?7l\x1b[1;4H \x1b[1;3H" + kWave + kTones[0] + "\x1b[1;5Hef\x1b[?7h");
    EXPECT_TRUE(screen.frame_turns_autowrap_off());

    // The cluster goes: the cells it may have covered are written again.
    Frame& g = screen.begin_frame();
    g.buffer().set_string(0, 0, "abXYefgh", Style{});
    EXPECT_EQ(screen.end_frame(), "\x1b[1;3HXYef");
    EXPECT_FALSE(screen.frame_turns_autowrap_off());
}

// The clusters terminals count in different ways, and the ones they agree on.
TEST(WriterModel, UncertainClusters) {
    struct Case {
        std::string cluster;
        bool uncertain;
        unsigned bound;
    };
    const Case cases[] = {
        {kFamily, true, 6},           {kFlag, true, 4},        {kHeart, true, 2},
        {kWave + kTones[0], true, 4}, {kHeartOnFire, true, 4}, {"#\uFE0F\u20E3", true, 2},
        {"\u1100\u1161", true, 4},  // jamo: 2 + 1 columns by code point, 2 as a cluster
        {"e\u0301", false, 2},        {"\u65E5", false, 2},    {"a", false, 2},
        {"\U0001F1EB", false, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_uncertain_cluster(c.cluster), c.uncertain) << c.cluster;
        EXPECT_EQ(code_point_columns_bound(c.cluster), c.bound) << c.cluster;
    }
}

}  // namespace
}  // namespace lorvane::term

namespace lorvane::term {
namespace {

// Each part of a cell that can change alone, both ways: after the second frame the terminal
// shows exactly the new cell, and the frame after that writes nothing.
TEST(WriterModel, AChangeOfAnyOnePartOfACellIsWritten) {
    const Style base = fg_bg(rgb(0x102030), rgb(0x405060));
    struct Change {
        const char* what;
        std::string symbol;
        Style style;
    };
    const Change changes[] = {
        {"letter", "b", base},
        {"foreground red", "a", fg_bg(rgb(0x112030), rgb(0x405060))},
        {"foreground green", "a", fg_bg(rgb(0x102130), rgb(0x405060))},
        {"foreground blue", "a", fg_bg(rgb(0x102031), rgb(0x405060))},
        {"background red", "a", fg_bg(rgb(0x102030), rgb(0x415060))},
        {"background green", "a", fg_bg(rgb(0x102030), rgb(0x405160))},
        {"background blue", "a", fg_bg(rgb(0x102030), rgb(0x405061))},
        {"no foreground", "a", Style{}.with_bg(rgb(0x405060))},
        {"no background", "a", fg(rgb(0x102030))},
        {"black foreground", "a", fg_bg(rgb(0x000000), rgb(0x405060))},
        {"bold", "a", base.with_bold()},
        {"italic", "a", base.with_italic()},
        {"accented", "a\u0301", base},
        {"wide", "\u754C", base},
        {"blank", " ", Style{}},
    };
    for (const Change& c : changes) {
        for (const bool back : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (back ? ", and back" : ""));
            Screen screen(Size{6, 2});
            TerminalModel model(Size{6, 2}, TextLayout::Clusters);
            const auto draw = [&](const std::string& symbol, const Style& style) {
                Frame& f = screen.begin_frame();
                f.buffer().set_string(2, 1, symbol, style);
                return screen.end_frame();
            };
            const std::string first_symbol = back ? c.symbol : std::string("a");
            const Style first_style = back ? c.style : base;
            const std::string then_symbol = back ? std::string("a") : c.symbol;
            const Style then_style = back ? base : c.style;
            model.feed(draw(first_symbol, first_style));
            model.feed(draw(then_symbol, then_style));
            EXPECT_EQ(model.error(), "");
            EXPECT_EQ(model.at(2, 1).text, then_symbol);
            EXPECT_EQ(model.at(2, 1).style, then_style);
            EXPECT_EQ(draw(then_symbol, then_style), "");
        }
    }
}

}  // namespace
}  // namespace lorvane::term
