/*
 * Exercises the field layer of the protocol in both directions. A field is a tag byte, a type
 * byte, a two-byte big-endian length and the value, and a Struct's value is again a sequence of
 * fields. Writers append fields to a payload and leave it as it was on failure. For reading, a
 * validator checks a whole sequence, a splitter turns it into views in wire order, and getters
 * pick views by tag and convert their values. Malformed input is built with the raw byte helpers,
 * since the writers refuse to produce it.
 */
#include "lorvane/protocol/field.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace lorvane::protocol {
namespace {

using namespace test;
using PE = ProtocolError;
using EE = EncodeError;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If
// validation unexpectedly succeeds, the failure is already recorded, and the stand-by Truncated
// only avoids asking a successful result for its error.
ProtocolError validation_error(const Bytes& bytes) {
    auto r = validate_fields(bytes);
    EXPECT_FALSE(r.ok());
    return r.ok() ? ProtocolError(PE::Truncated{}) : r.error();
}

// ---- writers ----

TEST(FieldWriterTest, WritesEachTypeBigEndian) {
    Bytes p;
    ASSERT_TRUE(put_uint(p, 1, 0x0102, 2));
    ASSERT_TRUE(put_bool(p, 2, true));
    ASSERT_TRUE(put_str(p, 3, "hi"));
    ASSERT_TRUE(put_bytes(p, 4, Bytes{0xFF}));
    // The nested field takes 5 bytes (1, 1, 0, 1, 9), which is the length the outer field declares
    // below.
    ASSERT_TRUE(put_struct(p, 5, uint_field(1, 9, 1)));
    // An absent value is a success that writes nothing, so the expected bytes go from tag 5
    // straight to tag 7.
    ASSERT_TRUE(put_optional_u64(p, 6, std::nullopt));
    ASSERT_TRUE(put_optional_u64(p, 7, 5));
    EXPECT_EQ(p, cat({
                     Bytes{1, 1, 0, 2, 0x01, 0x02},
                     Bytes{2, 2, 0, 1, 1},
                     Bytes{3, 3, 0, 2, 'h', 'i'},
                     Bytes{4, 4, 0, 1, 0xFF},
                     Bytes{5, 5, 0, 5, 1, 1, 0, 1, 9},
                     Bytes{7, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5},
                 }));
}

// Widths 1, 2, 4 and 8 are the ones accepted. Width 3 is refused even for the value 1, which would
// fit. Each overflow case uses the first value past its width, such as 256 for one byte.
TEST(FieldWriterTest, UintWidthAndRange) {
    Bytes p;
    EXPECT_EQ(put_uint(p, 1, 1, 3).error(), EncodeError(EE::InvalidUintWidth{3}));
    EXPECT_EQ(put_uint(p, 1, 256, 1).error(), EncodeError(EE::UintOverflow{256, 1}));
    EXPECT_EQ(put_uint(p, 1, 65536, 2).error(), EncodeError(EE::UintOverflow{65536, 2}));
    EXPECT_EQ(put_uint(p, 1, 1ULL << 32, 4).error(), EncodeError(EE::UintOverflow{1ULL << 32, 4}));
    // Width is checked before the value.
    EXPECT_EQ(put_uint(p, 1, 1ULL << 40, 0).error(), EncodeError(EE::InvalidUintWidth{0}));
    // None of the refused writes above may leave a partial field behind.
    EXPECT_TRUE(p.empty());
    // The largest value at the largest width has to pass. A range check that shifted by 8 * width
    // would shift by 64 here, which is undefined for a 64-bit integer.
    ASSERT_TRUE(put_uint(p, 1, UINT64_MAX, 8));
    ASSERT_TRUE(put_uint(p, 2, 255, 1));
    EXPECT_EQ(p, cat({uint_field(1, UINT64_MAX, 8), uint_field(2, 255, 1)}));
}

// The length field has two bytes, so 65535 (0xFF 0xFF) is the longest value. One byte more would
// wrap to a declared length of 0, hence the refusal before anything is written.
TEST(FieldWriterTest, ValueLengthLimit) {
    Bytes p;
    const std::string big(65536, 'x');
    EXPECT_EQ(put_str(p, 1, big).error(), EncodeError(EE::FieldTooLarge{65536}));
    EXPECT_EQ(put_bytes(p, 1, Bytes(65536)).error(), EncodeError(EE::FieldTooLarge{65536}));
    EXPECT_EQ(put_struct(p, 1, Bytes(65536)).error(), EncodeError(EE::FieldTooLarge{65536}));
    EXPECT_TRUE(p.empty());
    ASSERT_TRUE(put_str(p, 1, std::string(65535, 'x')));
    EXPECT_EQ(p.size(), 4u + 65535u);
    EXPECT_EQ(p[2], 0xFF);
    EXPECT_EQ(p[3], 0xFF);
}

// The writer reports one error for any bad content. The validator would call the first case an
// unknown type and the second one truncated; here both become the nested sequence error. Empty
// content is a valid sequence and gives a field of length 0.
TEST(FieldWriterTest, StructMustHoldAValidSequence) {
    Bytes p;
    EXPECT_EQ(put_struct(p, 1, field(1, 9, {})).error(),
              EncodeError(EE::InvalidValue{invalid::kNestedSequence}));
    EXPECT_EQ(put_struct(p, 1, Bytes{1, 1, 0}).error(),
              EncodeError(EE::InvalidValue{invalid::kNestedSequence}));
    EXPECT_TRUE(p.empty());
    ASSERT_TRUE(put_struct(p, 1, {}));
    EXPECT_EQ(p, (Bytes{1, 5, 0, 0}));
}

// The limit applies to the whole frame, which is the payload plus a 6-byte header. A boolean field
// takes 5 bytes, so 1048565 + 5 + 6 = 1048576 is just accepted.
TEST(FieldWriterTest, PayloadLimitCountsTheGrownPayload) {
    Bytes p(1048565);
    ASSERT_TRUE(put_bool(p, 1, true));
    EXPECT_EQ(p.size(), 1048570u);

    // One byte more at the start gives 1048566 + 5 + 6 = 1048577. The error names that frame
    // length, not the payload's.
    Bytes q(1048566);
    EXPECT_EQ(put_bool(q, 1, true).error(), EncodeError(EE::FrameTooLarge{1048577}));
    EXPECT_EQ(q.size(), 1048566u);

    Bytes r(1048560);
    // The field is 4 + 7 = 11 bytes, so the frame would be 1048560 + 11 + 6 = 1048577.
    EXPECT_EQ(put_str(r, 1, "abcdefg").error(), EncodeError(EE::FrameTooLarge{1048577}));
    EXPECT_EQ(put_uint(r, 1, 1, 8).error(), EncodeError(EE::FrameTooLarge{1048578}));
    // This fits, at 1048560 + 8 + 6 = 1048574, although the two larger fields before it were
    // refused: a failed write does not use up any room.
    ASSERT_TRUE(put_uint(r, 1, 1, 4));
    // The length check wins over the payload limit.
    EXPECT_EQ(put_str(r, 1, std::string(65536, 'x')).error(),
              EncodeError(EE::FieldTooLarge{65536}));
}

// ---- validation ----

TEST(ValidateFieldsTest, AcceptsWellFormedSequences) {
    EXPECT_TRUE(validate_fields({}));
    // Covers each integer width, an empty string, empty bytes, an empty Struct and a Struct inside
    // a Struct.
    EXPECT_TRUE(validate_fields(
        cat({uint_field(1, 1, 1), uint_field(2, 1, 2), uint_field(3, 1, 4), uint_field(4, 1, 8),
             bool_field(5, false), str_field(6, ""), field(7, 4, {}), struct_field(8, {}),
             struct_field(9, struct_field(1, str_field(2, "ok")))})));
    // Tags need not be ordered or unique for the validator.
    EXPECT_TRUE(
        validate_fields(cat({str_field(0, "a"), str_field(0, "b"), uint_field(255, 0, 1)})));
}

// Truncation is judged before the type, and a boolean's length before its value. The text cases
// are, in order, an overlong form of NUL, the surrogate U+D800, U+110000 just past the last code
// point, and a three-byte character cut after two bytes. Errors inside a Struct come out
// unchanged, without a mention of the Struct.
TEST(ValidateFieldsTest, ReportsEachMalformation) {
    const std::pair<Bytes, ProtocolError> cases[] = {
        {Bytes{1, 1, 0}, PE::Truncated{}},
        {cat({uint_field(1, 1, 1), Bytes{1, 2, 0}}), PE::Truncated{}},
        {Bytes{1, 3, 0, 5, 'a'}, PE::Truncated{}},
        // A value running past the end is Truncated even with an invalid type byte.
        {Bytes{1, 9, 0, 5, 'a'}, PE::Truncated{}},
        {field(1, 0, {}), PE::UnknownType{0}},
        {field(1, 6, {}), PE::UnknownType{6}},
        {field(1, 1, Bytes(3)), PE::InvalidUintWidth{3}},
        {field(1, 1, Bytes(16)), PE::InvalidUintWidth{16}},
        {field(1, 1, {}), PE::InvalidUintWidth{0}},
        {field(1, 2, Bytes{0, 0}), PE::InvalidValue{invalid::kBoolLength}},
        {field(1, 2, {}), PE::InvalidValue{invalid::kBoolLength}},
        {field(1, 2, Bytes{2}), PE::InvalidBool{2}},
        {field(1, 3, Bytes{0xC0, 0x80}), PE::InvalidUtf8{}},
        {field(1, 3, Bytes{0xED, 0xA0, 0x80}), PE::InvalidUtf8{}},
        {field(1, 3, Bytes{0xF4, 0x90, 0x80, 0x80}), PE::InvalidUtf8{}},
        {field(1, 3, Bytes{'a', 0xE2, 0x82}), PE::InvalidUtf8{}},
        {struct_field(1, Bytes{1, 1, 0}), PE::Truncated{}},
        {struct_field(1, struct_field(2, field(3, 2, Bytes{7}))), PE::InvalidBool{7}},
    };
    for (const auto& [bytes, error] : cases) {
        EXPECT_EQ(validation_error(bytes), error) << error.debug();
    }
}

TEST(ValidateFieldsTest, OuterSequenceIsCheckedBeforeNestedOnes) {
    // Bad field after a Struct holding a bad field: the outer error wins.
    EXPECT_EQ(validation_error(cat({struct_field(1, field(1, 2, Bytes{5})), field(2, 7, {})})),
              ProtocolError(PE::UnknownType{7}));
    // Of two Structs, the second one's contents are examined first.
    EXPECT_EQ(validation_error(
                  cat({struct_field(1, field(1, 2, Bytes{5})), struct_field(2, field(1, 8, {}))})),
              ProtocolError(PE::UnknownType{8}));
}

// Recursion with one call per level would need 16,000 stack frames. Each level adds a 4-byte
// header, so the outermost value is 15,999 * 4 = 63,996 bytes and still fits the two-byte length.
TEST(ValidateFieldsTest, DeepNestingDoesNotRecurse) {
    // 16,000 levels of Structs, each holding only the next one.
    Bytes nested;
    for (int i = 0; i < 16000; ++i)
        nested = struct_field(1, nested);
    EXPECT_TRUE(validate_fields(nested));
}

// ---- split and getters ----

TEST(SplitFieldsTest, ViewsInWireOrder) {
    const Bytes bytes = cat({str_field(2, "b"), uint_field(1, 7, 1), struct_field(3, {})});
    const auto views = split_fields(bytes);
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].tag, 2);
    // The view keeps the type as its raw wire number; 3 is Str, and 5 below is Struct.
    EXPECT_EQ(views[0].type, 3);
    EXPECT_EQ(std::string(views[0].value.begin(), views[0].value.end()), "b");
    EXPECT_EQ(views[1].tag, 1);
    EXPECT_EQ(views[1].value.size(), 1u);
    EXPECT_EQ(views[2].type, 5);
    EXPECT_TRUE(views[2].value.empty());
    EXPECT_TRUE(split_fields({}).empty());
}

// The three kinds of getter treat an absent tag differently: a required one fails with
// MissingField, an optional one succeeds with no value, and a repeated one succeeds with an empty
// list.
TEST(GettersTest, EmptySequence) {
    const Bytes empty;
    const auto f = split_fields(empty);
    EXPECT_EQ(get_u8(f, 1).error(), ProtocolError(PE::MissingField{1}));
    EXPECT_EQ(get_u64(f, 2).error(), ProtocolError(PE::MissingField{2}));
    EXPECT_EQ(get_bool(f, 3).error(), ProtocolError(PE::MissingField{3}));
    EXPECT_EQ(get_str(f, 4).error(), ProtocolError(PE::MissingField{4}));
    EXPECT_EQ(get_bytes(f, 5).error(), ProtocolError(PE::MissingField{5}));
    // The result 1 must never show up, since no field exists to be decoded.
    auto decode = [](ByteSpan) -> Result<int, ProtocolError> { return 1; };
    EXPECT_EQ((get_struct<int>(f, 6, decode).error()), ProtocolError(PE::MissingField{6}));
    ASSERT_TRUE(get_optional_str(f, 1));
    EXPECT_FALSE(get_optional_str(f, 1)->has_value());
    ASSERT_TRUE((get_optional_struct<int>(f, 1, decode)));
    EXPECT_FALSE((get_optional_struct<int>(f, 1, decode))->has_value());
    EXPECT_TRUE(get_repeated_str(f, 1)->empty());
    EXPECT_TRUE((get_repeated_struct<int>(f, 1, decode))->empty());
}

// The value decides, not the width it was sent with: 5 sent in 8 bytes reads as a one-byte number.
// Reading a field does not consume it, so one tag can be read at several widths.
TEST(GettersTest, NumbersAcceptAnyWidthWhoseValueFits) {
    const Bytes bytes = cat({uint_field(1, 5, 8), uint_field(2, 300, 2), uint_field(3, 7, 1),
                             uint_field(4, 4294967296ULL, 8), uint_field(5, 65535, 4),
                             uint_field(6, UINT64_MAX, 8)});
    const auto f = split_fields(bytes);
    EXPECT_EQ(*get_u16(f, 1), 5);
    EXPECT_EQ(*get_u8(f, 1), 5);
    // The width in the error is the getter's (1), not the 2 bytes on the wire.
    EXPECT_EQ(get_u8(f, 2).error(), ProtocolError(PE::UintOverflow{2, 300, 1}));
    EXPECT_EQ(*get_u16(f, 2), 300);
    EXPECT_EQ(*get_u64(f, 3), 7u);
    const auto overflow = get_u32(f, 4).error();
    EXPECT_EQ(overflow, ProtocolError(PE::UintOverflow{4, 4294967296ULL, 4}));
    EXPECT_EQ(overflow.message(), "field 4 does not fit in a 4-byte unsigned integer");
    EXPECT_EQ(*get_u16(f, 5), 65535);
    EXPECT_EQ(*get_u64(f, 6), UINT64_MAX);
}

// The number and the text getter each have one copy of the right type to choose, and still both
// refuse. Checking the type first would give WrongType or accept a copy, depending on the order.
TEST(GettersTest, DuplicateWinsOverEveryOtherCheck) {
    // One copy has the wrong type; the duplicate is reported.
    const Bytes bytes = cat({str_field(1, "x"), uint_field(1, 1, 1)});
    const auto f = split_fields(bytes);
    EXPECT_EQ(get_u64(f, 1).error(), ProtocolError(PE::DuplicateField{1}));
    EXPECT_EQ(get_str(f, 1).error(), ProtocolError(PE::DuplicateField{1}));
    EXPECT_EQ(get_optional_str(f, 1).error(), ProtocolError(PE::DuplicateField{1}));
}

TEST(GettersTest, WrongTypeNamesTagExpectedAndActual) {
    const Bytes bytes = cat({uint_field(3, 1, 1), str_field(4, "x"), str_field(5, "y")});
    const auto f = split_fields(bytes);
    const auto e = get_str(f, 3).error();
    EXPECT_EQ(e, ProtocolError(PE::WrongType{3, FieldType::Str, FieldType::Uint}));
    EXPECT_EQ(e.message(), "field 3 has type Uint, expected Str");
    EXPECT_EQ(get_bool(f, 4).error(),
              ProtocolError(PE::WrongType{4, FieldType::Bool, FieldType::Str}));
    EXPECT_EQ(get_bytes(f, 4).error(),
              ProtocolError(PE::WrongType{4, FieldType::Bytes, FieldType::Str}));
    auto decode = [](ByteSpan) -> Result<int, ProtocolError> { return 1; };
    EXPECT_EQ((get_struct<int>(f, 4, decode).error()),
              ProtocolError(PE::WrongType{4, FieldType::Struct, FieldType::Str}));
    // A repeated getter skips other tags, but not a field with its own tag and another type: that
    // is an error, not an element left out.
    EXPECT_EQ(get_repeated_str(f, 3).error(),
              ProtocolError(PE::WrongType{3, FieldType::Str, FieldType::Uint}));
    EXPECT_EQ((get_repeated_struct<int>(f, 5, decode).error()),
              ProtocolError(PE::WrongType{5, FieldType::Struct, FieldType::Str}));
}

TEST(GettersTest, GettersCheckValuesEvenOnUnvalidatedViews) {
    // Views made by hand (not through validate_fields) still get the type checks.
    const Bytes bad_uint = {1, 2, 3};
    const Bytes bad_bool = {0, 1};
    const Bytes bad_bool_byte = {9};
    const Bytes bad_text = {0xFF};
    // Each view is tag, type number and value. The types are right and only the values are bad, so
    // the errors come from converting the value.
    const FieldView views[] = {
        {1, 1, bad_uint}, {2, 2, bad_bool}, {3, 2, bad_bool_byte}, {4, 3, bad_text}};
    EXPECT_EQ(get_u64(views, 1).error(), ProtocolError(PE::InvalidUintWidth{3}));
    EXPECT_EQ(get_bool(views, 2).error(), ProtocolError(PE::InvalidValue{invalid::kBoolLength}));
    EXPECT_EQ(get_bool(views, 3).error(), ProtocolError(PE::InvalidBool{9}));
    EXPECT_EQ(get_str(views, 4).error(), ProtocolError(PE::InvalidUtf8{}));
    // This function takes a single view with no lookup by tag, and has to make the same UTF-8
    // check.
    EXPECT_EQ(field_view_str(views[3]).error(), ProtocolError(PE::InvalidUtf8{}));
}

TEST(GettersTest, RepeatedFieldsKeepWireOrderAndSkipOtherTags) {
    const Bytes bytes = cat({str_field(2, "a"), uint_field(1, 1, 1), str_field(2, "b"),
                             struct_field(3, uint_field(1, 4, 1)), str_field(2, "c"),
                             struct_field(3, uint_field(1, 5, 2))});
    const auto f = split_fields(bytes);
    EXPECT_EQ(*get_repeated_str(f, 2), (std::vector<std::string>{"a", "b", "c"}));
    // Decodes each element by splitting its bytes again, as a nested record would be. The two
    // elements use widths 1 and 2, which read alike.
    auto decode = [](ByteSpan b) -> Result<std::uint64_t, ProtocolError> {
        const auto inner = split_fields(b);
        return get_u64(inner, 1);
    };
    EXPECT_EQ((*get_repeated_struct<std::uint64_t>(f, 3, decode)),
              (std::vector<std::uint64_t>{4, 5}));
    // The first failing element decides; no partial list.
    auto failing = [](ByteSpan b) -> Result<int, ProtocolError> {
        // The first element is 4 + 1 = 5 bytes and decodes; the second is 4 + 2 = 6 bytes and
        // fails.
        if (b.size() > 5) return err(ProtocolError::MissingField{9});
        return 0;
    };
    EXPECT_EQ((get_repeated_struct<int>(f, 3, failing).error()),
              ProtocolError(PE::MissingField{9}));
}

// The decoder's error arrives as it is, with no outer tag added. For the optional getter, a field
// that is present but does not decode is an error, not an absent value.
TEST(GettersTest, StructPassesTheNestedResultThrough) {
    const Bytes bytes = struct_field(1, str_field(1, "x"));
    const auto f = split_fields(bytes);
    auto decode = [](ByteSpan) -> Result<int, ProtocolError> {
        return err(ProtocolError::InvalidValue{invalid::kChatTarget});
    };
    EXPECT_EQ((get_struct<int>(f, 1, decode).error()),
              ProtocolError(PE::InvalidValue{invalid::kChatTarget}));
    EXPECT_EQ((get_optional_struct<int>(f, 1, decode).error()),
              ProtocolError(PE::InvalidValue{invalid::kChatTarget}));
}

TEST(GettersTest, BoolAndBytes) {
    const Bytes bytes = cat({bool_field(1, true), bool_field(2, false), field(3, 4, Bytes{1, 2})});
    const auto f = split_fields(bytes);
    // The star matters here and below: it reads the boolean itself, whereas the bare result would
    // only tell whether the read succeeded.
    EXPECT_TRUE(*get_bool(f, 1));
    EXPECT_FALSE(*get_bool(f, 2));
    // The two ends come from separate calls, which form one range only if both results refer to
    // the same stored bytes.
    EXPECT_EQ(Bytes(get_bytes(f, 3)->begin(), get_bytes(f, 3)->end()), (Bytes{1, 2}));
}

}  // namespace
}  // namespace lorvane::protocol
