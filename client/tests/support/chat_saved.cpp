/*
 * Turns a chat state into a flat run of protocol frames and back. Encoding gathers each entry's
 * fields in a Payload, frames them through write() into a Writer, and skips the rest after the
 * first failure. Decoding feeds the bytes in slices to a frame decoder and hands the frames to one
 * Reader, which builds the state and refuses at the first unsound entry. Order matters: the
 * header, then accounts, then the rooms and direct messages that name them, with a room ahead of
 * its messages. finish() has to follow the last entry and come before take().
 */
#include "support/chat_saved.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "lorvane/protocol/frame.hpp"
#include "support/server_encoder.hpp"

namespace lorvane::test {
namespace {

using protocol::Bytes;
using protocol::ByteSpan;
using protocol::MessageRecord;

// Stored as the header's first field. header() refuses every other value, so a change to the
// layout of an entry needs a new number here.
constexpr std::uint16_t kFormatVersion = 1;

// The entries, by opcode. The header comes first and once.
enum Entry : std::uint16_t {
    // These values are written to the file as frame opcodes, so renumbering one makes files
    // already saved unreadable.
    kHeader = 1,
    kAccount = 2,
    kInvite = 3,
    kRoom = 4,
    kRoomMessage = 5,
    kDirectMessage = 6,
};

// Reads frames in slices, so that memory stays near the size of the state and not of the file.
constexpr std::size_t kReadSlice = 64 * 1024;

// Applies the same two limits as decode_saved_chat(), so a file it completes is not refused there
// for its size or its number of entries.
class Writer {
public:
    Result<void, std::string> entry(std::uint16_t opcode, const Bytes& payload) {
        protocol::Frame frame;
        frame.opcode = opcode;
        frame.payload.assign(payload.begin(), payload.end());
        auto bytes = protocol::encode_frame(frame);
        if (!bytes) return err("an entry is too large");
        // Both limits are inclusive: entry 1,000,000 still fits and the next one fails. The size
        // is tested before the bytes are appended, so out_ never grows past the limit.
        if (++entries_ > kMaxSavedChatEntries || out_.size() + bytes->size() > kMaxSavedChatBytes)
            return err("the state is too large to keep");
        out_.insert(out_.end(), bytes->begin(), bytes->end());
        return {};
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
    std::size_t entries_ = 0;
};

// Every writer's failure becomes the same error: some value does not fit its field.
class Payload {
public:
    Payload& uint(std::uint8_t tag, std::uint64_t value, std::size_t width) {
        // ok_ stands first, so after one failure no later field is written and the chain can run
        // on to done() without checks in between.
        ok_ = ok_ && protocol::put_uint(bytes_, tag, value, width).ok();
        return *this;
    }
    Payload& str(std::uint8_t tag, std::string_view text) {
        ok_ = ok_ && protocol::put_str(bytes_, tag, text).ok();
        return *this;
    }
    // Writes one field per text under the same tag. An empty list writes nothing, and the reader
    // gets it back as an empty list.
    Payload& strs(std::uint8_t tag, const std::vector<std::string>& texts) {
        for (const auto& text : texts)
            str(tag, text);
        return *this;
    }
    // Takes the encoder's result unopened, so that a record that failed to encode fails the whole
    // payload. nested.ok() has to be tested before *nested is read.
    Payload& record(std::uint8_t tag, const Result<Bytes, protocol::EncodeError>& nested) {
        ok_ = ok_ && nested.ok() && protocol::put_struct(bytes_, tag, *nested).ok();
        return *this;
    }
    Result<Bytes, std::string> done() {
        if (!ok_) return err("a value is too large for its field");
        // Moves the bytes out, so done() is good for one call on each payload.
        return std::move(bytes_);
    }

private:
    Bytes bytes_;
    bool ok_ = true;
};

Result<void, std::string> write(Writer& w, std::uint16_t opcode, Payload& payload) {
    auto bytes = payload.done();
    if (!bytes) return err(std::move(bytes.error()));
    return w.entry(opcode, *bytes);
}

// The message list of one conversation while it is read: identifiers must rise.
bool append_record(std::vector<MessageRecord>& history, MessageRecord record) {
    // Zero is never an identifier, and above the largest value there is no number left that the
    // header could name as the next one.
    if (record.message_id == 0 || record.message_id == std::numeric_limits<std::uint64_t>::max())
        return false;
    // An equal identifier is refused too, so this also rules out duplicates within a conversation:
    // 4 then 9 passes, 9 then 4 and 9 then 9 do not.
    if (!history.empty() && record.message_id <= history.back().message_id) return false;
    history.push_back(std::move(record));
    return true;
}

// The set holds views into the caller's strings, which outlive it, so no name is copied. The first
// repeated name ends the search; an empty list counts as unique.
bool unique_names(const std::vector<std::string>& names) {
    std::set<std::string_view> seen;
    return std::ranges::all_of(names, [&](const auto& n) { return seen.insert(n).second; });
}

// chat_ keeps everything in file order, while the sets and maps beside it answer whether a name or
// number was seen before. After a false from entry() or finish() the state is only partly built
// and is not to be taken.
class Reader {
public:
    // One entry; false when the entry is not sound (the reason is in `why`).
    bool entry(const protocol::Frame& frame) {
        const ByteSpan payload(frame.payload.data(), frame.payload.size());
        if (!protocol::validate_fields(payload)) return fail("an entry is malformed");
        const auto fields = protocol::split_fields(payload);
        if (!seen_header_) {
            if (frame.opcode != kHeader) return fail("the file does not start with its header");
            seen_header_ = true;
            return header(fields);
        }
        // The header has no case here, so a second one falls to the default and is refused as an
        // unknown kind.
        switch (frame.opcode) {
            case kAccount:
                return account(fields);
            case kInvite:
                return invite(fields);
            case kRoom:
                return room(fields);
            case kRoomMessage:
                return room_message(fields);
            case kDirectMessage:
                return direct_message(fields);
            default:
                return fail("an entry is of an unknown kind");
        }
    }

    // rooms_ is sorted by identifier, so its last key is the highest room. With rooms 3 and 7 the
    // next room must be at least 8. Without messages last_message_ stays 0, which passes because
    // header() refuses a next message of 0.
    bool finish() {
        if (!seen_header_) return fail("the file is empty");
        // Entries come after the header, so the stored numbers are checked against it here.
        if ((!rooms_.empty() && rooms_.rbegin()->first >= chat_.next_room) ||
            last_message_ >= chat_.next_message)
            return fail("the header's next numbers are not above every stored one");
        return true;
    }

    SavedChat take() { return std::move(chat_); }
    std::string why;

private:
    bool fail(std::string reason) {
        why = std::move(reason);
        return false;
    }
    bool malformed(std::string_view what) {
        return fail("a " + std::string(what) + " is malformed");
    }

    bool header(protocol::Fields f) {
        // Another version may hold other fields.
        const auto version = protocol::get_u16(f, 1);
        if (!version) return malformed("header");
        // Has to come before the other fields are read: a header of version 2 without the numbers
        // is then reported as an unknown version and not as malformed.
        if (*version != kFormatVersion) return fail("the file is of an unknown version");
        const auto port = protocol::get_u16(f, 2);
        const auto next_attachment = protocol::get_u64(f, 3);
        const auto next_room = protocol::get_u64(f, 4);
        const auto next_message = protocol::get_u64(f, 5);
        if (!port || !next_attachment || !next_room || !next_message) return malformed("header");
        // The next room and message take these numbers; the largest is never an identifier.
        constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
        if (*next_attachment == 0 || *next_room == 0 || *next_message == 0 ||
            *next_room == kLargest || *next_message == kLargest)
            return malformed("header");
        chat_.port = *port;
        chat_.next_attachment = *next_attachment;
        chat_.next_room = *next_room;
        chat_.next_message = *next_message;
        return true;
    }

    bool account(protocol::Fields f) {
        auto user = protocol::get_str(f, 1);
        auto password = protocol::get_str(f, 2);
        if (!user || !password || user->empty()) return malformed("account");
        // The set takes a copy of the name, which must happen before the next line moves it away.
        // An empty password is allowed, an empty user name is not.
        if (!users_.insert(*user).second) return fail("an account appears twice");
        chat_.accounts.emplace_back(std::move(*user), std::move(*password));
        return true;
    }

    bool invite(protocol::Fields f) {
        auto code = protocol::get_str(f, 1);
        if (!code || code->empty()) return malformed("invite");
        if (std::ranges::find(chat_.invites, *code) != chat_.invites.end())
            return fail("an invite appears twice");
        chat_.invites.push_back(std::move(*code));
        return true;
    }

    // Looks only at accounts read so far, so an account that comes after a room naming it does not
    // count. An empty list passes.
    bool known(const std::vector<std::string>& names) const {
        return std::ranges::all_of(names, [&](const auto& n) { return users_.contains(n); });
    }

    bool room(protocol::Fields f) {
        auto info = protocol::get_struct<protocol::RoomInfo>(f, 1, protocol::decode_room_info);
        auto members = protocol::get_repeated_str(f, 2);
        auto banned = protocol::get_repeated_str(f, 3);
        if (!info || !members || !banned) return malformed("room");
        const auto id = info->room_id;
        if (id == 0 || id == std::numeric_limits<std::uint64_t>::max() || info->name.empty())
            return malformed("room");
        // Names must be unique as well as numbers: two rooms with different identifiers and one
        // name are also reported as a room that appears twice.
        if (rooms_.contains(id) || !room_names_.insert(info->name).second)
            return fail("a room appears twice");
        if (!users_.contains(info->owner) || !known(*members) || !known(*banned))
            return fail("a room names an unknown user");
        if (!unique_names(*members) || !unique_names(*banned))
            return fail("a room names a user twice");
        // Whatever count the file holds is dropped, so a decoded room has 0 here.
        info->member_count = 0;
        // The size before push_back is the index the room is about to take, 0 for the first. An
        // index stays valid when the vector grows, where a pointer would not.
        rooms_.emplace(id, chat_.rooms.size());
        chat_.rooms.push_back({std::move(*info), std::move(*members), std::move(*banned), {}});
        return true;
    }

    bool room_message(protocol::Fields f) {
        const auto id = protocol::get_u64(f, 1);
        auto record = protocol::get_struct<MessageRecord>(f, 2, protocol::decode_message_record);
        if (!id || !record) return malformed("room message");
        const auto room = rooms_.find(*id);
        if (room == rooms_.end()) return fail("a message is in an unknown room");
        return append(chat_.rooms[room->second].history, std::move(*record));
    }

    bool direct_message(protocol::Fields f) {
        auto first = protocol::get_str(f, 1);
        auto second = protocol::get_str(f, 2);
        auto record = protocol::get_struct<MessageRecord>(f, 3, protocol::decode_message_record);
        if (!first || !second || !record) return malformed("direct message");
        // The strict order gives each pair of users one spelling, so alice with bob and bob with
        // alice cannot become two conversations. It also refuses a conversation of a user with
        // themselves.
        if (!(*first < *second)) return malformed("direct message");
        if (!users_.contains(*first) || !users_.contains(*second))
            return fail("a direct message names an unknown user");
        auto key = std::make_pair(std::move(*first), std::move(*second));
        // A conversation has no entry of its own; its first message creates it. try_emplace copies
        // key, since key is not moved in, so both names can still be read on the next line. A
        // later message finds the stored index.
        auto [it, added] = directs_.try_emplace(key, chat_.directs.size());
        if (added) chat_.directs.push_back({key.first, key.second, {}});
        return append(chat_.directs[it->second].history, std::move(*record));
    }

    // One message of a conversation, its number kept for the check against the header.
    bool append(std::vector<MessageRecord>& history, MessageRecord record) {
        // Read before the record is moved into the history.
        const auto id = record.message_id;
        if (!append_record(history, std::move(record))) return fail("messages are out of order");
        // Identifiers rise only within one conversation, so the last one read need not be the
        // highest. A room ending at 9 after a direct message 10 leaves 10.
        last_message_ = std::max(last_message_, id);
        return true;
    }

    SavedChat chat_;
    bool seen_header_ = false;
    std::set<std::string> users_;
    std::set<std::string> room_names_;
    std::map<std::uint64_t, std::size_t> rooms_;  // id -> index in chat_.rooms
    // The ordered pair of names -> index in chat_.directs.
    std::map<std::pair<std::string, std::string>, std::size_t> directs_;
    std::uint64_t last_message_ = 0;  // the largest stored message number
};

}  // namespace

Result<Bytes, std::string> encode_saved_chat(const SavedChat& chat) {
    namespace enc = protocol::testing;
    Writer w;
    Result<void, std::string> r{};
    // Once r holds an error the remaining entries are skipped, so the first failure is the one
    // returned.
    auto put = [&](std::uint16_t opcode, Payload payload) {
        if (r) r = write(w, opcode, payload);
    };
    // The chain returns an lvalue reference to the temporary, so std::move is what keeps the
    // payload from being copied into put().
    put(kHeader, std::move(Payload{}
                               .uint(1, kFormatVersion, 2)
                               .uint(2, chat.port, 2)
                               .uint(3, chat.next_attachment, 8)
                               .uint(4, chat.next_room, 8)
                               .uint(5, chat.next_message, 8)));
    for (const auto& [user, password] : chat.accounts)
        put(kAccount, std::move(Payload{}.str(1, user).str(2, password)));
    for (const auto& code : chat.invites)
        put(kInvite, std::move(Payload{}.str(1, code)));
    for (const auto& room : chat.rooms) {
        put(kRoom, std::move(Payload{}
                                 .record(1, enc::encode_room_info(room.info))
                                 .strs(2, room.members)
                                 .strs(3, room.banned)));
        for (const auto& m : room.history)
            put(kRoomMessage, std::move(Payload{}
                                            .uint(1, room.info.room_id, 8)
                                            .record(2, enc::encode_message_record(m))));
    }
    // Both names are repeated in every message. A conversation without messages leaves nothing in
    // the file.
    for (const auto& direct : chat.directs) {
        for (const auto& m : direct.history)
            put(kDirectMessage, std::move(Payload{}
                                              .str(1, direct.first)
                                              .str(2, direct.second)
                                              .record(3, enc::encode_message_record(m))));
    }
    if (!r) return err(std::move(r.error()));
    return w.take();
}

Result<SavedChat, std::string> decode_saved_chat(ByteSpan bytes) {
    if (bytes.size() > kMaxSavedChatBytes) return err("the file is larger than 64 MiB");
    protocol::FrameDecoder frames;
    Reader reader;
    std::size_t entries = 0;
    // The last slice is shorter: 100,000 bytes go in as 65,536 and 34,464. A frame that crosses a
    // slice boundary waits in the decoder for its remainder.
    for (std::size_t at = 0; at < bytes.size(); at += kReadSlice) {
        auto got = frames.push(bytes.subspan(at, std::min(kReadSlice, bytes.size() - at)));
        if (!got) return err("an entry has an impossible length");
        for (const auto& frame : *got) {
            if (++entries > kMaxSavedChatEntries) return err("the file has too many entries");
            if (!reader.entry(frame)) return err(std::move(reader.why));
        }
    }
    // Checked before finish(), so a file cut inside its header is reported as cut short and not as
    // empty. Input of no bytes passes here and is refused by finish().
    if (frames.buffered() != 0) return err("the file ends inside an entry");
    if (!reader.finish()) return err(std::move(reader.why));
    return reader.take();
}

}  // namespace lorvane::test
