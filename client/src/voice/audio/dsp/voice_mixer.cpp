/*
 * Turns voice packets from several talkers into one mixed mono frame per call. Each session has
 * its own Opus decoder and a small queue indexed by sequence number. `add_voice_packet` checks and
 * queues packets, while `mix_voice_frame` uses up one sequence number per playing sender on each
 * call, so it has to be called once per frame duration. The two meet in the sender's next expected
 * number and play-out time. Nothing here locks, so calls on one mixer must not overlap.
 */
#include "lorvane/voice/audio/dsp/voice_mixer.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lorvane::voice {

namespace {

constexpr opus_int32 VOICE_RATE = 48000;

// Elapsed time from `earlier` to `later`, 0 when `earlier` is in the future.
std::chrono::nanoseconds age(Instant earlier, Instant later) {
    // A packet stamped later than `now` counts as brand new instead of giving a negative age.
    return later > earlier ? later - earlier : std::chrono::nanoseconds{0};
}

}  // namespace

void VoiceSender::DecoderDeleter::operator()(OpusDecoder* decoder) const {
    opus_decoder_destroy(decoder);
}

// Returns `queued_` when the number is absent. The scan is linear because removal moves the last
// entry into the gap, which leaves the queue unordered.
std::size_t VoiceSender::find(std::uint32_t seq) const {
    for (std::size_t i = 0; i < queued_; ++i) {
        if (queue_[i].seq == seq) return i;
    }
    return queued_;
}

void VoiceSender::reset_decoder() {
    // The reset cannot fail on a valid decoder; its result carries nothing to act on.
    (void)opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE);
}

// Without a next number the mixer skips this sender until a packet starts a new spurt. `min_seq_`
// is kept on purpose of the late check: packets from before the pause are still refused.
void VoiceSender::go_idle() {
    next_seq_.reset();
    queued_ = 0;
    reset_decoder();
}

void VoiceSender::jitter_insert(const VoicePacketView& packet, Instant now) {
    const std::uint32_t s = packet.seq;
    if (min_seq_ && seq_before(s, *min_seq_)) return;  // late
    if (find(s) < queued_) return;                     // duplicate
    // Set after the two checks above, so repeated or already played packets do not put off the
    // sender's expiry.
    last_packet_at_ = now;

    if (!next_seq_) {
        // New or idle talker: a fresh spurt starts after the play-out delay.
        next_seq_ = s;
        // The wait gives packets that arrive out of order time to be queued before their turn.
        playout_at_ = now + PLAYOUT_DELAY;
        concealed_ = 0;
    } else if (seq_before(s, *next_seq_)) {
        // An earlier packet is welcome only while playback has not started.
        if (now < playout_at_) {
            // Playback will begin at the earlier number, at the unchanged time: if 11 came first
            // and 10 arrives in time, 10 is played before 11.
            next_seq_ = s;
        } else {
            return;  // late
        }
    } else if (s - *next_seq_ >= JITTER_QUEUE_SLOTS) {
        // Too far ahead for the queue: the stream broke; start over from this packet.
        queued_ = 0;
        // The distance is an unsigned difference, so it holds across wrap-around: from 4294967294
        // to 1 is 3.
        next_seq_ = s;
        playout_at_ = now + PLAYOUT_DELAY;
        concealed_ = 0;
        reset_decoder();
    }

    if (queued_ == JITTER_QUEUE_SLOTS) return;  // overflow
    QueuedPacket& slot = queue_[queued_++];
    slot.seq = s;
    slot.kind = packet.kind;
    // Relies on `add_voice_packet` having refused payloads above MAX_VOICE_PAYLOAD; the copy below
    // does not check the size again.
    slot.size = static_cast<std::uint16_t>(packet.payload.size());
    if (!packet.payload.empty()) {
        std::memcpy(slot.payload.data(), packet.payload.data(), packet.payload.size());
    }
}

VoiceMixer::VoiceMixer() = default;
VoiceMixer::VoiceMixer(VoiceMixer&&) noexcept = default;
VoiceMixer& VoiceMixer::operator=(VoiceMixer&&) noexcept = default;
VoiceMixer::~VoiceMixer() = default;

void VoiceMixer::expire_voice_senders(Instant now) {
    std::erase_if(senders_, [&](const auto& entry) {
        return age(entry.second->last_packet_at_, now) >= SENDER_EXPIRY;
    });
}

// Malformed or unwanted packets are dropped and still reported as success. The only error returned
// is a decoder that could not be created.
Result<void> VoiceMixer::add_voice_packet(const VoicePacketView& packet, std::string_view name,
                                          Instant now) {
    if (name.size() > MAX_VOICE_NAME_BYTES || packet.payload.size() > MAX_VOICE_PAYLOAD) return {};
    if (packet.kind != VOICE_KIND_AUDIO && packet.kind != VOICE_KIND_EMPTY) return {};
    // Audio must carry bytes and an end marker must not. Opus would take an empty audio payload as
    // a lost packet.
    if (packet.payload.empty() != (packet.kind == VOICE_KIND_EMPTY)) return {};

    // Done before the lookup, so that a long-silent session starts with a fresh decoder and
    // expired senders free their places before the limit is tested.
    expire_voice_senders(now);

    if (auto it = senders_.find(packet.session); it != senders_.end()) {
        // A session id heard under another name is not trusted.
        if (it->second->name_ == name) it->second->jitter_insert(packet, now);
        return {};
    }
    if (senders_.size() >= MAX_VOICE_SENDERS) return {};

    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(VOICE_RATE, 1, &error);
    if (decoder == nullptr || error != OPUS_OK) {
        if (decoder != nullptr) opus_decoder_destroy(decoder);
        // The sender has not been stored yet, so a later packet of this session tries again.
        return err(std::string(opus_strerror(error)));
    }
    auto sender = std::make_unique<VoiceSender>();
    sender->decoder_.reset(decoder);
    sender->name_ = std::string(name);
    sender->playout_at_ = now + PLAYOUT_DELAY;
    sender->last_packet_at_ = now;
    sender->jitter_insert(packet, now);
    senders_.emplace(packet.session, std::move(sender));
    return {};
}

VoiceFrame VoiceMixer::mix_voice_frame(Instant now) {
    VoiceFrame out;
    auto& frame = sender_frame_;
    for (auto& [session, sender_ptr] : senders_) {
        VoiceSender& sender = *sender_ptr;
        frame.fill(0.0f);
        bool decoded = false;

        if (now >= sender.playout_at_ && sender.next_seq_) {
            const std::uint32_t n = *sender.next_seq_;
            // The number advances whether or not its packet arrived, so a loss costs one frame and
            // does not stall playback.
            sender.next_seq_ = n + 1;
            // Marks this number as late from now on, even after `go_idle` has cleared `next_seq_`.
            sender.min_seq_ = n + 1;
            int samples = static_cast<int>(VOICE_FRAME_SAMPLES);  // nothing decoded counts as ok
            const std::size_t slot = sender.find(n);
            if (slot < sender.queued_) {
                // Copied out because the next line overwrites the slot with the last entry.
                VoiceSender::QueuedPacket packet = sender.queue_[slot];
                sender.queue_[slot] = sender.queue_[sender.queued_ - 1];
                --sender.queued_;
                if (packet.kind == VOICE_KIND_EMPTY) {
                    // End of a talk spurt: stop at once, no concealment.
                    sender.go_idle();
                    sender.concealed_ = 0;
                } else {
                    sender.concealed_ = 0;
                    samples =
                        opus_decode_float(sender.decoder_.get(), packet.payload.data(), packet.size,
                                          frame.data(), static_cast<int>(VOICE_FRAME_SAMPLES), 0);
                    decoded = true;
                }
            } else {
                if (sender.concealed_ < 255) ++sender.concealed_;
                // Up to MAX_CONCEALED_FRAMES missing packets in a row are filled in. The next one
                // idles the sender, and `frame` stays silent.
                if (sender.concealed_ > MAX_CONCEALED_FRAMES) {
                    sender.go_idle();
                } else {
                    // A null packet asks Opus to conceal the loss. `decoded` stays false, so
                    // invented sound does not show the user as talking.
                    samples = opus_decode_float(sender.decoder_.get(), nullptr, 0, frame.data(),
                                                static_cast<int>(VOICE_FRAME_SAMPLES), 0);
                }
            }
            // Also catches Opus errors, which are negative.
            if (samples != static_cast<int>(VOICE_FRAME_SAMPLES)) {
                // A broken or oddly sized packet: silence, and restart from the next packet.
                frame.fill(0.0f);
                sender.go_idle();
                decoded = false;
            }
        }

        std::uint8_t percent = 100;
        if (auto v = volumes_.find(std::string_view(sender.name_)); v != volumes_.end()) {
            percent = v->second;
        }
        // 50 percent halves the samples; a name without an entry plays at 1.0.
        const float factor = static_cast<float>(percent) / 100.0f;

        if (decoded) {
            // Measured before the volume is applied, so a user turned down to 0 is still listed as
            // talking.
            const bool audible = std::any_of(frame.begin(), frame.end(), [](float s) {
                return std::fabs(s) > TALKING_THRESHOLD;
            });
            if (audible) out.talking.push_back(sender.name_);
        }
        for (std::size_t i = 0; i < VOICE_FRAME_SAMPLES; ++i)
            out.samples[i] += frame[i] * factor;
    }
    for (float& s : out.samples) {
        // Clamp; a non-finite sum (never expected from the decoder) must not reach the device.
        if (std::isnan(s)) {
            s = 0.0f;
        } else {
            s = std::min(std::max(s, -1.0f), 1.0f);
        }
    }
    return out;
}

// Volumes belong to the name, not the session, so they can be set before the user speaks and
// outlive the sender. Values above the maximum are lowered to it. When the table is full, new
// names are ignored but existing ones can still change.
void VoiceMixer::set_user_volume(std::string_view name, std::uint8_t percent) {
    if (name.size() > MAX_VOICE_NAME_BYTES) return;
    const std::uint8_t stored = std::min(percent, MAX_USER_VOLUME);
    if (auto it = volumes_.find(name); it != volumes_.end()) {
        it->second = stored;
    } else if (volumes_.size() < MAX_VOLUME_ENTRIES) {
        volumes_.emplace(std::string(name), stored);
    }
}

// Drops decoders and queued packets but leaves the volumes in place.
std::size_t VoiceMixer::clear_senders() {
    const std::size_t removed = senders_.size();
    senders_.clear();
    return removed;
}

// An empty list removes every sender; ids without a sender have no effect.
std::size_t VoiceMixer::retain_senders(std::span<const std::uint64_t> sessions) {
    return std::erase_if(senders_, [&](const auto& entry) {
        return std::find(sessions.begin(), sessions.end(), entry.first) == sessions.end();
    });
}

// The mixer keeps ownership. The pointer is valid only until that sender is removed, which adding
// a packet can also do through expiry.
const VoiceSender* VoiceMixer::find_sender(std::uint64_t session) const {
    auto it = senders_.find(session);
    return it == senders_.end() ? nullptr : it->second.get();
}

// Tells a volume that was never set from an explicit 100, although mixing treats both alike.
std::optional<std::uint8_t> VoiceMixer::user_volume(std::string_view name) const {
    auto it = volumes_.find(name);
    if (it == volumes_.end()) return std::nullopt;
    return it->second;
}

}  // namespace lorvane::voice
