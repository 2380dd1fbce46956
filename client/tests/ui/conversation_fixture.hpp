// Conversations for the message view tests: messages at chosen local times (the tests run in
// UTC), preview cache states for image links, and reading styled lines back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/messages.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/term/text.hpp"

namespace lorvane::ui::testing {

inline constexpr std::uint64_t kMinute = 60'000;
inline constexpr std::uint64_t kHour = 60 * kMinute;
inline constexpr std::uint64_t kDay = 24 * kHour;
// 2026-12-17 00:00 UTC, a Thursday.
inline constexpr std::uint64_t kToday = 1'797'465'600'000;

// Local time is UTC while the object lives.
class ScopedUtc {
public:
    ScopedUtc() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~ScopedUtc() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedUtc(const ScopedUtc&) = delete;
    ScopedUtc& operator=(const ScopedUtc&) = delete;

private:
    std::optional<std::string> saved_;
};

inline app::ConversationLine message(std::uint64_t id, std::string author, std::string text,
                                     std::uint64_t ms) {
    return app::ConversationLine::Message{
        apptest::record(id, std::move(author), std::move(text), ms)};
}

// A local line as the App makes it (numbered, at the App's tick: the notices of one test all
// come within one tick), shown at the wall-clock time `ms`.
inline app::ConversationLine notice(app::App& app, std::string text, std::uint64_t ms) {
    app::ConversationLine::Local line = app::make_local_line(app, std::move(text));
    line.unix_ms = ms;
    return line;
}

inline app::StoredMessage& record_of(app::ConversationLine& line) {
    return std::get<app::ConversationLine::Message>(line.value).record;
}

inline images::RgbaImage blank_image(std::uint32_t w, std::uint32_t h) {
    return images::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
}

// Puts the link into the cache as loading; returns its request id.
inline std::uint64_t preview_loading(app::App& app, const std::string& url) {
    auto request = app.images.previews.request(url);
    EXPECT_TRUE(request.ok());
    EXPECT_TRUE(request.value().has_value());
    return request.value()->request_id;
}

inline void preview_still(app::App& app, const std::string& url, std::uint32_t w, std::uint32_t h) {
    const std::uint64_t id = preview_loading(app, url);
    EXPECT_TRUE(app.images.previews.complete(images::ImagePreviewReply{
        url, id, images::DecodedImage{images::DecodedImage::Still{blank_image(w, h)}}}));
}

inline void preview_animated(app::App& app, const std::string& url, std::uint32_t w,
                             std::uint32_t h) {
    const std::uint64_t id = preview_loading(app, url);
    images::Animation animation;
    animation.frames = {std::make_shared<images::RgbaImage>(blank_image(w, h)),
                        std::make_shared<images::RgbaImage>(blank_image(w, h))};
    animation.ends_ms = {100, 200};
    EXPECT_TRUE(app.images.previews.complete(images::ImagePreviewReply{
        url, id, images::DecodedImage{images::DecodedImage::Animated{std::move(animation)}}}));
}

inline void preview_failed(app::App& app, const std::string& url, std::string error) {
    const std::uint64_t id = preview_loading(app, url);
    EXPECT_TRUE(
        app.images.previews.complete(images::ImagePreviewReply{url, id, err(std::move(error))}));
}

inline std::string line_text(const term::Line& line) {
    std::string out;
    for (const auto& span : line.spans)
        out += span.text;
    return out;
}

inline std::vector<std::string> lines_text(const std::vector<term::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        out.push_back(line_text(line));
    return out;
}

// The style of the span that covers byte `offset` of the line's text.
inline term::Style style_at(const term::Line& line, std::size_t offset) {
    for (const auto& span : line.spans) {
        if (offset < span.text.size()) return span.style;
        offset -= span.text.size();
    }
    ADD_FAILURE() << "offset past the line";
    return {};
}

}  // namespace lorvane::ui::testing
