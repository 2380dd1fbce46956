// The message line cache: the kept counts of the open conversation brought up to date with
// what the App changed since the last frame, the last few conversations kept for going back,
// and the window of lines a frame shows, laid out from the App's records.
#include "lorvane/ui/message_lines.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <unordered_map>
#include <utility>

#include "lorvane/app/conversations.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/ui/composer.hpp"
#include "message_blocks.hpp"
#include "message_counts.hpp"

namespace lorvane::ui {

using namespace counts;  // NOLINT(google-build-using-namespace): the cache is made of them
using blocks::ChipWidths;
using blocks::image_urls;

namespace {

constexpr std::size_t kParkedConversations = 3;

}  // namespace

struct MessageLineCache::State {
    // Without an open, known conversation the lines are few and built whole.
    bool whole = true;
    MessageLines full;

    std::optional<app::ConversationKey> key;
    // A new session rebuilds every conversation from the server.
    std::uint64_t session = 0;
    EntryStore entries;
    std::array<std::size_t, kAuthorCap + 1> authors{};  // messages by capped author width
    // What the counts were made for.
    std::size_t width = 0;
    MessageGutter gutter;
    std::uint64_t edits = 0;
    std::optional<std::uint64_t> marker;
    PreviewsSeen previews;
    // The messages that hold each image link, by a hash of the link: a preview that changes
    // recounts those only, and the slots of a link are found without reading every message.
    std::unordered_map<std::size_t, std::vector<std::uint64_t>> linked;
    // Local days of the messages measured in one update, and widths of their reaction chips.
    DayNumbers days;
    ChipWidths chip_widths;

    // Set by every update.
    blocks::Context ctx;
    std::optional<app::ConversationSummary> summary;
    std::vector<app::PendingSend> pending;
    std::size_t header_lines = 0;
    std::size_t entries_end = 0;
    std::size_t total = 0;

    std::size_t own_width = 0;  // of the user's own name
    std::size_t widest(std::size_t own) const {
        std::size_t w = std::min(own, kAuthorCap);
        for (std::size_t i = w + 1; i <= kAuthorCap; ++i) {
            if (authors[i] > 0) w = i;
        }
        return w;
    }
    // Entry i was counted again in place.
    void recounted(std::size_t i) { entries.mark(i); }
    // Entry i, written first when its block is unread.
    Entry& entry(std::size_t i) {
        read_block(entries.block_of(i));
        return entries.slot(i);
    }
    void read_block(std::size_t b) {
        if (entries.block(b).unread) write_block(b);
    }
    void write_block(std::size_t b);
    Entry measure(const app::ConversationLine& line) {
        Entry e = Entry::blank();
        measure_into(e, line, true);
        return e;
    }
    // Fills a blank entry. `first` notes its image links for the first time.
    void measure_into(Entry& e, const app::ConversationLine& line, bool first);
    // A new entry, counted for the gutter.
    Entry counted(Entry e) {
        if (e.is(kFlagMessage)) ++authors[e.author_width];
        return e;
    }
    void measure_all();
    // The steps of MessageLineCache::update, in order.
    MessageOutline build_whole(const app::App& app, std::size_t width, LocalDate today);
    static void switch_conversation(std::unique_ptr<State>& state,
                                    std::vector<std::unique_ptr<State>>& parked,
                                    const app::App& app);
    void begin_update(const app::App& app, const app::ConversationSummary& now,
                      std::size_t new_width, LocalDate today);
    void follow_lines(const app::ConversationView& view);
    void count_for_width(const app::App& app, std::size_t new_width, LocalDate today);
    void follow_previews();
    void follow_unread_marker();
    MessageOutline outline();

    void sync_entries(const app::ConversationView& view);
    bool merge_entries();
    void recount_reactions(std::size_t i);
    void place_day_rules(std::size_t from, std::size_t to);
    std::optional<std::size_t> find_message(std::uint64_t id) const;
    // The entries that hold `url`, in order.
    std::vector<std::size_t> holding(std::string_view url) const;
    void recount_images(std::size_t i);
    std::size_t first_line(std::size_t i);
    void sum_blocks();
    // The lines of entry i, which starts at `line`.
    void append_entry(std::size_t i, std::size_t line, MessageLines& out);

    // The messages of the last window as laid out, by message id: a message shown again, equal
    // to what it was, with the same rules before it and in the same context, is copied rather
    // than laid out again. A message with an image link is never kept (its lines follow the
    // preview cache too).
    struct Built {
        app::StoredMessage record;
        bool day_rule = false;
        bool new_rule = false;
        MessageLines lines;  // laid out from line 0
    };
    // What else a message's lines are made from.
    struct BuiltContext {
        const app::App* app = nullptr;
        std::size_t width = 0;
        LocalDate today;
        MessageGutter gutter;
        std::size_t g = 0;
        std::size_t x = 0;
        std::string own;
        std::optional<std::string> own_name;
        std::optional<std::uint64_t> selected;
        bool image_previews = false;

        bool operator==(const BuiltContext&) const = default;
    };
    std::optional<BuiltContext> built_for;
    BuiltContext built_context(const app::App& app) const {
        return BuiltContext{&app,         ctx.width,
                            ctx.today,    ctx.gutter,
                            ctx.g,        ctx.x,
                            ctx.own,      app.connection.own_name,
                            ctx.selected, app.images.enabled};
    }
    // Everything a window is made from, when each message in it is one kept in `built` (a
    // notice in it, or a message not kept, gives none): two windows with equal keys hold the
    // same lines and extents.
    struct WindowKey {
        std::size_t first = 0;
        std::size_t end = 0;
        std::size_t header_lines = 0;
        std::size_t entries_end = 0;
        std::optional<std::string> header;  // what the header lines are made from, when shown
        std::vector<std::pair<std::size_t, std::uint64_t>> entries;  // first line, message id
        std::vector<app::PendingSend> pending;                       // when shown

        bool operator==(const WindowKey&) const = default;
    };
    std::optional<WindowKey> window_key(const app::App& app, std::size_t first,
                                        std::size_t count) const;
    // The key of the last window given from this state, and its number.
    std::optional<WindowKey> shown;
    std::uint64_t shown_number = 0;
    std::unordered_map<std::uint64_t, Built> built;
    // append_entry through `built`; what it used or made goes into `used`.
    void append_entry_kept(std::size_t i, std::size_t line, MessageLines& out,
                           std::unordered_map<std::uint64_t, Built>& used);
};

namespace {

// Appends `part`, laid out from line 0, as the lines from `line` on.
void append_moved(const MessageLines& part, std::size_t line, MessageLines& out) {
    out.lines.insert(out.lines.end(), part.lines.begin(), part.lines.end());
    for (MessageExtent extent : part.extents) {
        extent.first_line += line;
        extent.end_line += line;
        for (auto& chip : extent.reactions)
            chip.line += line;
        for (auto& slot : extent.images) {
            slot.link_line += line;
            slot.rows_first += line;
            slot.rows_end += line;
        }
        out.extents.push_back(std::move(extent));
    }
    if (part.selected_range) {
        out.selected_range =
            LineRange{part.selected_range->first + line, part.selected_range->end + line};
    }
}

}  // namespace

void MessageLineCache::State::append_entry_kept(std::size_t i, std::size_t line, MessageLines& out,
                                                std::unordered_map<std::uint64_t, Built>& used) {
    const Entry& e = entry(i);
    const auto* m = summary->lines[i].get_if<app::ConversationLine::Message>();
    if (m == nullptr) {
        append_entry(i, line, out);
        return;
    }
    const bool day_rule = e.is(kFlagDayRule);
    const bool new_rule = e.is(kFlagNewRule);
    const std::uint64_t id = m->record.message_id;
    if (auto found = built.find(id); found != built.end()) {
        const Built& b = found->second;
        if (b.day_rule == day_rule && b.new_rule == new_rule && b.record == m->record) {
            append_moved(b.lines, line, out);
            used.insert(built.extract(found));
            return;
        }
    }
    Built b{m->record, day_rule, new_rule, {}};
    blocks::append_message(ctx, m->record,
                           day_rule ? local_date(m->record.sent_at_ms) : std::nullopt, new_rule,
                           blocks::Sink{b.lines, 0});
    append_moved(b.lines, line, out);
    const bool has_images = std::any_of(b.lines.extents.begin(), b.lines.extents.end(),
                                        [](const MessageExtent& x) { return !x.images.empty(); });
    if (!has_images) used.insert_or_assign(id, std::move(b));
}

void MessageLineCache::State::measure_into(Entry& e, const app::ConversationLine& line,
                                           bool first) {
    e.ident = ident_of(line);
    const auto* m = line.get_if<app::ConversationLine::Message>();
    // Most bodies are one plain line without a link that fits: counted from what the App
    // noted when it stored the text, without reading it.
    const std::optional<app::PlainLine> plain =
        m != nullptr ? m->record.text.plain_line() : std::nullopt;
    const std::size_t wrap = wrap_width(ctx);
    const bool counted_plain = plain && !plain->colon && count_plain_line(e, plain->width, wrap);
    const std::string_view body = counted_plain ? std::string_view() : raw_body(line);
    const TextScan scan = counted_plain ? TextScan{} : scan_text(body);
    if (m != nullptr) {
        const app::StoredMessage& r = m->record;
        e.set(kFlagMessage, true);
        e.set(kFlagReply, r.reply.has_value());
        e.set(kFlagReactions,
              !r.reactions.empty() && std::any_of(r.reactions.begin(), r.reactions.end(),
                                                  [](const auto& s) { return !s.users.empty(); }));
        e.set(kFlagNewRule, summary->unread_marker == r.message_id);
        e.author_width = static_cast<std::uint8_t>(std::min(name_width(r.author), kAuthorCap));
        e.day = days(r.sent_at_ms);
        if (scan.colon) {
            const std::vector<std::string> urls = image_urls(body);
            e.url_count = static_cast<std::uint8_t>(std::min<std::size_t>(urls.size(), UINT8_MAX));
            if (first) {
                for (const auto& url : urls)
                    linked[link_hash(url)].push_back(r.message_id);
            }
        }
    }
    if (!counted_plain) count_rows(e, body, scan, wrap);
    if (e.is(kFlagReactions)) count_reactions(ctx, e, line, true, chip_widths);
    if (e.url_count > 0) e.image_lines = count_image_lines(ctx, previews, e, line);
}

// Counts every line straight into the sums of its block, writing no entry: a long history is
// read once, and only the blocks that are shown or changed are written later, from the App's
// lines again. The first and the last block are written at once, as every frame reads them.
void MessageLineCache::State::measure_all() {
    const auto& lines = summary->lines;
    linked.clear();
    authors = {};
    const std::size_t n = lines.size();
    std::vector<Block> sums((n + kBlock - 1) / kBlock);
    // The lines whose rows depend on the gutter, which follows the widest author: counted once
    // every author has been seen.
    std::vector<std::uint32_t> later;
    // Day rules as place_day_rules gives them, in the same pass.
    std::int32_t last = kNoDay;
    // The wrap width for the authors seen before. A wider author narrows it after the pass:
    // blocks whose one-row bodies no longer fit are written below.
    const std::size_t wrap = wrap_width(ctx);
    const std::optional<std::uint64_t> marker = summary->unread_marker;
    // Most messages in a row share their author, whose width is worked out once for the run.
    std::string_view author;
    std::size_t author_width = 0;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        Block& sum = sums[k];
        for (std::size_t i = k * kBlock; i < std::min(n, (k + 1) * kBlock); ++i) {
            const auto* m = lines[i].get_if<app::ConversationLine::Message>();
            if (m == nullptr) {
                later.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            const app::StoredMessage& r = m->record;
            const std::string_view name = r.author.view();
            if (name != author || author.data() == nullptr) {
                author = name;
                author_width = std::min(name_width(name), kAuthorCap);
            }
            ++authors[author_width];
            const std::int32_t day = days(r.sent_at_ms);
            if (day != kNoDay) {
                sum.lines += day != last ? 1 : 0;
                last = day;
                sum.last_day = day;
            }
            // Most messages are one plain line without a link, reply or reaction: one row
            // wherever they fit, which the block's widths record.
            const std::optional<app::PlainLine> plain = r.text.plain_line();
            if (plain && !plain->colon && plain->width <= wrap && !r.reply && r.reactions.empty() &&
                marker != r.message_id) {
                sum.lines += 1;
                sum.rows_least =
                    std::max(sum.rows_least, clamp16(std::max<std::size_t>(plain->width, 1)));
                continue;
            }
            later.push_back(static_cast<std::uint32_t>(i));
        }
    }
    ctx = blocks::make_context(*ctx.app, ctx.width, ctx.today, widest(own_width));
    for (const std::uint32_t i : later) {
        Entry e = Entry::blank();
        measure_into(e, lines[i], true);
        sums[i / kBlock].add_counts(e);  // its day rule and day are counted above
    }
    entries.assign_unread(n, std::move(sums));
    // A block with a one-row body that the gutter of a wider author leaves too narrow.
    const auto wrap_now = clamp16(wrap_width(ctx));
    const auto body_now = clamp16(ctx.x);
    for (std::size_t b = 0; b < entries.block_count(); ++b) {
        if (!entries.block(b).holds(wrap_now, body_now)) write_block(b);
    }
    if (n == 0) return;
    read_block(0);
    read_block(entries.block_count() - 1);
}

// Writes the entries of an unread block from the App's lines as they are now, which count as
// its sums did (whatever changed since was counted into them); it is summed again all the same.
void MessageLineCache::State::write_block(std::size_t b) {
    const auto& lines = summary->lines;
    // The day of the last dated message before the block, for its day rules.
    std::int32_t last = kNoDay;
    for (std::size_t k = b; k-- > 0 && last == kNoDay;) {
        const Block& before = entries.block(k);
        if (before.unread) {
            last = before.last_day;
            continue;
        }
        const auto [first, end] = entries.block_entries(k);
        for (std::size_t i = end; i-- > first;) {
            const Entry& e = entries.slot(i);
            if (e.is(kFlagMessage) && e.day != kNoDay) {
                last = e.day;
                break;
            }
        }
    }
    const auto [first, end] = entries.block_entries(b);
    for (std::size_t i = first; i < end; ++i) {
        Entry& e = entries.slot(i);
        e = Entry::blank();
        measure_into(e, lines[i], false);
        if (e.is(kFlagMessage) && e.day != kNoDay) {
            e.set(kFlagDayRule, e.day != last);
            last = e.day;
        }
    }
    entries.written(b);
}

// The App only ever adds lines (messages at their place by id, local lines at the end) and
// changes reactions in place, counting those changes in `edits`; a row rebuilt from the
// server starts empty. So the ends of the old entries tell where new ones went, and anything
// else is found by one walk over the ids.
void MessageLineCache::State::sync_entries(const app::ConversationView& view) {
    const auto& lines = summary->lines;
    const std::size_t n = lines.size();
    const std::size_t m = entries.size();
    const std::uint64_t seen = edits;
    edits = view.edits;
    if (m == 0 || n < m) {
        measure_all();
        return;
    }
    if (n > m || !same_entry(entry(0), lines[0]) || !same_entry(entry(m - 1), lines[n - 1])) {
        // Where the old last entry is now, looking back at most as far as lines were added.
        std::optional<std::size_t> after;
        for (std::size_t b = 0; b <= n - m; ++b) {
            if (same_entry(entry(m - 1), lines[n - 1 - b])) {
                after = b;
                break;
            }
        }
        const std::size_t before = after ? n - m - *after : 0;
        if (after && same_entry(entry(0), lines[before])) {
            for (std::size_t i = before; i-- > 0;)
                entries.push_front(counted(measure(lines[i])));
            for (std::size_t i = n - *after; i < n; ++i)
                entries.push_back(counted(measure(lines[i])));
            if (before > 0) place_day_rules(0, before);
            place_day_rules(before + m, n);
        } else if (!merge_entries()) {
            measure_all();
            return;
        }
    }
    if (edits == seen) return;
    // Reactions changed in place. The App names the latest changed message; when more than one
    // change passed since the last look, every message is counted again.
    if (edits == seen + 1) {
        if (const auto at = find_message(view.last_edited)) recount_reactions(*at);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (lines[i].is<app::ConversationLine::Message>()) recount_reactions(i);
    }
}

// Lines were added in the middle: keeps every entry that is still in place and measures the
// rest; false when an entry is gone or a block is unread.
bool MessageLineCache::State::merge_entries() {
    // An unread block would be written from lines that have moved since it was counted, and
    // its new lines would be neither noted for their links nor counted for the gutter.
    if (entries.any_unread()) return false;
    const auto& lines = summary->lines;
    EntryStore merged;
    merged.reserve(lines.size());
    const std::array<std::size_t, kAuthorCap + 1> kept = authors;
    std::size_t i = 0;
    for (const auto& line : lines) {
        if (i < entries.size() && same_entry(entry(i), line)) {
            merged.push_back(entry(i++));
        } else {
            merged.push_back(counted(measure(line)));
        }
    }
    if (i < entries.size()) {
        authors = kept;
        return false;
    }
    entries = std::move(merged);
    place_day_rules(0, entries.size());
    return true;
}

void MessageLineCache::State::recount_reactions(std::size_t i) {
    Entry& e = entry(i);
    const auto& record = std::get<app::ConversationLine::Message>(summary->lines[i].value).record;
    e.set(kFlagReactions, std::any_of(record.reactions.begin(), record.reactions.end(),
                                      [](const auto& r) { return !r.users.empty(); }));
    count_lines(ctx, e, summary->lines[i], true, chip_widths);
    recounted(i);
}

// Searched in the App's lines, which stand index for index with the entries once synced, so
// that no unread block is written for it.
std::optional<std::size_t> MessageLineCache::State::find_message(std::uint64_t id) const {
    const auto& lines = summary->lines;
    const std::size_t n = lines.size();
    const auto id_at = [&](std::size_t i) {
        return std::get<app::ConversationLine::Message>(lines[i].value).record.message_id;
    };
    // The first message at or after an index never has a smaller id than one before it.
    const auto next_message = [&](std::size_t i) {
        while (i < n && !lines[i].is<app::ConversationLine::Message>())
            ++i;
        return i;
    };
    std::size_t low = 0;
    std::size_t high = n;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const std::size_t at = next_message(mid);
        if (at == n || id_at(at) >= id) {
            high = mid;
        } else {
            low = at + 1;
        }
    }
    const std::size_t at = next_message(low);
    if (at < n && id_at(at) == id) return at;
    return std::nullopt;
}

std::vector<std::size_t> MessageLineCache::State::holding(std::string_view url) const {
    std::vector<std::size_t> out;
    const auto it = linked.find(link_hash(url));
    if (it == linked.end()) return out;
    for (const std::uint64_t id : it->second) {
        const auto at = find_message(id);
        if (!at) continue;
        // Another link of the same hash, or a message whose link this is not.
        const auto& record =
            std::get<app::ConversationLine::Message>(summary->lines[*at].value).record;
        const auto urls = image_urls(record.text);
        if (std::find(urls.begin(), urls.end(), url) != urls.end()) out.push_back(*at);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void MessageLineCache::State::recount_images(std::size_t i) {
    Entry& e = entry(i);
    const std::uint8_t rows = count_image_lines(ctx, previews, e, summary->lines[i]);
    if (rows != e.image_lines) {
        e.image_lines = rows;
        recounted(i);
    }
}

// Day rules of entries [from, to), and of the first dated message after them, which is the
// last whose rule can follow theirs.
void MessageLineCache::State::place_day_rules(std::size_t from, std::size_t to) {
    std::int32_t last = kNoDay;
    for (std::size_t i = from; i-- > 0;) {
        const Entry& e = entry(i);
        if (e.is(kFlagMessage) && e.day != kNoDay) {
            last = e.day;
            break;
        }
    }
    for (std::size_t i = from; i < entries.size(); ++i) {
        Entry& e = entry(i);
        if (!e.is(kFlagMessage)) continue;
        const bool rule = e.day != kNoDay && e.day != last;
        if (rule != e.is(kFlagDayRule)) {
            e.set(kFlagDayRule, rule);
            recounted(i);
        }
        if (e.day != kNoDay) {
            last = e.day;
            if (i >= to) break;
        }
    }
}

std::size_t MessageLineCache::State::first_line(std::size_t i) {
    std::size_t line = header_lines;
    const std::size_t block = entries.block_of(i);
    for (std::size_t b = 0; b < block; ++b)
        line += entries.block(b).lines;
    for (std::size_t k = entries.block_entries(block).first; k < i; ++k)
        line += entry(k).lines();
    return line;
}

void MessageLineCache::State::sum_blocks() {
    entries.sum_stale();
    entries_end = header_lines + entries.lines();
}

void MessageLineCache::State::append_entry(std::size_t i, std::size_t line, MessageLines& out) {
    const Entry& e = entry(i);
    const blocks::Sink sink{out, line - out.lines.size()};
    std::visit(
        Overloaded{
            [&](const app::ConversationLine::Message& m) {
                blocks::append_message(
                    ctx, m.record,
                    e.is(kFlagDayRule) ? local_date(m.record.sent_at_ms) : std::nullopt,
                    e.is(kFlagNewRule), sink);
            },
            [&](const app::ConversationLine::Local& l) { blocks::append_notice(ctx, l, sink); },
        },
        summary->lines[i].value);
}

MessageLineCache::MessageLineCache() : state_(std::make_unique<State>()) {}
MessageLineCache::~MessageLineCache() = default;
MessageLineCache::MessageLineCache(MessageLineCache&&) noexcept = default;
MessageLineCache& MessageLineCache::operator=(MessageLineCache&&) noexcept = default;

// Lines few enough to be built whole: no open, known conversation.
MessageOutline MessageLineCache::State::build_whole(const app::App& app, std::size_t width,
                                                    LocalDate today) {
    whole = true;
    full = build_message_lines(app, width, today);
    return {full.lines.size(), full.selected_range};
}

// The state of the open conversation: the one in hand, one parked when it was shown before in
// this session, or a new one. The one in hand is parked for going back; a conversation of an
// older session is rebuilt in the App.
void MessageLineCache::State::switch_conversation(std::unique_ptr<State>& state,
                                                  std::vector<std::unique_ptr<State>>& parked,
                                                  const app::App& app) {
    if (state->key == app.conversations.current && state->session == app.connection.session) return;
    std::erase_if(parked, [&](const auto& p) { return p->session != app.connection.session; });
    if (state->key && state->session == app.connection.session) {
        if (parked.size() == kParkedConversations) parked.erase(parked.begin());
        parked.push_back(std::move(state));
    }
    const auto back = std::find_if(parked.begin(), parked.end(), [&](const auto& p) {
        return p->key == app.conversations.current;
    });
    if (back != parked.end()) {
        state = std::move(*back);
        parked.erase(back);
    } else {
        state = std::make_unique<State>();
        state->key = app.conversations.current;
        state->session = app.connection.session;
    }
}

// What every update starts from: the App's conversation as it is now, and the gutter as it
// stands, for which new entries are counted (a gutter that they widen counts every entry again
// in count_for_width).
void MessageLineCache::State::begin_update(const app::App& app, const app::ConversationSummary& now,
                                           std::size_t new_width, LocalDate today) {
    whole = false;
    full = {};
    days = {};
    chip_widths.clear();
    summary = now;
    pending = app::pending_notices(app, *app.conversations.current);
    header_lines = blocks::header_line_count(*summary, !pending.empty());
    own_width = blocks::own_name_width(app);
    ctx = blocks::make_context(app, new_width, today, widest(own_width));
}

// The lines the App added or changed since the last update.
void MessageLineCache::State::follow_lines(const app::ConversationView& view) {
    if (entries.empty()) previews = previews_seen(ctx);
    sync_entries(view);
    sum_blocks();
}

// A new width or gutter: most entries hold at it, and most blocks hold for all of theirs; only
// the others are read from the App.
void MessageLineCache::State::count_for_width(const app::App& app, std::size_t new_width,
                                              LocalDate today) {
    ctx = blocks::make_context(app, new_width, today, widest(own_width));
    if (ctx.gutter != gutter || new_width != width) {
        const auto& lines = summary->lines;
        const auto wrap = clamp16(wrap_width(ctx));
        const auto body = clamp16(ctx.x);
        for (std::size_t b = 0; b < entries.block_count(); ++b) {
            if (entries.block(b).holds(wrap, body)) continue;
            const auto [first, end] = entries.block_entries(b);
            for (std::size_t i = first; i < end; ++i) {
                Entry& e = entry(i);
                const bool rows_hold = e.rows_least <= wrap && wrap <= e.rows_most;
                const bool chips_hold =
                    !e.is(kFlagReactions) || (e.chips_least <= body && body <= e.chips_most);
                if (rows_hold && chips_hold) continue;
                count_lines(ctx, e, lines[i], false, chip_widths);
                // Summed again for its line count and its block's widths.
                recounted(i);
            }
        }
    }
    gutter = ctx.gutter;
    width = new_width;
}

// Image rows follow the preview cache, which changes without the conversation changing.
void MessageLineCache::State::follow_previews() {
    if (previews_unchanged(ctx, previews)) return;
    PreviewsSeen now = previews_seen(ctx);
    const auto changed = changed_links(previews, now);
    previews = std::move(now);
    if (changed) {
        for (const auto& url : *changed) {
            for (const std::size_t i : holding(url))
                recount_images(i);
        }
        return;
    }
    for (std::size_t b = 0; b < entries.block_count(); ++b) {
        if (entries.block(b).with_urls == 0) continue;
        const auto [first, end] = entries.block_entries(b);
        for (std::size_t i = first; i < end; ++i) {
            if (entry(i).url_count > 0) recount_images(i);
        }
    }
}

// The "new" rule moves from the message it was before to the one it is before now.
void MessageLineCache::State::follow_unread_marker() {
    if (marker == summary->unread_marker) return;
    for (const auto& id : {marker, summary->unread_marker}) {
        if (!id) continue;
        if (const auto at = find_message(*id)) {
            entry(*at).set(kFlagNewRule, summary->unread_marker == id);
            recounted(*at);
        }
    }
    marker = summary->unread_marker;
}

// The lines of the selected message, and the lines in all.
MessageOutline MessageLineCache::State::outline() {
    MessageOutline out;
    if (ctx.selected) {
        if (const auto at = find_message(*ctx.selected)) {
            const std::size_t first = first_line(*at);
            const Entry& e = entry(*at);
            out.selected_range =
                LineRange{first + std::size_t{e.is(kFlagDayRule)} + std::size_t{e.is(kFlagNewRule)},
                          first + e.lines()};
        }
    }
    total = entries_end;
    for (const auto& send : pending) {
        MessageLines scratch;
        blocks::append_pending(ctx, send, blocks::Sink{scratch, 0});
        total += scratch.lines.size();
    }
    out.total_lines = total;
    return out;
}

MessageOutline MessageLineCache::update(const app::App& app, std::size_t width, LocalDate today) {
    std::optional<app::ConversationSummary> summary;
    const app::ConversationView* view = nullptr;
    if (width > 0 && app.conversations.current) {
        summary = app::conversation_summary(app, *app.conversations.current);
        view = app::conversation_state(app, *app.conversations.current);
    }
    if (!summary || view == nullptr) return state_->build_whole(app, width, today);
    State::switch_conversation(state_, parked_, app);
    State& st = *state_;
    st.begin_update(app, *summary, width, today);
    st.follow_lines(*view);
    st.count_for_width(app, width, today);
    st.follow_previews();
    st.follow_unread_marker();
    st.sum_blocks();
    return st.outline();
}

MessageWindow MessageLineCache::window(const app::App& app, std::size_t first, std::size_t count) {
    State& st = *state_;
    const MessageLines* lines = &st.full;
    MessageLines part;
    std::size_t base = 0;  // absolute index of lines->lines[0]
    const std::size_t total = st.whole ? st.full.lines.size() : st.total;
    first = std::min(first, total);
    const std::size_t end = first + std::min(count, total - first);

    if (!st.whole && first < end) {
        // The header, the entries and the pending sends that meet [first, end), built in order.
        if (first < st.header_lines) {
            blocks::append_header(st.ctx, *st.summary, *st.key, !st.pending.empty(),
                                  blocks::Sink{part, 0});
        }
        if (first < st.entries_end && end > st.header_lines) {
            // The entry that holds the line `first`: whole blocks first, then entries.
            std::size_t line = st.header_lines;
            std::size_t b = 0;
            while (b < st.entries.block_count() && line + st.entries.block(b).lines <= first) {
                line += st.entries.block(b).lines;
                ++b;
            }
            std::size_t i = b < st.entries.block_count() ? st.entries.block_entries(b).first
                                                         : st.entries.size();
            while (i < st.entries.size() && line + st.entry(i).lines() <= first) {
                line += st.entry(i).lines();
                ++i;
            }
            const State::BuiltContext context = st.built_context(app);
            if (st.built_for != context) {
                st.built.clear();
                st.built_for = context;
            }
            std::unordered_map<std::uint64_t, State::Built> used;
            for (; i < st.entries.size() && line < end; ++i) {
                if (part.lines.empty()) base = line;
                st.append_entry_kept(i, line, part, used);
                line += st.entry(i).lines();
            }
            st.built = std::move(used);
        }
        if (end > st.entries_end) {
            if (part.lines.empty()) base = st.entries_end;
            for (const auto& send : st.pending)
                blocks::append_pending(st.ctx, send, blocks::Sink{part, base});
        }
        lines = &part;
    }

    MessageWindow out;
    out.first_line = first;
    const auto at = [&](std::size_t line) {
        return lines->lines.begin() + static_cast<std::ptrdiff_t>(line - base);
    };
    if (first < end) {
        // Counts that disagree with the built lines are a fault, but never a read outside them.
        assert(base <= first && end <= base + lines->lines.size());
        const std::size_t built_end = base + lines->lines.size();
        const std::size_t from = std::clamp(first, base, built_end);
        out.lines.assign(at(from), at(std::clamp(end, from, built_end)));
    }
    for (const auto& extent : lines->extents) {
        if (first < end && extent.end_line > first && extent.first_line < end) {
            out.extents.push_back(extent);
        }
    }
    st.shown = st.whole ? std::nullopt : st.window_key(app, first, count);
    st.shown_number = ++windows_;
    return out;
}

std::optional<MessageLineCache::State::WindowKey> MessageLineCache::State::window_key(
    const app::App& app, std::size_t first, std::size_t count) const {
    if (whole || !built_for || *built_for != built_context(app)) return std::nullopt;
    WindowKey k;
    first = std::min(first, total);
    const std::size_t end = first + std::min(count, total - first);
    k.first = first;
    k.end = end;
    k.header_lines = header_lines;
    k.entries_end = entries_end;
    if (first >= end) return k;
    if (first < header_lines) {
        // The header's lines follow these, the width and the conversation's label.
        std::string h;
        h += summary->history_loading ? 'l' : '-';
        h += summary->more_history ? 'm' : '-';
        h += summary->history_loaded ? 'h' : '-';
        h += summary->lines.empty() ? 'e' : '-';
        h += pending.empty() ? '-' : 'p';
        if (summary->history_loaded) h += conversation_label(app, *key);
        k.header = std::move(h);
    }
    if (first < entries_end && end > header_lines) {
        std::size_t line = header_lines;
        std::size_t b = 0;
        while (b < entries.block_count() && line + entries.block(b).lines <= first) {
            line += entries.block(b).lines;
            ++b;
        }
        std::size_t i = b < entries.block_count() ? entries.block_entries(b).first : entries.size();
        // An entry not yet written cannot have been shown: no key then.
        const auto written = [&](std::size_t at) {
            return !entries.block(entries.block_of(at)).unread;
        };
        while (i < entries.size() && written(i) && line + entries.slot(i).lines() <= first) {
            line += entries.slot(i).lines();
            ++i;
        }
        for (; i < entries.size() && line < end; ++i) {
            if (!written(i)) return std::nullopt;
            const auto* m = summary->lines[i].get_if<app::ConversationLine::Message>();
            if (m == nullptr) return std::nullopt;
            const auto found = built.find(m->record.message_id);
            if (found == built.end()) return std::nullopt;
            const Built& kept = found->second;
            if (kept.day_rule != entries.slot(i).is(kFlagDayRule) ||
                kept.new_rule != entries.slot(i).is(kFlagNewRule) || !(kept.record == m->record) ||
                kept.lines.lines.size() != entries.slot(i).lines()) {
                return std::nullopt;
            }
            k.entries.emplace_back(line, m->record.message_id);
            line += entries.slot(i).lines();
        }
    }
    if (end > entries_end) k.pending = pending;
    return k;
}

std::uint64_t MessageLineCache::same_window(const app::App& app, std::size_t first,
                                            std::size_t count) const {
    const State& st = *state_;
    if (st.shown_number != windows_ || !st.shown) return 0;
    const std::optional<State::WindowKey> key = st.window_key(app, first, count);
    return key && *key == *st.shown ? windows_ : 0;
}

std::vector<ImageSlot> MessageLineCache::slots(const app::App&, std::string_view url) {
    State& st = *state_;
    std::vector<ImageSlot> out;
    const auto collect = [&](const MessageLines& lines) {
        for (const auto& extent : lines.extents) {
            for (const auto& slot : extent.images) {
                if (slot.url == url) out.push_back(slot);
            }
        }
    };
    if (st.whole) {
        collect(st.full);
        return out;
    }
    if (!st.ctx.app->images.enabled) return out;
    for (const std::size_t i : st.holding(url)) {
        MessageLines part;
        st.append_entry(i, st.first_line(i), part);
        collect(part);
    }
    return out;
}

}  // namespace lorvane::ui
