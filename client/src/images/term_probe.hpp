// The terminal's answers to the capability query, parsed byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lorvane/images/renderer.hpp"

namespace lorvane::images {

struct CapabilityResponse {
    struct KittyAcknowledged {};
    struct SixelListed {};
    struct ReportedCellSize {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    struct Status {};
    // A complete answer that tells nothing (a kitty error, attributes without sixel, ...).
    struct Other {};
    using Value = std::variant<KittyAcknowledged, SixelListed, ReportedCellSize, Status, Other>;
    Value value;
};

// Yields a response each time a byte completes an answer. Bytes outside an answer, and
// answers longer than the parser keeps, are dropped.
class CapabilityReplyParser {
public:
    static constexpr std::size_t kMaxAnswer = 1024;

    std::optional<CapabilityResponse> push(std::uint8_t byte);

private:
    std::optional<CapabilityResponse> classify() const;

    std::string buf_;
};

}  // namespace lorvane::images
