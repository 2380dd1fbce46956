/*
 * Keeps accounts, rooms, direct conversations, voice lists, radio queues and attachments in memory
 * and turns a client's request into a list of deliveries, each naming a session, a message and a
 * request id. Nothing here writes to a connection; the caller sends the deliveries in order and
 * acts on the close flag. A session starts in open_session, must say Hello, then logs in or
 * registers, and only then reaches the handlers inside handle. Those share a few helpers that
 * check access and queue the error themselves, so a null or false result means the reply is
 * already there. Uploads, downloads and radio streams go through one-use tickets: handle issues
 * one, open_transfer redeems it, and the finish methods turn uploaded data into a message or a
 * track.
 */
#include "support/chat_server_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lorvane/protocol/attachment.hpp"

#include "lorvane/common/variant.hpp"

namespace lorvane::test {
namespace {

using protocol::ClientRequest;
using protocol::ConversationTarget;
using protocol::MessageRecord;
using protocol::ServerMessage;
using R = ClientRequest;
using M = ServerMessage;

// The client's rule: 2 to 32 lowercase ASCII letters, digits or underscores.
constexpr std::size_t kMinNameBytes = 2;
constexpr std::size_t kMaxNameBytes = 32;
// This limit and the two beside it count bytes, so a room name or excerpt in a multi-byte script
// holds fewer characters than the number suggests.
constexpr std::size_t kMaxRoomNameBytes = 64;
constexpr std::size_t kExcerptBytes = 100;

bool valid_username(const std::string& name) {
    return name.size() >= kMinNameBytes && name.size() <= kMaxNameBytes &&
           std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// Rejects spaces, ASCII control characters and DEL. The cast to unsigned char matters: where char
// is signed, the bytes of a UTF-8 character would be negative, compare below the space and be
// refused.
bool valid_room_name(const std::string& name) {
    return !name.empty() && name.size() <= kMaxRoomNameBytes &&
           std::ranges::none_of(
               name, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// The first bytes of a text, cut at a character boundary.
std::string excerpt(const std::string& text) {
    // A text of exactly 100 bytes still comes back whole.
    if (text.size() <= kExcerptBytes) return text;
    std::size_t end = kExcerptBytes;
    // text[end] is the first byte left out; a UTF-8 continuation byte there means the cut falls
    // inside a character, so the end moves back to that character's lead byte. With a two-byte
    // character at offsets 99 and 100, end goes from 100 to 99 and the excerpt has 99 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Wall-clock milliseconds since the epoch, the clock used when the options bring none.
std::uint64_t system_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::find(names, name) != names.end();
}

// The result points into the vector, so it is good only until the list grows or is changed; a
// caller that goes on to deliver a message must take what it needs first.
MessageRecord* find_message(std::vector<MessageRecord>& list, std::uint64_t id) {
    auto it = std::ranges::find(list, id, &MessageRecord::message_id);
    return it == list.end() ? nullptr : &*it;
}

// Adds or removes `user` under `key`; false when nothing changed.
bool toggle_reaction(MessageRecord& message, const std::string& key, const std::string& user,
                     bool on) {
    // Summaries keep the order in which their keys were first used, and each one's users the order
    // in which they reacted. The return value lets SetReaction skip the broadcast for a repeated
    // request.
    auto& sums = message.reactions;
    auto it = std::ranges::find(sums, key, &protocol::ReactionSummary::key);
    if (on) {
        if (it == sums.end()) {
            sums.push_back({key, {user}});
            return true;
        }
        if (contains(it->users, user)) return false;
        it->users.push_back(user);
        return true;
    }
    if (it == sums.end() || !contains(it->users, user)) return false;
    std::erase(it->users, user);
    // A summary goes away with its last user, so the list sent to clients holds no reaction with
    // nobody behind it.
    if (it->users.empty()) sums.erase(it);
    return true;
}

}  // namespace

ChatState::ChatState(ChatOptions options) : options_(std::move(options)) {
    // With the default filled in here, the other methods can call now_ms without testing it; a
    // test can supply its own clock to control message times and radio progress.
    if (!options_.now_ms) options_.now_ms = system_now_ms;
}

ChatState::DirectKey ChatState::direct_key(const std::string& a, const std::string& b) {
    // Orders the two names so that both directions of a conversation share one entry: ("bob",
    // "al") and ("al", "bob") both give {"al", "bob"}.
    return a < b ? DirectKey{a, b} : DirectKey{b, a};
}

// ---- set-up ----

void ChatState::add_account(const std::string& user, const std::string& password) {
    // Adding a name that already exists replaces its password.
    accounts_[user] = password;
}

void ChatState::add_invite(const std::string& code) {
    invites_.insert(code);
}

// The owner becomes the first member and repeated names are skipped, so the member list holds each
// user once. It neither checks the name nor queues deliveries; CreateRoom does both around this
// call.
std::uint64_t ChatState::add_room(const std::string& name, const std::string& topic,
                                  const std::string& owner,
                                  const std::vector<std::string>& members) {
    const std::uint64_t id = next_room_++;
    Room room;
    room.info = {id, name, topic, owner, 0};
    room.members.push_back(owner);
    for (const auto& m : members)
        if (!contains(room.members, m)) room.members.push_back(m);
    rooms_.emplace(id, std::move(room));
    return id;
}

// Posts on an author's behalf without a session, so the membership and text checks made in handle
// do not apply. A room target must exist, because deliver_message looks it up with at(), which
// throws otherwise.
ChatState::Posted ChatState::post(const ConversationTarget& target, const std::string& author,
                                  const std::string& text) {
    Posted posted;
    posted.message_id = deliver_message(posted.deliveries, target, author, text, std::nullopt);
    return posted;
}

void ChatState::set_capabilities(std::vector<std::string> names) {
    options_.capabilities = std::move(names);
}

// ---- fan-out ----

void ChatState::reply(Out& out, SessionId id, std::uint32_t rid, ServerMessage message) const {
    // Carries the request's id back so the client can match the answer to its request; the fan-out
    // helpers below send 0 instead, which marks an unrequested push.
    out.push_back({id, std::move(message), rid});
}

void ChatState::fail(Out& out, SessionId id, std::uint32_t rid, ChatError code,
                     std::string_view text) const {
    reply(out, id, rid, M::Error{static_cast<std::uint16_t>(code), std::string(text)});
}

// Reaches each session signed in as the user except the one given. Handlers pass the asking
// session there when it already gets the same news as its reply.
void ChatState::to_user(Out& out, const std::string& user, const ServerMessage& message,
                        SessionId except) const {
    for (const auto& [id, s] : sessions_)
        if (id != except && s.user == user) out.push_back({id, message, 0});
}

// The exclusion is by user name, unlike the one in to_user, so it leaves out all sessions of that
// user and not just one. Membership is read at the time of the call, so callers change the member
// list first when the change should affect who hears about it.
void ChatState::to_members(Out& out, const Room& room, const ServerMessage& message,
                           const std::string& except_user) const {
    for (const auto& [id, s] : sessions_) {
        if (s.user && *s.user != except_user && contains(room.members, *s.user)) {
            out.push_back({id, message, 0});
        }
    }
}

void ChatState::to_everyone_else(Out& out, const std::string& user,
                                 const ServerMessage& message) const {
    for (const auto& [id, s] : sessions_)
        if (s.user && *s.user != user) out.push_back({id, message, 0});
}

// ---- views ----

bool ChatState::online(const std::string& user) const {
    // A session that has not signed in has an empty user, which equals no name, so it does not
    // count.
    return std::ranges::any_of(sessions_, [&](const auto& s) { return s.second.user == user; });
}

protocol::RoomInfo ChatState::info_of(const Room& room) const {
    // The count is worked out from the member list on a copy; the one stored in room.info is not
    // kept up to date, so rooms should be reported through this method.
    auto info = room.info;
    info.member_count = static_cast<std::uint32_t>(room.members.size());
    return info;
}

std::vector<protocol::RoomMember> ChatState::member_list(const Room& room) const {
    std::vector<protocol::RoomMember> out;
    for (const auto& m : room.members)
        out.push_back({m, online(m)});
    return out;
}

// Builds the first picture a client gets after signing in: the rooms it belongs to, and the other
// half of each direct conversation with the number of messages stored in it.
M::Authenticated ChatState::authenticated(const std::string& user) const {
    M::Authenticated a;
    a.username = user;
    for (const auto& [id, room] : rooms_)
        if (contains(room.members, user)) a.rooms.push_back(info_of(room));
    for (const auto& [key, list] : directs_) {
        if (key.first == user || key.second == user) {
            const auto& peer = key.first == user ? key.second : key.first;
            a.peers.push_back({peer, list.size()});
        }
    }
    return a;
}

// Returns the newest messages older than `before`, oldest first, plus a flag telling whether still
// older ones remain. It relies on ids rising through the list, which holds because deliver_message
// numbers from a rising counter and appends.
M::History ChatState::history_page(const std::vector<MessageRecord>& all,
                                   std::optional<std::uint64_t> before, std::uint16_t limit) const {
    // A limit of 0 asks for the largest page, and a larger request is cut down to that size.
    const std::size_t page =
        limit == 0 ? options_.max_history_page : std::min(limit, options_.max_history_page);
    // The message `before` itself is excluded, and without `before` the end runs to the newest.
    // For ids 1 to 10, before 8 and limit 3, end stops at id 8 with 7 older messages; the page
    // starts 3 back and holds 5, 6 and 7, with the flag true.
    auto end = all.begin();
    while (end != all.end() && (!before || end->message_id < *before))
        ++end;
    const auto older = static_cast<std::size_t>(end - all.begin());
    const auto begin = end - static_cast<std::ptrdiff_t>(std::min(page, older));
    return {std::vector<MessageRecord>(begin, end), begin != all.begin()};
}

// ---- sessions ----

SessionId ChatState::open_session() {
    const SessionId id = next_session_++;
    sessions_.emplace(id, Session{});
    return id;
}

std::vector<Delivery> ChatState::close_session(SessionId id) {
    Out out;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return out;
    // Copied because erasing the session destroys the original. The erase has to come before the
    // online check, or the closing session would itself keep the user online.
    const auto user = it->second.user;
    sessions_.erase(it);
    // Voice, typing marks and presence belong to the user and not to one connection, so they end
    // only with the user's last session. A session that never signed in leaves nothing to clean
    // up.
    if (user && !online(*user)) {
        leave_voice(out, *user);
        std::erase_if(typing_, [&](const auto& entry) { return entry.second == *user; });
        to_everyone_else(out, *user, M::PresenceChanged{*user, false});
    }
    return out;
}

// Answers a frame that cannot be served with BadRequest and asks the caller to close the
// connection after sending that error.
ChatState::Outcome ChatState::refuse_frame(SessionId id, std::uint32_t rid, std::string_view why) {
    Outcome o;
    fail(o.deliveries, id, rid, ChatError::BadRequest, why);
    o.close = true;
    return o;
}

ChatState::Outcome ChatState::sign_in(SessionId id, std::uint32_t rid, const std::string& user) {
    Outcome o;
    // Must be read before the session gets its user, since afterwards the answer would be true in
    // any case. It limits the presence message to a user's first session; a second device signs in
    // without one.
    const bool was_online = online(user);
    sessions_[id].user = user;
    reply(o.deliveries, id, rid, authenticated(user));
    if (!was_online) to_everyone_else(o.deliveries, user, M::PresenceChanged{user, true});
    return o;
}

// Finds a room for someone who must be in it. On null the error is already queued, so the caller
// just returns; adding another reply would answer the request twice.
ChatState::Room* ChatState::member_room(Out& out, SessionId id, std::uint32_t rid,
                                        std::uint64_t room_id, const std::string& user) {
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) {
        fail(out, id, rid, ChatError::NoSuchRoom, chat_text::kNoSuchRoom);
        return nullptr;
    }
    if (!contains(it->second.members, user)) {
        fail(out, id, rid, ChatError::NotMember, chat_text::kNotMember);
        return nullptr;
    }
    return &it->second;
}

ChatState::Room* ChatState::owned_room(Out& out, SessionId id, std::uint32_t rid,
                                       std::uint64_t room_id, const std::string& user) {
    // Membership is tested before ownership, so an owner who has left the room gets NotMember
    // rather than Forbidden.
    Room* room = member_room(out, id, rid, room_id, user);
    if (room && room->info.owner != user) {
        fail(out, id, rid, ChatError::Forbidden, chat_text::kNotOwner);
        return nullptr;
    }
    return room;
}

// Shared by kick and ban. `member` is still used after the erase, so it must not refer to an
// element of room.members.
void ChatState::remove_member(Out& out, Room& room, const std::string& member,
                              const std::string& actor, bool banned) {
    // Goes first so that the voice update and MemberLeft reach only those who remain; the removed
    // user gets RemovedFromRoom instead.
    std::erase(room.members, member);
    leave_voice(out, member, room.info.room_id);
    to_user(out, member, M::RemovedFromRoom{room.info.room_id, actor, banned});
    // The last value gives the reason: 1 for a kick, 2 for a ban; LeaveRoom sends 0 for someone
    // who left on their own.
    to_members(
        out, room,
        M::MemberLeft{room.info.room_id, member, banned ? std::uint8_t{2} : std::uint8_t{1}});
}

// Resolves a target to its message list and checks that the user may take part, which makes it the
// common gate for sending, typing, reactions and attachments. Null means the error is already
// queued.
std::vector<MessageRecord>* ChatState::conversation(Out& out, SessionId id, std::uint32_t rid,
                                                    const ConversationTarget& target,
                                                    const std::string& user) {
    if (const auto* room = target.room()) {
        Room* r = member_room(out, id, rid, room->room_id, user);
        return r ? &r->history : nullptr;
    }
    const auto& peer = target.peer()->name;
    // Through a request, a direct conversation needs an existing account other than one's own;
    // both cases give the same NotFound.
    if (!accounts_.contains(peer) || peer == user) {
        fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchUser);
        return nullptr;
    }
    // Creates an empty list on first use, so a valid peer gives a list even before any message has
    // been sent.
    return &directs_[direct_key(user, peer)];
}

bool ChatState::check_text(Out& out, SessionId id, std::uint32_t rid,
                           const std::string& text) const {
    if (text.empty()) {
        fail(out, id, rid, ChatError::Invalid, chat_text::kEmptyMessage);
        return false;
    }
    // The limit is in bytes and inclusive: a text of exactly max_message_bytes passes.
    if (text.size() > options_.max_message_bytes) {
        fail(out, id, rid, ChatError::Invalid, chat_text::kMessageTooLong);
        return false;
    }
    return true;
}

// Stores a message and queues it for the participants' sessions, including the author's own. It
// trusts its arguments: access and length are checked by the callers in handle, and a room target
// must exist.
std::uint64_t ChatState::deliver_message(Out& out, const ConversationTarget& target,
                                         const std::string& author, const std::string& text,
                                         std::optional<protocol::ReplyPreview> reply) {
    // One counter numbers room and direct messages alike, so an id is not reused across
    // conversations. The handlers announce next_message_ in MessageAccepted just before this call,
    // so nothing between the two may take a number.
    MessageRecord record{next_message_++, author, text, options_.now_ms(), std::move(reply), {}};
    if (const auto* room = target.room()) {
        auto& r = rooms_.at(room->room_id);
        r.history.push_back(record);
        to_members(out, r, M::RoomMessage{room->room_id, record});
    } else {
        const auto& peer = target.peer()->name;
        directs_[direct_key(author, peer)].push_back(record);
        // Each side sees the conversation under the other's name.
        to_user(out, peer, M::DirectMessage{author, record});
        // In a conversation with oneself the first send has already reached these sessions, so a
        // second would duplicate the message.
        if (peer != author) to_user(out, author, M::DirectMessage{peer, record});
    }
    return record.message_id;
}

// The order of the stages is the protocol: Hello, Ping, the greeting check, Login and Register,
// the sign-in check, then the remaining requests. A new request type that needs a signed-in user
// belongs in the visit below.
ChatState::Outcome ChatState::handle(SessionId id, std::uint32_t rid,
                                     const ClientRequest& request) {
    // Runs before any check, so the hook also sees requests that are then refused.
    if (options_.request_seen) options_.request_seen(request);
    Outcome o;
    Out& out = o.deliveries;
    Session& session = sessions_[id];

    if (const auto* hello = std::get_if<R::Hello>(&request.value)) {
        // Only an exact version match is accepted; otherwise the error goes out and the connection
        // is to be closed, with the session left ungreeted.
        if (hello->version != protocol::PROTOCOL_VERSION) {
            fail(out, id, rid, ChatError::Unsupported, chat_text::kBadVersion);
            o.close = true;
            return o;
        }
        session.greeted = true;
        reply(out, id, rid,
              M::Welcome{protocol::PROTOCOL_VERSION, options_.server_name,
                         options_.max_message_bytes, protocol::MAX_FRAME_LENGTH});
        return o;
    }
    // Stands ahead of the greeting check, so a Ping is answered even before Hello.
    if (request.is<R::Ping>()) {
        reply(out, id, rid, M::Pong{});
        return o;
    }
    // Skipping Hello ends the connection, whereas the sign-in errors further down leave it open
    // for another try.
    if (!session.greeted) {
        fail(out, id, rid, ChatError::BadRequest, chat_text::kHelloFirst);
        o.close = true;
        return o;
    }
    if (const auto* login = std::get_if<R::Login>(&request.value)) {
        if (session.user) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kAlreadySignedIn);
            return o;
        }
        auto account = accounts_.find(login->username);
        // An unknown name and a wrong password give the same answer, so the reply does not tell
        // which names exist.
        if (account == accounts_.end() || login->password != account->second) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kBadCredentials);
            return o;
        }
        return sign_in(id, rid, login->username);
    }
    if (const auto* reg = std::get_if<R::Register>(&request.value)) {
        if (session.user) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kAlreadySignedIn);
            return o;
        }
        // The invite is an owned copy because it serves both for the lookup and, after the other
        // checks, for the erase.
        const std::string invite(reg->invite.view());
        if (!invites_.contains(invite)) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kBadInvite);
            return o;
        }
        if (!valid_username(reg->username)) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kBadUsername);
            return o;
        }
        if (accounts_.contains(reg->username)) {
            fail(out, id, rid, ChatError::SignIn, chat_text::kNameTaken);
            return o;
        }
        // Spent only once the name has passed its checks, so a bad or taken name leaves the invite
        // usable for another attempt. A successful registration also signs the session in.
        invites_.erase(invite);
        accounts_[reg->username] = std::string(reg->password.view());
        return sign_in(id, rid, reg->username);
    }
    // From here on the user is known, which the handlers below rely on. None of them sets the
    // close flag, so their refusals keep the connection open.
    if (!session.user) {
        fail(out, id, rid, ChatError::SignIn, chat_text::kNotSignedIn);
        return o;
    }
    const std::string user = *session.user;

    // Picks the handler by the request's type. A return inside one ends only that handler, and the
    // deliveries it queued still go out. Requests dealt with above have empty handlers so that
    // they do not fall into the catch-all at the end, which answers Unsupported.
    std::visit(
        Overloaded{
            [&](const R::GetCapabilities&) {
                reply(out, id, rid, M::Capabilities{options_.capabilities});
            },
            [&](const R::ListRooms&) {
                // Rooms the user is banned from are left out; others are listed whether or not the
                // user is a member.
                M::RoomList list;
                for (const auto& [rid_, room] : rooms_)
                    if (!room.banned.contains(user)) list.rooms.push_back(info_of(room));
                reply(out, id, rid, std::move(list));
            },
            [&](const R::CreateRoom& r) {
                if (!valid_room_name(r.name)) {
                    fail(out, id, rid, ChatError::Invalid, chat_text::kBadRoomName);
                } else if (room_id(r.name)) {
                    // Names are compared byte for byte, so two that differ only in case count as
                    // different rooms.
                    fail(out, id, rid, ChatError::Conflict, chat_text::kRoomExists);
                } else {
                    const auto room_id = add_room(r.name, "", user);
                    const auto& room = rooms_.at(room_id);
                    const M joined = M::RoomJoined{info_of(room), member_list(room)};
                    // The asking session gets the room as the answer to its request, and the
                    // user's other sessions get the same message as a push, so several devices
                    // stay in step.
                    reply(out, id, rid, joined);
                    to_user(out, user, joined, id);
                }
            },
            [&](const R::JoinRoom& r) {
                const auto found = room_id(r.name);
                if (!found) {
                    fail(out, id, rid, ChatError::NoSuchRoom, chat_text::kNoSuchRoom);
                    return;
                }
                Room& room = rooms_.at(*found);
                if (room.banned.contains(user)) {
                    fail(out, id, rid, ChatError::NotMember, chat_text::kBanned);
                    return;
                }
                // Joining a room one is already in succeeds and returns its current state again,
                // but adds no second entry and tells the other members nothing.
                const bool is_new = !contains(room.members, user);
                if (is_new) room.members.push_back(user);
                const M joined = M::RoomJoined{info_of(room), member_list(room)};
                reply(out, id, rid, joined);
                to_user(out, user, joined, id);
                if (is_new) to_members(out, room, M::MemberJoined{*found, user}, user);
            },
            [&](const R::LeaveRoom& r) {
                Room* room = member_room(out, id, rid, r.room_id, user);
                if (!room) return;
                // Erased first so that the voice update and the final broadcast reach only the
                // remaining members. The leaver is no longer covered by that broadcast, hence the
                // separate to_user for their other sessions; the asking session gets just the Ack.
                std::erase(room->members, user);
                reply(out, id, rid, M::Ack{});
                leave_voice(out, user, r.room_id);
                const M left = M::MemberLeft{r.room_id, user, 0};
                to_user(out, user, left, id);
                to_members(out, *room, left);
            },
            [&](const R::SetTopic& r) {
                Room* room = owned_room(out, id, rid, r.room_id, user);
                if (!room) return;
                room->info.topic = r.topic;
                reply(out, id, rid, M::Ack{});
                to_members(out, *room, M::TopicChanged{r.room_id, r.topic, user});
            },
            [&](const R::KickMember& r) {
                Room* room = owned_room(out, id, rid, r.room_id, user);
                if (!room) return;
                if (!contains(room->members, r.user)) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchUser);
                    return;
                }
                reply(out, id, rid, M::Ack{});
                remove_member(out, *room, r.user, user, false);
            },
            [&](const R::BanMember& r) {
                Room* room = owned_room(out, id, rid, r.room_id, user);
                if (!room) return;
                // The target needs an account but not membership, so someone can be banned before
                // they ever join. Owners cannot ban themselves.
                if (r.user == user || !accounts_.contains(r.user)) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchUser);
                    return;
                }
                room->banned.insert(r.user);
                reply(out, id, rid, M::Ack{});
                // A banned user who was not in the room gets no message; the ban shows when they
                // try to join or list rooms.
                if (contains(room->members, r.user)) remove_member(out, *room, r.user, user, true);
            },
            [&](const R::UnbanMember& r) {
                Room* room = owned_room(out, id, rid, r.room_id, user);
                if (!room) return;
                // Lifts the ban without restoring membership, so the user has to join again.
                // Naming someone who is not banned still gives an Ack.
                room->banned.erase(r.user);
                reply(out, id, rid, M::Ack{});
            },
            [&](const R::GetRoomMembers& r) {
                Room* room = member_room(out, id, rid, r.room_id, user);
                if (room) reply(out, id, rid, M::RoomMembers{r.room_id, member_list(*room)});
            },
            [&](const R::SendRoomMessage& r) {
                const ConversationTarget target = ConversationTarget::Room{r.room_id};
                // The || stops at the first failed check, so one refusal queues one error.
                if (!conversation(out, id, rid, target, user) || !check_text(out, id, rid, r.text))
                    return;
                // The acceptance is queued before the message so the sender learns the id before
                // its own copy arrives. With next_message_ at 7, the reply says 7, the record gets
                // 7 and the counter moves to 8.
                reply(out, id, rid, M::MessageAccepted{r.room_id, next_message_});
                deliver_message(out, target, user, r.text, std::nullopt);
            },
            [&](const R::GetRoomHistory& r) {
                Room* room = member_room(out, id, rid, r.room_id, user);
                if (room) reply(out, id, rid, history_page(room->history, r.before, r.limit));
            },
            [&](const R::SendDirectMessage& r) {
                const ConversationTarget target = ConversationTarget::Peer{r.peer};
                if (!conversation(out, id, rid, target, user) || !check_text(out, id, rid, r.text))
                    return;
                // Direct messages have no room, so 0 takes the place of the room id.
                reply(out, id, rid, M::MessageAccepted{0, next_message_});
                deliver_message(out, target, user, r.text, std::nullopt);
            },
            [&](const R::GetDirectHistory& r) {
                const auto* list =
                    conversation(out, id, rid, ConversationTarget::Peer{r.peer}, user);
                if (list) reply(out, id, rid, history_page(*list, r.before, r.limit));
            },
            [&](const R::SetTyping& r) {
                if (!conversation(out, id, rid, r.target, user)) return;
                reply(out, id, rid, M::Ack{});
                const auto key = std::pair{r.target, user};
                // A repeat of the current state is acknowledged but not passed on, so others hear
                // only real changes.
                if (r.active == typing_.contains(key)) return;
                if (r.active) {
                    typing_.insert(key);
                } else {
                    typing_.erase(key);
                }
                if (const auto* room = r.target.room()) {
                    to_members(out, rooms_.at(room->room_id),
                               M::TypingChanged{r.target, user, r.active}, user);
                } else {
                    // The target is turned round for the receiver: when alice types to bob, bob is
                    // told that it happens in his conversation with alice.
                    to_user(out, r.target.peer()->name,
                            M::TypingChanged{ConversationTarget::Peer{user}, user, r.active});
                }
            },
            [&](const R::SendReply& r) {
                auto* list = conversation(out, id, rid, r.target, user);
                if (!list || !check_text(out, id, rid, r.text)) return;
                // The original is searched for only in the target conversation, so a reply cannot
                // quote a message from elsewhere.
                const auto* original = find_message(*list, r.reply_to);
                if (!original) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchMessage);
                    return;
                }
                // Copied before deliver_message appends to the same list, since the append may
                // move its elements and leave `original` dangling.
                protocol::ReplyPreview preview{original->message_id, original->author,
                                               excerpt(original->text)};
                const auto* room = r.target.room();
                reply(out, id, rid, M::MessageAccepted{room ? room->room_id : 0, next_message_});
                deliver_message(out, r.target, user, r.text, std::move(preview));
            },
            [&](const R::SetReaction& r) {
                auto* list = conversation(out, id, rid, r.target, user);
                if (!list) return;
                auto* message = find_message(*list, r.message_id);
                if (!message) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchMessage);
                    return;
                }
                reply(out, id, rid, M::Ack{});
                // Setting a reaction that is already there, or clearing one that is not, gets an
                // Ack without a broadcast.
                if (!toggle_reaction(*message, r.key, user, r.on)) return;
                if (const auto* room = r.target.room()) {
                    // Sends the message's full reaction list and not the difference, so a client
                    // can replace what it shows.
                    to_members(out, rooms_.at(room->room_id),
                               M::ReactionsChanged{r.target, r.message_id, message->reactions});
                } else {
                    const auto& peer = r.target.peer()->name;
                    // In a direct conversation the two sides know it by different names, so each
                    // gets its own target: the peer's name for the user, the user's name for the
                    // peer.
                    to_user(out, user,
                            M::ReactionsChanged{r.target, r.message_id, message->reactions});
                    to_user(out, peer,
                            M::ReactionsChanged{ConversationTarget::Peer{user}, r.message_id,
                                                message->reactions});
                }
            },
            [&](const R::ReserveAttachment& r) {
                // Only reserves the upload: a ticket remembers what was agreed, and the message
                // appears when finish_upload gets the bytes. The size must be between 1 and
                // kMaxAttachmentBytes, and the caption may be empty. reply_to is not looked up
                // until then.
                if (!conversation(out, id, rid, r.target, user)) return;
                if (!protocol::check_attachment_filename(r.file_name)) {
                    fail(out, id, rid, ChatError::Invalid, chat_text::kBadFileName);
                } else if (r.size == 0 || r.size > kMaxAttachmentBytes) {
                    fail(out, id, rid, ChatError::Invalid, chat_text::kBadSize);
                } else if (r.caption.size() > options_.max_message_bytes) {
                    fail(out, id, rid, ChatError::Invalid, chat_text::kMessageTooLong);
                } else {
                    Transfer upload;
                    upload.kind = Transfer::Kind::Upload;
                    upload.size = r.size;
                    upload.user = user;
                    upload.target = r.target;
                    upload.file_name = r.file_name;
                    upload.caption = r.caption;
                    upload.reply_to = r.reply_to;
                    issue_ticket(out, id, rid, std::move(upload));
                }
            },
            [&](const R::DownloadAttachment& r) {
                auto it = attachments_.find(r.attachment_id);
                if (it == attachments_.end()) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchAttachment);
                    return;
                }
                Transfer download;
                download.size = it->second.second.size();
                // The ticket carries the content itself, so open_transfer hands over what is
                // needed for sending without another lookup.
                download.bytes = it->second.second;
                issue_ticket(out, id, rid, std::move(download));
            },
            [&](const R::VoiceJoin& r) {
                // A voice port of 0 means the server offers no voice, which is reported before the
                // room is even looked at.
                if (options_.voice_port == 0) {
                    fail(out, id, rid, ChatError::Unsupported, chat_text::kUnsupported);
                    return;
                }
                if (!member_room(out, id, rid, r.room_id, user)) return;
                // Removes any earlier place first, so a user stands in at most one voice room and
                // joining the same room again replaces the entry. SetVoiceState depends on this
                // when it stops at the first match.
                leave_voice(out, user);
                const auto session = next_voice_session_++;
                const std::string token = "voice-token-" + std::to_string(session);
                // The hook learns the token before the reply that gives it to the client is
                // returned, so the voice side can know it by the time the client connects.
                if (options_.voice_session_opened) options_.voice_session_opened(token, session);
                auto& list = voice_[r.room_id];
                list.push_back({session, user, false, false});
                // The list already includes the newcomer. The other members get the same list as a
                // push, while this user's sessions are left out of it.
                reply(out, id, rid,
                      M::VoiceJoined{r.room_id, session, token, options_.voice_port, list});
                to_members(out, rooms_.at(r.room_id), M::VoiceParticipants{r.room_id, list}, user);
            },
            [&](const R::VoiceLeave&) {
                // Acknowledged even when the user is in no voice room, in which case nothing is
                // broadcast.
                reply(out, id, rid, M::Ack{});
                leave_voice(out, user);
            },
            [&](const R::GetVoiceParticipants& r) {
                if (member_room(out, id, rid, r.room_id, user)) {
                    reply(out, id, rid,
                          M::VoiceParticipants{r.room_id, voice_participants(r.room_id)});
                }
            },
            [&](const R::SetVoiceState& r) {
                for (auto& [room_id, list] : voice_) {
                    for (auto& p : list) {
                        if (p.user != user) continue;
                        p.muted = r.muted;
                        p.deafened = r.deafened;
                        reply(out, id, rid, M::Ack{});
                        push_voice(out, room_id);
                        return;
                    }
                }
                fail(out, id, rid, ChatError::Invalid, chat_text::kNotInVoice);
            },
            [&](const R::GetRadioQueue& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                // Called for its effect: it moves past a track that has run out, since radio_state
                // only reads. Without it the reply could show a finished track as still playing.
                radio_now(r.room_id);
                reply(out, id, rid, M::RadioQueue{radio_state(r.room_id, user)});
            },
            [&](const R::SetRadioListening& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                auto& listeners = radio_[r.room_id].listeners;
                reply(out, id, rid, M::Ack{});
                // Both insert and erase tell whether the set changed, so repeating the current
                // choice sends no update.
                if (r.listening ? listeners.insert(user).second : listeners.erase(user) > 0) {
                    push_radio(out, r.room_id);
                }
            },
            [&](const R::AddRadioLink& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                reply(out, id, rid, M::Ack{});
                // The link itself becomes the track's title.
                queue_track(out, r.room_id, r.link, user);
            },
            [&](const R::StartRadioUpload& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                // Accepts 1 up to and including kMaxRadioUploadBytes. The track joins the queue
                // only in finish_radio_upload, with the file name as its title.
                if (r.size == 0 || r.size > kMaxRadioUploadBytes) {
                    fail(out, id, rid, ChatError::Invalid, chat_text::kBadTrackSize);
                    return;
                }
                Transfer upload;
                upload.kind = Transfer::Kind::RadioUpload;
                upload.size = r.size;
                upload.user = user;
                upload.file_name = r.file_name;
                upload.room_id = r.room_id;
                issue_ticket(out, id, rid, std::move(upload));
            },
            [&](const R::OpenRadioStream& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                Transfer stream;
                stream.kind = Transfer::Kind::RadioStream;
                stream.user = user;
                stream.room_id = r.room_id;
                issue_ticket(out, id, rid, std::move(stream));
            },
            [&](const R::VoteSkipTrack& r) {
                if (!member_room(out, id, rid, r.room_id, user)) return;
                // Brings the radio up to date first, so a vote for a track that has just ended
                // gets NotFound and does not count against its successor.
                radio_now(r.room_id);
                Radio& radio = radio_[r.room_id];
                if (!radio.playing || radio.playing->track_id != r.track_id) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchTrack);
                } else if (!radio.skip_votes.insert(user).second) {
                    fail(out, id, rid, ChatError::Conflict, chat_text::kAlreadyVoted);
                } else {
                    reply(out, id, rid, M::Ack{});
                    // More than half of the listeners must vote: 4 listeners need 3 votes, 5 also
                    // need 3, and with none a single vote is enough. radio_state reports the same
                    // formula as skip_needed, so the two must change together.
                    if (radio.skip_votes.size() >= radio.listeners.size() / 2 + 1)
                        next_track(radio);
                    push_radio(out, r.room_id);
                }
            },
            [&](const R::RemoveTrack& r) {
                Room* room = member_room(out, id, rid, r.room_id, user);
                if (!room) return;
                auto& queue = radio_[r.room_id].queue;
                // Searches only the waiting tracks; the one playing can be ended early only by
                // votes. A waiting track may be removed by whoever added it or by the room's
                // owner.
                auto it = std::ranges::find(queue, r.track_id, &protocol::RadioTrack::track_id);
                if (it == queue.end()) {
                    fail(out, id, rid, ChatError::NotFound, chat_text::kNoSuchTrack);
                } else if (it->added_by != user && room->info.owner != user) {
                    fail(out, id, rid, ChatError::Forbidden, chat_text::kNotYourTrack);
                } else {
                    queue.erase(it);
                    reply(out, id, rid, M::Ack{});
                    push_radio(out, r.room_id);
                }
            },
            [&](const R::GifSearch& r) {
                // Without a search hook the client gets an empty result, not an error.
                auto hits = options_.gif_search ? options_.gif_search(r.query)
                                                : std::vector<protocol::GifHit>{};
                reply(out, id, rid, M::GifResults{std::move(hits)});
            },
            [&](const R::Hello&) {},
            [&](const R::Ping&) {},
            [&](const R::Login&) {},
            [&](const R::Register&) {},
            [&](const auto&) {
                fail(out, id, rid, ChatError::Unsupported, chat_text::kUnsupported);
            },
        },
        request.value);
    return o;
}

// ---- radio ----

protocol::RadioQueueState ChatState::radio_state(std::uint64_t room_id,
                                                 const std::string& user) const {
    protocol::RadioQueueState state;
    state.room_id = room_id;
    auto it = radio_.find(room_id);
    // A room whose radio was never touched gives a state with only the room id filled in.
    if (it == radio_.end()) return state;
    const Radio& radio = it->second;
    state.playing = radio.playing;
    state.queue = radio.queue;
    if (radio.playing) {
        // The inner min keeps the unsigned subtraction from wrapping if the clock is behind the
        // start: now 300 and start 400 give 300 - 300 = 0, while now 1000 gives 600, if kTrackMs
        // is at least that. The outer one holds the position at the track's length.
        state.position_ms = std::min(
            kTrackMs, options_.now_ms() - std::min(options_.now_ms(), radio.playing_since_ms));
    }
    state.listeners = static_cast<std::uint32_t>(radio.listeners.size());
    state.skip_votes = static_cast<std::uint32_t>(radio.skip_votes.size());
    state.skip_needed = static_cast<std::uint32_t>(radio.listeners.size() / 2 + 1);
    state.voted = radio.skip_votes.contains(user);
    return state;
}

// Builds the state anew for each session because `voted` depends on who receives it, which is why
// to_members does not fit. The room must exist, as at() throws otherwise.
void ChatState::push_radio(Out& out, std::uint64_t room_id) const {
    const auto& room = rooms_.at(room_id);
    for (const auto& [id, s] : sessions_) {
        if (s.user && contains(room.members, *s.user)) {
            out.push_back({id, M::RadioQueue{radio_state(room_id, *s.user)}, 0});
        }
    }
}

// Votes belong to the track that is ending, so they are cleared before the next one starts. With
// an empty queue the radio falls silent.
void ChatState::next_track(Radio& radio) {
    radio.skip_votes.clear();
    radio.playing.reset();
    if (radio.queue.empty()) return;
    radio.playing = radio.queue.front();
    radio.queue.erase(radio.queue.begin());
    radio.playing_since_ms = options_.now_ms();
}

void ChatState::queue_track(Out& out, std::uint64_t room_id, std::string title,
                            const std::string& user) {
    Radio& radio = radio_[room_id];
    radio.queue.push_back({next_track_++, std::move(title), user, kTrackMs, 0});
    // An idle radio starts the new track at once, so the update sent next already shows it as
    // playing and not as waiting.
    if (!radio.playing) next_track(radio);
    push_radio(out, room_id);
}

// For adding a track without a session or a membership check. An unknown room gives no deliveries
// and creates no radio state.
std::vector<Delivery> ChatState::add_radio_track(std::uint64_t room_id, const std::string& title,
                                                 const std::string& user) {
    Out out;
    if (rooms_.contains(room_id)) queue_track(out, room_id, title, user);
    return out;
}

std::vector<Delivery> ChatState::finish_radio_upload(const Transfer& upload) {
    return add_radio_track(upload.room_id, upload.file_name, upload.user);
}

// Gives the playing track's id and how far into it the radio is, in milliseconds, or {0, 0} when
// nothing plays. It may change state, but it sends no update to clients.
std::pair<std::uint64_t, std::uint64_t> ChatState::radio_now(std::uint64_t room_id) {
    auto it = radio_.find(room_id);
    if (it == radio_.end()) return {0, 0};
    Radio& radio = it->second;
    // The next track starts at the moment of this call, not when the last one ran out. If a track
    // started two and a half lengths ago, its successor begins at position 0 now and the one after
    // it stays queued.
    while (radio.playing && options_.now_ms() - radio.playing_since_ms >= kTrackMs)
        next_track(radio);
    if (!radio.playing) return {0, 0};
    return {radio.playing->track_id, options_.now_ms() - radio.playing_since_ms};
}

// ---- voice ----

void ChatState::push_voice(Out& out, std::uint64_t room_id) const {
    auto room = rooms_.find(room_id);
    if (room != rooms_.end()) {
        to_members(out, room->second, M::VoiceParticipants{room_id, voice_participants(room_id)});
    }
}

// Without `only` the user is taken out of voice everywhere, with it just out of that room. An
// update goes out only where someone was removed, and the emptied list stays in the map, so
// erasing does not disturb the loop.
void ChatState::leave_voice(Out& out, const std::string& user, std::optional<std::uint64_t> only) {
    for (auto& [room_id, list] : voice_) {
        if (only && *only != room_id) continue;
        if (std::erase_if(list, [&](const auto& p) { return p.user == user; }) > 0) {
            push_voice(out, room_id);
        }
    }
}

std::vector<protocol::VoiceParticipant> ChatState::voice_participants(std::uint64_t room_id) const {
    auto it = voice_.find(room_id);
    return it == voice_.end() ? std::vector<protocol::VoiceParticipant>{} : it->second;
}

// ---- attachments ----

void ChatState::issue_ticket(Out& out, SessionId id, std::uint32_t rid, Transfer transfer) {
    const std::string ticket = "ticket-" + std::to_string(next_ticket_++);
    // Read before the transfer is moved into the map, since the reply below still needs it.
    const auto size = transfer.size;
    // The kind decides the reply's type: the radio transfers get a MediaTicket, attachment uploads
    // and downloads an AttachmentTicket.
    const bool media = transfer.kind == Transfer::Kind::RadioUpload ||
                       transfer.kind == Transfer::Kind::RadioStream;
    tickets_.emplace(ticket, std::move(transfer));
    if (media) {
        reply(out, id, rid, M::MediaTicket{ticket, size});
    } else {
        reply(out, id, rid, M::AttachmentTicket{ticket, size});
    }
}

// Redeems a ticket once: the transfer is moved out and the entry erased, so a second call with the
// same ticket finds nothing, just like an unknown one.
std::optional<Transfer> ChatState::open_transfer(std::string_view ticket) {
    auto it = tickets_.find(std::string(ticket));
    if (it == tickets_.end()) return std::nullopt;
    auto transfer = std::move(it->second);
    tickets_.erase(it);
    return transfer;
}

// Stores the bytes and posts the message that announces them. It expects an upload reserved
// through ReserveAttachment, whose checks on the file name and target it does not repeat.
ChatState::Posted ChatState::finish_upload(const Transfer& upload, protocol::Bytes bytes) {
    // The extra byte holds the terminating zero. The format pads the counter with zeros to 32 hex
    // digits, so 26 becomes thirty zeros followed by 1a.
    char id[protocol::ATTACHMENT_ID_LEN + 1];
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(next_attachment_++));
    attachments_[id] = {upload.file_name, std::move(bytes)};
    // The dereference needs attachment_url to accept the name; ReserveAttachment has tested it
    // with check_attachment_filename before giving out the ticket.
    const auto link = *protocol::attachment_url(id, upload.file_name);
    const auto text = upload.caption.empty() ? link : upload.caption + " " + link;
    std::optional<protocol::ReplyPreview> preview;
    // Searches a copy of the target conversation. If the original is not found there, the upload
    // is still posted, just without a preview, whereas SendReply refuses in that case.
    if (upload.reply_to) {
        const auto history = upload.target.room()
                                 ? room_history(upload.target.room()->room_id)
                                 : direct_history(upload.user, upload.target.peer()->name);
        auto it = std::ranges::find(history, *upload.reply_to, &MessageRecord::message_id);
        if (it != history.end())
            preview = protocol::ReplyPreview{it->message_id, it->author, excerpt(it->text)};
    }
    Posted posted;
    posted.message_id =
        deliver_message(posted.deliveries, upload.target, upload.user, text, std::move(preview));
    return posted;
}

std::optional<protocol::Bytes> ChatState::attachment(const std::string& id) const {
    auto it = attachments_.find(id);
    if (it == attachments_.end()) return std::nullopt;
    return it->second.second;
}

// ---- observations ----

std::optional<std::string> ChatState::user_of(SessionId id) const {
    // An unknown session and one that has not signed in both give an empty result.
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.user;
}

std::vector<SessionId> ChatState::sessions_of(const std::string& user) const {
    std::vector<SessionId> out;
    for (const auto& [id, s] : sessions_)
        if (s.user == user) out.push_back(id);
    return out;
}

// Counts sessions, not people: one user signed in on two devices counts as 2.
std::size_t ChatState::signed_in_sessions() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sessions_, [](const auto& s) { return s.second.user.has_value(); }));
}

std::optional<std::uint64_t> ChatState::room_id(const std::string& name) const {
    for (const auto& [id, room] : rooms_)
        if (room.info.name == name) return id;
    return std::nullopt;
}

std::optional<protocol::RoomInfo> ChatState::room_info(std::uint64_t id) const {
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return std::nullopt;
    return info_of(it->second);
}

std::vector<std::string> ChatState::members(std::uint64_t id) const {
    auto it = rooms_.find(id);
    return it == rooms_.end() ? std::vector<std::string>{} : it->second.members;
}

std::vector<MessageRecord> ChatState::room_history(std::uint64_t id) const {
    auto it = rooms_.find(id);
    return it == rooms_.end() ? std::vector<MessageRecord>{} : it->second.history;
}

// The order of the two names does not matter. It uses find rather than [], so looking at a
// conversation does not create one.
std::vector<MessageRecord> ChatState::direct_history(const std::string& a,
                                                     const std::string& b) const {
    auto it = directs_.find(direct_key(a, b));
    return it == directs_.end() ? std::vector<MessageRecord>{} : it->second;
}

bool ChatState::typing(const ConversationTarget& target, const std::string& user) const {
    // The target is the one the typist used: alice typing to bob is found under peer bob with user
    // alice, not the other way round.
    return typing_.contains({target, user});
}

}  // namespace lorvane::test
