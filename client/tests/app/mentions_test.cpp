// When a message names the signed-in user.
#include "lorvane/app/mentions.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lorvane::app {
namespace {

// Runs mentions_user over a table of texts and names. A name counts as a whole word, bare or after
// a single at sign, whatever its ASCII case. In "al@ice" the at sign splits the name, and an empty
// name matches nothing, not even a lone at sign.
TEST(MentionsUser, WholeWordsWithOneAtSignIgnoringAsciiCase) {
    const struct {
        std::string_view text;
        std::string_view name;
        bool mentioned;
    } cases[] = {
        {"hi @Alice, look", "alice", true},
        {"alice", "alice", true},
        {"ALICE!", "alice", true},
        {"hi @@alice", "alice", false},
        {"alice_2 was here", "alice", false},
        {"al@ice", "alice", false},
        {"alicea", "alice", false},
        {"caf\u00e9alice", "alice", true},  // a non-ASCII character ends a word
        {"x@alice", "alice", false},
        {"", "alice", false},
        {"anything", "", false},
        {"@", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mentions_user(c.text, c.name), c.mentioned) << c.text << " / " << c.name;
    }
}

}  // namespace
}  // namespace lorvane::app
