// Hostile image bytes: decoding must end with an image within the limits or a refusal text,
// never a crash, a hang or an allocation past the limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lorvane/images/decode.hpp"

// No single allocation may pass the decoder limit of 128 MiB (plus slack for bookkeeping):
// libFuzzer reports any larger malloc as a failure.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char limit[] = "-malloc_limit_mb=160";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(limit);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane::images;
    const auto result = decode_image_bytes(std::span<const std::uint8_t>(data, size));
    if (!result.ok()) return 0;
    auto check = [](const RgbaImage& image, std::uint32_t box_w, std::uint32_t box_h) {
        if (image.width < 1 || image.height < 1 || image.width > box_w || image.height > box_h ||
            image.pixels.size() != std::size_t{image.width} * image.height * 4) {
            __builtin_trap();
        }
    };
    if (const auto* still = std::get_if<DecodedImage::Still>(&result->value)) {
        check(still->image, STILL_BOX_WIDTH, STILL_BOX_HEIGHT);
        return 0;
    }
    const Animation& animation = std::get<DecodedImage::Animated>(result->value).animation;
    if (animation.frames.size() < 2 || animation.frames.size() > MAX_GIF_FRAMES ||
        animation.ends_ms.size() != animation.frames.size() ||
        animation.ends_ms.back() > MAX_GIF_PLAY_MS) {
        __builtin_trap();
    }
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < animation.frames.size(); ++i) {
        check(*animation.frames[i], GIF_BOX_WIDTH, GIF_BOX_HEIGHT);
        if (animation.ends_ms[i] < previous + 50) __builtin_trap();
        previous = animation.ends_ms[i];
    }
    return 0;
}
