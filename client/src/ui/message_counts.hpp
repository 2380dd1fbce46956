// Counting a conversation's lines without laying them out, for the message line cache: what
// one entry keeps (its line count at a width and the widths within which that count holds,
// never its texts), the sums over blocks of entries that find a line, the store that grows at
// both ends as the App's lines do, and the counting of one entry's lines from the App's record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorvane/app/app.hpp"
#include "message_blocks.hpp"

namespace lorvane::ui::counts {

inline constexpr std::size_t kBlock = 256;  // entries per block of line sums
inline constexpr std::int32_t kNoDay = std::numeric_limits<std::int32_t>::min();
inline constexpr std::size_t kAuthorCap = 12;  // no author column is wider

enum EntryFlag : std::uint8_t {
    kFlagMessage = 1,
    kFlagReply = 2,
    kFlagReactions = 4,
    kFlagDayRule = 8,
    kFlagNewRule = 16,
};

// What one entry of the conversation needs for counting its lines, never its texts: an entry
// is laid out again from the App's own record whenever it is shown. Without member
// initialisers, so that room for entries not yet measured is never written (see blank()).
struct Entry {
    std::uint64_t ident;  // message id, or the number of a local line
    std::uint32_t rows;   // of the body
    std::int32_t day;     // local date of a message, days since 1970-01-01
    // The wrap widths at which the body takes the same rows, and the body widths at which the
    // reaction chips take the same lines: a resize within them counts nothing again.
    std::uint16_t rows_least;
    std::uint16_t rows_most;
    std::uint16_t chips_least;
    std::uint16_t chips_most;
    std::uint16_t reaction_lines;
    std::uint8_t image_lines;   // image links with their reserved rows
    std::uint8_t url_count;     // image links of a message
    std::uint8_t author_width;  // capped at kAuthorCap
    std::uint8_t flags;

    // An entry before it is measured.
    static Entry blank() {
        Entry e{};
        e.day = kNoDay;
        return e;
    }
    bool is(std::uint8_t f) const { return (flags & f) != 0; }
    void set(std::uint8_t f, bool on) {
        flags = static_cast<std::uint8_t>(on ? flags | f : flags & ~f);
    }
    std::size_t lines() const {
        return std::size_t{is(kFlagDayRule)} + std::size_t{is(kFlagNewRule)} +
               std::size_t{is(kFlagReply)} + rows + reaction_lines + image_lines;
    }
};

static_assert(sizeof(Entry) <= 32);
static_assert(std::is_trivially_default_constructible_v<Entry>);

// Leaves elements made without a value as they are: a vector of entries sized for a whole
// history writes none of them, so that the memory of entries never measured is never touched.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}  // NOLINT
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Entries = std::vector<Entry, UnwrittenAllocator<Entry>>;

// What a block of kBlock entries needs to be passed over whole: its lines, the widths at which
// the counts of all its entries hold (the meet of their ranges) and how many of them hold image
// links, so that a resize or a preview reads only the blocks where something may change.
// A block counted straight from the App's lines when a conversation is first shown is `unread`:
// its sums hold, but its entries are not written until something needs them.
struct Block {
    std::size_t lines = 0;
    std::uint16_t rows_least = 0;
    std::uint16_t rows_most = UINT16_MAX;
    std::uint16_t chips_least = 0;
    std::uint16_t chips_most = UINT16_MAX;
    std::uint32_t with_urls = 0;
    std::int32_t last_day = kNoDay;  // of its last dated message
    bool stale = false;
    bool unread = false;

    bool holds(std::uint16_t wrap, std::uint16_t body) const {
        return rows_least <= wrap && wrap <= rows_most && chips_least <= body && body <= chips_most;
    }
    void add(const Entry& e) {
        add_counts(e);
        if (e.is(kFlagMessage) && e.day != kNoDay) last_day = e.day;
    }
    // All of add but the day.
    void add_counts(const Entry& e) {
        lines += e.lines();
        rows_least = std::max(rows_least, e.rows_least);
        rows_most = std::min(rows_most, e.rows_most);
        if (e.is(kFlagReactions)) {
            chips_least = std::max(chips_least, e.chips_least);
            chips_most = std::min(chips_most, e.chips_most);
        }
        with_urls += e.url_count > 0 ? 1 : 0;
    }
};

// The entries in two runs that grow outwards from where the first ones were counted, like the
// App's own lines: an older page goes in at the front without moving the rest. Blocks are
// counted outwards from the same place, so a page touches only the blocks it fills, and the
// total of lines follows every block summed again.
class EntryStore {
public:
    std::size_t size() const { return older_.size() + newer_.size(); }
    bool empty() const { return older_.empty() && newer_.empty(); }
    // Entry i as it is stored, which is not yet written while its block is unread.
    Entry& slot(std::size_t i) {
        return i < older_.size() ? older_[older_.size() - 1 - i] : newer_[i - older_.size()];
    }
    const Entry& slot(std::size_t i) const {
        return i < older_.size() ? older_[older_.size() - 1 - i] : newer_[i - older_.size()];
    }

    void clear() {
        older_.clear();
        newer_.clear();
        older_blocks_.clear();
        newer_blocks_.clear();
        stale_.clear();
        lines_ = 0;
        unread_ = 0;
    }
    void reserve(std::size_t n) { newer_.reserve(n); }
    // Replaces every entry by `count` unread ones in blocks of these sums.
    void assign_unread(std::size_t count, std::vector<Block> sums) {
        clear();
        // Room to spare for messages that arrive later, which costs nothing until they do.
        newer_.reserve(count + count / 4);
        newer_.resize(count);
        newer_blocks_ = std::move(sums);
        for (Block& b : newer_blocks_) {
            b.unread = true;
            lines_ += b.lines;
        }
        unread_ = newer_blocks_.size();
    }
    // Whether some block is still unread.
    bool any_unread() const { return unread_ > 0; }
    // The entries of unread block b were written: it is summed again from them.
    void written(std::size_t b) {
        const std::size_t older = older_blocks_.size();
        Block& block = b < older ? older_blocks_[older - 1 - b] : newer_blocks_[b - older];
        block.unread = false;
        --unread_;
        mark(block_entries(b).first);
    }
    void push_back(const Entry& e) {
        newer_.push_back(e);
        if (newer_blocks_.size() * kBlock < newer_.size()) newer_blocks_.emplace_back();
        mark(size() - 1);
    }
    // Before the first entry.
    void push_front(const Entry& e) {
        older_.push_back(e);
        if (older_blocks_.size() * kBlock < older_.size()) older_blocks_.emplace_back();
        mark(0);
    }

    // Blocks in the order of their entries.
    std::size_t block_count() const { return older_blocks_.size() + newer_blocks_.size(); }
    const Block& block(std::size_t b) const {
        const std::size_t older = older_blocks_.size();
        return b < older ? older_blocks_[older - 1 - b] : newer_blocks_[b - older];
    }
    // Entries [first, end) of block b.
    std::pair<std::size_t, std::size_t> block_entries(std::size_t b) const {
        const std::size_t older = older_blocks_.size();
        const std::size_t f = older_.size();
        if (b < older) {
            const std::size_t k = older - 1 - b;
            return {f - std::min(f, (k + 1) * kBlock), f - k * kBlock};
        }
        const std::size_t k = b - older;
        return {f + k * kBlock, f + std::min(newer_.size(), (k + 1) * kBlock)};
    }
    std::size_t block_of(std::size_t i) const {
        const std::size_t f = older_.size();
        if (i < f) return older_blocks_.size() - 1 - (f - 1 - i) / kBlock;
        return older_blocks_.size() + (i - f) / kBlock;
    }
    // Entry i was added or counted again: its block is summed again.
    void mark(std::size_t i) {
        const std::size_t f = older_.size();
        const bool older = i < f;
        const std::size_t k = older ? (f - 1 - i) / kBlock : (i - f) / kBlock;
        Block& b = older ? older_blocks_[k] : newer_blocks_[k];
        if (b.stale) return;
        b.stale = true;
        stale_.emplace_back(older, k);
    }
    // Sums every block that changed since the last time.
    void sum_stale() {
        for (const auto& [older, k] : stale_) {
            Block& b = older ? older_blocks_[k] : newer_blocks_[k];
            const Entries& run = older ? older_ : newer_;
            Block sum;
            // The older run is kept nearest first, so its blocks are summed from their end.
            const std::size_t first = k * kBlock;
            const std::size_t end = std::min(run.size(), (k + 1) * kBlock);
            for (std::size_t i = first; i < end; ++i)
                sum.add(run[older ? end - 1 - (i - first) : i]);
            lines_ = lines_ - b.lines + sum.lines;
            b = sum;
        }
        stale_.clear();
    }
    // Lines of every entry, as of the last sum_stale.
    std::size_t lines() const { return lines_; }

private:
    Entries older_;  // before the first entries counted, nearest first
    Entries newer_;
    std::vector<Block> older_blocks_;  // older_blocks_[k]: older_[k * kBlock, (k + 1) * kBlock)
    std::vector<Block> newer_blocks_;
    std::vector<std::pair<bool, std::size_t>> stale_;  // (older, k) of each stale block
    std::size_t lines_ = 0;
    std::size_t unread_ = 0;  // blocks
};

// What tells an entry from every other of its kind: a message's id, a local line's number (not
// its instant, which several local lines of one tick share).
std::uint64_t ident_of(const app::ConversationLine& line);
bool same_entry(const Entry& e, const app::ConversationLine& line);
std::string_view raw_body(const app::ConversationLine& line);

// The local day of many instants in turn, most of which fall on the day of the one before: the
// local day around the last answer is kept, as long as the clock's offset from UTC is the
// same at both its ends, so that the local time runs evenly over it.
class DayNumbers {
public:
    std::int32_t operator()(std::uint64_t unix_ms);

private:
    static constexpr std::uint64_t kDayMs = 86'400'000;

    static std::optional<std::tm> local_tm(std::uint64_t unix_ms);

    std::uint64_t first_ = 1;
    std::uint64_t end_ = 0;
    std::int32_t day_ = kNoDay;
};

std::uint16_t clamp16(std::size_t v);
// The width bodies are wrapped to (they are laid out without a mark).
std::size_t wrap_width(const blocks::Context& ctx);

// What one pass over a body tells: whether every byte is printable ASCII (a column each) or a
// line feed, whether there are line feeds, and whether it may hold a link (a link always has a
// colon). Without an early exit, so that the loop runs on whole vectors.
struct TextScan {
    bool plain = true;
    bool line_feed = false;
    bool colon = false;
};
TextScan scan_text(std::string_view text);

std::size_t name_width(std::string_view raw);
// A body of one plain line `width` columns wide that fits: one row, at this width and every
// wider one; false when it does not fit.
bool count_plain_line(Entry& e, std::size_t width, std::size_t wrap);
// The rows of a body that `scan` read.
void count_rows(Entry& e, std::string_view raw, const TextScan& scan, std::size_t wrap);
// Counts the reaction lines again where the body width left the range they were counted for
// (or always, when `force`).
void count_reactions(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                     bool force, blocks::ChipWidths& widths);
// Counts the body's rows and the reaction lines again where the width left the range they
// were counted for (or always, when `force`).
void count_lines(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                 bool force, blocks::ChipWidths& widths);

// The preview cache as far as line counts follow it: which links have an entry, and the size
// of those that reserve rows.
struct PreviewShape {
    std::string url;
    std::size_t kind = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PreviewShape&) const = default;
};

struct PreviewsSeen {
    bool enabled = false;
    std::size_t body_width = 0;
    std::vector<PreviewShape> shapes;
    bool sized = false;  // some entry reserves rows

    bool operator==(const PreviewsSeen& o) const {
        return enabled == o.enabled && body_width == o.body_width && shapes == o.shapes;
    }
};

PreviewsSeen previews_seen(const blocks::Context& ctx);
// The same as previews_seen(ctx) == seen, without copying the links of every frame.
bool previews_unchanged(const blocks::Context& ctx, const PreviewsSeen& seen);
// The lines of a message's image links with their reserved rows.
std::uint8_t count_image_lines(const blocks::Context& ctx, const PreviewsSeen& previews,
                               const Entry& e, const app::ConversationLine& line);
std::size_t link_hash(std::string_view url);
// The links whose line counts may differ between two looks at the preview cache; none when
// every link must be counted again (previews switched, or the body width changed while some
// preview reserves rows).
std::optional<std::vector<std::string>> changed_links(const PreviewsSeen& was,
                                                      const PreviewsSeen& now);

}  // namespace lorvane::ui::counts
