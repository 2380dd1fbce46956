/*
 * Turns requests, commands and effects into short, stable text that tests can compare and that
 * failure messages can show. Each describe overload visits the variant inside its value, and the
 * handler for the alternative names its fields through a Fields chain, which passes each value to
 * append for formatting. Effects that wrap a request or command put the inner description in
 * parentheses. effect_kinds cuts the same text down to one word per effect, so a change to the
 * format of describe also affects it. The PrintTo functions at the end hand the text to the test
 * framework.
 */
#include "app/support/printers.hpp"

#include <filesystem>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

namespace lorvane::apptest {
namespace {

// Type traits for append: the primary template answers false and the specialization below it
// answers true for std::optional of whatever type, which a plain is_same test cannot express.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The same pattern for std::vector.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// These two must be declared before the template below. It calls append for the contents of
// optionals and vectors, and argument-dependent lookup would not search this namespace when the
// template is instantiated. Without the declarations, an optional ConversationTarget would fall
// through to the generic version and print as "?".
void append(std::string& out, const protocol::ConversationTarget& target);
void append(std::string& out, const config::ServerEndpoint& endpoint);

// Formats one value by its static type. The branches are tested in order and just the matching one
// is compiled, so a narrower case has to stand before a wider one. ConversationTarget and
// ServerEndpoint have ordinary overloads, which win over this template.
template <class T>
void append(std::string& out, const T& value) {
    // Text is quoted, so an empty string shows as "" and the text none differs from an empty
    // optional.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        out += '"';
        out += value;
        out += '"';
    } else if constexpr (std::is_same_v<T, bool>) {
        // bool counts as an integral type, so this branch has to come before the integer ones;
        // otherwise true would print as 1.
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // Widening to long long picks one overload of to_string for every signed width.
        out += std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        // Unsigned types are widened separately so that values above the signed 64-bit maximum do
        // not turn negative. Character types are integral too and print as their code: U'a' gives
        // 97.
        out += std::to_string(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, protocol::SecretString>) {
        // Shows only whether the secret is empty, which keeps its text out of test output. Two
        // different tokens therefore print alike, and a test that cares about the value must
        // compare the field itself.
        out += value.empty() ? "<empty secret>" : "<secret>";
    } else if constexpr (std::is_same_v<T, protocol::ConversationKey>) {
        // A key goes through its own describe, so it has the same form as a field and on its own,
        // without quotes.
        out += describe(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        // Converted to a string and passed back through append, so a path gets quotes like other
        // text.
        append(out, value.string());
    } else if constexpr (std::is_same_v<T, protocol::VoiceParticipant>) {
        // Just the name and session id, as in alice#7; the participant's other fields are left
        // out.
        out += value.user + "#" + std::to_string(value.session_id);
    } else if constexpr (std::is_same_v<T, protocol::RadioQueueState>) {
        // The room id stands for the whole state, so two different queues of the same room print
        // alike.
        out += "state(room " + std::to_string(value.room_id) + ")";
    } else if constexpr (is_optional<T>::value) {
        // A held value prints exactly as it would without the optional: 5 in an optional and a
        // plain 5 both give 5. Only the empty case shows, as none.
        if (value) {
            append(out, *value);
        } else {
            out += "none";
        }
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        // Elements go back through append, so nested types work. An empty vector gives [], and the
        // numbers 1 and 2 give [1, 2].
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            append(out, value[i]);
        }
        out += ']';
    } else {
        // A type without a branch still compiles and prints as "?". When a new field shows up this
        // way, it needs a branch above or an append overload of its own.
        out += "?";
    }
}

// Prints room 7 or peer bob. The else branch uses peer() without testing it, so it relies on a
// target that is not a room being a peer.
void append(std::string& out, const protocol::ConversationTarget& target) {
    if (const auto* room = target.room()) {
        out += "room " + std::to_string(room->room_id);
    } else {
        out += "peer " + target.peer()->name;
    }
}

void append(std::string& out, const config::ServerEndpoint& endpoint) {
    // The host is written as it is, without brackets, so ::1 with port 6667 reads ::1:6667.
    out += endpoint.host + ":" + std::to_string(endpoint.port);
}

// "Name{a=1, b=\"x\"}".
class Fields {
public:
    // Starts with the bare name; the opening brace waits for the first field, so that a name
    // without fields has no braces.
    explicit Fields(std::string_view name) : out_(name) {}

    // Adds one key and value and returns the object itself, which lets calls be chained. With the
    // name SetVoiceState, the call ("muted", true) gives SetVoiceState{muted=true, and then
    // ("deafened", false) adds a comma and deafened=false. Fields appear in call order, so
    // reordering a chain changes the text that tests compare.
    template <class T>
    Fields& operator()(std::string_view key, const T& value) {
        // The first field opens the brace and later ones add a separator; first_ must be read here
        // before it is cleared on the next line.
        out_ += first_ ? "{" : ", ";
        first_ = false;
        out_ += key;
        out_ += '=';
        append(out_, value);
        return *this;
    }
    // The closing brace goes on a copy, so the object is left open and str() can be called more
    // than once.
    std::string str() const { return first_ ? out_ : out_ + "}"; }
    // Lets a handler that returns std::string return the whole chain without calling str().
    operator std::string() const { return str(); }

private:
    std::string out_;
    // True until a field is added; it decides both the separator and whether a closing brace is
    // needed.
    bool first_ = true;
};

using R = protocol::ClientRequest;

// Picks the handler by the request's alternative. An exact handler is preferred over the generic
// lambda at the end, which takes the remaining kinds. A new request type with fields would
// therefore compile without a handler and print just its kind name.
std::string request_fields(const protocol::ClientRequest& request) {
    return std::visit(
        Overloaded{
            [](const R::GifSearch& r) -> std::string {
                return Fields("GifSearch")("query", r.query);
            },
            [](const R::Hello& r) -> std::string { return Fields("Hello")("version", r.version); },
            [](const R::VoiceJoin& r) -> std::string {
                return Fields("VoiceJoin")("room_id", r.room_id);
            },
            [](const R::GetVoiceParticipants& r) -> std::string {
                return Fields("GetVoiceParticipants")("room_id", r.room_id);
            },
            [](const R::SetVoiceState& r) -> std::string {
                return Fields("SetVoiceState")("muted", r.muted)("deafened", r.deafened);
            },
            [](const R::VoiceAuthorize& r) -> std::string {
                return Fields("VoiceAuthorize")("token", r.token);
            },
            [](const R::Register& r) -> std::string {
                return Fields("Register")("username", r.username)("password", r.password)("invite",
                                                                                          r.invite);
            },
            [](const R::Login& r) -> std::string {
                return Fields("Login")("username", r.username)("password", r.password);
            },
            [](const R::CreateRoom& r) -> std::string {
                return Fields("CreateRoom")("name", r.name);
            },
            [](const R::JoinRoom& r) -> std::string { return Fields("JoinRoom")("name", r.name); },
            [](const R::LeaveRoom& r) -> std::string {
                return Fields("LeaveRoom")("room_id", r.room_id);
            },
            [](const R::SetTopic& r) -> std::string {
                return Fields("SetTopic")("room_id", r.room_id)("topic", r.topic);
            },
            [](const R::KickMember& r) -> std::string {
                return Fields("KickMember")("room_id", r.room_id)("user", r.user);
            },
            [](const R::BanMember& r) -> std::string {
                return Fields("BanMember")("room_id", r.room_id)("user", r.user);
            },
            [](const R::UnbanMember& r) -> std::string {
                return Fields("UnbanMember")("room_id", r.room_id)("user", r.user);
            },
            [](const R::GetRoomMembers& r) -> std::string {
                return Fields("GetRoomMembers")("room_id", r.room_id);
            },
            [](const R::SendRoomMessage& r) -> std::string {
                return Fields("SendRoomMessage")("room_id", r.room_id)("text", r.text);
            },
            [](const R::GetRoomHistory& r) -> std::string {
                return Fields("GetRoomHistory")("room_id", r.room_id)("before", r.before)("limit",
                                                                                          r.limit);
            },
            [](const R::SendDirectMessage& r) -> std::string {
                return Fields("SendDirectMessage")("peer", r.peer)("text", r.text);
            },
            [](const R::GetDirectHistory& r) -> std::string {
                return Fields("GetDirectHistory")("peer", r.peer)("before", r.before)("limit",
                                                                                      r.limit);
            },
            [](const R::SetTyping& r) -> std::string {
                // The target uses the append overload, so typing in room 1 gives
                // SetTyping{target=room 1, active=true}.
                return Fields("SetTyping")("target", r.target)("active", r.active);
            },
            [](const R::SendReply& r) -> std::string {
                return Fields("SendReply")("target", r.target)("text", r.text)("reply_to",
                                                                               r.reply_to);
            },
            [](const R::SetReaction& r) -> std::string {
                return Fields("SetReaction")("target", r.target)("message_id", r.message_id)(
                    "key", r.key)("on", r.on);
            },
            [](const R::GetRadioQueue& r) -> std::string {
                return Fields("GetRadioQueue")("room_id", r.room_id);
            },
            [](const R::SetRadioListening& r) -> std::string {
                return Fields("SetRadioListening")("room_id", r.room_id)("listening", r.listening);
            },
            [](const R::StartRadioUpload& r) -> std::string {
                return Fields("StartRadioUpload")("room_id", r.room_id)("file_name", r.file_name)(
                    "size", r.size);
            },
            [](const R::OpenRadioStream& r) -> std::string {
                return Fields("OpenRadioStream")("room_id", r.room_id);
            },
            [](const R::VoteSkipTrack& r) -> std::string {
                return Fields("VoteSkipTrack")("room_id", r.room_id)("track_id", r.track_id);
            },
            [](const R::RemoveTrack& r) -> std::string {
                return Fields("RemoveTrack")("room_id", r.room_id)("track_id", r.track_id);
            },
            [](const R::MediaAuthorize& r) -> std::string {
                return Fields("MediaAuthorize")("ticket", r.ticket);
            },
            [](const R::AddRadioLink& r) -> std::string {
                return Fields("AddRadioLink")("room_id", r.room_id)("link", r.link);
            },
            [](const R::ReserveAttachment& r) -> std::string {
                return Fields("ReserveAttachment")("target", r.target)("file_name", r.file_name)(
                    "size", r.size)("caption", r.caption)("reply_to", r.reply_to);
            },
            [](const R::DownloadAttachment& r) -> std::string {
                return Fields("DownloadAttachment")("attachment_id", r.attachment_id);
            },
            [](const R::AuthorizeAttachmentTransfer& r) -> std::string {
                return Fields("AuthorizeAttachmentTransfer")("ticket", r.ticket);
            },
            // Ping, GetCapabilities, VoiceLeave and ListRooms carry no fields.
            [&](const auto&) -> std::string { return request.kind_name(); },
        },
        request.value);
}

using V = voice::VoiceCommand;
using RC = radio::RadioCommand;
using A = attachments::AttachmentRequest;

// There is no generic handler here, so adding an alternative to AttachmentRequest stops the build
// until it gets a description.
std::string attachment_fields(const attachments::AttachmentRequest& request) {
    return std::visit(
        Overloaded{
            [](const A::Prepare& r) -> std::string {
                // The source is a variant of its own, so it is described first by an inner visit
                // and then joined to the text of the request.
                std::string source = std::visit(
                    Overloaded{
                        [](const attachments::AttachmentSource::LocalFile& s) -> std::string {
                            return Fields("LocalFile")("path", s.path);
                        },
                        [](const attachments::AttachmentSource::GifLink& s) -> std::string {
                            return Fields("GifLink")("url", s.url)("file_name", s.file_name);
                        },
                        [](const attachments::AttachmentSource::ClipboardImage& s) -> std::string {
                            // An image is described by its size alone; its pixels do not appear,
                            // so two images of equal size print alike.
                            return Fields("ClipboardImage")("width", s.width)("height", s.height);
                        },
                    },
                    r.source.value);
                // The source follows the closing brace after a space, as in
                // Prepare{conversation=room 1, session=1, draft_id=2} LocalFile{path="a.png"}. The
                // explicit str() is needed because operator+ for strings is a template and does
                // not consider the implicit conversion of Fields.
                return Fields("Prepare")("conversation", r.conversation)("session", r.key.session)(
                           "draft_id", r.key.draft_id)
                           .str() +
                       " " + source;
            },
            [](const A::Upload& r) -> std::string {
                return Fields("Upload")("session", r.session)("draft_id", r.draft_id)("size",
                                                                                      r.size);
            },
            [](const A::Download& r) -> std::string {
                return Fields("Download")("url", r.url)("preview_request_id", r.preview_request_id)(
                    "session", r.session);
            },
            [](const A::Cancel& r) -> std::string {
                return Fields("Cancel")("session", r.key.session)("draft_id", r.key.draft_id);
            },
            [](const A::Reset&) -> std::string { return "Reset"; },
        },
        request.value);
}

}  // namespace

// A key prints as room 7 or @bob. That differs from a ConversationTarget, whose direct form is
// peer bob, so the two can be told apart in test output.
std::string describe(const protocol::ConversationKey& key) {
    // Both lambdas must return the same type for std::visit. Here each result is already a
    // std::string; the handlers that build Fields state it explicitly to force the conversion.
    return std::visit(Overloaded{
                          [](const protocol::ConversationKey::Room& r) {
                              return "room " + std::to_string(r.room_id);
                          },
                          [](const protocol::ConversationKey::Direct& d) { return "@" + d.peer; },
                      },
                      key.value);
}

std::string describe(const protocol::ClientRequest& request) {
    return request_fields(request);
}

// Each alternative has a handler and there is no fallback, so a new voice command must be added
// here before the tests build.
std::string describe(const voice::VoiceCommand& command) {
    return std::visit(Overloaded{
                          [](const V::SetServer& c) -> std::string {
                              return Fields("SetServer")("endpoint", c.endpoint);
                          },
                          [](const V::Join& c) -> std::string {
                              // The participants go through the vector branch, so two of them read
                              // participants=[alice#1, bob#2].
                              return Fields("Join")("room", c.room)("generation", c.generation)(
                                  "voice_session", c.voice_session)("port", c.port)(
                                  "ptt_key", c.ptt_key)("participants", c.participants)(
                                  "muted", c.muted)("deafened", c.deafened);
                          },
                          [](const V::Leave&) -> std::string { return "Leave"; },
                          [](const V::SetMuted& c) -> std::string {
                              return Fields("SetMuted")("muted", c.muted);
                          },
                          [](const V::SetDeafened& c) -> std::string {
                              return Fields("SetDeafened")("deafened", c.deafened);
                          },
                          [](const V::SetUserVolume& c) -> std::string {
                              return Fields("SetUserVolume")("user", c.user)("percent", c.percent);
                          },
                          [](const V::Participants& c) -> std::string {
                              return Fields("Participants")("generation", c.generation)(
                                  "participants", c.participants);
                          },
                          [](const V::ListDevices&) -> std::string { return "ListDevices"; },
                          [](const V::MicTest& c) -> std::string {
                              return Fields("MicTest")("input_device", c.input_device);
                          },
                      },
                      command.value);
}

// Works like the voice overload, again without a fallback. SetServer and SetMuted exist in both
// variants and print the same text; the Radio( or Voice( around them in an effect tells them
// apart.
std::string describe(const radio::RadioCommand& command) {
    return std::visit(Overloaded{
                          [](const RC::SetServer& c) -> std::string {
                              return Fields("SetServer")("endpoint", c.endpoint);
                          },
                          [](const RC::Reset& c) -> std::string {
                              return Fields("Reset")("session_number", c.session_number);
                          },
                          [](const RC::StartUpload& c) -> std::string {
                              return Fields("StartUpload")("path", c.path)(
                                  "session_number", c.session_number)("room_id", c.room_id);
                          },
                          [](const RC::MediaTicket& c) -> std::string {
                              return Fields("MediaTicket")("generation", c.generation)(
                                  "ticket", c.ticket)("session_number", c.session_number)(
                                  "room_id", c.room_id)("size", c.size);
                          },
                          [](const RC::NowPlaying& c) -> std::string {
                              return Fields("NowPlaying")("room_id", c.room_id)(
                                  "session_number", c.session_number)("generation", c.generation);
                          },
                          [](const RC::Stop&) -> std::string { return "Stop"; },
                          [](const RC::SetVolume& c) -> std::string {
                              return Fields("SetVolume")("percent", c.percent);
                          },
                          [](const RC::SetSpectrum& c) -> std::string {
                              return Fields("SetSpectrum")("on", c.on);
                          },
                          [](const RC::SetMuted& c) -> std::string {
                              return Fields("SetMuted")("muted", c.muted);
                          },
                          [](const RC::SetDucked& c) -> std::string {
                              return Fields("SetDucked")("ducked", c.ducked);
                          },
                          [](const RC::CancelUpload&) -> std::string { return "CancelUpload"; },
                          [](const RC::StreamFailed& c) -> std::string {
                              return Fields("StreamFailed")("generation", c.generation);
                          },
                      },
                      command.value);
}

// Wrapping effects put the inner description in parentheses, as in Voice(SetMuted{muted=true}),
// while effects with fields of their own use braces. There is no fallback for a new alternative.
std::string describe(const app::Effect& effect) {
    using E = app::Effect;
    return std::visit(
        Overloaded{
            [](const E::SetMouseCapture& e) -> std::string {
                return Fields("SetMouseCapture")("enabled", e.enabled);
            },
            [](const E::CopyText& e) -> std::string { return Fields("CopyText")("text", e.text); },
            [](const E::PasteClipboardText&) -> std::string { return "PasteClipboardText"; },
            [](const E::Radio& e) -> std::string { return "Radio(" + describe(e.command) + ")"; },
            [](const E::Voice& e) -> std::string { return "Voice(" + describe(e.command) + ")"; },
            [](const E::Image& e) -> std::string {
                // The fields are taken from the nested request and shown flat, without a second
                // level of braces.
                return Fields("Image")("url", e.request.url)("request_id", e.request.request_id);
            },
            [](const E::Attachment& e) -> std::string {
                return "Attachment(" + attachment_fields(e.request) + ")";
            },
            [](const E::PasteClipboard& e) -> std::string {
                return Fields("PasteClipboard")("conversation", e.conversation)(
                    "session", e.session)("allow_text", e.allow_text);
            },
            [](const E::Connect& e) -> std::string {
                return Fields("Connect")("host", e.params.host)("port", e.params.port)(
                    "username", e.params.username)("password", e.params.password)(
                    "invite", e.params.invite)("ca_cert", e.params.ca_cert);
            },
            [](const E::Request& e) -> std::string {
                // The session comes first with an s before it, so a LeaveRoom for room 1 in
                // session 1 begins Request(s1, LeaveRoom{room_id=1}.
                std::string text = "Request(s" + std::to_string(e.request.session) + ", " +
                                   describe(e.request.request);
                // += returns a reference to text, so append adds the conversation to the same
                // string right after its label.
                append(text += ", conversation=", e.request.pending.conversation);
                // The pending entry holds its own copy of the request. It is printed only when it
                // differs from the one being sent, which keeps the usual text short and makes a
                // mismatch stand out.
                if (!(e.request.pending.request == e.request.request)) {
                    text += ", pending copy=" + describe(e.request.pending.request);
                }
                return text + ")";
            },
            [](const E::SaveConfig& e) -> std::string {
                // Four settings are shown, so a test of another setting has to read it from the
                // effect's config.
                return Fields("SaveConfig")("server", e.config.server)("port", e.config.port)(
                    "username", e.config.username)("mouse", e.config.mouse);
            },
            [](const E::Quit&) -> std::string { return "Quit"; },
        },
        effect.value);
}

// Keeps the order of the effects, since tests check it. Without effects the result is [], and two
// of them may read [PasteClipboardText, Quit].
std::string describe(const app::Effects& effects) {
    std::string text = "[";
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (i > 0) text += ", ";
        text += describe(effects[i]);
    }
    return text + "]";
}

// Gives one word per effect, in order and separated by spaces, for tests that care which effects
// came but not about their fields. An empty list gives an empty string.
std::string effect_kinds(const app::Effects& effects) {
    using E = app::Effect;
    std::string kinds;
    for (const app::Effect& effect : effects) {
        std::string kind = describe(effect);
        // Attachment and Request are replaced by what they carry, because the wrapper's name would
        // say little: a request to join a room counts as JoinRoom. Radio and Voice are not
        // unwrapped, so Radio(Stop) is reduced to Radio.
        if (const auto* a = effect.get_if<E::Attachment>()) {
            kind = attachment_fields(a->request);
        } else if (const auto* r = effect.get_if<E::Request>()) {
            kind = describe(r->request.request);
        }
        // Cuts at the first brace, parenthesis or space. A text without them, such as Quit, makes
        // the search return npos, and substr then keeps it whole.
        kind = kind.substr(0, kind.find_first_of("{( "));
        // The space goes before each word but the first, so the result has none at the end and can
        // be compared directly.
        if (!kinds.empty()) kinds += ' ';
        kinds += kind;
    }
    return kinds;
}

}  // namespace lorvane::apptest

namespace lorvane::app {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload must live in the
// namespace of the type it prints. Moved into apptest, it would no longer be found and failures
// would show the framework's default output.
void PrintTo(const Effect& effect, std::ostream* os) {
    *os << apptest::describe(effect);
}
}  // namespace lorvane::app
namespace lorvane::protocol {
// Prints the bare request, without the session and conversation that an effect adds around it.
void PrintTo(const ClientRequest& request, std::ostream* os) {
    *os << apptest::describe(request);
}
// A separate overload for keys, so that comparing two conversations fails with text such as room 1
// against @bob.
void PrintTo(const ConversationKey& key, std::ostream* os) {
    *os << apptest::describe(key);
}
}  // namespace lorvane::protocol
namespace lorvane::voice {
// Prints the command without the Voice( ) that surrounds it inside an effect.
void PrintTo(const VoiceCommand& command, std::ostream* os) {
    *os << apptest::describe(command);
}
}  // namespace lorvane::voice
namespace lorvane::radio {
// Likewise without the Radio( ) wrapper, so a bare SetMuted looks the same as the voice one here.
void PrintTo(const RadioCommand& command, std::ostream* os) {
    *os << apptest::describe(command);
}
}  // namespace lorvane::radio
