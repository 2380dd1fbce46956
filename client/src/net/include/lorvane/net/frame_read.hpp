// One length-prefixed frame read from a byte stream: the 4-byte length prefix, its bounds checked
// before anything more is read, then the rest into a buffer sized from it, decoded. The side
// connections and the voice authorisation stream read their replies through it; each caller
// gives its own bounds and maps the failures to its own texts.
#pragma once

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "lorvane/common/big_endian.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/frame.hpp"

namespace lorvane::net {

struct FrameReadFailure {
    enum class Kind {
        EndedInPrefix,  // the stream failed or ended inside the 4-byte length prefix
        EndedInBody,    // ... inside the rest of the frame
        BadLength,      // length prefix outside the bounds (nothing more is read)
        BadFrame,       // decode_frame refused the bytes
    };
    Kind kind;
    std::optional<protocol::ProtocolError> frame_error;  // BadFrame: why decode_frame refused
    std::string read_error;  // EndedIn*: what the stream said, when it says anything
};

namespace detail {

// Nothing when an exact read filled its bytes; otherwise what the stream said.
inline std::optional<std::string> read_failure(bool filled) {
    return filled ? std::nullopt : std::optional<std::string>(std::in_place);
}
inline std::optional<std::string> read_failure(Result<void, std::string> read) {
    if (read) return std::nullopt;
    return std::move(read).error();
}

}  // namespace detail

// `read_exact(std::span<std::uint8_t>)` fills the span exactly; its awaitable answers a bool
// (false: it could not) or a Result<void, std::string> (the error says why not).
template <class ReadExact>
asio::awaitable<Result<protocol::Frame, FrameReadFailure>> read_length_prefixed_frame(
    ReadExact read_exact, std::uint32_t min_length, std::uint32_t max_length) {
    using Kind = FrameReadFailure::Kind;
    std::array<std::uint8_t, 4> prefix{};
    if (auto failed = detail::read_failure(co_await read_exact(std::span<std::uint8_t>(prefix)))) {
        co_return err(FrameReadFailure{Kind::EndedInPrefix, std::nullopt, std::move(*failed)});
    }
    const std::uint32_t length = read_be32(prefix.data());
    if (length < min_length || length > max_length) {
        co_return err(FrameReadFailure{Kind::BadLength, std::nullopt, {}});
    }
    protocol::FrameBytes buffer(std::size_t{length} + prefix.size());
    std::copy(prefix.begin(), prefix.end(), buffer.begin());
    if (auto failed =
            detail::read_failure(co_await read_exact(std::span(buffer).subspan(prefix.size())))) {
        co_return err(FrameReadFailure{Kind::EndedInBody, std::nullopt, std::move(*failed)});
    }
    auto frame = protocol::decode_frame(buffer);
    if (!frame) co_return err(FrameReadFailure{Kind::BadFrame, std::move(frame.error()), {}});
    co_return std::move(*frame);
}

}  // namespace lorvane::net
