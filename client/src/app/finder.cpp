/*
 * Ranks the conversations of conversation_list against a typed query. Each conversation gets a
 * title, title and query are lowered alike, and the kind of match decides the order; conversations
 * that do not match drop out.
 */
#include "lorvane/app/finder.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::app {
namespace {

// Every character of `query` occurs in `label`, in order.
bool scattered_match(std::string_view label, std::string_view query) {
    // `at` only moves forward, so a label character serves at most one query character: "oo" needs
    // two o's. An empty query matches any label.
    std::size_t at = 0;
    for (std::size_t q = 0; q < query.size();) {
        const Utf8Char wanted = decode_utf8(query, q);
        q += wanted.len;
        bool found = false;
        while (at < label.size() && !found) {
            const Utf8Char ch = decode_utf8(label, at);
            at += ch.len;
            found = ch.cp == wanted.cp;
        }
        if (!found) return false;
    }
    return true;
}

// 0 exact, 1 prefix, 2 scattered; none when the query does not match.
std::optional<int> finder_match(std::string_view label, std::string_view query) {
    if (!scattered_match(label, query)) return std::nullopt;
    // For a label made up only of `#` and `@` the search gives npos; min turns that into the size,
    // so substr yields an empty view instead of throwing. Against `#general`, `general` ranks 0,
    // `gen` 1 and `gnl` 2.
    const std::string_view bare =
        label.substr(std::min(label.find_first_not_of("#@"), label.size()));
    if (label == query || bare == query) return 0;
    if (label.starts_with(query) || bare.starts_with(query)) return 1;
    return 2;
}

}  // namespace

std::string conversation_title(const App& app, const ConversationKey& key) {
    return std::visit(Overloaded{
                          [&](const ConversationKey::Room& r) {
                              const RoomEntry* room = find_room(app, r.room_id);
                              return room != nullptr ? "#" + room->info.name
                                                     : "room " + std::to_string(r.room_id);
                          },
                          [](const ConversationKey::Direct& d) { return "@" + d.peer; },
                      },
                      key.value);
}

std::vector<ConversationKey> conversation_finder_rows(const App& app, std::string_view query) {
    // A query that trims to nothing is a prefix of each title, so the whole list comes back in its
    // own order.
    const std::string wanted = ascii_lowered(trim_white_space(query));
    std::vector<std::pair<int, ConversationKey>> ranked;
    for (ConversationKey& key : conversation_list(app)) {
        const std::string label = ascii_lowered(conversation_title(app, key));
        if (auto rank = finder_match(label, wanted)) ranked.emplace_back(*rank, std::move(key));
    }
    // By rank, keeping the sidebar order within a rank.
    std::vector<ConversationKey> rows;
    rows.reserve(ranked.size());
    for (int rank = 0; rank <= 2; ++rank) {
        for (auto& [r, key] : ranked) {
            // A key has a single rank, so only one of the three passes moves it out.
            if (r == rank) rows.push_back(std::move(key));
        }
    }
    return rows;
}

}  // namespace lorvane::app
