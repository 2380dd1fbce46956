// Models of terminals reading the writer's bytes, for tests and the fuzz target: a grid of
// cells, a cursor with the pending wrap at the last column, auto-wrap and scrolling, and text
// laid out either as whole clusters or code point by code point, the ways real terminals do.
// Built from the same width functions as the buffer, so that only the layout differs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lorvane/term/buffer.hpp"
#include "lorvane/term/geometry.hpp"
#include "lorvane/term/style.hpp"

namespace lorvane::term {

enum class TextLayout {
    // Whole grapheme clusters of cluster_width columns (as kitty does).
    Clusters,
    // Every code point with its own width, joiners and variation selectors 0 and joined to the
    // cell before; a wide character that does not fit without auto-wrap lands in the last two
    // columns (as xterm does).
    CodePoints,
    // The same, but a code point after a zero-width joiner joins the cell before as well, and a
    // wide character that does not fit without auto-wrap is dropped (as tmux 3.3 does).
    CodePointsJoiningAfterZwj,
};

struct ModelCell {
    std::string text = " ";
    Style style;
    bool tail = false;  // right half of the wide character on its left
};

class TerminalModel {
public:
    TerminalModel(Size size, TextLayout layout);

    // Reads bytes as the terminal would. A sequence the model does not know is recorded as an
    // error (the writer sends only CUP, SGR, ED 2 and the private modes 7 and 25).
    void feed(std::string_view bytes);

    const ModelCell& at(unsigned x, unsigned y) const { return cells_[y * size_.columns + x]; }
    std::string row_text(unsigned y) const;
    Position cursor() const {
        return Position{static_cast<std::uint16_t>(cx_), static_cast<std::uint16_t>(cy_)};
    }
    bool cursor_visible() const { return cursor_visible_; }
    bool autowrap() const { return autowrap_; }
    // How often the screen scrolled up because text ran past the last row.
    unsigned scrolled() const { return scrolled_; }
    // The first sequence the model did not know, or empty.
    const std::string& error() const { return error_; }

private:
    void csi(std::string_view params, bool private_mode, char final);
    void sgr(std::string_view params);
    void text(std::string_view run);
    void put(std::string glyph, unsigned width);
    void join(std::string_view zero_width);
    void line_feed();
    void break_pair(unsigned x);
    ModelCell& cell(unsigned x, unsigned y) { return cells_[y * size_.columns + x]; }

    Size size_;
    TextLayout layout_;
    std::vector<ModelCell> cells_;
    unsigned cx_ = 0, cy_ = 0;
    bool pending_wrap_ = false;
    bool autowrap_ = true;
    bool cursor_visible_ = true;
    bool after_zwj_ = false;
    // Where a zero-width character goes: the cell written last, until the cursor moves.
    bool joins_last_ = false;
    unsigned last_x_ = 0;
    Style style_;
    unsigned scrolled_ = 0;
    std::string error_;
};

// Compares what the model shows with the buffer the writer was given. A cell outside the
// clusters of uncertain width must match exactly (text, style, wide tail). A cluster of
// uncertain width must match exactly when `exact_clusters` is set (a model that clusters as the
// buffer does); otherwise its own cells may show only blanks or its own code points. Returns an
// empty string when all holds, else where and how it does not.
std::string model_mismatch(const TerminalModel& model, const Buffer& want, bool exact_clusters);

}  // namespace lorvane::term
