// Mixes the voice of up to eight remote talkers into 20 ms frames of 48 kHz mono, with a small
// jitter queue, Opus decoding and loss concealment per talker. Used only by the voice audio
// thread; nothing here blocks or reads a clock: every step is given its instant.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/runtime/instant.hpp"

struct OpusDecoder;

namespace lorvane::voice {

using runtime::Instant;

inline constexpr std::size_t VOICE_FRAME_SAMPLES = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t MAX_VOICE_SENDERS = 8;
inline constexpr std::size_t JITTER_QUEUE_SLOTS = 12;
inline constexpr std::size_t MAX_VOICE_PAYLOAD = protocol::MAX_VOICE_PAYLOAD;
inline constexpr std::size_t MAX_VOICE_NAME_BYTES = 32;
inline constexpr std::size_t MAX_VOLUME_ENTRIES = 256;
inline constexpr std::uint8_t MAX_USER_VOLUME = 200;
inline constexpr std::uint8_t MAX_CONCEALED_FRAMES = 3;
inline constexpr std::chrono::milliseconds PLAYOUT_DELAY{60};
inline constexpr std::chrono::seconds SENDER_EXPIRY{2};
inline constexpr float TALKING_THRESHOLD = 0.002f;

inline constexpr std::uint8_t VOICE_KIND_AUDIO = 0;
inline constexpr std::uint8_t VOICE_KIND_EMPTY = 1;

// What the mixer reads of one received voice datagram. The kind is the raw wire byte so that a
// malformed value can be refused here as well.
struct VoicePacketView {
    std::uint64_t session = 0;
    std::uint32_t seq = 0;
    std::uint32_t timestamp = 0;  // carried for completeness; playback order is by `seq`
    std::uint8_t kind = VOICE_KIND_AUDIO;
    std::span<const std::uint8_t> payload;
};

// The view of a decoded datagram; valid while `packet` lives.
inline VoicePacketView voice_packet_view(const protocol::VoicePacket& packet) {
    return {packet.session, packet.seq, packet.timestamp, static_cast<std::uint8_t>(packet.kind),
            packet.payload};
}

// Wrap-around order of 32-bit sequence numbers: a is before b when (a - b) as i32 is negative.
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// One mixed 20 ms frame and the names heard in it.
struct VoiceFrame {
    std::array<float, VOICE_FRAME_SAMPLES> samples{};
    std::vector<std::string> talking;
};

// One remote talker: name, Opus decoder and jitter queue. Read-only outside the mixer.
class VoiceSender {
public:
    struct QueuedPacket {
        std::uint32_t seq = 0;
        std::uint8_t kind = VOICE_KIND_AUDIO;
        std::uint16_t size = 0;
        std::array<std::uint8_t, MAX_VOICE_PAYLOAD> payload{};
    };

    const std::string& name() const { return name_; }
    std::optional<std::uint32_t> next_seq() const { return next_seq_; }
    std::optional<std::uint32_t> min_seq() const { return min_seq_; }
    Instant playout_at() const { return playout_at_; }
    Instant last_packet_at() const { return last_packet_at_; }
    std::uint8_t concealed() const { return concealed_; }
    std::size_t queued() const { return queued_; }
    bool holds(std::uint32_t seq) const { return find(seq) < queued_; }

private:
    struct DecoderDeleter {
        void operator()(OpusDecoder* decoder) const;
    };

    friend class VoiceMixer;

    std::size_t find(std::uint32_t seq) const;
    void jitter_insert(const VoicePacketView& packet, Instant now);
    void go_idle();
    void reset_decoder();

    std::string name_;
    // Fixed slots so that filing a packet never allocates; [0, queued_) are in use, in no order.
    std::array<QueuedPacket, JITTER_QUEUE_SLOTS> queue_{};
    std::size_t queued_ = 0;
    std::optional<std::uint32_t> next_seq_;
    std::optional<std::uint32_t> min_seq_;
    Instant playout_at_{};
    Instant last_packet_at_{};
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
    std::uint8_t concealed_ = 0;
};

class VoiceMixer {
public:
    VoiceMixer();
    VoiceMixer(VoiceMixer&&) noexcept;
    VoiceMixer& operator=(VoiceMixer&&) noexcept;
    ~VoiceMixer();

    // Files one received packet of the session user `name`. Malformed, late, duplicate and
    // overflowing packets are dropped silently; the error is the Opus text when a new talker's
    // decoder cannot be created.
    Result<void> add_voice_packet(const VoicePacketView& packet, std::string_view name,
                                  Instant now);
    Result<void> add_voice_packet(const protocol::VoicePacket& packet, std::string_view name,
                                  Instant now) {
        return add_voice_packet(voice_packet_view(packet), name, now);
    }

    // Mixes the next 20 ms: every sample in [-1, 1], talking names in sender order.
    VoiceFrame mix_voice_frame(Instant now);

    // Local volume in percent (0 to 200, higher values stored as 200) for a user name.
    void set_user_volume(std::string_view name, std::uint8_t percent);

    // The audio thread's own work on the talkers: forget all (playback restart, deafen) or
    // those whose session is not in the roster. Volumes stay. Returns how many were removed.
    std::size_t clear_senders();
    std::size_t retain_senders(std::span<const std::uint64_t> sessions);

    std::size_t sender_count() const { return senders_.size(); }
    const VoiceSender* find_sender(std::uint64_t session) const;
    std::optional<std::uint8_t> user_volume(std::string_view name) const;
    std::size_t volume_count() const { return volumes_.size(); }

private:
    void expire_voice_senders(Instant now);

    // Ordered maps: the keys come from the network, and eight talkers need no hashing.
    std::map<std::uint64_t, std::unique_ptr<VoiceSender>> senders_;
    std::map<std::string, std::uint8_t, std::less<>> volumes_;
    std::array<float, VOICE_FRAME_SAMPLES> sender_frame_{};
};

}  // namespace lorvane::voice
