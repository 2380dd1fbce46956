// The parser over its edge list: one table of lines and what each gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lorvane/commands/parser.hpp"
#include "lorvane/protocol/gif.hpp"

namespace lorvane::commands {
namespace {

using C = Command;
using R = RadioSubcommand;
using V = VoiceSubcommand;

// One parser input and its outcome. With `command` set, the parse must succeed with an equal
// command and `error` is not looked at; with none, the parse must fail with exactly this text.
struct Case {
    std::string line;
    std::optional<Command> command;  // else `error`
    std::string error;
};

Case ok(std::string line, Command command) {
    return {std::move(line), std::move(command), {}};
}
// Copies the viewed text into the row, so the table does not depend on how long the caller's text
// lives.
Case fails(std::string line, std::string_view error) {
    return {std::move(line), std::nullopt, std::string(error)};
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Failure text for `check`. A command is shown by its zero-based place among the alternatives, and
// only a message adds its content, so two results of one kind with different arguments print the
// same number.
std::string shown(const Result<Command>& result) {
    if (!result) return "error \"" + result.error() + "\"";
    std::string text = "command #" + std::to_string(result->value.index());
    if (const auto* m = result->get_if<C::Message>()) text += " \"" + m->text + "\"";
    return text;
}

// Runs the rows with EXPECT rather than ASSERT, so one wrong row does not hide those after it. The
// printed line tells which row failed, since all rows share the same source line.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Result<Command> result = parse_command(c.line);
        if (c.command) {
            // `ok()` has to come first: the short circuit keeps `*result` from being read on a
            // failed parse.
            EXPECT_TRUE(result.ok() && *result == *c.command)
                << "line \"" << c.line << "\" gave " << shown(result);
        } else {
            // The same guard the other way round: the error is read only after the parse is known
            // to have failed.
            EXPECT_TRUE(!result.ok() && result.error() == c.error)
                << "line \"" << c.line << "\" gave " << shown(result) << ", wanted \"" << c.error
                << "\"";
        }
    }
}

// A line of white space alone is refused, wide and no-break spaces included, while a real message
// keeps its outer spaces. A leading `//` gives a message that starts with one slash, and the limit
// applies after that slash is dropped: `//` and 3999 letters is a line of 4001 bytes but a message
// of 4000, which fits. One letter more fails.
TEST(ParseCommand, MessagesAndTheMessageLimit) {
    check({
        fails("", kEnterMessageOrCommand),
        fails("   ", kEnterMessageOrCommand),
        fails("\t\u3000\u00a0", kEnterMessageOrCommand),
        ok("//me waves", C::Message{"/me waves"}),
        ok("//", C::Message{"/"}),
        ok("//" + std::string(3999, 'a'), C::Message{"/" + std::string(3999, 'a')}),
        fails("//" + std::string(4000, 'a'), kMessageTooLong),
        ok("  hello  ", C::Message{"  hello  "}),
        ok(std::string(4000, 'x'), C::Message{std::string(4000, 'x')}),
        fails(std::string(4001, 'x'), kMessageTooLong),
        // Bytes count, not characters.
        ok(repeat("\u00e9", 2000), C::Message{repeat("\u00e9", 2000)}),
        fails(repeat("\u00e9", 2001), kMessageTooLong),
    });
}

// Names are matched whole and by case, and the name ends at the first white space after the slash.
// So `/ join x` has an empty name instead of finding `join`.
TEST(ParseCommand, CommandNamesAreExact) {
    check({
        fails("/", unknown_command_text("")),
        fails("/ join x", unknown_command_text("")),
        fails("/JOIN x", unknown_command_text("JOIN")),
        fails("/joinx", unknown_command_text("joinx")),
        // A zero-width space is no white space; a lone 0x85 byte is not a character at all.
        fails("/join\u200blobby", unknown_command_text("join\u200blobby")),
        fails("/join\x85x", unknown_command_text("join\x85x")),
    });
    // The rows above build the wanted text with the same helpers the parser's results are held
    // against, so a wrong wording could pass there. These literals pin it.
    EXPECT_EQ(unknown_command_text("joinx"), "unknown command /joinx; use /help");
    EXPECT_EQ(no_arguments_text("list"), "/list takes no arguments");
}

// One leading `#` or `@` is dropped and the rest must meet the name rule, so `##x` fails on its
// second `#`. In `/msg` exactly one white space character after the name is the separator and the
// others belong to the text: `/msg @bob   hi  ` sends `  hi  `. A text of white space alone counts
// as none. `/topic` keeps outer spaces in the same way, and the message and topic limits count the
// text alone, without the command before it.
TEST(ParseCommand, RoomsUsersAndTopics) {
    check({
        fails("/join #Lobby", kRoomNameRule),
        ok("/join #lobby", C::Join{"lobby"}),
        ok("/create  dev-ops_2 ", C::Create{"dev-ops_2"}),
        fails("/create ##x", kRoomNameRule),
        ok("/join " + std::string(32, 'r'), C::Join{std::string(32, 'r')}),
        fails("/join " + std::string(33, 'r'), kRoomNameRule),
        fails("/join a b", kJoinUsage),
        fails("/join", kJoinUsage),
        fails("/kick @", kUsernameRule),
        ok("/kick @bob", C::Kick{"bob"}),
        ok("/ban bob_2", C::Ban{"bob_2"}),
        fails("/unban b", kUsernameRule),
        fails("/unban b-b", kUsernameRule),
        fails("/kick a b", kMemberUsage),
        fails("/ban", kMemberUsage),
        fails("/msg @", kMsgUsage),
        fails("/msg", kMsgUsage),
        ok("/msg bob", C::Msg{"bob", std::nullopt}),
        ok("/msg bob    ", C::Msg{"bob", std::nullopt}),
        ok("/msg @bob   hi  ", C::Msg{"bob", "  hi  "}),
        ok("/msg   bob hi", C::Msg{"bob", "hi"}),
        fails("/msg Bob hi", kUsernameRule),
        fails("/msg @@bob hi", kUsernameRule),
        ok("/msg bob " + std::string(4000, 'h'), C::Msg{"bob", std::string(4000, 'h')}),
        fails("/msg bob " + std::string(4001, 'h'), kMessageTooLong),
        ok("/topic", C::Topic{""}),
        ok("/topic  a ", C::Topic{" a "}),
        ok("/topic " + std::string(256, 't'), C::Topic{std::string(256, 't')}),
        fails("/topic " + std::string(257, 't'), kTopicTooLong),
    });
}

// Trailing white space is no argument, so `/list  ` passes where `/list x` fails. Switch words are
// matched by case. Emoji, image, attach and giphy arguments lose their outer spaces but keep inner
// ones, as in `/tmp/a b.png`. The error for an empty search is taken from `validate_gif_query`
// itself, which ties the parser to that rule.
TEST(ParseCommand, SwitchesAndCommandsWithoutArguments) {
    check({
        fails("/list x", no_arguments_text("list")),
        ok("/list  ", C::List{}),
        ok("/help", C::Help{}),
        ok("/quit", C::Quit{}),
        ok("/leave", C::Leave{}),
        ok("/members", C::Members{}),
        ok("/notices", C::Notices{}),
        fails("/quit now", no_arguments_text("quit")),
        fails("/typing ON", kTypingUsage),
        ok("/typing on", C::Typing{true}),
        ok("/typing  off ", C::Typing{false}),
        ok("/mouse off", C::Mouse{false}),
        fails("/mouse", kMouseUsage),
        ok("/emoji  smile ", C::Emoji{"smile"}),
        ok("/emoji", C::Emoji{""}),
        ok("/image", C::Image{""}),
        ok("/image pause", C::Image{"pause"}),
        ok("/attach  /tmp/a b.png ", C::Attach{"/tmp/a b.png"}),
        ok("/giphy  cats ", C::Giphy{"cats"}),
        fails("/giphy", protocol::validate_gif_query("").error()),
    });
}

// A volume runs from 0 to 100 and a removed id from 1 to the largest 64-bit value, each with at
// most one plus sign. 256 is tried because it would turn into 0 if cut to eight bits before the
// range check. Uploads and links may stand in a matching pair of quotes; a lone quote cannot be
// both ends of a pair. A link holds at most 2048 bytes and no white space or control character,
// even inside quotes. The `\x7f` literal is split because the hex escape would swallow the `b`
// after it.
TEST(ParseCommand, Radio) {
    // The backslashes must come through unchanged: inside quotes they are plain path characters,
    // not escapes.
    const std::string song = "C:\\Music\\A Song.mp3";
    check({
        ok("/radio", C::Radio{R::Queue{}}),
        ok("/radio  queue ", C::Radio{R::Queue{}}),
        ok("/radio on", C::Radio{R::Listen{true}}),
        ok("/radio off", C::Radio{R::Listen{false}}),
        ok("/radio skip", C::Radio{R::Skip{}}),
        ok("/radio mute", C::Radio{R::Mute{}}),
        fails("/radio skip now", kRadioUsage),
        fails("/radio bogus", kRadioUsage),
        ok("/radio spectrum", C::Radio{R::Spectrum{std::nullopt}}),
        ok("/radio spectrum on", C::Radio{R::Spectrum{true}}),
        ok("/radio spectrum off", C::Radio{R::Spectrum{false}}),
        fails("/radio spectrum maybe", kRadioSpectrumUsage),
        ok("/radio volume 100", C::Radio{R::Volume{100}}),
        ok("/radio volume +50", C::Radio{R::Volume{50}}),
        ok("/radio volume 0", C::Radio{R::Volume{0}}),
        fails("/radio volume 101", kRadioVolumeUsage),
        fails("/radio volume 256", kRadioVolumeUsage),
        fails("/radio volume -1", kRadioVolumeUsage),
        fails("/radio volume +", kRadioVolumeUsage),
        fails("/radio volume", kRadioVolumeUsage),
        fails("/radio volume 5 0", kRadioVolumeUsage),
        ok("/radio remove +42", C::Radio{R::Remove{42}}),
        ok("/radio remove 18446744073709551615", C::Radio{R::Remove{18446744073709551615ull}}),
        fails("/radio remove 18446744073709551616", kRadioRemoveUsage),
        fails("/radio remove 0", kRadioRemoveUsage),
        fails("/radio remove +", kRadioRemoveUsage),
        fails("/radio remove -", kRadioRemoveUsage),
        fails("/radio remove -1", kRadioRemoveUsage),
        fails("/radio remove ++4", kRadioRemoveUsage),
        fails("/radio remove 4x", kRadioRemoveUsage),
        ok("/radio upload \"" + song + "\"", C::Radio{R::Upload{song}}),
        ok("/radio upload 'a  b'", C::Radio{R::Upload{"a  b"}}),
        ok("/radio upload my song.mp3", C::Radio{R::Upload{"my song.mp3"}}),
        fails("/radio upload \"abc", kUploadUnmatchedQuote),
        fails("/radio upload \"", kUploadUnmatchedQuote),
        fails("/radio upload \"abc'", kUploadUnmatchedQuote),
        fails("/radio upload \"\"", kRadioUploadUsage),
        fails("/radio upload", kRadioUploadUsage),
        ok("/radio add https://example.com/t?x=1", C::Radio{R::Add{"https://example.com/t?x=1"}}),
        ok("/radio add 'https://e.com/t'", C::Radio{R::Add{"https://e.com/t"}}),
        ok("/radio add " + std::string(2048, 'l'), C::Radio{R::Add{std::string(2048, 'l')}}),
        fails("/radio add " + std::string(2049, 'l'), kRadioAddUsage),
        fails("/radio add a b", kRadioAddUsage),
        fails("/radio add 'a b'", kRadioAddUsage),
        fails("/radio add a\x7f"
              "b",
              kRadioAddUsage),
        fails("/radio add a\u0085b", kRadioAddUsage),
        fails("/radio add", kRadioAddUsage),
        fails("/radio add ''", kRadioAddUsage),
        fails("/radio add \"x", kRadioLinkUnmatchedQuote),
    });
    // The rows compare this text only with the constant itself, so its length is pinned
    // separately.
    EXPECT_EQ(kRadioAddUsage.size(), 91u);
}

// Keys run from F3 to F12 and `f12` comes back as `F12`. F265 is tried because 265 cut to eight
// bits is 9, which would pass as F9; a sign or a leading zero is refused too. A device called
// `default`, in any case and even in quotes, gives no name, while `defaults` is an ordinary one.
// Device names stop at 512 bytes and hold no control characters. For a volume the user is checked
// before the number, so a missing user gives the username rule; the number runs from 0 to 200.
TEST(ParseCommand, Voice) {
    check({
        ok("/voice", C::Voice{V::Members{}}),
        ok("/voice on", C::Voice{V::Active{true}}),
        ok("/voice off", C::Voice{V::Active{false}}),
        ok("/voice mute", C::Voice{V::Mute{}}),
        ok("/voice deafen", C::Voice{V::Deafen{}}),
        ok("/voice members", C::Voice{V::Members{}}),
        ok("/voice devices", C::Voice{V::Devices{}}),
        ok("/voice test", C::Voice{V::Test{}}),
        fails("/voice test now", kVoiceUsage),
        fails("/voice hello", kVoiceUsage),
        ok("/voice key f12", C::Voice{V::Key{"F12"}}),
        ok("/voice key F3", C::Voice{V::Key{"F3"}}),
        ok("/voice key f9", C::Voice{V::Key{"F9"}}),
        fails("/voice key F2", kVoiceKeyUsage),
        fails("/voice key F13", kVoiceKeyUsage),
        fails("/voice key F09", kVoiceKeyUsage),
        fails("/voice key F+9", kVoiceKeyUsage),
        fails("/voice key F", kVoiceKeyUsage),
        fails("/voice key 9", kVoiceKeyUsage),
        fails("/voice key F265", kVoiceKeyUsage),
        fails("/voice key", kVoiceKeyUsage),
        ok("/voice input DEFAULT", C::Voice{V::Input{std::nullopt}}),
        ok("/voice output 'default'", C::Voice{V::Output{std::nullopt}}),
        ok("/voice input defaults", C::Voice{V::Input{"defaults"}}),
        ok("/voice input 'Headset Mic'", C::Voice{V::Input{"Headset Mic"}}),
        ok("/voice output Built-in Speakers", C::Voice{V::Output{"Built-in Speakers"}}),
        ok("/voice input " + std::string(512, 'd'), C::Voice{V::Input{std::string(512, 'd')}}),
        fails("/voice input " + std::string(513, 'd'), kVoiceDeviceUsage),
        fails("/voice input a\x01"
              "b",
              kVoiceDeviceUsage),
        fails("/voice input", kVoiceDeviceUsage),
        fails("/voice output ''", kVoiceDeviceUsage),
        fails("/voice input \"Mic", kDeviceUnmatchedQuote),
        fails("/voice volume", kUsernameRule),
        fails("/voice volume @ 50", kUsernameRule),
        ok("/voice volume @bob 200", C::Voice{V::Volume{"bob", 200}}),
        ok("/voice volume bob  +0 ", C::Voice{V::Volume{"bob", 0}}),
        fails("/voice volume bob 201", kVoiceVolumeUsage),
        fails("/voice volume bob", kVoiceVolumeUsage),
        fails("/voice volume bob 5 5", kVoiceVolumeUsage),
    });
}

// Every White_Space character separates words; nothing else does.
TEST(ParseCommand, SplitsOnEveryWhiteSpaceCharacter) {
    const char* const spaces[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
    };
    // Guards the list: a row dropped or added by mistake would otherwise change the coverage
    // silently.
    ASSERT_EQ(std::size(spaces), 25u);
    for (const char* ws : spaces) {
        const std::string s = ws;
        // Puts the character in each place where the parser splits or trims: after the command,
        // between arguments, at the end of the line and as the whole line.
        check({
            ok("/join" + s + "lobby", C::Join{"lobby"}),
            ok("/msg" + s + "bob" + s + "hi", C::Msg{"bob", "hi"}),
            ok("/radio" + s + "volume" + s + "7" + s, C::Radio{R::Volume{7}}),
            ok("/voice volume bob" + s + "9", C::Voice{V::Volume{"bob", 9}}),
            fails("/join a" + s + "b", kJoinUsage),
            fails(s + s, kEnterMessageOrCommand),
        });
        // Two separators in a row show that `split_command` takes away exactly one whole
        // character, however many bytes it has. The second one must stay at the front of `rest`,
        // which is how `/msg` can keep leading spaces.
        const std::string words = "one" + s + s + "two";
        const auto [name, rest] = split_command(words);
        EXPECT_EQ(name, "one");
        EXPECT_EQ(rest, s + "two");
    }
}

// Usernames take 2 to 32 bytes and no capitals; a room name may be a single character and may
// contain a hyphen, which a username may not.
TEST(NameRules, UsernamesRoomNamesKeysAndDefault) {
    EXPECT_TRUE(validate_username("ab").ok());
    EXPECT_TRUE(validate_username(std::string(32, 'z')).ok());
    EXPECT_FALSE(validate_username(std::string(33, 'z')).ok());
    EXPECT_FALSE(validate_username("a").ok());
    EXPECT_EQ(validate_username("A_b").error(), kUsernameRule);
    EXPECT_TRUE(validate_room_name("a").ok());
    EXPECT_TRUE(validate_room_name("a-b_9").ok());
    EXPECT_FALSE(validate_room_name("").ok());
    EXPECT_EQ(validate_room_name("a.b").error(), kRoomNameRule);

    EXPECT_TRUE(is_default_keyword("DeFaUlT"));
    EXPECT_FALSE(is_default_keyword("defaul7"));
    // The text and the number must agree and both be in range: `F10` with 9 fails although each is
    // valid alone, and `F09` fails for its zero although its value is 9.
    EXPECT_FALSE(is_function_key_name("F2", 2));
    EXPECT_TRUE(is_function_key_name("F3", 3));
    EXPECT_TRUE(is_function_key_name("F12", 12));
    EXPECT_FALSE(is_function_key_name("F13", 13));
    EXPECT_FALSE(is_function_key_name("F09", 9));
    EXPECT_FALSE(is_function_key_name("F10", 9));

    // Outer white space is trimmed before words are counted. The second argument is the caller's
    // usage text, returned unchanged as the error both for no word and for more than one.
    EXPECT_EQ(single_word_argument("  one  ", "u").value(), "one");
    EXPECT_EQ(single_word_argument("", "u").error(), "u");
    EXPECT_EQ(single_word_argument("a b", "u").error(), "u");
}

}  // namespace
}  // namespace lorvane::commands
