// The painter: per-link encodings drawn into the frame, the cache of recent encodings, the
// animation clocks and the "image-encoder" thread.
#include "lorvane/images/renderer.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "encoders/encoders.hpp"
#include "lorvane/common/variant.hpp"

namespace lorvane::images {

namespace {

// Tests against max - b, which cannot wrap, before adding. The result sticks at the maximum, so a
// huge cost cannot wrap round and look cheap to the cache limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The check divides instead of multiplying, so it cannot overflow itself; a == 0 is excluded
    // first because it would be the divisor.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Four times the pixel bytes plus 256 per cell of the area.
std::uint64_t encoding_cost(const RgbaImage& image, AreaSize area) {
    // For 40000 pixel bytes in a 10x5 area this is 160000 + 12800 = 172800.
    return saturating_add(saturating_mul(4, image.byte_size()),
                          saturating_mul(256, std::uint64_t(area.width) * area.height));
}

// True only when r lies entirely in outer. Shared edges count as inside: x = 70 with width 10 fits
// a buffer 80 wide, since 80 <= 80.
bool inside(const term::Rect& outer, const term::Rect& r) {
    return r.x >= outer.x && r.y >= outer.y &&
           std::uint32_t(r.x) + r.width <= std::uint32_t(outer.x) + outer.width &&
           std::uint32_t(r.y) + r.height <= std::uint32_t(outer.y) + outer.height;
}

// A link counts as kept while its preview holds a picture or a draft offers one. Any other preview
// state is not a final no, because the draft is still asked.
bool kept(const ImageSources& sources, std::string_view url) {
    if (const PreviewState* s = sources.preview(url)) {
        if (s->is<PreviewState::Still>() || s->is<PreviewState::Animated>()) return true;
    }
    return sources.draft_preview(url).has_value();
}

}  // namespace

// Returns false when the thread cannot be created. The thread is detached, so nothing joins it,
// and it ends through its queues, as the loop in image_encoder_thread shows.
bool start_encoder_thread(EncoderThreadArgs args) {
    try {
        std::thread t([a = std::move(args)]() mutable {
            // Linux limits thread names to 15 characters; this one has 13.
            pthread_setname_np(pthread_self(), "image-encoder");
            image_encoder_thread(std::move(a));
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Handles one request at a time and answers each with one reply. It returns when no further
// request can come or when a reply can no longer be delivered.
void image_encoder_thread(EncoderThreadArgs args) {
    const TermEncoder main_encoder(args.method, args.cell_size);
    const TermEncoder fallback(ImageMethod::Halfblocks, args.cell_size);
    for (;;) {
        std::optional<EncodeRequest> req = args.requests.receive_blocking();
        if (!req) return;
        const std::uint32_t id = kitty_id_for(req->generation);
        std::optional<Encoding> e = main_encoder.encode(*req->image, req->area_size, id);
        // When the chosen method yields nothing, half blocks are tried. If they fail too, the
        // reply carries a null encoding, which begin_frame turns into the Failed state.
        if (!e) e = fallback.encode(*req->image, req->area_size, id);
        EncodeReply reply{std::move(req->url), req->generation,
                          e ? std::make_shared<const Encoding>(std::move(*e)) : nullptr};
        if (!args.replies.send_blocking(std::move(reply))) return;
    }
}

// Dropping the link gives up the renderer's ends of both queues, which is what ends the thread's
// loop. Clearing the flag lets the next render_still try to start a thread again, even after a
// failed start.
void ImageRenderer::stop_encoder() {
    encoder_.reset();
    encoder_unavailable_ = false;
}

void ImageRenderer::prune(const ImageSources& sources) {
    std::erase_if(entries_, [&](const auto& kv) { return !kept(sources, kv.first); });
    std::erase_if(encoded_lru_, [&](const EncodedLruItem& item) {
        // The cache holds its images weakly, so it does not keep them alive. Once an image is
        // gone, its encoding can never match a lookup again.
        return item.image.expired() || !kept(sources, item.url);
    });
    std::erase_if(playbacks_, [&](const auto& kv) { return !kept(sources, kv.first); });
    // With no entries left there is nothing to encode and no reply that would be used, so the
    // thread can go. A later render_still starts a new one.
    if (entries_.empty()) stop_encoder();
}

// Call before drawing a frame, with end_frame after it. It advances the frame number that entries
// and playbacks are stamped with, and takes in finished encodings so that this frame can draw
// them.
void ImageRenderer::begin_frame() {
    if (probe_ && rt_->now() >= probe_deadline_) finish_capability_probe();
    ++frame_number_;
    kitty_drawn_.clear();
    if (encoder_) {
        // Takes whatever replies are ready without waiting, so a slow encoder does not hold up the
        // frame.
        for (;;) {
            auto r = encoder_->replies.try_receive();
            if (!r) break;
            EncodeReply& reply = *r;
            auto it = entries_.find(reply.url);
            // A reply may be late: if the entry for generation 7 was replaced by generation 8
            // meanwhile, the encoding for 7 is dropped here.
            if (it == entries_.end() || it->second.generation != reply.generation) continue;
            EncodedEntry& entry = it->second;
            if (reply.encoded) {
                // The cache shares the encoding with the entry, so this has to come before
                // reply.encoded is moved away below.
                encoded_lru_.push_back(EncodedLruItem{reply.url, entry.image, reply.encoded,
                                                      encoding_cost(*entry.image, entry.area_size),
                                                      entry.area_size});
                entry.previous.reset();
                entry.state = EncodedState::Ready;
                entry.encoded = std::move(reply.encoded);
            } else {
                entry.state = EncodedState::Failed;
            }
        }
    }
    trim_encoded_lru();
}

// Evicts from the front, the least recently used end, because render_still moves each hit to the
// back. An entry that is still drawing an evicted encoding keeps its own shared reference.
void ImageRenderer::trim_encoded_lru() {
    std::uint64_t total = 0;
    for (const auto& item : encoded_lru_)
        total = saturating_add(total, item.cost);
    while (!encoded_lru_.empty() &&
           (encoded_lru_.size() > kMaxEncodedLruItems || total > kMaxEncodedLruCost)) {
        // The total may have been capped at the maximum and so be less than the real sum; min
        // keeps the subtraction from wrapping below zero.
        total -= std::min(total, encoded_lru_.front().cost);
        encoded_lru_.pop_front();
    }
}

// Returns false in one case: the encoding is still outstanding and there is no earlier picture to
// draw instead. Calls that are skipped, for instance because the image is null or the area leaves
// the buffer, return true.
bool ImageRenderer::render_still(term::Buffer& buf, std::string_view url, const SharedImage& image,
                                 term::Rect area) {
    if (!enabled_ || area.empty() || !inside(buf.area(), area) || !image) return true;
    const AreaSize size{area.width, area.height};
    auto it = entries_.find(url);
    // Images are compared by pointer, so a new object with equal pixels also starts a new entry.
    if (it == entries_.end() || it->second.area_size != size || it->second.image != image) {
        // The new number makes replies still under way for the old entry stale.
        ++generation_;
        std::optional<PreviousPicture> previous;
        if (it != entries_.end()) {
            const EncodedEntry& old = it->second;
            if (old.area_size == size) {
                if (old.state == EncodedState::Ready) {
                    previous = PreviousPicture{old.image, old.encoded};
                } else {
                    previous = old.previous;
                }
            }
            entries_.erase(it);
        }
        EncodedEntry entry;
        entry.image = image;
        entry.generation = generation_;
        entry.previous = std::move(previous);
        entry.area_size = size;
        // Looks for an encoding of the same link, size and image made earlier, which saves a round
        // trip to the encoder. An expired item locks to null and cannot match, since image is not
        // null here.
        for (auto lru = encoded_lru_.begin(); lru != encoded_lru_.end(); ++lru) {
            if (lru->url != url || lru->area_size != size) continue;
            if (lru->image.lock() != image) continue;
            // Ready at once: the previous picture will never be drawn, and would only keep
            // its image alive.
            entry.state = EncodedState::Ready;
            entry.encoded = lru->encoded;
            entry.previous.reset();
            EncodedLruItem moved = std::move(*lru);
            // Moves the hit to the back as most recently used. The erase invalidates the loop
            // iterator, so the loop has to stop right after.
            encoded_lru_.erase(lru);
            encoded_lru_.push_back(std::move(moved));
            break;
        }
        it = entries_.emplace(std::string(url), std::move(entry)).first;
    }

    // The thread is started on the first draw that needs it. After a failed start the flag
    // prevents another attempt on each frame, until stop_encoder clears it.
    if (!encoder_ && !encoder_unavailable_) {
        auto [req_tx, req_rx] = runtime::make_queue<EncodeRequest>(*rt_, kEncodeRequestQueue);
        auto [rep_tx, rep_rx] = runtime::make_queue<EncodeReply>(*rt_, kEncodeReplyQueue);
        if (options_.start_encoder(
                EncoderThreadArgs{std::move(req_rx), std::move(rep_tx), cell_size_, protocol_})) {
            encoder_.emplace(EncoderLink{std::move(req_tx), std::move(rep_rx)});
        } else {
            encoder_unavailable_ = true;
        }
    }

    EncodedEntry& entry = it->second;
    entry.last_frame = frame_number_;
    if (entry.state == EncodedState::Unsent) {
        if (!encoder_) {
            entry.state = EncodedState::Failed;
        } else {
            // try_send does not block the frame. When the queue is full the entry stays Unsent,
            // and the next frame that draws it tries again; only a closed queue makes it Failed.
            auto sent = encoder_->requests.try_send(
                EncodeRequest{std::string(url), entry.image, entry.generation, entry.area_size});
            if (sent) {
                entry.state = EncodedState::Requested;
            } else if (sent.error().reason == runtime::SendFailure::Closed) {
                entry.state = EncodedState::Failed;
            }
        }
    }
    switch (entry.state) {
        case EncodedState::Unsent:
        case EncodedState::Requested:
            if (!entry.previous) return false;
            // Until the new encoding arrives the earlier picture stays in place, which avoids a
            // flash of empty cells.
            draw_encoding(buf, *entry.previous->encoded, area);
            return true;
        case EncodedState::Ready:
            draw_encoding(buf, *entry.encoded, area);
            return true;
        case EncodedState::Failed:
            buf.set_string(area.x, area.y, kPreviewUnavailable, term::Style{}, area.width);
            return true;
    }
    return true;
}

// An encoding is either a payload handed to the buffer as a whole or a grid of half cells drawn
// one by one. Both are clipped to the smaller of the area and the encoding.
void ImageRenderer::draw_encoding(term::Buffer& buf, const Encoding& e, term::Rect area) {
    if (e.payload) {
        // Only the area the encoding was made for is covered.
        const term::Rect r{area.x, area.y, std::min(area.width, e.cells.width),
                           std::min(area.height, e.cells.height)};
        if (!buf.set_payload(r, e.payload)) return;
        // The id is recorded only after the buffer took the payload, because end_frame deletes the
        // shown images whose ids are missing from this list.
        if (e.kitty_id != 0) kitty_drawn_.push_back(e.kitty_id);
        return;
    }
    static constexpr std::string_view kUpperHalf = "\u2580";
    static constexpr std::string_view kLowerHalf = "\u2584";
    const std::uint16_t w = std::min(area.width, e.cells.width);
    const std::uint16_t h = std::min(area.height, e.cells.height);
    for (std::uint16_t y = 0; y < h; ++y) {
        for (std::uint16_t x = 0; x < w; ++x) {
            // The row length is the encoding's own width, not the clipped w, or rows would shift
            // when the area is narrower.
            const Encoding::HalfCell& hc = e.half_cells[std::size_t(y) * e.cells.width + x];
            term::Cell& cell = buf.at(static_cast<std::uint16_t>(area.x + x),
                                      static_cast<std::uint16_t>(area.y + y));
            // Transparent halves show the background drawn below the image, not the
            // terminal's default one.
            const std::optional<term::Rgb> below = cell.style.bg;
            cell = term::Cell{};
            cell.style.bg = below;
            // The upper half block paints its top with the foreground and its bottom with the
            // background, so one cell shows two pixels. If only the bottom has a colour, the lower
            // half block is used, leaving the top to the background. With neither, the cell stays
            // blank.
            if (hc.top) {
                cell.symbol = kUpperHalf;
                cell.style.fg = hc.top;
                if (hc.bottom) cell.style.bg = hc.bottom;
            } else if (hc.bottom) {
                cell.symbol = kLowerHalf;
                cell.style.fg = hc.bottom;
            }
        }
    }
}

// Keeps a clock per link and draws the frame due at its position through render_still. The picture
// on screen can lag behind the clock, so pb.shown records what was really drawn.
void ImageRenderer::render_animation(term::Buffer& buf, std::string_view url,
                                     const std::shared_ptr<const Animation>& animation,
                                     term::Rect area, bool paused) {
    if (!enabled_ || area.empty() || !inside(buf.area(), area) || !animation ||
        animation->frames.empty()) {
        return;
    }
    const runtime::Instant now = rt_->now();
    auto pit = playbacks_.find(url);
    // A different animation under the same link starts with a fresh clock. Stamping it with the
    // current frame number means no time is added in this frame.
    if (pit == playbacks_.end() || pit->second.animation != animation) {
        Playback fresh;
        fresh.last_tick = now;
        fresh.animation = animation;
        fresh.last_frame = frame_number_;
        fresh.paused = paused;
        if (pit != playbacks_.end()) {
            pit->second = std::move(fresh);
        } else {
            pit = playbacks_.emplace(std::string(url), std::move(fresh)).first;
        }
    }
    Playback& pb = pit->second;
    if (paused) {
        // On the change from running to paused, the picture last drawn is held, not the one the
        // clock points to, so pausing does not make the image jump.
        if (!pb.paused) pb.frozen = pb.shown;
        if (pb.last_frame != frame_number_) {
            // The tick moves on during a pause while the position stays, so the paused time is not
            // added on resuming.
            pb.last_tick = now;
            pb.last_frame = frame_number_;
        }
    } else {
        pb.frozen.reset();
        if (pb.last_frame != frame_number_) {
            // Time counts only between two consecutive frames that both drew the animation
            // unpaused. Drawn in frames 10 and 11, it advances by the gap; drawn in 10 and then
            // 14, it resumes where it was. A second drawing within one frame adds nothing.
            if (pb.last_frame + 1 == frame_number_ && !pb.paused) pb.position += now - pb.last_tick;
            pb.last_tick = now;
            pb.last_frame = frame_number_;
        }
    }
    // Set last, because the checks above need the value from the previous call.
    pb.paused = paused;

    SharedImage frame = pb.frozen;
    if (!frame) {
        // Splits the position into whole seconds and the rest: 2.5 s becomes 2 and 500000000 ns.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(pb.position);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(pb.position - secs);
        frame = animation->frame_at(static_cast<std::uint64_t>(secs.count()),
                                    static_cast<std::uint32_t>(nanos.count()));
    }
    const AreaSize size{area.width, area.height};
    // Without this, an animation faster than the encoder would replace its entry on each frame and
    // make each reply stale, so no new picture would ever become ready.
    if (!paused) {
        auto eit = entries_.find(url);
        if (eit != entries_.end() && eit->second.area_size == size &&
            eit->second.state == EncodedState::Requested) {
            frame = eit->second.image;  // the frame being encoded stays until it is ready
        }
    }
    if (!render_still(buf, url, frame, area)) return;
    // Looked up again, because render_still may have erased the entry and inserted another.
    auto eit = entries_.find(url);
    if (eit == entries_.end()) return;
    if (eit->second.state == EncodedState::Ready) {
        pb.shown = eit->second.image;
    } else if (eit->second.previous) {
        pb.shown = eit->second.previous->image;
    }
}

// Call after all images of the frame are drawn: it evicts entries by age and works out which Kitty
// images have vanished.
void ImageRenderer::end_frame() {
    while (entries_.size() > kMaxEncodedEntries) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // The entry drawn longest ago goes first, so entries drawn in this frame are the last
            // to be evicted.
            if (it->second.last_frame < oldest->second.last_frame) oldest = it;
        }
        entries_.erase(oldest);
    }
    // A clock without an entry is dropped, so that animation starts from a fresh clock if it is
    // drawn again.
    std::erase_if(playbacks_, [&](const auto& kv) { return !entries_.contains(kv.first); });
    trim_encoded_lru();

    // Kitty images stay on screen until deleted: delete those this frame no longer draws.
    std::sort(kitty_drawn_.begin(), kitty_drawn_.end());
    for (std::uint32_t id : kitty_shown_) {
        // With 3 and 5 shown before and 5 and 8 drawn now, only 3 is deleted.
        if (!std::binary_search(kitty_drawn_.begin(), kitty_drawn_.end(), id))
            terminal_output_ += kitty_delete(id);
    }
    // This frame's ids become the baseline for the next one; begin_frame clears only kitty_drawn_.
    kitty_shown_ = kitty_drawn_;
}

// A preview with a picture wins over a draft. In any other preview state the draft is tried, and
// without one nothing is drawn.
void paint_image_placement(const ImageSources& sources, term::Buffer& buf, std::string_view url,
                           term::Rect area, ImageRenderer& renderer) {
    if (const PreviewState* s = sources.preview(url)) {
        if (const auto* still = s->get_if<PreviewState::Still>()) {
            renderer.render_still(buf, url, still->image, area);
            return;
        }
        if (const auto* anim = s->get_if<PreviewState::Animated>()) {
            renderer.render_animation(buf, url, anim->animation, area, sources.paused(url));
            return;
        }
    }
    if (std::optional<DraftPreview> draft = sources.draft_preview(url)) {
        if (draft->animation) {
            renderer.render_animation(buf, url, draft->animation, area, sources.paused(url));
        } else {
            renderer.render_still(buf, url, draft->still, area);
        }
    }
}

}  // namespace lorvane::images
