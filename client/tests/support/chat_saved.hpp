// What the test chat server keeps between starts, and its file format: the accounts, open
// invites, rooms with their members, bans and history, direct conversations, and what keeps new
// identifiers unused. The file is a sequence of protocol frames (request id 0) whose opcode
// names the entry and whose payload is a field sequence; message records are encoded as on the
// wire. The reader trusts nothing in the file: sizes are limited and every reference checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::test {

struct SavedRoom {
    protocol::RoomInfo info;  // member_count is not kept
    std::vector<std::string> members;
    std::vector<std::string> banned;
    std::vector<protocol::MessageRecord> history;  // identifiers ascending
    bool operator==(const SavedRoom&) const = default;
};

struct SavedDirect {
    std::string first;  // the two names, first < second
    std::string second;
    std::vector<protocol::MessageRecord> history;  // identifiers ascending
    bool operator==(const SavedDirect&) const = default;
};

struct SavedChat {
    std::uint16_t port = 0;  // where the server listened last; 0: not known
    std::vector<std::pair<std::string, std::string>> accounts;  // user, password
    std::vector<std::string> invites;
    std::vector<SavedRoom> rooms;  // room identifiers are unique
    std::vector<SavedDirect> directs;
    // The numbers the next room, message and stored attachment take, so that nothing new takes
    // the number of something removed (an old link never names a new file).
    std::uint64_t next_room = 1;
    std::uint64_t next_message = 1;
    std::uint64_t next_attachment = 1;
    bool operator==(const SavedChat&) const = default;
};

// The largest state file read, and the most entries in it.
inline constexpr std::size_t kMaxSavedChatBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxSavedChatEntries = 1'000'000;

// The file's bytes; an error when a record does not fit its field or the file would pass the
// limits.
Result<protocol::Bytes, std::string> encode_saved_chat(const SavedChat& chat);
// The state a file holds, or what is wrong with it.
Result<SavedChat, std::string> decode_saved_chat(protocol::ByteSpan bytes);

}  // namespace lorvane::test
