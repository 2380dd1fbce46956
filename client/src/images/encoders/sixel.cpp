// Sixel: a palette of at most 256 colours chosen by median cut over a 15-bit colour histogram,
// then six-row bands, one run-length coded line per colour present in the band.
#include <algorithm>
#include <array>
#include <numeric>

#include "encoders.hpp"

namespace lorvane::images {

namespace {

constexpr std::uint16_t kTransparent = 0xFFFF;
constexpr std::size_t kBins = 1 << 15;
constexpr std::uint32_t kUnused = 0xFFFF'FFFFu;

// Keeps the top five bits of each channel: red in bits 10 to 14, green in 5 to 9, blue in 0 to 4.
// For (255, 128, 8) these are 31, 16 and 1, so the bin is 31 * 1024 + 16 * 32 + 1 = 32257.
std::uint16_t bin_of(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3));
}
int channel(std::uint16_t bin, int c) {
    return (bin >> (10 - 5 * c)) & 31;
}

struct Bin {
    std::uint16_t key;
    std::uint32_t count;
};

struct Box {
    std::size_t begin, end;  // range of the bins vector
    std::uint64_t pixels;
    int widest;  // channel of the largest extent
    int extent;
};

// Scans bins [begin, end) for the pixel total and the channel with the largest spread. A tie keeps
// the earlier channel, because the comparison is strict, and a single bin gives extent 0.
Box make_box(const std::vector<Bin>& bins, std::size_t begin, std::size_t end) {
    Box b{begin, end, 0, 0, 0};
    std::array<int, 3> lo{31, 31, 31}, hi{0, 0, 0};
    for (std::size_t i = begin; i < end; ++i) {
        b.pixels += bins[i].count;
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], channel(bins[i].key, c));
            hi[c] = std::max(hi[c], channel(bins[i].key, c));
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (hi[c] - lo[c] > b.extent) {
            b.extent = hi[c] - lo[c];
            b.widest = c;
        }
    }
    return b;
}

struct Palette {
    std::vector<std::array<std::uint8_t, 3>> colours;
    std::vector<std::uint16_t> index_of_bin;  // kBins entries
};

// Counts opaque pixels per bin, splits the bins into boxes, then averages each box into one
// colour. An image without opaque pixels gives an empty palette.
Palette choose_palette(const RgbaImage& image) {
    std::vector<std::uint32_t> counts(kBins, 0);
    std::vector<std::array<std::uint64_t, 3>> sums(kBins, {0, 0, 0});
    const std::size_t n = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = image.pixels.data() + i * 4;
        if (p[3] < 128) continue;
        const std::uint16_t k = bin_of(p);
        ++counts[k];
        for (int c = 0; c < 3; ++c)
            sums[k][c] += p[c];
    }
    std::vector<Bin> bins;
    for (std::size_t k = 0; k < kBins; ++k) {
        if (counts[k] != 0) bins.push_back({static_cast<std::uint16_t>(k), counts[k]});
    }
    std::vector<Box> boxes;
    if (!bins.empty()) boxes.push_back(make_box(bins, 0, bins.size()));
    // Split the box of the most distinct colours over the widest range, so that rare but
    // distant colours get registers of their own too.
    auto weight = [](const Box& b) {
        // The extent is squared, so spread outweighs the number of bins: 2 bins spanning 20 steps
        // weigh 21 * 21 * 2 = 882, while 50 bins spanning 3 weigh 4 * 4 * 50 = 800.
        return std::uint64_t(b.extent + 1) * std::uint64_t(b.extent + 1) * (b.end - b.begin);
    };
    while (boxes.size() < kMaxSixelColours) {
        Box* pick = nullptr;
        for (Box& b : boxes) {
            if (b.end - b.begin < 2) continue;
            if (pick == nullptr || weight(b) > weight(*pick)) pick = &b;
        }
        if (pick == nullptr) break;
        const int c = pick->widest;
        // Sorting reorders only this box's slice, so the ranges of the other boxes still name the
        // same bins.
        std::sort(
            bins.begin() + static_cast<std::ptrdiff_t>(pick->begin),
            bins.begin() + static_cast<std::ptrdiff_t>(pick->end),
            [c](const Bin& a, const Bin& b) { return channel(a.key, c) < channel(b.key, c); });
        std::uint64_t half = pick->pixels / 2, seen = 0;
        std::size_t cut = pick->begin;
        // Fills the lower box while its sum stays within half the pixels: counts 5, 1, 1, 3 give
        // half = 5 and a cut after the first bin. Stopping at end - 1 leaves the upper box at
        // least one bin.
        while (cut < pick->end - 1 && seen + bins[cut].count <= half)
            seen += bins[cut++].count;
        // A first bin above half leaves the cut at the start, as with counts 9 and 1. The lower
        // box must still get that bin, or its average would divide by zero.
        if (cut == pick->begin) cut = pick->begin + 1;
        // Copied before *pick is overwritten. The push_back may also move the boxes, after which
        // pick points to none of them.
        const std::size_t begin = pick->begin, end = pick->end;
        *pick = make_box(bins, begin, cut);
        boxes.push_back(make_box(bins, cut, end));
    }
    Palette pal;
    pal.index_of_bin.assign(kBins, 0);
    for (const Box& b : boxes) {
        std::array<std::uint64_t, 3> total{0, 0, 0};
        for (std::size_t i = b.begin; i < b.end; ++i) {
            for (int c = 0; c < 3; ++c)
                total[c] += sums[bins[i].key][c];
            pal.index_of_bin[bins[i].key] = static_cast<std::uint16_t>(pal.colours.size());
        }
        std::array<std::uint8_t, 3> colour{};
        // The average uses the full 8-bit sums, and adding half the count rounds to nearest: a
        // total of 10 over 4 pixels gives 12 / 4 = 3.
        for (int c = 0; c < 3; ++c)
            colour[c] = static_cast<std::uint8_t>((total[c] + b.pixels / 2) / b.pixels);
        pal.colours.push_back(colour);
    }
    return pal;
}

void append_run(std::string& out, char ch, std::size_t n) {
    // A repeat costs at least three characters, so it is shorter only from four on: "!4~" against
    // "~~~~".
    if (n >= 4) {
        out += '!';
        out += std::to_string(n);
        out += ch;
    } else {
        out.append(n, ch);
    }
}

}  // namespace

std::string encode_sixel(const RgbaImage& image) {
    const std::uint32_t w = image.width, h = image.height;
    const Palette pal = choose_palette(image);
    std::vector<std::uint16_t> idx(std::size_t(w) * h);
    for (std::size_t i = 0; i < idx.size(); ++i) {
        const std::uint8_t* p = image.pixels.data() + i * 4;
        // The alpha limit must match the one in choose_palette: a bin not counted there has index
        // 0, which belongs to another colour or to none.
        idx[i] = p[3] < 128 ? kTransparent : pal.index_of_bin[bin_of(p)];
    }

    // P2 = 1: pixels without a colour keep what is behind them.
    std::string out = "\x1bP0;1;0q\"1;1;" + std::to_string(w) + ";" + std::to_string(h);
    out.reserve(out.size() + std::size_t(w) * h / 2);
    for (std::size_t i = 0; i < pal.colours.size(); ++i) {
        out += '#';
        out += std::to_string(i);
        out += ";2";
        for (std::uint8_t v : pal.colours[i]) {
            out += ';';
            out += std::to_string((unsigned{v} * 100 + 127) / 255);
        }
    }

    const std::size_t ncol = pal.colours.size();
    // One byte per colour and column, with bit r for row r of the band. The buffer is reused, so
    // it must be all zero when a band starts.
    std::vector<std::uint8_t> bits(ncol * w, 0);
    std::vector<std::uint32_t> first(ncol, kUnused), last(ncol, 0);
    std::vector<std::uint16_t> used;
    for (std::uint32_t y0 = 0; y0 < h; y0 += 6) {
        used.clear();
        const std::uint32_t rows = std::min<std::uint32_t>(6, h - y0);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint16_t* row = idx.data() + std::size_t(y0 + r) * w;
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint16_t c = row[x];
                if (c == kTransparent) continue;
                std::uint8_t& b = bits[std::size_t(c) * w + x];
                if (first[c] == kUnused) {  // first pixel of this colour in the band
                    used.push_back(c);
                    first[c] = x;
                    last[c] = x;
                }
                first[c] = std::min(first[c], x);
                last[c] = std::max(last[c], x);
                b = static_cast<std::uint8_t>(b | (1u << r));
            }
        }
        for (std::size_t k = 0; k < used.size(); ++k) {
            const std::uint16_t c = used[k];
            // Goes back to the left edge of the same band, so this colour is added to the earlier
            // ones.
            if (k > 0) out += '$';
            out += '#';
            out += std::to_string(c);
            if (first[c] > 0) append_run(out, '?', first[c]);
            std::uint8_t* line = bits.data() + std::size_t(c) * w;
            std::uint32_t x = first[c];
            while (x <= last[c]) {
                const std::uint8_t v = line[x];
                std::uint32_t run = 1;
                while (x + run <= last[c] && line[x + run] == v)
                    ++run;
                // Six bits make one character from '?' (0) to '~' (63): rows 0 and 2 set give 5,
                // which is 'D'.
                append_run(out, static_cast<char>('?' + v), run);
                x += run;
            }
            // Clears just the touched columns. Of the two limits only first needs a reset, since
            // the colour's next first pixel sets last again.
            std::fill(line + first[c], line + last[c] + 1, std::uint8_t{0});
            first[c] = kUnused;
        }
        out += '-';
    }
    out += "\x1b\\";
    return out;
}

}  // namespace lorvane::images
