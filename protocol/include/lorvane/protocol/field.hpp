// Tagged fields: the writers that build payloads, the validator every decoder runs first,
// the split into views and the typed getters.
//
// Field layout: tag (1 byte), type (1 byte, a FieldType code), value length (u16 big-endian),
// value. A payload is a sequence of fields; a Struct value is a nested sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t MAX_FIELD_VALUE_LEN = 65535;
inline constexpr std::size_t FIELD_HEADER_LEN = 4;
// The largest payload of one frame (the frame limit minus opcode and request id).
inline constexpr std::size_t MAX_PAYLOAD_LEN = 1048570;

// ---- writers: each appends one field; on error the payload is unchanged ----

Result<void, EncodeError> put_uint(Bytes& payload, std::uint8_t tag, std::uint64_t value,
                                   std::size_t width);
Result<void, EncodeError> put_bool(Bytes& payload, std::uint8_t tag, bool value);
Result<void, EncodeError> put_str(Bytes& payload, std::uint8_t tag, std::string_view text);
Result<void, EncodeError> put_bytes(Bytes& payload, std::uint8_t tag, ByteSpan bytes);
// `nested` must be a field sequence built with these writers; it is validated again.
Result<void, EncodeError> put_struct(Bytes& payload, std::uint8_t tag, ByteSpan nested);
Result<void, EncodeError> put_optional_u64(Bytes& payload, std::uint8_t tag,
                                           std::optional<std::uint64_t> value);

// ---- validation and views ----

// Checks a whole field sequence, nested Struct values included, without recursion.
Result<void, ProtocolError> validate_fields(ByteSpan bytes);

struct FieldView {
    std::uint8_t tag = 0;
    std::uint8_t type = 0;  // a FieldType code
    ByteSpan value;         // borrowed from the payload
};

// The top-level fields of bytes that validate_fields accepted, in wire order.
std::vector<FieldView> split_fields(ByteSpan bytes);

using Fields = std::span<const FieldView>;

// ---- typed getters ----

Result<std::uint8_t, ProtocolError> get_u8(Fields fields, std::uint8_t tag);
Result<std::uint16_t, ProtocolError> get_u16(Fields fields, std::uint8_t tag);
Result<std::uint32_t, ProtocolError> get_u32(Fields fields, std::uint8_t tag);
Result<std::uint64_t, ProtocolError> get_u64(Fields fields, std::uint8_t tag);
Result<bool, ProtocolError> get_bool(Fields fields, std::uint8_t tag);
Result<std::string, ProtocolError> get_str(Fields fields, std::uint8_t tag);
Result<std::optional<std::string>, ProtocolError> get_optional_str(Fields fields, std::uint8_t tag);
// A Str field copied straight into wiping storage (tickets, tokens): no ordinary string ever
// holds it.
Result<SecretString, ProtocolError> get_secret_str(Fields fields, std::uint8_t tag);
// The value bytes, borrowed from the payload.
Result<ByteSpan, ProtocolError> get_bytes(Fields fields, std::uint8_t tag);
Result<std::vector<std::string>, ProtocolError> get_repeated_str(Fields fields, std::uint8_t tag);
Result<std::string, ProtocolError> field_view_str(const FieldView& view);

namespace detail {
// The single field with this tag: DuplicateField, MissingField (when required) or WrongType.
// Returns nullptr for an absent optional field.
Result<const FieldView*, ProtocolError> find_single(Fields fields, std::uint8_t tag, FieldType type,
                                                    bool required);
}  // namespace detail

// Decoder: any callable ByteSpan -> Result<T, ProtocolError>.
template <class T, class Decoder>
Result<T, ProtocolError> get_struct(Fields fields, std::uint8_t tag, Decoder&& decode) {
    auto found = detail::find_single(fields, tag, FieldType::Struct, true);
    if (!found) return err(std::move(found.error()));
    return decode((*found)->value);
}

template <class T, class Decoder>
Result<std::optional<T>, ProtocolError> get_optional_struct(Fields fields, std::uint8_t tag,
                                                            Decoder&& decode) {
    auto found = detail::find_single(fields, tag, FieldType::Struct, false);
    if (!found) return err(std::move(found.error()));
    if (*found == nullptr) return std::optional<T>{};
    auto record = decode((*found)->value);
    if (!record) return err(std::move(record.error()));
    return std::optional<T>{std::move(*record)};
}

template <class T, class Decoder>
Result<std::vector<T>, ProtocolError> get_repeated_struct(Fields fields, std::uint8_t tag,
                                                          Decoder&& decode) {
    std::vector<T> out;
    for (const FieldView& view : fields) {
        if (view.tag != tag) continue;
        if (view.type != static_cast<std::uint8_t>(FieldType::Struct)) {
            return err(ProtocolError::WrongType{tag, FieldType::Struct,
                                                static_cast<FieldType>(view.type)});
        }
        auto record = decode(view.value);
        if (!record) return err(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace lorvane::protocol
