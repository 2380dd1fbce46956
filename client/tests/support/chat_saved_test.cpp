// The test server's kept state: the chat state written and read back, damaged files refused
// with their reason, and the state folder made once, reopened, and refused when unusable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/chat_saved.hpp"
#include "support/chat_server.hpp"
#include "support/chat_server_state.hpp"
#include "support/server_encoder.hpp"
#include "support/state_folder.hpp"
#include "support/test_pki.hpp"

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;
using protocol::Bytes;
using protocol::ConversationTarget;
using protocol::MessageRecord;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    // Replaces what the file held. The stream is a temporary, so it is flushed and closed at the
    // end of this statement and the next read sees the text.
    std::ofstream(path, std::ios::binary) << text;
}

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The empty result then fails to decode as well.
Bytes encoded(const SavedChat& chat) {
    auto bytes = encode_saved_chat(chat);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : Bytes{};
}

// One raw entry, for files the writer would never make.
Bytes entry(std::uint16_t opcode, const std::vector<std::pair<std::uint8_t, std::uint64_t>>& u16s) {
    // Every value is written two bytes wide, so it can be 65535 at most. An empty list makes an
    // entry without fields.
    Bytes payload;
    for (auto [tag, value] : u16s)
        EXPECT_TRUE(protocol::put_uint(payload, tag, value, 2).ok());
    protocol::Frame frame;
    frame.opcode = opcode;
    frame.payload.assign(payload.begin(), payload.end());
    return *protocol::encode_frame(frame);
}

// The first part is taken by value, so the caller's bytes stay unchanged.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

MessageRecord message(std::uint64_t id, const std::string& author, const std::string& text) {
    // The fourth value grows with the identifier, so messages differ in it as well and a mix-up of
    // records shows when states are compared.
    return {id, author, text, 1700000000000 + id, std::nullopt, {}};
}

// Every kind of entry, with a reply, reactions and a ban.
SavedChat full_chat() {
    SavedChat chat;
    chat.port = 43210;
    chat.accounts = {{"alice", "pw a"}, {"bob", "pw b"}, {"carol", ""}};
    chat.invites = {"welcome-invite-1", "second-invite-22"};
    // The last number is the member count. It has to be 0, because the reader always returns 0 and
    // the states would otherwise not compare equal.
    SavedRoom lobby{{3, "lobby", "Say hello", "alice", 0}, {"alice", "bob"}, {"carol"}, {}};
    lobby.history = {message(4, "alice", "hi"), message(9, "bob", "hello back")};
    lobby.history[1].reply = protocol::ReplyPreview{4, "alice", "hi"};
    lobby.history[1].reactions = {{"+1", {"alice", "carol"}}, {":smile:", {"bob"}}};
    chat.rooms = {lobby, SavedRoom{{7, "empty room", "", "bob", 0}, {}, {}, {}}};
    // Messages 5 and 10 interleave with the lobby's 4 and 9: identifiers rise within a
    // conversation, while all conversations draw on one sequence.
    chat.directs = {{"alice", "bob", {message(5, "alice", "psst"), message(10, "bob", "yes?")}}};
    chat.next_room = 8;
    // One more than needed after message 10, so number 11 is a gap such as a removed message
    // leaves, and the reader has to keep it.
    chat.next_message = 12;
    chat.next_attachment = 3;
    return chat;
}

// Compares whole states, so a field that is lost on the way shows up here. The default state
// covers a file with nothing but a header, whose next numbers are all 1.
TEST(ChatSaved, EveryKindOfEntryReadsBackTheSame) {
    const auto chat = full_chat();
    const auto read = decode_saved_chat(encoded(chat));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, chat);
    const auto empty = decode_saved_chat(encoded(SavedChat{}));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, SavedChat{});
}

TEST(ChatSaved, DamagedOrInconsistentFilesAreRefusedWithTheirReason) {
    const Bytes good = encoded(full_chat());
    // Starts each case from a fresh full state. The encoder checks sizes and not consistency,
    // which is why it can write these broken states at all.
    auto changed = [](auto change) {
        SavedChat chat = full_chat();
        change(chat);
        return encoded(chat);
    };
    // Holds the right version and a port but none of the next numbers, so it passes the version
    // check and fails on the missing fields.
    const Bytes header = entry(1, {{1, 1}, {2, 0}});
    struct Case {
        const char* name;
        Bytes bytes;
        std::string why;
    };
    // Each damage is chosen to reach one particular check. The stranger zed sorts after alice, so
    // that pair passes the order check and fails on the unknown user. The largest message number
    // is refused where the order is checked, hence its reason. The file that is too large is one
    // byte over the limit and is refused before any frame is read.
    const Case cases[] = {
        {"empty", {}, "the file is empty"},
        {"cut short", Bytes(good.begin(), good.end() - 1), "the file ends inside an entry"},
        {"impossible length", Bytes{0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0, 0, 0},
         "an entry has an impossible length"},
        {"unknown version", entry(1, {{1, 2}, {2, 0}}), "the file is of an unknown version"},
        {"header without its numbers", header, "a header is malformed"},
        {"unknown entry", concat(encoded(SavedChat{}), entry(99, {})),
         "an entry is of an unknown kind"},
        {"account twice", changed([](SavedChat& c) {
             c.accounts.push_back({"alice", "again"});
         }),
         "an account appears twice"},
        {"room twice", changed([](SavedChat& c) { c.rooms[1].info.room_id = 3; }),
         "a room appears twice"},
        {"room of nobody", changed([](SavedChat& c) { c.rooms[0].members.push_back("dave"); }),
         "a room names an unknown user"},
        {"member twice", changed([](SavedChat& c) { c.rooms[0].members.push_back("bob"); }),
         "a room names a user twice"},
        {"room zero", changed([](SavedChat& c) { c.rooms[1].info.room_id = 0; }),
         "a room is malformed"},
        {"messages out of order",
         changed([](SavedChat& c) { std::swap(c.rooms[0].history[0], c.rooms[0].history[1]); }),
         "messages are out of order"},
        {"largest message number",
         changed([](SavedChat& c) { c.directs[0].history[1].message_id = UINT64_MAX; }),
         "messages are out of order"},
        {"direct names unsorted",
         changed([](SavedChat& c) { std::swap(c.directs[0].first, c.directs[0].second); }),
         "a direct message is malformed"},
        {"direct with a stranger", changed([](SavedChat& c) { c.directs[0].second = "zed"; }),
         "a direct message names an unknown user"},
        {"too large", Bytes(kMaxSavedChatBytes + 1, 0), "the file is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = decode_saved_chat(c.bytes);
        ASSERT_FALSE(read.ok());
        // The texts are compared exactly, so rewording a reason in the reader means changing it
        // here too.
        EXPECT_EQ(read.error(), c.why);
    }
    // A file that starts with anything but its header.
    const auto accounts_only = decode_saved_chat(concat(entry(2, {}), good));
    // The account entry in front has no fields, but the header check comes before its fields are
    // looked at. The complete file behind it makes no difference.
    ASSERT_FALSE(accounts_only.ok());
    EXPECT_EQ(accounts_only.error(), "the file does not start with its header");
}

// The header's next room and message numbers are what the next room and message take: each must
// be above every stored one and below the largest number, which is never an identifier.
TEST(ChatSaved, TheHeadersNextNumbersMustLeaveRoomAboveEveryStoredOne) {
    // full_chat() keeps rooms 3 and 7, room messages 4 and 9 and direct messages 5 and 10.
    const std::string malformed = "a header is malformed";
    const std::string taken = "the header's next numbers are not above every stored one";
    const auto numbers = [](std::uint64_t room, std::uint64_t message) {
        // Captures by value, since the returned function runs after numbers() has ended.
        return [=](SavedChat& c) {
            c.next_room = room;
            c.next_message = message;
        };
    };
    struct Case {
        const char* name;
        std::function<void(SavedChat&)> change;
        std::string why;  // empty: read as written
    };
    // Numbers 8 and 11 are the lowest that pass, one above room 7 and direct message 10. The
    // malformed cases fail while the header is read, the taken ones only in the check after the
    // last entry.
    const Case cases[] = {
        {"just above the stored ones", numbers(8, 11), ""},
        {"the largest numbers that leave room", numbers(UINT64_MAX - 1, UINT64_MAX - 1), ""},
        {"nothing stored, the smallest numbers", [](SavedChat& c) { c = SavedChat{}; }, ""},
        {"room zero", numbers(0, 11), malformed},
        {"message zero", numbers(8, 0), malformed},
        {"the largest room number", numbers(UINT64_MAX, 11), malformed},
        {"the largest message number", numbers(8, UINT64_MAX), malformed},
        {"nothing stored, the largest numbers",
         [](SavedChat& c) {
             // With nothing stored there is no number to collide with, so only the header's own
             // range check can refuse this.
             c = SavedChat{};
             c.next_room = UINT64_MAX;
         },
         malformed},
        {"the number of a stored room", numbers(7, 11), taken},
        {"below the first room", numbers(3, 11), taken},
        {"the number of a stored direct message", numbers(8, 10), taken},
        {"the number of a stored room message",
         [](SavedChat& c) {
             // With the direct messages gone, room message 9 is the highest one stored. Otherwise
             // message 10 would decide, and room messages would go untested.
             c.directs.clear();
             c.next_message = 9;
         },
         taken},
        {"below every message", numbers(8, 2), taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SavedChat chat = full_chat();
        c.change(chat);
        const auto read = decode_saved_chat(encoded(chat));
        EXPECT_EQ(read.ok() ? "" : read.error(), c.why);
        // An accepted file must also keep the numbers as written, not adjust them to what is
        // stored.
        if (read.ok()) EXPECT_EQ(*read, chat);
    }
}

// Saves a server state that has been in use, restores it into a second one and compares the two.
// New posts and a new room on the restored side then show that numbering goes on from the saved
// point.
TEST(ChatSaved, ARestoredServerKeepsItsWorldAndNeverReusesANumber) {
    ChatState before;
    demo::seed(before);
    const auto lobby = *before.room_id("lobby");
    (void)before.post(ConversationTarget::Room{lobby}, "bob", "first");
    (void)before.post(ConversationTarget::Peer{"carol"}, "alice", "direct");
    const auto bytes = encoded(before.saved());

    const auto read = decode_saved_chat(bytes);
    ASSERT_TRUE(read.ok()) << read.error();
    ChatState after;
    after.restore(*read);
    EXPECT_EQ(after.saved(), before.saved());
    EXPECT_EQ(after.room_history(lobby), before.room_history(lobby));
    // The names are swapped on one side on purpose: a direct conversation is the same whichever
    // user is named first.
    EXPECT_EQ(after.direct_history("carol", "alice"), before.direct_history("alice", "carol"));
    EXPECT_EQ(after.members(lobby), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_TRUE(after.has_account("carol"));
    EXPECT_TRUE(after.invite_open(std::string(demo::kInvite)));

    // New rooms and messages take numbers after every kept one.
    const auto last = before.room_history(lobby).back().message_id;
    // Compared with the direct message, which was posted after the room message. A counter that
    // went on from the room's own history could give that number again.
    EXPECT_GT(after.post(ConversationTarget::Room{lobby}, "alice", "after").message_id,
              before.direct_history("alice", "carol").back().message_id);
    EXPECT_GT(after.post(ConversationTarget::Room{lobby}, "alice", "x").message_id, last);
    EXPECT_GT(after.add_room("new", "", "alice"), *before.room_id("random"));
}

// GoogleTest builds a new fixture for each test, so each gets its own directory. The state folder
// inside it is not created here, which lets a test start with it missing, empty or filled.
class StateFolderTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir_.path() / "state"; }
    TempDir dir_;
};

TEST_F(StateFolderTest, TheFirstStartMakesTheFolderAndLaterStartsReadIt) {
    const auto first = open_state_folder(folder(), full_chat());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->chat, full_chat());
    EXPECT_EQ(read_text(folder() / "ca.pem"), first->ca_pem);
    EXPECT_EQ(read_text(folder() / "server-cert.pem"), first->cert.cert_pem);
    EXPECT_EQ(read_text(folder() / "server-key.pem"), first->cert.key_pem);
    // Passwords and the private key are the owner's alone.
    struct Mode {
        fs::path path;
        mode_t mode;
    };
    // The folder needs the execute bit for its owner to enter it; the two files need only read and
    // write.
    for (const auto& m : {Mode{folder(), 0700}, Mode{folder() / "server-key.pem", 0600},
                          Mode{folder() / "chat.state", 0600}}) {
        struct stat st {};
        ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, m.mode) << m.path;
    }

    SavedChat changed = full_chat();
    changed.accounts.push_back({"dave", "pw d"});
    ASSERT_TRUE(save_chat_state(folder(), changed).ok());
    // Opened with an empty state on purpose: if the argument were used in place of the saved file,
    // the accounts would be gone and the comparison below would fail.
    const auto again = open_state_folder(folder(), SavedChat{});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->chat, changed);
    // The certificates and the key must be the ones from the first start, so a client that trusts
    // the first CA can still connect.
    EXPECT_EQ(again->ca_pem, first->ca_pem);
    EXPECT_EQ(again->cert.cert_pem, first->cert.cert_pem);
    EXPECT_EQ(again->cert.key_pem, first->cert.key_pem);
    EXPECT_FALSE(fs::exists(folder() / "chat.state.new"));
}

// An existing folder with nothing in it counts as a first start. A folder that lacks just one of
// its files is refused instead, as the next test shows.
TEST_F(StateFolderTest, AnEmptyFolderIsMadeAStateFolder) {
    fs::create_directories(folder());
    const auto opened = open_state_folder(folder(), full_chat());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened->created);
    EXPECT_TRUE(fs::exists(folder() / "chat.state"));
}

TEST_F(StateFolderTest, AnUnusableFolderIsRefusedAndLeftAsItWas) {
    // All cases share this one folder, so each repair has to bring back exactly what its damage
    // took away before the next case runs.
    ASSERT_TRUE(open_state_folder(folder(), full_chat()).ok());
    const std::string chat = read_text(folder() / "chat.state");
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> repair;
        std::string why;
    };
    // Moves the file beside the state folder instead of deleting it, so that put_back returns the
    // same bytes. The lambdas keep only the pointer to the name, which is valid because the names
    // are string literals.
    const auto remove = [&](const char* name) {
        return [this, name] { fs::rename(folder() / name, dir_.path() / name); };
    };
    const auto put_back = [&](const char* name) {
        return [this, name] { fs::rename(dir_.path() / name, folder() / name); };
    };
    const auto replace_by_pipe = [&](const char* name) {
        return [this, name] {
            fs::rename(folder() / name, dir_.path() / name);
            ASSERT_EQ(::mkfifo((folder() / name).c_str(), 0600), 0);
        };
    };
    // Whatever took the file's place is removed first, because a file cannot be renamed over a
    // directory. fs::remove deletes a pipe or an empty directory alike.
    const auto put_back_file = [&](const char* name) {
        return [this, name] {
            fs::remove(folder() / name);
            fs::rename(dir_.path() / name, folder() / name);
        };
    };
    const std::string key = read_text(folder() / "server-key.pem");
    // A missing file, a damaged one and one of the wrong type each have their own reason, which
    // names the file. The foreign key is a real private key, so only the comparison with the
    // certificate can refuse it.
    const Case cases[] = {
        {"no certificate", remove("server-cert.pem"), put_back("server-cert.pem"),
         "server-cert.pem is missing"},
        {"no chat state", remove("chat.state"), put_back("chat.state"), "chat.state is missing"},
        {"damaged chat state",
         [&] { write_text(folder() / "chat.state", chat.substr(0, chat.size() - 3)); },
         [&] { write_text(folder() / "chat.state", chat); },
         "chat.state: the file ends inside an entry"},
        {"another key", [&] { write_text(folder() / "server-key.pem", test_pki().web.key_pem); },
         [&] { write_text(folder() / "server-key.pem", key); },
         "server-key.pem is not the key of server-cert.pem"},
        {"no key", [&] { write_text(folder() / "server-key.pem", "not a key"); },
         [&] { write_text(folder() / "server-key.pem", key); },
         "server-key.pem holds no private key"},
        {"a folder for a file",
         [&] {
             fs::rename(folder() / "ca.pem", dir_.path() / "ca.pem");
             fs::create_directory(folder() / "ca.pem");
         },
         put_back_file("ca.pem"), "ca.pem is not a file"},
        // Opening a named pipe for reading would wait for a writer: the start would hang.
        {"a named pipe for the CA", replace_by_pipe("ca.pem"), put_back_file("ca.pem"),
         "ca.pem is not a file"},
        {"a named pipe for the chat state", replace_by_pipe("chat.state"),
         put_back_file("chat.state"), "chat.state is not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        // Passes an empty state, so a refused start that wrote its argument to disk would show
        // below as lost accounts.
        const auto opened = open_state_folder(folder(), SavedChat{});
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.why);
        c.repair();
        // Nothing was rewritten: the repaired folder opens with its old state.
        const auto repaired = open_state_folder(folder(), SavedChat{});
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        EXPECT_EQ(repaired->chat, full_chat());
    }

    // A plain file where the folder should be is refused, and its content must survive the
    // attempt.
    const fs::path file = dir_.path() / "a-file";
    write_text(file, "x");
    const auto not_folder = open_state_folder(file, SavedChat{});
    ASSERT_FALSE(not_folder.ok());
    EXPECT_EQ(not_folder.error(), "it is not a folder");
    EXPECT_EQ(read_text(file), "x");
    EXPECT_EQ(state_folder_refused("/tmp/s", "it is not a folder"),
              "cannot use the state folder /tmp/s: it is not a folder");
}

}  // namespace
}  // namespace lorvane::test
