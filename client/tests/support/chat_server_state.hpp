// The chat server's state and its answers, without sockets: accounts, invites, rooms with
// members, topics and history, direct conversations, reactions, typing and presence. Each
// request becomes the list of messages to deliver, to the asking session and to every other
// session concerned, in the order they must arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/records.hpp"
#include "lorvane/protocol/request.hpp"
#include "support/chat_saved.hpp"

namespace lorvane::test {

using SessionId = std::uint64_t;

struct Delivery {
    SessionId session = 0;
    protocol::ServerMessage message;
    std::uint32_t request_id = 0;  // 0 for a push
};

// The server's error codes; 8 and 9 make the client forget the room a request was about.
enum class ChatError : std::uint16_t {
    BadRequest = 1,
    SignIn = 2,
    Conflict = 3,
    Invalid = 4,
    Unsupported = 5,
    Forbidden = 6,
    NotFound = 7,
    NoSuchRoom = 8,
    NotMember = 9,
};

namespace chat_text {
inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kAlreadySignedIn = "already signed in";
inline constexpr std::string_view kHelloFirst = "say hello first";
inline constexpr std::string_view kBadVersion = "unsupported protocol version";
inline constexpr std::string_view kBadCredentials = "invalid username or password";
inline constexpr std::string_view kBadUsername = "invalid username";
inline constexpr std::string_view kNameTaken = "username is already taken";
inline constexpr std::string_view kBadInvite = "invalid invite code";
inline constexpr std::string_view kNoSuchRoom = "no such room";
inline constexpr std::string_view kNotMember = "you are not a member of this room";
inline constexpr std::string_view kBanned = "you are banned from this room";
inline constexpr std::string_view kBadRoomName = "invalid room name";
inline constexpr std::string_view kRoomExists = "a room with that name already exists";
inline constexpr std::string_view kNotOwner = "only the room owner can do that";
inline constexpr std::string_view kNoSuchUser = "no such user";
inline constexpr std::string_view kNoSuchMessage = "no such message";
inline constexpr std::string_view kEmptyMessage = "message is empty";
inline constexpr std::string_view kMessageTooLong = "message is too long";
inline constexpr std::string_view kUnsupported = "not supported by this server";
inline constexpr std::string_view kBadFileName = "invalid attachment file name";
inline constexpr std::string_view kBadSize = "attachment must hold 1 byte to 8 MiB";
inline constexpr std::string_view kNoSuchAttachment = "no such attachment";
inline constexpr std::string_view kBadTicket = "invalid transfer ticket";
inline constexpr std::string_view kNotInVoice = "you are not in a voice room";
inline constexpr std::string_view kNoSuchTrack = "no such track";
inline constexpr std::string_view kBadTrackSize = "track must hold 1 byte to 24 MiB";
inline constexpr std::string_view kNotYourTrack =
    "only who added a track or the room owner can remove it";
inline constexpr std::string_view kAlreadyVoted = "you already voted to skip this track";
}  // namespace chat_text

// The largest attachment the client sends (8 MiB).
inline constexpr std::uint64_t kMaxAttachmentBytes = 8 * 1024 * 1024;

// The largest radio track upload (24 MiB), and how long every track plays.
inline constexpr std::uint64_t kMaxRadioUploadBytes = 24 * 1024 * 1024;
inline constexpr std::uint64_t kTrackMs = 30000;

// What a ticket opens on a connection of its own: an attachment upload of `size` bytes that
// becomes a message, the download of a stored attachment, a radio track upload, or a room's
// radio stream.
struct Transfer {
    enum class Kind { Upload, Download, RadioUpload, RadioStream };
    Kind kind = Kind::Download;
    std::uint64_t size = 0;  // 0 for a stream
    protocol::Bytes bytes;   // download: what is sent
    // uploads: who sends, where the message goes and what it says besides the link; the
    // radio's room
    std::string user;
    protocol::ConversationTarget target;
    std::string file_name;
    std::string caption;
    std::optional<std::uint64_t> reply_to;
    std::uint64_t room_id = 0;  // radio
};

struct ChatOptions {
    std::string server_name = "test server";
    std::uint32_t max_message_bytes = 4000;
    std::vector<std::string> capabilities = {"attachments", "reactions", "emoji-reactions",
                                             "replies", "typing"};
    // The largest history page, whatever the client asks for.
    std::uint16_t max_history_page = 100;
    // The hits of a GIF search; none when unset.
    std::function<std::vector<protocol::GifHit>(const std::string& query)> gif_search;
    // The UDP port of the voice (QUIC) endpoint on the same host; 0: no voice rooms.
    std::uint16_t voice_port = 0;
    // Told of every voice token the server hands out and the voice session it stands for, so
    // that the voice endpoint accepts it.
    std::function<void(const std::string& token, std::uint64_t session)> voice_session_opened;
    // Milliseconds since the epoch for a new message's time.
    std::function<std::uint64_t()> now_ms;
    // Told of every request before it is handled (benchmarks time the client's requests).
    std::function<void(const protocol::ClientRequest&)> request_seen;
};

class ChatState {
public:
    ChatState() : ChatState(ChatOptions{}) {}
    explicit ChatState(ChatOptions options);

    // ---- set-up; the returned deliveries tell signed-in sessions ----
    void add_account(const std::string& user, const std::string& password);
    void add_invite(const std::string& code);
    // A room owned by `owner`, with the owner and `members` in it.
    std::uint64_t add_room(const std::string& name, const std::string& topic,
                           const std::string& owner, const std::vector<std::string>& members = {});
    struct Posted {
        std::uint64_t message_id = 0;
        std::vector<Delivery> deliveries;
    };
    // A message as if `author` had sent it (the author need not be signed in).
    Posted post(const protocol::ConversationTarget& target, const std::string& author,
                const std::string& text);
    void set_capabilities(std::vector<std::string> names);
    // Queues a radio track in a room as if `user` had added it; it plays at once when nothing
    // does.
    std::vector<Delivery> add_radio_track(std::uint64_t room_id, const std::string& title,
                                          const std::string& user);

    // ---- kept between starts ----
    // The accounts, invites, rooms, history and next identifiers (no port).
    SavedChat saved() const;
    // Takes them from a saved state, on a state that has served no session yet.
    void restore(const SavedChat& saved);

    // ---- sessions ----
    SessionId open_session();
    struct Outcome {
        std::vector<Delivery> deliveries;
        bool close = false;  // the session ends after the deliveries
    };
    Outcome handle(SessionId session, std::uint32_t request_id,
                   const protocol::ClientRequest& request);
    // The reply to a frame that decoded to no request; the session then ends.
    Outcome refuse_frame(SessionId session, std::uint32_t request_id, std::string_view why);
    std::vector<Delivery> close_session(SessionId session);

    // ---- attachment transfers (on connections of their own) ----
    // The transfer a ticket opens; each ticket opens one.
    std::optional<Transfer> open_transfer(std::string_view ticket);
    // Stores the uploaded bytes under a new identifier and posts the message with its link.
    Posted finish_upload(const Transfer& upload, protocol::Bytes bytes);
    // Queues an uploaded radio track (titled with its file name) and tells the room.
    std::vector<Delivery> finish_radio_upload(const Transfer& upload);
    // What a room's radio plays now: the track id (0: nothing) and the position in it. A track
    // that has played to its end gives way to the next.
    std::pair<std::uint64_t, std::uint64_t> radio_now(std::uint64_t room_id);

    // ---- observations ----
    std::optional<std::string> user_of(SessionId session) const;
    std::vector<SessionId> sessions_of(const std::string& user) const;
    std::size_t signed_in_sessions() const;
    std::optional<std::uint64_t> room_id(const std::string& name) const;
    std::optional<protocol::RoomInfo> room_info(std::uint64_t room_id) const;
    std::vector<std::string> members(std::uint64_t room_id) const;
    std::vector<protocol::MessageRecord> room_history(std::uint64_t room_id) const;
    std::vector<protocol::MessageRecord> direct_history(const std::string& a,
                                                        const std::string& b) const;
    bool has_account(const std::string& user) const { return accounts_.contains(user); }
    bool invite_open(const std::string& code) const { return invites_.contains(code); }
    // The stored attachment with this identifier.
    std::optional<protocol::Bytes> attachment(const std::string& id) const;
    // A room's radio as `user` sees it.
    protocol::RadioQueueState radio_state(std::uint64_t room_id, const std::string& user) const;
    // Everyone in the voice of a room, in the order they joined.
    std::vector<protocol::VoiceParticipant> voice_participants(std::uint64_t room_id) const;
    // Whether `user` is typing in `target` as the server last heard it.
    bool typing(const protocol::ConversationTarget& target, const std::string& user) const;

private:
    struct Session {
        bool greeted = false;
        std::optional<std::string> user;
    };
    struct Room {
        protocol::RoomInfo info;
        std::vector<std::string> members;  // in the order they joined
        std::set<std::string> banned;
        std::vector<protocol::MessageRecord> history;
    };
    using DirectKey = std::pair<std::string, std::string>;  // the two names, sorted
    using Out = std::vector<Delivery>;

    static DirectKey direct_key(const std::string& a, const std::string& b);

    Outcome sign_in(SessionId id, std::uint32_t rid, const std::string& user);
    void reply(Out& out, SessionId id, std::uint32_t rid, protocol::ServerMessage message) const;
    void fail(Out& out, SessionId id, std::uint32_t rid, ChatError code,
              std::string_view text) const;
    // Every signed-in session of `user`, except `except`.
    void to_user(Out& out, const std::string& user, const protocol::ServerMessage& message,
                 SessionId except = 0) const;
    void to_members(Out& out, const Room& room, const protocol::ServerMessage& message,
                    const std::string& except_user = {}) const;
    void to_everyone_else(Out& out, const std::string& user,
                          const protocol::ServerMessage& message) const;

    bool online(const std::string& user) const;
    protocol::RoomInfo info_of(const Room& room) const;
    std::vector<protocol::RoomMember> member_list(const Room& room) const;
    protocol::ServerMessage::Authenticated authenticated(const std::string& user) const;
    protocol::ServerMessage::History history_page(const std::vector<protocol::MessageRecord>& all,
                                                  std::optional<std::uint64_t> before,
                                                  std::uint16_t limit) const;

    // The room a member may act in, or the error for it.
    Room* member_room(Out& out, SessionId id, std::uint32_t rid, std::uint64_t room_id,
                      const std::string& user);
    // The room its owner may act in, or the error for it.
    Room* owned_room(Out& out, SessionId id, std::uint32_t rid, std::uint64_t room_id,
                     const std::string& user);
    // Takes `member` out of the room (kicked or banned by `actor`) and tells everyone.
    void remove_member(Out& out, Room& room, const std::string& member, const std::string& actor,
                       bool banned);
    // The message list of a conversation `user` takes part in, or the error for it.
    std::vector<protocol::MessageRecord>* conversation(Out& out, SessionId id, std::uint32_t rid,
                                                       const protocol::ConversationTarget& target,
                                                       const std::string& user);
    // Stores a new message and pushes it to both sides of the conversation.
    std::uint64_t deliver_message(Out& out, const protocol::ConversationTarget& target,
                                  const std::string& author, const std::string& text,
                                  std::optional<protocol::ReplyPreview> reply);
    bool check_text(Out& out, SessionId id, std::uint32_t rid, const std::string& text) const;

    // Takes `user` out of the voice room they are in (only out of `room_id`'s when given),
    // telling the room's members.
    void leave_voice(Out& out, const std::string& user,
                     std::optional<std::uint64_t> room_id = std::nullopt);
    void push_voice(Out& out, std::uint64_t room_id) const;

    struct Radio {
        std::optional<protocol::RadioTrack> playing;
        std::uint64_t playing_since_ms = 0;
        std::vector<protocol::RadioTrack> queue;
        std::set<std::string> listeners;
        std::set<std::string> skip_votes;
    };
    void queue_track(Out& out, std::uint64_t room_id, std::string title, const std::string& user);
    // The next queued track starts (or nothing plays); the votes start over.
    void next_track(Radio& radio);
    // Each member's own view of the radio.
    void push_radio(Out& out, std::uint64_t room_id) const;

    // The reply to a request for a side connection: a ticket for `transfer`.
    void issue_ticket(Out& out, SessionId id, std::uint32_t rid, Transfer transfer);

    ChatOptions options_;
    std::map<std::string, Transfer> tickets_;
    std::map<std::string, std::pair<std::string, protocol::Bytes>> attachments_;  // name, bytes
    std::map<std::uint64_t, std::vector<protocol::VoiceParticipant>> voice_;      // by room
    std::uint64_t next_voice_session_ = 1;
    std::map<std::uint64_t, Radio> radio_;  // by room
    std::uint64_t next_track_ = 1;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t next_attachment_ = 1;
    std::map<std::string, std::string> accounts_;
    std::set<std::string> invites_;
    std::map<std::uint64_t, Room> rooms_;
    std::map<DirectKey, std::vector<protocol::MessageRecord>> directs_;
    std::map<SessionId, Session> sessions_;
    std::set<std::pair<protocol::ConversationTarget, std::string>> typing_;
    SessionId next_session_ = 1;
    std::uint64_t next_room_ = 1;
    std::uint64_t next_message_ = 1;
};

}  // namespace lorvane::test
