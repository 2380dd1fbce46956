// Error values of the wire protocol: ProtocolError for decoding, EncodeError for encoding.
#pragma once

#include "lorvane/common/variant.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lorvane::protocol {

// The wire type code of a field.
enum class FieldType : std::uint8_t {
    // The numbers are the type byte of the field layout on the wire, so renumbering one breaks
    // every peer. They start at 1, which keeps a default FieldView, whose type is 0, from looking
    // like a valid field.
    Uint = 1,
    Bool = 2,
    Str = 3,
    Bytes = 4,
    Struct = 5,
};

// "Uint", "Bool", ...; the raw code in decimal for a value outside the five.
std::string field_type_name(FieldType type);
// A scoped enum has no implicit conversion to an integer, so streaming a FieldType would not
// compile without this overload.
std::ostream& operator<<(std::ostream& out, FieldType type);

// Decoding errors; `message()` gives the fixed display text.
struct ProtocolError : VariantAccess<ProtocolError> {
    // Even an alternative without data needs its own equality: std::variant can be compared with
    // == only if each of its alternatives can.
    struct Truncated {
        bool operator==(const Truncated&) const = default;
    };
    struct InvalidFrameLength {
        std::uint32_t length = 0;
        bool operator==(const InvalidFrameLength&) const = default;
    };
    struct FrameTooLarge {
        std::uint32_t length = 0;
        bool operator==(const FrameTooLarge&) const = default;
    };
    struct TrailingBytes {
        bool operator==(const TrailingBytes&) const = default;
    };
    struct UnknownType {
        std::uint8_t type = 0;
        bool operator==(const UnknownType&) const = default;
    };
    struct InvalidUintWidth {
        std::size_t width = 0;
        bool operator==(const InvalidUintWidth&) const = default;
    };
    struct InvalidBool {
        std::uint8_t byte = 0;
        bool operator==(const InvalidBool&) const = default;
    };
    struct InvalidUtf8 {
        bool operator==(const InvalidUtf8&) const = default;
    };
    struct MissingField {
        std::uint8_t tag = 0;
        bool operator==(const MissingField&) const = default;
    };
    struct DuplicateField {
        std::uint8_t tag = 0;
        bool operator==(const DuplicateField&) const = default;
    };
    // The type byte comes straight from the payload: get_repeated_struct casts view.type to
    // FieldType without a range check. The enum's fixed underlying type makes that cast well
    // defined for any byte, so `actual` can hold a value that is none of the five enumerators. A
    // Str field under a tag read as Struct gives expected Struct (5), actual Str (3).
    struct WrongType {
        std::uint8_t tag = 0;
        FieldType expected = FieldType::Uint;
        FieldType actual = FieldType::Uint;
        bool operator==(const WrongType&) const = default;
    };
    struct UintOverflow {
        std::uint8_t tag = 0;
        std::uint64_t value = 0;
        std::size_t width = 0;
        bool operator==(const UintOverflow&) const = default;
    };
    struct UnknownOpcode {
        std::uint16_t opcode = 0;
        bool operator==(const UnknownOpcode&) const = default;
    };
    // Carries one of the static texts below (never an owned string).
    struct InvalidValue {
        // Only a pointer and a length are kept, so the characters must outlive every copy of the
        // error; a view of a local std::string would dangle once the function returns. Equality
        // compares the characters, not the addresses.
        std::string_view text;
        bool operator==(const InvalidValue&) const = default;
    };
    struct BufferPoisoned {
        bool operator==(const BufferPoisoned&) const = default;
    };

    using Value =
        std::variant<Truncated, InvalidFrameLength, FrameTooLarge, TrailingBytes, UnknownType,
                     InvalidUintWidth, InvalidBool, InvalidUtf8, MissingField, DuplicateField,
                     WrongType, UintOverflow, UnknownOpcode, InvalidValue, BufferPoisoned>;

    // The constructor below suppresses the implicit default constructor, so an error cannot exist
    // without a chosen alternative.
    Value value;

    // Left implicit so that a bare alternative converts to the error type, as when
    // get_repeated_struct passes a WrongType to err(). The constraint matters for copying: an
    // unconstrained V&& would be a better match than the copy constructor for a non-const
    // ProtocolError.
    template <AlternativeOf<Value> V>
    ProtocolError(V&& v) : value(std::forward<V>(v)) {}

    // The display text, for example "unknown field type 0x0A".
    std::string message() const;
    // The variant name and its data, for example "WrongType { tag: 3, expected: Str, actual: Uint
    // }".
    std::string debug() const;

    // Variants are equal when they hold the same alternative with equal data: MissingField{3}
    // differs from DuplicateField{3} although both carry tag 3.
    bool operator==(const ProtocolError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProtocolError& error);

// Encoding errors; `message()` gives the fixed display text.
struct EncodeError : VariantAccess<EncodeError> {
    // `len` is a size_t because the rejected length may not fit the u16 length of a field header,
    // which ends at 65535; 70000, for instance, must still be reportable.
    struct FieldTooLarge {
        std::size_t len = 0;
        bool operator==(const FieldTooLarge&) const = default;
    };
    // Wider than the uint32_t of ProtocolError::FrameTooLarge: here the length comes from data in
    // memory, not from a four-byte prefix.
    struct FrameTooLarge {
        std::size_t len = 0;
        bool operator==(const FrameTooLarge&) const = default;
    };
    struct InvalidUintWidth {
        std::size_t width = 0;
        bool operator==(const InvalidUintWidth&) const = default;
    };
    struct UintOverflow {
        std::uint64_t value = 0;
        std::size_t width = 0;
        bool operator==(const UintOverflow&) const = default;
    };
    // A type distinct from ProtocolError::InvalidValue, although both carry a text, so an encoding
    // failure cannot be passed on as a decoding failure without an explicit translation. The same
    // lifetime rule holds for the view.
    struct InvalidValue {
        std::string_view text;
        bool operator==(const InvalidValue&) const = default;
    };

    using Value =
        std::variant<FieldTooLarge, FrameTooLarge, InvalidUintWidth, UintOverflow, InvalidValue>;

    Value value;

    // Implicit and constrained for the same reasons as the constructor of ProtocolError.
    template <AlternativeOf<Value> V>
    EncodeError(V&& v) : value(std::forward<V>(v)) {}

    std::string message() const;
    std::string debug() const;

    bool operator==(const EncodeError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EncodeError& error);

// The static texts carried by InvalidValue in this library.
namespace invalid {
// These views point at string literals, which last for the whole run, so an InvalidValue may carry
// one without owning it.
inline constexpr std::string_view kBoolLength = "boolean length must be one byte";
inline constexpr std::string_view kNestedSequence = "invalid nested field sequence";
inline constexpr std::string_view kChatTarget =
    "chat target must contain exactly one room id or peer";
inline constexpr std::string_view kTooManyGifResults = "too many GIF results";
inline constexpr std::string_view kGifQuery = "invalid GIF query";
inline constexpr std::string_view kGifHit = "invalid GIF hit";
inline constexpr std::string_view kVoicePacket = "invalid voice packet";
inline constexpr std::string_view kVoiceMagic = "invalid voice magic";
}  // namespace invalid

}  // namespace lorvane::protocol
