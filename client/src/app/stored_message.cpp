/*
 * Packs message text into one machine word and converts message records to and from their stored
 * form. A word of 0 is the empty text, a set lowest bit means that length and bytes sit in the
 * word itself, and any other value points to a heap block owned by the object. The constructor
 * picks the form, view() decodes it and release() frees the block.
 */
#include "lorvane/app/stored_message.hpp"

#include <cstring>

namespace lorvane::app {
namespace {

constexpr std::size_t varint_size(std::size_t n) {
    std::size_t bytes = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++bytes;
    }
    return bytes;
}

}  // namespace

CompactText::CompactText(std::string_view text) {
    if (text.empty()) return;
    if (text.size() <= kInlineBytes) {
        // The low byte holds the tag and the length, so "abc" gives 1 | (3 << 1) = 7 there.
        // Writing the text from the second byte on relies on the low byte coming first in memory.
        word_ = 1U | (text.size() << 1);
        std::memcpy(reinterpret_cast<char*>(&word_) + 1, text.data(), text.size());
        return;
    }
    // The length first, seven bits a byte, then the bytes: a 70-byte text takes 71, which
    // the allocator serves from its 80-byte size class.
    auto* block = new unsigned char[varint_size(text.size()) + text.size()];
    std::size_t n = text.size();
    unsigned char* out = block;
    while (n >= 0x80) {
        *out++ = static_cast<unsigned char>(n | 0x80);
        n >>= 7;
    }
    *out++ = static_cast<unsigned char>(n);
    std::memcpy(out, text.data(), text.size());
    word_ = reinterpret_cast<std::uintptr_t>(block);
}

CompactText& CompactText::operator=(const CompactText& other) {
    // The copy is made before the old text is released, so a failed allocation leaves this object
    // as it was.
    if (this != &other) *this = CompactText(other);
    return *this;
}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
    if (this != &other) {
        release();
        // Clearing the source hands over the block, so that only one object deletes it.
        word_ = std::exchange(other.word_, 0);
    }
    return *this;
}

void CompactText::release() {
    if (on_heap()) delete[] reinterpret_cast<unsigned char*>(word_);
    word_ = 0;
}

std::string_view CompactText::view() const {
    if (word_ == 0) return {};
    // An inline view points into this object itself and does not outlive it or a change to it.
    if ((word_ & 1U) != 0) {
        return {reinterpret_cast<const char*>(&word_) + 1, (word_ >> 1) & 7U};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(word_);
    std::size_t n = 0;
    int shift = 0;
    // A set high bit means another length byte follows, lowest seven bits first: 200 is stored as
    // 0xC8 0x01 and read back as 72 + (1 << 7).
    while ((*in & 0x80) != 0) {
        n |= static_cast<std::size_t>(*in++ & 0x7F) << shift;
        shift += 7;
    }
    n |= static_cast<std::size_t>(*in++) << shift;
    return {reinterpret_cast<const char*>(in), n};
}

// 0 means not plain: too long for the width bits, or a byte outside 0x20 to 0x7E. "a:b" gives the
// plain bit, the colon bit and 3.
std::uint32_t StoredText::shape_of(std::string_view text) {
    if (text.size() > kWidthMask) return 0;
    // Byte-wide flags without an early exit, so that the loop runs on whole vectors.
    std::uint8_t other = 0;
    std::uint8_t colon = 0;
    for (const char c : text) {
        const auto u = static_cast<std::uint8_t>(c);
        // Below the space (a line feed among them) or from DEL on.
        other |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(u - 0x20) > 0x5e);
        colon |= static_cast<std::uint8_t>(u == ':');
    }
    if (other != 0) return 0;
    return kPlainBit | (colon != 0 ? kColonBit : 0) | static_cast<std::uint32_t>(text.size());
}

StoredMessage::StoredMessage(const protocol::MessageRecord& record)
    : message_id(record.message_id),
      sent_at_ms(record.sent_at_ms),
      author(record.author),
      text(record.text),
      reply(record.reply),
      reactions(record.reactions) {}

protocol::MessageRecord StoredMessage::to_record() const {
    return protocol::MessageRecord{message_id, author.str(),        text.str(),
                                   sent_at_ms, reply.to_optional(), reactions.to_vector()};
}

bool operator==(const StoredMessage& a, const protocol::MessageRecord& b) {
    return a.message_id == b.message_id && a.sent_at_ms == b.sent_at_ms && a.author == b.author &&
           a.text == b.text && a.reply == b.reply && a.reactions == b.reactions;
}

}  // namespace lorvane::app
