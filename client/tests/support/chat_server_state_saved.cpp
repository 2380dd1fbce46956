// The part of the chat state that a restart keeps.
#include <algorithm>

#include "support/chat_server_state.hpp"

namespace lorvane::test {

// Copies the lasting part of the chat state into a plain SavedChat and loads it back. saved()
// flattens the maps and sets into lists; restore() clears and refills them, then picks next
// identifiers that cannot collide with kept ones. Sessions, typing, tickets, voice, radio and
// attachment bytes pass through neither, and restore() leaves them as they are.
SavedChat ChatState::saved() const {
    SavedChat out;
    out.next_room = next_room_;
    out.next_message = next_message_;
    out.next_attachment = next_attachment_;
    for (const auto& [user, password] : accounts_)
        out.accounts.emplace_back(user, password);
    out.invites.assign(invites_.begin(), invites_.end());
    for (const auto& [id, room] : rooms_) {
        SavedRoom r{
            room.info, room.members, {room.banned.begin(), room.banned.end()}, room.history};
        // r is a copy, so zeroing the count leaves the live room alone.
        r.info.member_count = 0;
        out.rooms.push_back(std::move(r));
    }
    for (const auto& [key, history] : directs_)
        if (!history.empty()) out.directs.push_back({key.first, key.second, history});
    return out;
}

void ChatState::restore(const SavedChat& saved) {
    accounts_.clear();
    invites_.clear();
    rooms_.clear();
    directs_.clear();
    for (const auto& [user, password] : saved.accounts)
        accounts_[user] = password;
    invites_.insert(saved.invites.begin(), saved.invites.end());
    // New identifiers follow the largest kept ones (the reader refused the largest number).
    std::uint64_t last_message = 0;
    // Looks at the last record only, which holds the largest identifier as long as a history is in
    // ascending order.
    const auto seen = [&](const std::vector<protocol::MessageRecord>& history) {
        if (!history.empty()) last_message = std::max(last_message, history.back().message_id);
    };
    std::uint64_t last_room = 0;
    for (const auto& r : saved.rooms) {
        Room room;
        room.info = r.info;
        room.members = r.members;
        room.banned.insert(r.banned.begin(), r.banned.end());
        room.history = r.history;
        seen(r.history);
        last_room = std::max(last_room, r.info.room_id);
        rooms_.insert_or_assign(r.info.room_id, std::move(room));
    }
    for (const auto& d : saved.directs) {
        directs_[direct_key(d.first, d.second)] = d.history;
        seen(d.history);
    }
    // With a saved next_room of 2 and a kept room 5, the next room gets 6; with no rooms it is at
    // least 1.
    next_room_ = std::max(saved.next_room, last_room + 1);
    next_message_ = std::max(saved.next_message, last_message + 1);
    next_attachment_ = std::max<std::uint64_t>(saved.next_attachment, 1);
}

}  // namespace lorvane::test
