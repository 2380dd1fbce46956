/*
 * Splits a server text into host and port and decides which hosts are acceptable.
 * parse_server_address drives it: it trims the text, picks one of the address forms, then puts the
 * host through the IPv4, IPv6 and host name checks. These judge the text alone, resolve nothing
 * and keep no state. The helpers answer with false or nullopt, and parse_server_address turns each
 * refusal into the one shared error text.
 */
#include "lorvane/config/settings.hpp"

#include <cstddef>

#include "lorvane/common/utf8.hpp"

namespace lorvane::config {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_label_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Removes Unicode White_Space at both ends; `inner_space` tells whether any is left inside.
std::string_view trim(std::string_view text, bool& inner_space) {
    const std::string_view trimmed = trim_white_space(text);
    inner_space = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const Utf8Char ch = decode_utf8(trimmed, pos);
        inner_space = inner_space || is_white_space(ch.cp);
        pos += ch.len;
    }
    return trimmed;
}

// One or more ASCII digits after an optional single "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value stays below 655360 and cannot wrap however long the
        // text is; "00080" still gives 80.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The number of 16-bit groups in "g:g:...", the last piece possibly a dotted IPv4 tail
// (two groups); none when a piece is malformed. An empty text has none.
std::optional<int> count_groups(std::string_view text, bool allow_ipv4_tail) {
    // Either side of "::" may be empty and then adds no groups. An empty piece after a colon is
    // refused below, as in "1:".
    if (text.empty()) return 0;
    int groups = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (colon == std::string_view::npos && allow_ipv4_tail &&
            piece.find('.') != std::string_view::npos) {
            return is_ipv4_address(piece) ? std::optional<int>(groups + 2) : std::nullopt;
        }
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        for (char c : piece) {
            if (!is_hex_digit(c)) return std::nullopt;
        }
        ++groups;
        if (colon == std::string_view::npos) return groups;
        text.remove_prefix(colon + 1);
    }
}

// Each label between dots has 1 to 63 letters, digits or inner hyphens. The 253 limit counts a
// final dot, which is then dropped: "example.org." passes, while "." and "a..b" fail on an empty
// label.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!is_label_char(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

}  // namespace

ServerEndpoint ServerEndpoint::from_config(const ClientConfig& config) {
    return ServerEndpoint{config.server, config.ca_cert, config.port};
}

bool is_ipv4_address(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // The first three numbers need a dot after them and the fourth must have none, so "1.2.3"
        // and "1.2.3.4.5" both fail here.
        if ((part < 3) == (dot == std::string_view::npos)) return false;
        const std::string_view number = text.substr(0, dot);
        // Three digits at most keep value under 1000; "0" passes, "01" does not.
        if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0')) {
            return false;
        }
        unsigned value = 0;
        for (char c : number) {
            if (!is_digit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        if (part < 3) text.remove_prefix(dot + 1);
    }
    return true;
}

bool is_ipv6_address(std::string_view text) {
    // Splits at the first "::"; a second one leaves an empty piece in the tail, which count_groups
    // refuses.
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        const auto groups = count_groups(text, true);
        return groups && *groups == 8;
    }
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    const auto head_groups = count_groups(head, false);
    const auto tail_groups = count_groups(tail, true);
    // "::" stands for at least one group of zeros.
    return head_groups && tail_groups && *head_groups + *tail_groups <= 7;
}

Result<ServerAddress> parse_server_address(std::string_view text, std::uint16_t default_port) {
    const auto refuse = [] { return err(std::string(kServerAddressError)); };
    bool inner_space = false;
    const std::string_view rest = trim(text, inner_space);
    if (rest.empty() || inner_space) return refuse();

    std::string_view host;
    std::optional<std::uint16_t> port = default_port;
    if (rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return refuse();
        host = rest.substr(1, close - 1);
        if (!is_ipv6_address(host)) return refuse();
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refuse();
            port = parse_port(after.substr(1));
        }
    } else if (is_ipv4_address(rest) || is_ipv6_address(rest)) {
        // A bare IPv6 text is taken whole before a colon can mean a port: "::1:6667" is all host
        // and gets the default port.
        host = rest;
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        // Further colons land in the port text and fail there: "a:1:2" leaves "1:2".
        port = parse_port(rest.substr(colon + 1));
    } else {
        host = rest;
    }
    // Zero gets through parse_port and is refused here, as is a default_port of 0 when it is used.
    if (!port || *port == 0) return refuse();
    if (!is_ipv4_address(host) && !is_ipv6_address(host) && !is_host_name(host)) return refuse();
    return ServerAddress{std::string(host), *port};
}

}  // namespace lorvane::config
