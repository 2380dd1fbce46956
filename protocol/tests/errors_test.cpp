/*
 * Pins the text of the protocol's error types, which tests elsewhere compare and print. Each error
 * wraps a variant whose alternatives carry the details, and offers a readable message and a debug
 * form that names the alternative and its values. Streaming an error gives the debug form. The
 * tables go through the alternatives with exact strings, and further tests fix the variant's order
 * and size, equality, and the names of the field types.
 */
#include "lorvane/protocol/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lorvane::protocol {
namespace {

using PE = ProtocolError;
using EE = EncodeError;

// Holds the wrapping error type, so each row can name a bare alternative and let it convert.
struct ProtocolCase {
    ProtocolError error;
    std::string message;
    std::string debug;
};

// The two forms write numbers differently. For type bytes, boolean bytes and opcodes the message
// uses upper-case hex padded to the full width, while the debug form uses decimal: opcode 0x0A01
// reads "0x0A01" in one and 2561 (10 * 256 + 1) in the other. Lengths, tags and widths are decimal
// in both.
TEST(ProtocolErrorTest, EveryVariantHasItsExactTextAndDebugForm) {
    const ProtocolCase cases[] = {
        {PE::Truncated{}, "truncated frame or field", "Truncated"},
        {PE::InvalidFrameLength{5}, "frame length 5 is smaller than the 6-byte header",
         "InvalidFrameLength(5)"},
        {PE::FrameTooLarge{1048577}, "frame length 1048577 exceeds the protocol limit",
         "FrameTooLarge(1048577)"},
        {PE::TrailingBytes{}, "trailing bytes after the frame", "TrailingBytes"},
        {PE::UnknownType{10}, "unknown field type 0x0A", "UnknownType(10)"},
        {PE::UnknownType{0}, "unknown field type 0x00", "UnknownType(0)"},
        {PE::UnknownType{255}, "unknown field type 0xFF", "UnknownType(255)"},
        {PE::InvalidUintWidth{3}, "invalid unsigned integer width 3", "InvalidUintWidth(3)"},
        {PE::InvalidBool{2}, "invalid boolean byte 0x02", "InvalidBool(2)"},
        {PE::InvalidBool{0xAB}, "invalid boolean byte 0xAB", "InvalidBool(171)"},
        {PE::InvalidUtf8{}, "invalid UTF-8 string", "InvalidUtf8"},
        {PE::MissingField{4}, "required field 4 is missing", "MissingField(4)"},
        {PE::DuplicateField{255}, "scalar field 255 is repeated", "DuplicateField(255)"},
        {PE::WrongType{3, FieldType::Str, FieldType::Uint}, "field 3 has type Uint, expected Str",
         "WrongType { tag: 3, expected: Str, actual: Uint }"},
        {PE::UintOverflow{4, 4294967296ULL, 4}, "field 4 does not fit in a 4-byte unsigned integer",
         "UintOverflow { tag: 4, value: 4294967296, width: 4 }"},
        {PE::UnknownOpcode{0x0a01}, "unknown opcode 0x0A01", "UnknownOpcode(2561)"},
        {PE::UnknownOpcode{0x0009}, "unknown opcode 0x0009", "UnknownOpcode(9)"},
        {PE::InvalidValue{invalid::kChatTarget},
         "invalid field value: chat target must contain exactly one room id or peer",
         "InvalidValue(\"chat target must contain exactly one room id or peer\")"},
        {PE::BufferPoisoned{}, "frame buffer cannot continue after a framing error",
         "BufferPoisoned"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Streaming must match the debug form, not the message.
        std::ostringstream out;
        out << c.error;
        EXPECT_EQ(out.str(), c.debug);
    }
}

// Looks only at the position of each alternative, so the empty braces with zeroed details are
// enough. Index 14 is the last of 15; an alternative added anywhere changes the count, and one
// added before a checked position also shifts its index.
TEST(ProtocolErrorTest, VariantOrderIsFixed) {
    EXPECT_EQ(ProtocolError(PE::Truncated{}).value.index(), 0u);
    EXPECT_EQ(ProtocolError(PE::UnknownType{}).value.index(), 4u);
    EXPECT_EQ(ProtocolError(PE::WrongType{}).value.index(), 10u);
    EXPECT_EQ(ProtocolError(PE::BufferPoisoned{}).value.index(), 14u);
    EXPECT_EQ(std::variant_size_v<ProtocolError::Value>, 15u);
}

TEST(ProtocolErrorTest, InvalidValueComparesText) {
    // Texts equal by content compare equal, whatever their storage.
    static const char copy[] = "invalid GIF hit";
    // The local array has its own storage, so this fails if equality compares addresses instead of
    // characters.
    EXPECT_EQ(ProtocolError(PE::InvalidValue{invalid::kGifHit}),
              ProtocolError(PE::InvalidValue{copy}));
    EXPECT_NE(ProtocolError(PE::InvalidValue{invalid::kGifHit}),
              ProtocolError(PE::InvalidValue{invalid::kGifQuery}));
    // The detail is 1 on both sides; the alternative alone makes them differ.
    EXPECT_NE(ProtocolError(PE::MissingField{1}), ProtocolError(PE::DuplicateField{1}));
}

// The decoding and the encoding error put the same prefix before the same text, so each row is
// checked against both types.
TEST(ProtocolErrorTest, StaticInvalidValueTexts) {
    const std::pair<std::string_view, const char*> texts[] = {
        {invalid::kBoolLength, "invalid field value: boolean length must be one byte"},
        {invalid::kNestedSequence, "invalid field value: invalid nested field sequence"},
        {invalid::kTooManyGifResults, "invalid field value: too many GIF results"},
        {invalid::kGifQuery, "invalid field value: invalid GIF query"},
        {invalid::kGifHit, "invalid field value: invalid GIF hit"},
        {invalid::kVoicePacket, "invalid field value: invalid voice packet"},
        {invalid::kVoiceMagic, "invalid field value: invalid voice magic"},
    };
    for (const auto& [text, message] : texts) {
        EXPECT_EQ(ProtocolError(PE::InvalidValue{text}).message(), message);
        EXPECT_EQ(EncodeError(EE::InvalidValue{text}).message(), message);
    }
}

// Encoding errors carry less than their decoding counterparts: overflow has a value and a width
// but no tag, and its message mentions only the width. The value 256 therefore shows up in the
// debug form alone. The length 65536 is one more than the 65535 that a two-byte length can hold.
TEST(EncodeErrorTest, EveryVariantHasItsExactTextAndDebugForm) {
    const std::tuple<EncodeError, std::string, std::string> cases[] = {
        {EE::FieldTooLarge{65536}, "field length 65536 exceeds 65535 bytes",
         "FieldTooLarge { len: 65536 }"},
        {EE::FrameTooLarge{1048577}, "frame length 1048577 exceeds the protocol limit",
         "FrameTooLarge { len: 1048577 }"},
        {EE::InvalidUintWidth{3}, "invalid unsigned integer width 3", "InvalidUintWidth(3)"},
        {EE::UintOverflow{256, 1}, "value does not fit in a 1-byte unsigned integer",
         "UintOverflow { value: 256, width: 1 }"},
        {EE::InvalidValue{invalid::kVoicePacket}, "invalid field value: invalid voice packet",
         "InvalidValue(\"invalid voice packet\")"},
    };
    for (const auto& [error, message, debug] : cases) {
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.debug(), debug);
    }
    // Equals the number of rows above. A sixth alternative fails here until the count is changed,
    // which is the moment to give it a row too.
    EXPECT_EQ(std::variant_size_v<EncodeError::Value>, 5u);
}

// Covers both ways to the name, the function and the stream operator. A scoped enum has no stream
// output of its own, so the second part needs that operator to exist.
TEST(FieldTypeTest, NamesPrintByName) {
    EXPECT_EQ(field_type_name(FieldType::Uint), "Uint");
    EXPECT_EQ(field_type_name(FieldType::Bool), "Bool");
    EXPECT_EQ(field_type_name(FieldType::Str), "Str");
    EXPECT_EQ(field_type_name(FieldType::Bytes), "Bytes");
    EXPECT_EQ(field_type_name(FieldType::Struct), "Struct");
    std::ostringstream out;
    out << FieldType::Struct;
    EXPECT_EQ(out.str(), "Struct");
}

}  // namespace
}  // namespace lorvane::protocol
