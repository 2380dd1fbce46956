// The field writers over any output: a growing vector, a size counter, or a fixed secret
// buffer. A Sink has `std::size_t size() const` (payload bytes so far) and
// `void append(const std::uint8_t* header, const std::uint8_t* value, std::size_t len)`.
#pragma once

#include <cstring>
#include <optional>

#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol::detail {

// Over Bytes or FrameBytes.
template <class Vector>
struct VectorSink {
    Vector& out;
    // Counts everything in the vector, so it must hold payload bytes only for the limit in
    // write_field to be right.
    std::size_t size() const { return out.size(); }
    void append(const std::uint8_t* header, const std::uint8_t* value, std::size_t len) {
        out.insert(out.end(), header, header + FIELD_HEADER_LEN);
        // An empty view or span may carry a null pointer, so `value` is left alone when there is
        // nothing to copy.
        if (len != 0) out.insert(out.end(), value, value + len);
    }
};
template <class Vector>
VectorSink(Vector&) -> VectorSink<Vector>;

// Running the same write calls over this sink gives the exact payload size, with the same checks,
// without storing a byte.
struct CountSink {
    std::size_t count = 0;
    std::size_t size() const { return count; }
    void append(const std::uint8_t*, const std::uint8_t*, std::size_t len) {
        count += FIELD_HEADER_LEN + len;
    }
};

// Writes after a frame header already in the buffer; the buffer was sized up front.
struct SecretSink {
    SecretBuffer& out;
    // Bytes in front of the payload. With an offset of 10 and 25 bytes in the buffer, size() is
    // 15, so the payload limit does not count the frame header.
    std::size_t offset;
    // append() returns nothing, so a refused write is remembered here and never cleared.
    // write_field still reports success, which means the caller has to test this flag after the
    // last field.
    bool overflow = false;
    std::size_t size() const { return out.size() - offset; }
    void append(const std::uint8_t* header, const std::uint8_t* value, std::size_t len) {
        if (!out.append(ByteSpan(header, FIELD_HEADER_LEN))) overflow = true;
        if (len != 0 && !out.append(ByteSpan(value, len))) overflow = true;
    }
};

template <class Sink>
Result<void, EncodeError> write_field(Sink& sink, std::uint8_t tag, FieldType type,
                                      const std::uint8_t* value, std::size_t len) {
    std::size_t grown = sink.size() + FIELD_HEADER_LEN + len;
    // The limit covers this field's header as well as its value. The error adds 6 for opcode and
    // request id, to match the length a frame would announce.
    if (grown > MAX_PAYLOAD_LEN) return err(EncodeError::FrameTooLarge{grown + 6});
    // The length is split high byte first: 300 becomes 1 and 44. Callers must keep `len` within
    // 65535, or its upper bits would be lost here.
    const std::uint8_t header[FIELD_HEADER_LEN] = {tag, static_cast<std::uint8_t>(type),
                                                   static_cast<std::uint8_t>(len >> 8),
                                                   static_cast<std::uint8_t>(len)};
    sink.append(header, value, len);
    return {};
}

template <class Sink>
Result<void, EncodeError> write_uint(Sink& sink, std::uint8_t tag, std::uint64_t value,
                                     std::size_t width) {
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        return err(EncodeError::InvalidUintWidth{width});
    }
    // Width 1 refuses 256, since 256 >> 8 is 1. Width 8 skips the test because a shift by 64 is
    // undefined.
    if (width < 8 && (value >> (8 * width)) != 0) {
        return err(EncodeError::UintOverflow{value, width});
    }
    std::uint8_t buf[8];
    for (std::size_t i = 0; i < width; ++i) {
        // Most significant byte first: 0x1234 with width 2 is shifted by 8 and then by 0, giving
        // 0x12, 0x34.
        buf[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
    return write_field(sink, tag, FieldType::Uint, buf, width);
}

template <class Sink>
Result<void, EncodeError> write_bool(Sink& sink, std::uint8_t tag, bool value) {
    const std::uint8_t b = value ? 1 : 0;
    return write_field(sink, tag, FieldType::Bool, &b, 1);
}

template <class Sink>
Result<void, EncodeError> write_bytes(Sink& sink, std::uint8_t tag, FieldType type,
                                      const std::uint8_t* value, std::size_t len) {
    if (len > MAX_FIELD_VALUE_LEN) return err(EncodeError::FieldTooLarge{len});
    return write_field(sink, tag, type, value, len);
}

template <class Sink>
Result<void, EncodeError> write_str(Sink& sink, std::uint8_t tag, std::string_view text) {
    return write_bytes(sink, tag, FieldType::Str,
                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <class Sink>
Result<void, EncodeError> write_struct(Sink& sink, std::uint8_t tag, ByteSpan nested) {
    if (nested.size() > MAX_FIELD_VALUE_LEN) return err(EncodeError::FieldTooLarge{nested.size()});
    // The nested bytes must form a valid sequence by themselves. The detailed ProtocolError is
    // dropped in favour of one InvalidValue.
    if (!validate_fields(nested)) return err(EncodeError::InvalidValue{invalid::kNestedSequence});
    return write_field(sink, tag, FieldType::Struct, nested.data(), nested.size());
}

template <class Sink>
Result<void, EncodeError> write_optional_u64(Sink& sink, std::uint8_t tag,
                                             std::optional<std::uint64_t> value) {
    // An absent value writes nothing and succeeds; the reader recognises it by the missing tag.
    if (!value) return {};
    return write_uint(sink, tag, *value, 8);
}

}  // namespace lorvane::protocol::detail
