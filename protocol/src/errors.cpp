/*
 * Turns field types and the two protocol error variants into text. Both error types have two
 * renderings: message() gives a sentence for a reader, while debug() gives the alternative's name
 * with its raw values, and the stream operators print the debug form. Both visit the `value`
 * variant with one lambda per alternative, so an alternative added without its lambda stops the
 * build instead of printing nothing. Wording common to decode and encode errors comes from the
 * helpers in the unnamed namespace, which keeps the two in step.
 */
#include "lorvane/protocol/errors.hpp"

#include <cstdio>

namespace lorvane::protocol {
namespace {

// The `*` takes the minimum digit count from `digits`: hex(31, 2) gives 0x1F and hex(31, 4) gives
// 0x001F. A value with more digits is printed in full, not cut. The buffer has room for the
// prefix, the eight digits of a 32-bit value and the terminator, and snprintf would truncate
// rather than write past it.
std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

// Texts shared by both error types.
std::string frame_too_large_text(std::uint64_t length) {
    return "frame length " + std::to_string(length) + " exceeds the protocol limit";
}

std::string uint_width_text(std::size_t width) {
    return "invalid unsigned integer width " + std::to_string(width);
}

std::string invalid_value_text(std::string_view text) {
    // The view is copied into a std::string first because a string literal and a std::string_view
    // cannot be joined with `+`.
    return "invalid field value: " + std::string(text);
}

}  // namespace

// A value that matches no enumerator comes back as its decimal number. That case is reachable:
// find_single and get_repeated_str cast the raw type byte of a field to FieldType when they build
// a WrongType error. Leaving out a default label lets compilers that warn about unhandled
// enumerators point here when one is added.
std::string field_type_name(FieldType type) {
    switch (type) {
        case FieldType::Uint:
            return "Uint";
        case FieldType::Bool:
            return "Bool";
        case FieldType::Str:
            return "Str";
        case FieldType::Bytes:
            return "Bytes";
        case FieldType::Struct:
            return "Struct";
    }
    return std::to_string(static_cast<unsigned>(type));
}

std::ostream& operator<<(std::ostream& out, FieldType type) {
    return out << field_type_name(type);
}

std::string ProtocolError::message() const {
    using E = ProtocolError;
    return std::visit(
        Overloaded{
            [](const E::Truncated&) -> std::string { return "truncated frame or field"; },
            [](const E::InvalidFrameLength& e) -> std::string {
                // The length field counts the bytes after itself. Opcode (2) and request id (4)
                // make 6, so a frame with an empty payload announces 6 and a smaller number cannot
                // cover them.
                return "frame length " + std::to_string(e.length) +
                       " is smaller than the 6-byte header";
            },
            [](const E::FrameTooLarge& e) -> std::string { return frame_too_large_text(e.length); },
            [](const E::TrailingBytes&) -> std::string { return "trailing bytes after the frame"; },
            [](const E::UnknownType& e) -> std::string {
                // Two digits match a one-byte value: type 7 reads 0x07 here but 7 in debug().
                return "unknown field type " + hex(e.type, 2);
            },
            [](const E::InvalidUintWidth& e) -> std::string { return uint_width_text(e.width); },
            [](const E::InvalidBool& e) -> std::string {
                return "invalid boolean byte " + hex(e.byte, 2);
            },
            [](const E::InvalidUtf8&) -> std::string { return "invalid UTF-8 string"; },
            [](const E::MissingField& e) -> std::string {
                return "required field " + std::to_string(e.tag) + " is missing";
            },
            [](const E::DuplicateField& e) -> std::string {
                return "scalar field " + std::to_string(e.tag) + " is repeated";
            },
            [](const E::WrongType& e) -> std::string {
                return "field " + std::to_string(e.tag) + " has type " + field_type_name(e.actual) +
                       ", expected " + field_type_name(e.expected);
            },
            [](const E::UintOverflow& e) -> std::string {
                // The width is the one the getter asked for, not the one in the payload. The value
                // itself appears only in debug().
                return "field " + std::to_string(e.tag) + " does not fit in a " +
                       std::to_string(e.width) + "-byte unsigned integer";
            },
            [](const E::UnknownOpcode& e) -> std::string {
                // Four digits because an opcode takes two bytes in the frame header.
                return "unknown opcode " + hex(e.opcode, 4);
            },
            [](const E::InvalidValue& e) -> std::string { return invalid_value_text(e.text); },
            [](const E::BufferPoisoned&) -> std::string {
                // FrameDecoder gives this for each push after the one that hit a bad length. The
                // cause itself was returned once, by that earlier push, so a caller that wants to
                // report it must keep it.
                return "frame buffer cannot continue after a framing error";
            },
        },
        value);
}

// Numbers are decimal throughout, unlike the hex in message(): opcode 0x0102 is printed as
// UnknownOpcode(258).
std::string ProtocolError::debug() const {
    using E = ProtocolError;
    return std::visit(Overloaded{
                          [](const E::Truncated&) -> std::string { return "Truncated"; },
                          [](const E::InvalidFrameLength& e) -> std::string {
                              return "InvalidFrameLength(" + std::to_string(e.length) + ")";
                          },
                          [](const E::FrameTooLarge& e) -> std::string {
                              return "FrameTooLarge(" + std::to_string(e.length) + ")";
                          },
                          [](const E::TrailingBytes&) -> std::string { return "TrailingBytes"; },
                          [](const E::UnknownType& e) -> std::string {
                              // std::to_string works on integers, so a byte comes out as a number
                              // here, where streaming the byte directly would print a character.
                              return "UnknownType(" + std::to_string(e.type) + ")";
                          },
                          [](const E::InvalidUintWidth& e) -> std::string {
                              return "InvalidUintWidth(" + std::to_string(e.width) + ")";
                          },
                          [](const E::InvalidBool& e) -> std::string {
                              return "InvalidBool(" + std::to_string(e.byte) + ")";
                          },
                          [](const E::InvalidUtf8&) -> std::string { return "InvalidUtf8"; },
                          [](const E::MissingField& e) -> std::string {
                              return "MissingField(" + std::to_string(e.tag) + ")";
                          },
                          [](const E::DuplicateField& e) -> std::string {
                              return "DuplicateField(" + std::to_string(e.tag) + ")";
                          },
                          [](const E::WrongType& e) -> std::string {
                              // Expected comes before actual here, the reverse of the sentence in
                              // message().
                              return "WrongType { tag: " + std::to_string(e.tag) +
                                     ", expected: " + field_type_name(e.expected) +
                                     ", actual: " + field_type_name(e.actual) + " }";
                          },
                          [](const E::UintOverflow& e) -> std::string {
                              return "UintOverflow { tag: " + std::to_string(e.tag) +
                                     ", value: " + std::to_string(e.value) +
                                     ", width: " + std::to_string(e.width) + " }";
                          },
                          [](const E::UnknownOpcode& e) -> std::string {
                              return "UnknownOpcode(" + std::to_string(e.opcode) + ")";
                          },
                          [](const E::InvalidValue& e) -> std::string {
                              return "InvalidValue(\"" + std::string(e.text) + "\")";
                          },
                          [](const E::BufferPoisoned&) -> std::string { return "BufferPoisoned"; },
                      },
                      value);
}

// Streams the variant form, so output built with `<<` shows names and raw values. Text meant for
// people has to call message() explicitly.
std::ostream& operator<<(std::ostream& out, const ProtocolError& error) {
    return out << error.debug();
}

std::string EncodeError::message() const {
    using E = EncodeError;
    return std::visit(
        Overloaded{
            [](const E::FieldTooLarge& e) -> std::string {
                // The field header keeps the value length in two bytes, so 65535 is the largest
                // length it can express.
                return "field length " + std::to_string(e.len) + " exceeds 65535 bytes";
            },
            [](const E::FrameTooLarge& e) -> std::string { return frame_too_large_text(e.len); },
            [](const E::InvalidUintWidth& e) -> std::string { return uint_width_text(e.width); },
            [](const E::UintOverflow& e) -> std::string {
                // No tag can be named here: this error carries only the value and the width,
                // unlike its ProtocolError counterpart.
                return "value does not fit in a " + std::to_string(e.width) +
                       "-byte unsigned integer";
            },
            [](const E::InvalidValue& e) -> std::string { return invalid_value_text(e.text); },
        },
        value);
}

std::string EncodeError::debug() const {
    using E = EncodeError;
    return std::visit(Overloaded{
                          [](const E::FieldTooLarge& e) -> std::string {
                              return "FieldTooLarge { len: " + std::to_string(e.len) + " }";
                          },
                          [](const E::FrameTooLarge& e) -> std::string {
                              // This is the length the frame header would announce, not the
                              // payload size: write_field and encode_frame both add the 6 bytes of
                              // opcode and request id before filling it in. A payload of 100 bytes
                              // would count as 106.
                              return "FrameTooLarge { len: " + std::to_string(e.len) + " }";
                          },
                          [](const E::InvalidUintWidth& e) -> std::string {
                              return "InvalidUintWidth(" + std::to_string(e.width) + ")";
                          },
                          [](const E::UintOverflow& e) -> std::string {
                              // The rejected value is included here although message() omits it.
                              return "UintOverflow { value: " + std::to_string(e.value) +
                                     ", width: " + std::to_string(e.width) + " }";
                          },
                          [](const E::InvalidValue& e) -> std::string {
                              return "InvalidValue(\"" + std::string(e.text) + "\")";
                          },
                      },
                      value);
}

std::ostream& operator<<(std::ostream& out, const EncodeError& error) {
    return out << error.debug();
}

}  // namespace lorvane::protocol
