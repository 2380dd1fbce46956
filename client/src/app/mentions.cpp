/*
 * Looks for a name in a text as a whole word, ignoring ASCII case and one leading '@' on the word.
 */
#include "lorvane/app/mentions.hpp"

#include <cstddef>

#include "lorvane/common/ascii.hpp"

namespace lorvane::app {

bool mentions_user(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_mention_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_mention_char(text[end]))
            ++end;
        std::string_view word = text.substr(i, end - i);
        // The run has at least one character, so front() is valid.
        if (word.front() == '@') word.remove_prefix(1);
        if (ascii_iequals(word, name)) return true;
        i = end;
    }
    return false;
}

}  // namespace lorvane::app
