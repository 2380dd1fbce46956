/*
 * Writes, checks and reads the fields that make up a payload. A field is a tag byte, a type byte,
 * a big-endian 16-bit length and that many value bytes; a Struct value is itself a sequence of
 * fields. The put functions append through the writers in field_writer.hpp. For reading,
 * validate_fields checks a payload with all its nested levels, split_fields turns one level into
 * views, and the getters look up a tag among those views. Views and the result of get_bytes point
 * into the caller's buffer, which must outlive them.
 */
#include "lorvane/protocol/field.hpp"

#include <cstring>

#include "field_writer.hpp"
#include "lorvane/common/big_endian.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::protocol {

// The sink refers to `payload`, so the field is added in place. The writers run their checks
// before they append, so a returned error leaves the payload as it was; this holds for the other
// put functions too.
Result<void, EncodeError> put_uint(Bytes& payload, std::uint8_t tag, std::uint64_t value,
                                   std::size_t width) {
    detail::VectorSink sink{payload};
    return detail::write_uint(sink, tag, value, width);
}

Result<void, EncodeError> put_bool(Bytes& payload, std::uint8_t tag, bool value) {
    detail::VectorSink sink{payload};
    return detail::write_bool(sink, tag, value);
}

Result<void, EncodeError> put_str(Bytes& payload, std::uint8_t tag, std::string_view text) {
    detail::VectorSink sink{payload};
    return detail::write_str(sink, tag, text);
}

// `bytes` must not lie inside `payload`: the header is inserted first and may reallocate the
// storage that `bytes` points to. The same goes for the text of put_str and the nested bytes of
// put_struct.
Result<void, EncodeError> put_bytes(Bytes& payload, std::uint8_t tag, ByteSpan bytes) {
    detail::VectorSink sink{payload};
    return detail::write_bytes(sink, tag, FieldType::Bytes, bytes.data(), bytes.size());
}

Result<void, EncodeError> put_struct(Bytes& payload, std::uint8_t tag, ByteSpan nested) {
    detail::VectorSink sink{payload};
    return detail::write_struct(sink, tag, nested);
}

Result<void, EncodeError> put_optional_u64(Bytes& payload, std::uint8_t tag,
                                           std::optional<std::uint64_t> value) {
    detail::VectorSink sink{payload};
    return detail::write_optional_u64(sink, tag, value);
}

namespace {

// Half-open offsets counted from the start of the whole payload, not from the enclosing Struct, so
// one data pointer serves every level.
struct Range {
    std::size_t begin;
    std::size_t end;
};

// The ranges still to check. Most payloads nest only a few levels, so the first ranges live
// in the object itself; deeper nesting spills into a vector.
class PendingRanges {
public:
    bool empty() const { return inline_count_ == 0 && spilled_.empty(); }
    // The vector is used only while the inline array is full, and pop() empties the vector first.
    // Together these keep the order last in, first out across both stores.
    void push(Range r) {
        if (spilled_.empty() && inline_count_ < kInline) {
            inline_[inline_count_++] = r;
        } else {
            spill(r);
        }
    }
    // Last pushed first.
    Range pop() {
        if (!spilled_.empty()) {
            Range r = spilled_.back();
            spilled_.pop_back();
            return r;
        }
        // The caller must have checked empty(); with nothing stored, the count would wrap around
        // and index far outside the array.
        return inline_[--inline_count_];
    }

private:
    [[gnu::noinline]] void spill(Range r) { spilled_.push_back(r); }

    // Limits the ranges waiting at one time, not the nesting depth, since siblings count as well:
    // 17 non-empty Struct fields side by side put the last one in the vector.
    static constexpr std::size_t kInline = 16;
    // Left uninitialised; only the first inline_count_ entries hold meaningful ranges.
    Range inline_[kInline];
    std::size_t inline_count_ = 0;
    std::vector<Range> spilled_;
};

// True when no byte has its high bit set: such text is valid UTF-8 without a closer look.
// Names, keys and most chat lines are.
bool is_ascii(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    if (n >= 8) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            // memcpy permits a load from any alignment. Byte order does not matter, because the
            // mask tests the same bit in each byte.
            std::memcpy(&word, p + i, 8);
            seen |= word;
        }
        // With n = 13 the loop reads bytes 0 to 7 and this load reads 5 to 12. Seeing a byte twice
        // does not change an OR.
        std::memcpy(&word, p + n - 8, 8);  // the last bytes, overlapping the loop's
        seen |= word;
    } else {
        // Short text needs its own loop, since p + n - 8 would start before it. Empty text leaves
        // `seen` at 0 and counts as ASCII.
        for (std::size_t i = 0; i < n; ++i)
            seen |= p[i];
    }
    return (seen & kHighBits) == 0;
}

// Checks one sequence; pushes the ranges of non-empty Struct values onto `pending`. False with
// `error` set at the first fault.
bool check_sequence(const std::uint8_t* data, Range range, PendingRanges& pending,
                    std::optional<ProtocolError>& error) {
    std::size_t pos = range.begin;
    while (pos < range.end) {
        // Comparing what is left, instead of adding to `pos`, avoids overflow; the loop condition
        // keeps the subtraction from going below zero.
        if (range.end - pos < FIELD_HEADER_LEN) {
            error = ProtocolError::Truncated{};
            return false;
        }
        const std::uint8_t type = data[pos + 1];
        const std::size_t len = read_be16(data + pos + 2);
        const std::size_t value = pos + FIELD_HEADER_LEN;
        // The limit is the end of this sequence, not of the payload, so a nested field cannot
        // claim bytes that belong to its Struct's next sibling.
        if (range.end - value < len) {
            error = ProtocolError::Truncated{};
            return false;
        }
        switch (type) {
            case static_cast<std::uint8_t>(FieldType::Uint):
                if (len != 1 && len != 2 && len != 4 && len != 8) {
                    error = ProtocolError::InvalidUintWidth{len};
                    return false;
                }
                break;
            case static_cast<std::uint8_t>(FieldType::Bool):
                if (len != 1) {
                    error = ProtocolError::InvalidValue{invalid::kBoolLength};
                    return false;
                }
                if (data[value] > 1) {
                    error = ProtocolError::InvalidBool{data[value]};
                    return false;
                }
                break;
            case static_cast<std::uint8_t>(FieldType::Str):
                if (!is_ascii(data + value, len) && !is_valid_utf8(data + value, len)) {
                    error = ProtocolError::InvalidUtf8{};
                    return false;
                }
                break;
            case static_cast<std::uint8_t>(FieldType::Bytes):
                break;
            case static_cast<std::uint8_t>(FieldType::Struct):
                // Nested content is queued, not entered, so call depth does not grow with nesting.
                // An empty Struct is valid and has nothing to check.
                if (len != 0) pending.push({value, value + len});
                break;
            default:
                error = ProtocolError::UnknownType{type};
                return false;
        }
        // Moves on by at least the header, so the loop ends even when the values are empty.
        pos = value + len;
    }
    return true;
}

}  // namespace

// A sequence is checked to its end before its nested ones, so the error returned need not be the
// one at the lowest offset: an unknown type at the top level is reported ahead of a bad Bool
// inside an earlier Struct. An empty payload is valid. Missing and repeated tags are left to the
// getters, which know what they expect.
Result<void, ProtocolError> validate_fields(ByteSpan bytes) {
    PendingRanges pending;
    pending.push({0, bytes.size()});
    std::optional<ProtocolError> error;
    while (!pending.empty()) {
        if (!check_sequence(bytes.data(), pending.pop(), pending, error)) {
            // check_sequence sets `error` before each false return, so there is a value to take.
            return err(std::move(*error));
        }
    }
    return {};
}

// Splits one level only: a Struct comes out as a single view, whose value can be passed in again.
// Nothing is reported for an incomplete field; splitting stops there and the views before it are
// returned.
std::vector<FieldView> split_fields(ByteSpan bytes) {
    std::vector<FieldView> views;
    std::size_t pos = 0;
    // Validated input: every header and value is complete. The guard keeps unvalidated input
    // from reading out of bounds all the same.
    while (bytes.size() - pos >= FIELD_HEADER_LEN) {
        const std::size_t len = read_be16(bytes.data() + pos + 2);
        if (bytes.size() - pos - FIELD_HEADER_LEN < len) break;
        views.push_back({bytes[pos], bytes[pos + 1], bytes.subspan(pos + FIELD_HEADER_LEN, len)});
        pos += FIELD_HEADER_LEN + len;
    }
    return views;
}

namespace detail {

// Scans to the end instead of stopping at the first match, so that a repeated tag is noticed. The
// type is checked afterwards, so two fields with the same tag but different types give
// DuplicateField, not WrongType. Success with a null pointer means an optional field is absent;
// with `required` set, a successful result is not null.
Result<const FieldView*, ProtocolError> find_single(Fields fields, std::uint8_t tag, FieldType type,
                                                    bool required) {
    const FieldView* found = nullptr;
    for (const FieldView& view : fields) {
        if (view.tag != tag) continue;
        if (found != nullptr) return err(ProtocolError::DuplicateField{tag});
        found = &view;
    }
    if (found == nullptr) {
        if (required) return err(ProtocolError::MissingField{tag});
        return static_cast<const FieldView*>(nullptr);
    }
    if (found->type != static_cast<std::uint8_t>(type)) {
        return err(ProtocolError::WrongType{tag, type, static_cast<FieldType>(found->type)});
    }
    return found;
}

}  // namespace detail

namespace {

// Judges the value, not its encoded width: a 4-byte field holding 200 satisfies get_u8, while a
// 2-byte field holding 300 gives UintOverflow because 300 >> 8 is 1.
Result<std::uint64_t, ProtocolError> get_uint(Fields fields, std::uint8_t tag,
                                              std::size_t result_width) {
    auto found = detail::find_single(fields, tag, FieldType::Uint, true);
    if (!found) return err(std::move(found.error()));
    ByteSpan value = (*found)->value;
    const std::size_t width = value.size();
    // Repeats the check of validate_fields, so views of a payload that was not validated cannot
    // pass an unsupported width to read_be.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        return err(ProtocolError::InvalidUintWidth{width});
    }
    const std::uint64_t v = read_be(value.data(), width);
    // The width test must come first: shifting a 64-bit value by 64 is undefined.
    if (result_width < 8 && (v >> (8 * result_width)) != 0) {
        return err(ProtocolError::UintOverflow{tag, v, result_width});
    }
    return v;
}

}  // namespace

Result<std::uint8_t, ProtocolError> get_u8(Fields fields, std::uint8_t tag) {
    auto v = get_uint(fields, tag, 1);
    if (!v) return err(std::move(v.error()));
    // The cast loses nothing, as get_uint has already refused values above 255; the wider getters
    // rely on it in the same way.
    return static_cast<std::uint8_t>(*v);
}

Result<std::uint16_t, ProtocolError> get_u16(Fields fields, std::uint8_t tag) {
    auto v = get_uint(fields, tag, 2);
    if (!v) return err(std::move(v.error()));
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t, ProtocolError> get_u32(Fields fields, std::uint8_t tag) {
    auto v = get_uint(fields, tag, 4);
    if (!v) return err(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t, ProtocolError> get_u64(Fields fields, std::uint8_t tag) {
    return get_uint(fields, tag, 8);
}

Result<bool, ProtocolError> get_bool(Fields fields, std::uint8_t tag) {
    auto found = detail::find_single(fields, tag, FieldType::Bool, true);
    if (!found) return err(std::move(found.error()));
    ByteSpan value = (*found)->value;
    if (value.size() != 1) return err(ProtocolError::InvalidValue{invalid::kBoolLength});
    if (value[0] > 1) return err(ProtocolError::InvalidBool{value[0]});
    return value[0] == 1;
}

namespace {

// The value of a Str field, checked.
Result<std::string_view, ProtocolError> str_value(const FieldView& view) {
    if (!is_valid_utf8(view.value.data(), view.value.size())) {
        return err(ProtocolError::InvalidUtf8{});
    }
    // Borrows the field's bytes without copying, so the result is usable only while the payload
    // buffer exists.
    return std::string_view(reinterpret_cast<const char*>(view.value.data()), view.value.size());
}

}  // namespace

// Does not look at view.type. get_str and get_optional_str have it checked by find_single, and
// get_repeated_str checks it itself; another caller must do the same.
Result<std::string, ProtocolError> field_view_str(const FieldView& view) {
    auto text = str_value(view);
    if (!text) return err(std::move(text.error()));
    return std::string(*text);
}

Result<std::string, ProtocolError> get_str(Fields fields, std::uint8_t tag) {
    auto found = detail::find_single(fields, tag, FieldType::Str, true);
    if (!found) return err(std::move(found.error()));
    return field_view_str(**found);
}

Result<SecretString, ProtocolError> get_secret_str(Fields fields, std::uint8_t tag) {
    auto found = detail::find_single(fields, tag, FieldType::Str, true);
    if (!found) return err(std::move(found.error()));
    // Uses str_value, not get_str, so that no ordinary std::string holding the secret is created
    // on the way.
    auto text = str_value(**found);
    if (!text) return err(std::move(text.error()));
    return SecretString(*text);
}

Result<std::optional<std::string>, ProtocolError> get_optional_str(Fields fields,
                                                                   std::uint8_t tag) {
    auto found = detail::find_single(fields, tag, FieldType::Str, false);
    if (!found) return err(std::move(found.error()));
    // Only absence gives an empty optional. A repeated tag, a wrong type or bad UTF-8 is still an
    // error.
    if (*found == nullptr) return std::optional<std::string>{};
    auto text = field_view_str(**found);
    if (!text) return err(std::move(text.error()));
    return std::optional<std::string>{std::move(*text)};
}

Result<ByteSpan, ProtocolError> get_bytes(Fields fields, std::uint8_t tag) {
    auto found = detail::find_single(fields, tag, FieldType::Bytes, true);
    if (!found) return err(std::move(found.error()));
    return (*found)->value;
}

// Repetition is expected here, so find_single is not used. Values keep their payload order, no
// match gives an empty vector instead of MissingField, and one bad field fails the whole call.
Result<std::vector<std::string>, ProtocolError> get_repeated_str(Fields fields, std::uint8_t tag) {
    std::vector<std::string> out;
    for (const FieldView& view : fields) {
        if (view.tag != tag) continue;
        if (view.type != static_cast<std::uint8_t>(FieldType::Str)) {
            return err(
                ProtocolError::WrongType{tag, FieldType::Str, static_cast<FieldType>(view.type)});
        }
        auto text = field_view_str(view);
        if (!text) return err(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace lorvane::protocol
