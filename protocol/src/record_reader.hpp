// Reading the fields of a sequence that validate_fields has accepted, in place: no field views
// are collected, no byte is checked a second time, and every value goes straight into the
// member that keeps it. The errors, and the order in which they are found, are those of the
// getters of field.hpp: a record reads its tags in ascending order, and the first failing one
// decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/common/big_endian.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::protocol::detail {

// No value: the field was read. Otherwise the error that ends the decoding.
using Fail = std::optional<ProtocolError>;

inline std::size_t value_len(const std::uint8_t* field) {
    return read_be16(field + 2);
}

inline ByteSpan value_of(const std::uint8_t* field) {
    return ByteSpan(field + FIELD_HEADER_LEN, value_len(field));
}

// The fields with tags 1..N of one validated sequence: where each tag first occurs and how
// often, found in one walk. Other tags are ignored, as every reader ignores them.
template <std::size_t N>
class RecordReader {
public:
    explicit RecordReader(ByteSpan validated) : end_(validated.data() + validated.size()) {
        const std::uint8_t* p = validated.data();
        // Validated input has every header and value whole; the bound keeps anything else in
        // range all the same.
        while (end_ - p >= static_cast<std::ptrdiff_t>(FIELD_HEADER_LEN)) {
            const std::size_t next = FIELD_HEADER_LEN + value_len(p);
            if (static_cast<std::size_t>(end_ - p) < next) break;
            const std::uint8_t tag = p[0];
            if (tag >= 1 && tag <= N && count_[tag]++ == 0) first_[tag] = p;
            p += next;
        }
        end_ = p;
    }

    // The one field with `tag`: DuplicateField, MissingField (when required) or WrongType.
    // `field` stays null for an absent optional field.
    Fail single(std::uint8_t tag, FieldType type, bool required, const std::uint8_t*& field) const {
        if (count_[tag] > 1) return ProtocolError::DuplicateField{tag};
        if (count_[tag] == 0) {
            if (required) return ProtocolError::MissingField{tag};
            return std::nullopt;
        }
        field = first_[tag];
        if (field[1] != static_cast<std::uint8_t>(type)) {
            return ProtocolError::WrongType{tag, type, static_cast<FieldType>(field[1])};
        }
        return std::nullopt;
    }

    // A number whose value must fit in sizeof(U) bytes.
    template <class U>
    Fail uint(std::uint8_t tag, U& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Uint, true, field)) return e;
        return read_uint(tag, field, out);
    }

    // An optional number (absent: `out` stays empty).
    Fail optional_u64(std::uint8_t tag, std::optional<std::uint64_t>& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Uint, false, field)) return e;
        if (field == nullptr) return std::nullopt;
        std::uint64_t v = 0;
        read_uint(tag, field, v);
        out = v;
        return std::nullopt;
    }

    Fail boolean(std::uint8_t tag, bool& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Bool, true, field)) return e;
        out = field[FIELD_HEADER_LEN] == 1;
        return std::nullopt;
    }

    Fail str(std::uint8_t tag, std::string& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Str, true, field)) return e;
        assign(out, field);
        return std::nullopt;
    }

    Fail optional_str(std::uint8_t tag, std::optional<std::string>& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Str, false, field)) return e;
        if (field != nullptr) assign(out.emplace(), field);
        return std::nullopt;
    }

    // Straight into wiping storage.
    Fail secret(std::uint8_t tag, SecretString& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Str, true, field)) return e;
        const ByteSpan v = value_of(field);
        out = SecretString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        return std::nullopt;
    }

    // Borrowed from the sequence.
    Fail bytes(std::uint8_t tag, ByteSpan& out) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Bytes, true, field)) return e;
        out = value_of(field);
        return std::nullopt;
    }

    // A nested record, read by `read(ByteSpan, T&)` into `out`.
    template <class T, class Read>
    Fail record(std::uint8_t tag, T& out, Read&& read) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Struct, true, field)) return e;
        return read(value_of(field), out);
    }

    template <class T, class Read>
    Fail optional_record(std::uint8_t tag, std::optional<T>& out, Read&& read) const {
        const std::uint8_t* field = nullptr;
        if (Fail e = single(tag, FieldType::Struct, false, field)) return e;
        if (field == nullptr) return std::nullopt;
        return read(value_of(field), out.emplace());
    }

    // Every field with `tag`, in wire order; the vector is sized once.
    Fail repeated_str(std::uint8_t tag, std::vector<std::string>& out) const {
        return each(tag, FieldType::Str, out,
                    [](const std::uint8_t* field, std::string& item) -> Fail {
                        assign(item, field);
                        return std::nullopt;
                    });
    }

    template <class T, class Read>
    Fail repeated(std::uint8_t tag, std::vector<T>& out, Read&& read) const {
        return each(tag, FieldType::Struct, out,
                    [&read](const std::uint8_t* field, T& item) -> Fail {
                        return read(value_of(field), item);
                    });
    }

private:
    template <class U>
    static Fail read_uint(std::uint8_t tag, const std::uint8_t* field, U& out) {
        const std::size_t width = value_len(field);
        const std::uint64_t v = read_be(field + FIELD_HEADER_LEN, width);
        if constexpr (sizeof(U) < 8) {
            if ((v >> (8 * sizeof(U))) != 0) {
                return ProtocolError::UintOverflow{tag, v, sizeof(U)};
            }
        }
        out = static_cast<U>(v);
        return std::nullopt;
    }

    static void assign(std::string& out, const std::uint8_t* field) {
        out =
            std::string(reinterpret_cast<const char*>(field + FIELD_HEADER_LEN), value_len(field));
    }

    template <class T, class Item>
    Fail each(std::uint8_t tag, FieldType type, std::vector<T>& out, Item&& item) const {
        const std::uint32_t n = count_[tag];
        if (n == 0) return std::nullopt;
        out.reserve(n);
        for (const std::uint8_t* p = first_[tag]; p < end_; p += FIELD_HEADER_LEN + value_len(p)) {
            if (p[0] != tag) continue;
            if (p[1] != static_cast<std::uint8_t>(type)) {
                return ProtocolError::WrongType{tag, type, static_cast<FieldType>(p[1])};
            }
            if (Fail e = item(p, out.emplace_back())) return e;
        }
        return std::nullopt;
    }

    std::array<const std::uint8_t*, N + 1> first_{};
    std::array<std::uint32_t, N + 1> count_{};
    const std::uint8_t* end_;
};

}  // namespace lorvane::protocol::detail
