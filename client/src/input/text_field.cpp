/*
 * Keeps one line of text in a wiping buffer, with the cursor as a byte offset moved along grapheme
 * cluster boundaries. Text from outside passes through clean_input_text before insert or set_text
 * stores it. Edits leave history browsing first, which drops the saved draft, while history_older
 * and history_newer swap whole texts through replace_text. Each path that alters the text also
 * raises text_version_.
 */
#include "lorvane/input/text_field.hpp"

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::input {

namespace {

SecretBuffer copy_of(std::string_view text) {
    SecretBuffer b(text.size());
    // An empty buffer has no storage, and SecretBuffer passes its null pointer to memmove.
    if (!text.empty()) b.append(text);
    return b;
}

// Holds a temporary string and wipes it however the scope ends.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe_string(s); }
};

}  // namespace

std::string clean_input_text(std::string_view text, std::size_t byte_limit) {
    std::string out;
    // Never longer than the input plus replacement characters for invalid bytes; reserving
    // up front keeps the copy in one allocation that the caller can wipe.
    out.reserve(text.size() * 3);
    std::size_t pos = 0;
    while (pos < text.size()) {
        Utf8Char c = decode_utf8(text, pos);
        // Tested before is_control_char, which would otherwise drop these three as control
        // characters.
        if (c.cp == '\t' || c.cp == '\n' || c.cp == '\r') {
            out += ' ';
        } else if (is_control_char(c.cp)) {
            // dropped
        } else if (!c.valid) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(text.substr(pos, c.len));
        }
        pos += c.len;
    }
    if (out.size() > byte_limit) {
        std::size_t keep = 0;
        while (keep < out.size()) {
            std::size_t next = term::next_grapheme_boundary(out, keep);
            // With a limit of 4, two letters and a three-byte character have boundaries at 1, 2
            // and 5, so two bytes are kept.
            if (next > byte_limit) break;
            keep = next;
        }
        // Shrinking a string leaves the cut bytes in its storage, so they are wiped first.
        secure_wipe(out.data() + keep, out.size() - keep);
        out.resize(keep);
    }
    return out;
}

std::string sanitize_paste(std::string_view text) {
    std::string out;
    out.reserve(kPasteQueryLimit);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = term::next_grapheme_boundary(text, pos);
        std::string_view cluster = text.substr(pos, end - pos);
        pos = end;
        if (has_control_char(cluster)) continue;
        // Measured after invalid bytes became U+FFFD (three bytes each), so the limit never
        // cuts a character.
        std::string valid = to_valid_utf8(cluster);
        // Stops at the first cluster that does not fit instead of trying shorter ones after it, so
        // no gap appears in the middle of the query.
        if (out.size() + valid.size() > kPasteQueryLimit) break;
        out.append(valid);
    }
    return out;
}

void TextField::ensure_storage() {
    if (text_.capacity() == 0) text_ = SecretBuffer(kFieldByteLimit);
}

void TextField::end_browsing() {
    history_index_.reset();
    saved_draft_.reset();  // the buffer wipes itself
}

// An edit can join the clusters on either side of the cursor, for example a letter inserted before
// a combining accent. The cursor then moves to the end of the joined cluster.
void TextField::realign_cursor() {
    cursor_ = term::grapheme_boundary_at_or_after(text_.view(), cursor_);
}

// `cleaned` must not point into text_, which is emptied before the copy. The comparison comes
// first because it needs the old text.
void TextField::replace_text(std::string_view cleaned) {
    if (cleaned != text_.view()) ++text_version_;
    text_.clear();
    if (!cleaned.empty()) {
        ensure_storage();
        text_.append(cleaned);
    }
    cursor_ = text_.size();
}

void TextField::insert(std::string_view text) {
    // Only the room left is offered, so the text never outgrows the limit. In a full field nothing
    // remains to insert, and the call returns without ending history browsing.
    std::string cleaned = clean_input_text(text, kFieldByteLimit - text_.size());
    WipeOnExit wipe{cleaned};
    if (cleaned.empty()) return;
    end_browsing();
    ensure_storage();
    if (cursor_ > text_.size()) cursor_ = text_.size();
    text_.insert(cursor_, cleaned);
    ++text_version_;
    cursor_ += cleaned.size();
    realign_cursor();
}

void TextField::set_text(std::string_view text) {
    std::string cleaned = clean_input_text(text, kFieldByteLimit);
    WipeOnExit wipe{cleaned};
    end_browsing();
    replace_text(cleaned);
}

void TextField::set_text(std::string&& text) {
    // Wipes the caller's string after the other overload has made its cleaned copy.
    WipeOnExit wipe_input{text};
    set_text(std::string_view(text));
}

void TextField::clear() {
    if (!text_.empty()) ++text_version_;
    text_.clear();
    cursor_ = 0;
    end_browsing();
}

void TextField::backspace() {
    if (cursor_ == 0) return;
    end_browsing();
    std::size_t start = term::previous_grapheme_boundary(text_.view(), cursor_);
    text_.erase(start, cursor_ - start);
    ++text_version_;
    cursor_ = start;
    realign_cursor();
}

void TextField::delete_next() {
    if (cursor_ >= text_.size()) return;
    end_browsing();
    std::size_t end = term::next_grapheme_boundary(text_.view(), cursor_);
    text_.erase(cursor_, end - cursor_);
    ++text_version_;
    realign_cursor();
}

void TextField::move_left() {
    if (cursor_ == 0) return;
    cursor_ = term::previous_grapheme_boundary(text_.view(), cursor_);
}

void TextField::move_right() {
    if (cursor_ >= text_.size()) return;
    cursor_ = term::next_grapheme_boundary(text_.view(), cursor_);
}

void TextField::set_cursor(std::size_t offset) {
    cursor_ = std::min(offset, text_.size());
    realign_cursor();
}

// Empty text is not stored, repeated text is. At 100 entries the oldest goes before the new one is
// added. The field itself keeps its text.
void TextField::push_history() {
    if (!text_.empty()) {
        if (history_.size() >= kHistoryLimit) history_.pop_front();
        history_.push_back(copy_of(text_.view()));
    }
    end_browsing();
}

void TextField::history_older() {
    if (history_.empty()) return;
    if (!history_index_) {
        saved_draft_ = copy_of(text_.view());
        // One past the newest entry stands for the draft. With three entries the index goes 3, 2,
        // 1, 0 and then stays at 0.
        history_index_ = history_.size();
    }
    if (*history_index_ == 0) return;
    --*history_index_;
    replace_text(history_[*history_index_].view());
}

void TextField::history_newer() {
    if (!history_index_) return;
    std::size_t next = *history_index_ + 1;
    // Going past the newest entry brings the draft back. It is moved to a local first, so its view
    // stays valid while replace_text copies it.
    if (next >= history_.size()) {
        std::optional<SecretBuffer> draft = std::move(saved_draft_);
        history_index_.reset();
        saved_draft_.reset();
        replace_text(draft ? draft->view() : std::string_view{});
        return;
    }
    history_index_ = next;
    replace_text(history_[next].view());
}

// True means the key was recognised, even if nothing changed, such as Backspace at the start.
// Modifiers are checked only for characters, so Ctrl+Left moves like Left.
bool handle_field_key(TextField& field, const term::KeyEvent& key) {
    if (key.kind == term::KeyKind::Release) return false;
    switch (key.code) {
        case term::KeyCode::Backspace:
            field.backspace();
            return true;
        case term::KeyCode::Delete:
            field.delete_next();
            return true;
        case term::KeyCode::Left:
            field.move_left();
            return true;
        case term::KeyCode::Right:
            field.move_right();
            return true;
        case term::KeyCode::Home:
            field.move_home();
            return true;
        case term::KeyCode::End:
            field.move_end();
            return true;
        case term::KeyCode::Char: {
            if (key.modifiers.control() || key.modifiers.alt()) return false;
            std::string ch;
            append_utf8(ch, key.ch);
            field.insert(ch);
            // The typed character may be part of a password.
            wipe_string(ch);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace lorvane::input
