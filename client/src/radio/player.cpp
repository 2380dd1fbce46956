/*
 * Applies player commands to one output device and its queue. handle dispatches each command; play
 * compares a chunk's generation, item and offset with the last ones to decide whether it continues
 * the audio, replaces it or is ignored, and opens the device on demand. drop_queue silences audio
 * but keeps the device open, whereas close_output releases both. queue_live_ tells whether the
 * open queue holds current audio, and failures leave through errors_ tagged with a generation.
 */
#include "player.hpp"

#include <utility>

namespace lorvane::radio {

// The render callback shares ownership of the queue, so the stream is destroyed first to end the
// callbacks before this reference goes.
struct RadioPlayer::Output {
    std::shared_ptr<PlaybackQueue> queue;
    std::unique_ptr<voice::AudioStream> stream;
    ~Output() { stream.reset(); }  // no callback runs once the stream is gone
};

RadioPlayer::RadioPlayer(std::shared_ptr<voice::AudioHost> host,
                         runtime::Sender<PlayerError> errors, std::shared_ptr<SpectrumTap> tap)
    : host_(std::move(host)), errors_(std::move(errors)), tap_(std::move(tap)) {}

RadioPlayer::~RadioPlayer() {
    close_output();
}

std::size_t RadioPlayer::queued() const {
    return output_ && queue_live_ ? output_->queue->unfinished() : 0;
}

// The device stays open for the next chunk, which avoids reopening it on every track change. play
// makes the queue live again.
void RadioPlayer::drop_queue() {
    if (output_ && queue_live_) output_->queue->drop();
    queue_live_ = false;
}

void RadioPlayer::close_output() {
    queue_live_ = false;
    output_.reset();
}

Result<void> RadioPlayer::open_output() {
    auto device = host_->default_device(voice::Direction::Output);
    if (!device) return err(std::string(kNoOutputDevice));
    auto config = (*device)->default_config();
    if (!config) return err(std::move(config.error()));
    auto output = std::make_unique<Output>();
    output->queue = std::make_shared<PlaybackQueue>(config->sample_rate, config->channels);
    // The scratch buffer is allocated here so that the callback need not allocate; a stereo device
    // gets 8,192 floats.
    auto scratch = std::make_shared<std::vector<float>>(
        kRenderFrames * std::max<std::uint16_t>(config->channels, 1));
    const std::uint16_t channels = config->channels;
    auto render = [queue = output->queue, scratch, channels](const voice::OutputBuffer& buffer) {
        render_output(*queue, *scratch, buffer, channels);
    };
    // Reports the generation the device was opened for, without waiting.
    auto failed = [errors = errors_, generation = generation_]() mutable {
        (void)errors.try_send(PlayerError{generation, std::string(kOutputDeviceFailed)});
    };
    auto stream =
        host_->build_output_stream(**device, *config, std::move(render), std::move(failed));
    if (!stream) return err(std::move(stream.error()));
    if (auto started = (*stream)->play(); !started) return err(std::move(started.error()));
    // The output is stored only after playback has started. On any earlier return output_ is
    // untouched and the local objects clean up.
    output->stream = std::move(*stream);
    output_ = std::move(output);
    return {};
}

void RadioPlayer::handle(PlayerCommand command) {
    std::visit(Overloaded{[&](PlayerCommand::Play& chunk) { play(std::move(chunk)); },
                          [&](PlayerCommand::SetVolume& v) {
                              // The factor is remembered even without a live queue, because play
                              // applies it before appending a chunk.
                              volume_ = v.factor;
                              if (output_ && queue_live_) output_->queue->set_volume(volume_);
                          },
                          [&](PlayerCommand::Stop&) {
                              close_output();
                              continuing_ = false;
                              item_ = 0;
                          }},
               command.value);
    // Finished chunks are freed here after each command, on the player thread, because the
    // callback must not free memory.
    if (output_) output_->queue->reclaim();
}

void RadioPlayer::play(PlayerCommand::Play chunk) {
    // A new generation closes the device, since its failure callback captured the old generation
    // and would report errors under it.
    if (chunk.generation != generation_) {
        close_output();
        item_ = 0;
        continuing_ = false;
        generation_ = chunk.generation;
    }
    // Item 0 marks silence: queued audio is dropped, and forgetting the position lets the next
    // chunk start at any offset.
    if (chunk.item == 0) {
        drop_queue();
        item_ = 0;
        continuing_ = false;
        return;
    }
    if (chunk.item != item_) {
        drop_queue();
    } else if (continuing_) {
        // Within an item offsets must rise, so repeated or late chunks are skipped. After offset
        // 1,000, a chunk at 1,000 is ignored, one at 1,120 follows on, and one at 1,121 drops the
        // queue first as a jump.
        if (chunk.offset <= offset_) return;
        if (chunk.offset - offset_ > kMaxOffsetJump) drop_queue();
    }
    item_ = chunk.item;
    if (!output_) {
        if (auto opened = open_output(); !opened) {
            (void)errors_.try_send(PlayerError{generation_, std::move(opened.error())});
            // The position is recorded although nothing plays, so a repeat of this chunk is
            // ignored while the next later one tries to open the device again.
            offset_ = chunk.offset;
            continuing_ = true;
            return;
        }
    }
    // With 15 chunks unfinished playback has fallen behind, so the backlog is dropped and sound
    // resumes from this chunk. The drop must precede the append, or it would silence this chunk as
    // well.
    if (queue_live_ && output_->queue->unfinished() >= kMaxBacklog) drop_queue();
    queue_live_ = true;
    output_->queue->set_volume(volume_);
    tap_->rate.store(chunk.rate, std::memory_order_relaxed);
    (void)output_->queue->append(
        std::make_unique<Tapped>(pcm_to_f32(chunk.samples), chunk.rate, chunk.channels, tap_));
    offset_ = chunk.offset;
    continuing_ = true;
}

void radio_player_thread(runtime::Receiver<PlayerCommand> commands,
                         runtime::Sender<PlayerError> errors, std::shared_ptr<SpectrumTap> tap,
                         std::shared_ptr<voice::AudioHost> host) {
    RadioPlayer player(std::move(host), std::move(errors), std::move(tap));
    // Commands are handled one at a time on this thread, so the player's own fields need no lock.
    while (auto command = commands.receive_blocking())
        player.handle(std::move(*command));
}

}  // namespace lorvane::radio
