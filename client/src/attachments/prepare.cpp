/*
 * Builds a PreparedAttachment from either kind of source. A GIF link is checked and downloaded,
 * anything else is read on the blocking pool, and both paths then meet in the same size check and
 * decoding. The result keeps the encoded bytes for the upload next to the decoded preview. A
 * failure at any step returns its text and no partial result.
 */
#include "prepare.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "files.hpp"
#include "lorvane/attachments/paths.hpp"
#include "lorvane/common/ascii.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/images/link_policy.hpp"
#include "lorvane/protocol/attachment.hpp"
#include "lorvane/protocol/gif.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::attachments {
namespace {

bool ends_with_gif(std::string_view name) {
    return ascii_iends_with(name, ".gif");
}

// The name and bytes of a local file or clipboard image, read on the blocking pool.
asio::awaitable<Result<LocalAttachment>> read_on_pool(const AttachmentContext& ctx,
                                                      const AttachmentSource& source) {
    auto permit = co_await ctx.blocking_permits.acquire();
    if (!permit) co_return err(std::string(kPreparationUnavailable));
    // The job owns its permit and a copy of the source, so neither depends on this coroutine's
    // frame while a pool thread is using them.
    auto job = runtime::spawn_blocking(*ctx.rt, [source, permit = std::move(*permit)]() mutable {
        return read_local_attachment(source, std::move(permit));
    });
    auto read = co_await job.join();
    // A failed join means the job gave no result at all; an error from the read itself travels
    // inside `*read` and is passed on unchanged below.
    if (!read) co_return err(std::string(kPreparationFailed));
    co_return std::move(*read);
}

// The link, the file name and its ".gif" ending are checked before the download, so a refused
// request causes no network traffic.
asio::awaitable<Result<LocalAttachment>> download_gif(const AttachmentContext& ctx,
                                                      const AttachmentSource::GifLink& gif) {
    if (!protocol::is_allowed_gif_url(gif.url))
        co_return err(std::string(images::link_text::kGifOnly));
    if (auto ok = protocol::check_attachment_filename(gif.file_name); !ok) {
        co_return err(std::move(ok.error()));
    }
    if (!ends_with_gif(gif.file_name)) co_return err(std::string(kGifFileNameRequired));
    auto body = co_await ctx.download(gif.url, std::string(kGifAccept), true);
    if (!body) co_return err(std::move(body.error()));
    if (body->size() > images::MAX_DOWNLOAD_BYTES) {
        co_return err(std::string(images::link_text::kDownloadTooLarge));
    }
    co_return LocalAttachment{gif.file_name, std::move(*body)};
}

}  // namespace

// The length check comes first because the view below always spans six bytes; a shorter buffer
// would be read past its end.
bool has_gif_signature(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kGif87 = "GIF87a";
    constexpr std::string_view kGif89 = "GIF89a";
    if (bytes.size() < kGif87.size()) return false;
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), kGif87.size());
    return head == kGif87 || head == kGif89;
}

asio::awaitable<Result<SharedPrepared>> prepare_attachment(const AttachmentContext& ctx,
                                                           const AttachmentSource& source) {
    const auto* gif = source.get_if<AttachmentSource::GifLink>();
    auto read =
        gif != nullptr ? co_await download_gif(ctx, *gif) : co_await read_on_pool(ctx, source);
    if (!read) co_return err(std::move(read.error()));

    // Applies to both sources and comes before decoding, so empty or oversized input never takes
    // up a decoder.
    if (auto ok = check_attachment_size(read->bytes.size()); !ok) {
        co_return err(std::move(ok.error()));
    }
    // A link's name and address say nothing certain about its content, so the bytes themselves
    // must start like a GIF. Local files skip this check, as they may hold other formats.
    if (gif != nullptr && !has_gif_signature(read->bytes)) co_return err(std::string(kNotAGif));
    // The bytes are not moved here because the upload still needs them; they move into the result
    // only after decoding has succeeded.
    auto decoded = co_await images::decode_image(*ctx.rt, ctx.decode_permits, read->bytes);
    if (!decoded) co_return err(std::move(decoded.error()));

    auto prepared = std::make_shared<PreparedAttachment>();
    prepared->file_name = std::move(read->file_name);
    std::visit(Overloaded{
                   [&](images::DecodedImage::Still& still) {
                       prepared->preview =
                           std::make_shared<const images::RgbaImage>(std::move(still.image));
                   },
                   [&](images::DecodedImage::Animated& animated) {
                       auto animation =
                           std::make_shared<const images::Animation>(std::move(animated.animation));
                       // Must be taken before the next line, which leaves `animation` null.
                       prepared->preview = animation->first_frame();
                       prepared->animation = std::move(animation);
                   },
               },
               decoded->value);
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(read->bytes));
    co_return SharedPrepared(std::move(prepared));
}

}  // namespace lorvane::attachments
