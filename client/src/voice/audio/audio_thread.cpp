/*
 * Runs the voice engine on a thread of its own: commands come in through one queue, events go out
 * through another. Each pass takes a limited number of commands, then encodes captured speech into
 * frames and mixes received voice for playback, or runs a microphone test; between passes the
 * thread sleeps until a deadline, a wake or, when idle, a command. A session and a test never
 * exist together. The talking flag, talk counter and stop flag are shared with other threads, and
 * the talk counter tells one spurt's samples from the next.
 */
#include <opus.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/audio_thread_state.hpp"
#include "lorvane/common/variant.hpp"

namespace lorvane::voice {

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr const char* kAudioThreadName = "lorvane-voice-audio";
constexpr std::size_t kThreadNameMax = 15;

class SteadyThreadClock final : public ThreadClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::steady_clock::duration d) override {
        std::this_thread::sleep_for(d);
    }
};

}  // namespace

std::shared_ptr<ThreadClock> steady_thread_clock() {
    return std::make_shared<SteadyThreadClock>();
}

// Gives the index of the first sample whose magnitude is above TRACE_LOUD, or -1 when there is
// none, as for an empty span.
std::int32_t first_loud_sample(std::span<const float> samples) {
    const auto it = std::find_if(samples.begin(), samples.end(),
                                 [](float x) { return std::fabs(x) > TRACE_LOUD; });
    return it == samples.end() ? -1 : static_cast<std::int32_t>(it - samples.begin());
}

struct AudioTrace::Ring {
    explicit Ring(std::size_t capacity) : fifo(capacity) {}
    SpscFifo<AudioTraceRecord> fifo;
};

AudioTrace::AudioTrace(std::size_t capacity) : ring_(std::make_unique<Ring>(capacity)) {}
// Defined here, where Ring is complete, because unique_ptr needs the full type to delete it.
AudioTrace::~AudioTrace() = default;

// The result of the push is ignored, so the audio thread is neither held up nor told when a record
// is not taken.
void AudioTrace::record(const AudioTraceRecord& record) {
    (void)ring_->fifo.push(record);
}

std::optional<AudioTraceRecord> AudioTrace::next() {
    return ring_->fifo.pop();
}

// OPUS_BAD_ARG from opus_encoder_create, for instance, reads "opus_encoder_create: invalid
// argument".
std::string opus_error_text(std::string_view call, int code) {
    std::string text(call);
    text += ": ";
    text += opus_strerror(code);
    return text;
}

// The fraction is cut off, not rounded: a peak of 0.509 gives 50. Peaks beyond full scale, such as
// -1.5, give 100.
std::uint8_t level_percent(float peak) {
    const float percent = std::clamp(std::fabs(peak) * 100.0f, 0.0f, 100.0f);
    return static_cast<std::uint8_t>(percent);
}

void EncoderDeleter::operator()(OpusEncoder* encoder) const {
    opus_encoder_destroy(encoder);
}

AudioSession::AudioSession(CaptureStream capture, PlaybackStream playback, CaptureFlags flags,
                           PushToTalkHandle push_to_talk, EncoderPtr encoder,
                           Resampler capture_resampler, Resampler playback_resampler)
    : capture(std::move(capture)),
      playback(std::move(playback)),
      flags(std::move(flags)),
      push_to_talk(std::move(push_to_talk)),
      encoder(std::move(encoder)),
      capture_resampler(std::move(capture_resampler)),
      playback_resampler(std::move(playback_resampler)) {}

// The resets fix the order of teardown instead of leaving it to the order of the members: capture
// is closed first, then the streams go, then push-to-talk and the encoder.
AudioSession::~AudioSession() {
    close_capture(flags);
    capture.stream.reset();
    playback.stream.reset();
    push_to_talk.reset();
    encoder.reset();
}

AudioThreadState::AudioThreadState(runtime::Receiver<AudioCommand> commands,
                                   runtime::Sender<AudioEvent> events, SharedFlag talking,
                                   SharedCounter talk_counter, SharedFlag audio_stop,
                                   AudioThreadDeps deps)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      talking_(std::move(talking)),
      talk_counter_(std::move(talk_counter)),
      audio_stop_(std::move(audio_stop)),
      deps_(std::move(deps)) {}

AudioThreadState::~AudioThreadState() = default;

void AudioThreadState::send(AudioEvent event) {
    // Never waits: a full or closed queue loses the event.
    (void)events_.try_send(std::move(event));
}

// Takes nothing from the queue; the next pass does that. A closed queue also ends the wait, so
// that run_pass can find it closed and stop the thread instead of leaving it asleep.
void wait_for_command(const runtime::Receiver<AudioCommand>& commands,
                      const std::atomic<bool>& stop) {
    auto& queue = *commands.state();
    std::unique_lock lock(queue.m);
    queue.cv.wait(lock, [&] { return !queue.items.empty() || queue.recv_closed() || stop.load(); });
}

void wake_command_wait(const runtime::Sender<AudioCommand>& commands) {
    if (!commands.valid()) return;
    auto& queue = *commands.state();
    // Under the queue's lock: the waiter checks `stop` under it, so it either sees the flag or
    // is already asleep when this wakes it.
    std::lock_guard lock(queue.m);
    queue.cv.notify_all();
}

void AudioThreadState::run() {
    while (!audio_stop_->load()) {
        // Read before the pass: a frame completed while the pass runs ends the wait at once.
        const std::uint32_t seen = deps_.wake->epoch();
        run_pass();
        // The pass itself raises the flag when the command queue is closed, so it is checked again
        // before any wait.
        if (audio_stop_->load()) break;
        const PassWait wait = pass_wait(deps_.clock->now());
        // No deadline means there is neither a session nor a test, so a command is the next thing
        // that can bring work.
        if (!wait.until) {
            wait_for_command(commands_, *audio_stop_);
        } else {
            // This wait does not watch the command queue: without a nudge, a command sent
            // meanwhile is taken up when the wait ends.
            deps_.wake->wait(seen, *wait.until - deps_.clock->now());
        }
    }
    finish();
}

// An empty result tells run to sleep until a command comes. Otherwise the wait lasts PASS_SLEEP at
// most, and less when the next playback slot comes sooner.
PassWait AudioThreadState::pass_wait(Instant now) const {
    if (!session_ && !mic_test_) return {};
    Instant until = now + PASS_SLEEP;
    // A slot already due is caught up at the pace of the passes, one frame per pass.
    if (session_ && session_->next_playback_at > now) {
        until = std::min(until, session_->next_playback_at);
    }
    return {until};
}

void AudioThreadState::run_pass() {
    // The limit keeps a flood of commands from holding up capture and playback; the rest wait for
    // the next pass.
    for (std::size_t i = 0; i < COMMANDS_PER_PASS; ++i) {
        auto command = commands_.try_receive();
        if (!command) {
            if (command.error() == runtime::ReceiveFailure::Closed) audio_stop_->store(true);
            break;
        }
        handle(std::move(*command));
    }
    // Read after the commands, which may have opened devices, so that the passes work with the
    // current time. A session started just now has its first playback slot due at once.
    const Instant now = deps_.clock->now();
    if (session_) session_pass(now);
    if (mic_test_) test_pass(now);
}

// The shared talk state is ended even without a session, as other threads hold the same flag and
// counter.
void AudioThreadState::finish() {
    if (session_) end_session();
    force_talk_end(*talking_, *talk_counter_);
    end_mic_test();
}

void AudioThreadState::handle(AudioCommand command) {
    std::visit(Overloaded{
                   [&](const AudioCommand::Start& c) {
                       // A new start replaces what is running before anything is opened, so if it
                       // fails, the old session is gone as well.
                       if (session_) end_session();
                       force_talk_end(*talking_, *talk_counter_);
                       end_mic_test();
                       start(c);
                   },
                   [&](const AudioCommand::Stop&) { stop(); },
                   [&](const AudioCommand::SetMuted& c) {
                       // Without a session the setting is dropped, not remembered; a later Start
                       // carries its own muted and deafened values.
                       if (!session_) return;
                       session_->muted = c.muted;
                       set_capture_allowed();
                   },
                   [&](const AudioCommand::SetDeafened& c) {
                       if (!session_) return;
                       session_->deafened = c.deafened;
                       // Deafening also closes the microphone, through set_capture_allowed. Voices
                       // already waiting in the mixer and the playback queue are thrown away, so
                       // that old speech is not heard once hearing is turned on again.
                       session_->playback.silenced->store(c.deafened);
                       set_capture_allowed();
                       session_->mixer.clear_senders();
                       reset_playback();
                   },
                   [&](const AudioCommand::SetUserVolume& c) {
                       if (session_) session_->mixer.set_user_volume(c.user, c.percent);
                   },
                   [&](const AudioCommand::Packet& c) {
                       if (!session_ || session_->deafened) return;
                       const Instant now = deps_.clock->now();
                       (void)session_->mixer.add_voice_packet(c.packet, c.user, now);
                       if (deps_.trace) {
                           deps_.trace->record(
                               {AudioTraceRecord::Kind::Arrived, now, c.packet.seq, -1, 0, 0, 0});
                       }
                   },
                   [&](const AudioCommand::Roster& c) {
                       if (!session_) return;
                       // The playback queue holds voices already mixed together, so what is left
                       // of a talker who went can only be removed by clearing the whole queue.
                       if (session_->mixer.retain_senders(c.sessions) > 0) reset_playback();
                   },
                   [&](const AudioCommand::ListDevices&) { list_devices(); },
                   [&](const AudioCommand::MicTest& c) { mic_test(c); },
               },
               command.value);
}

// Everything is built in local variables and moved into session_ once the last step has succeeded.
// A failure on the way therefore leaves no session, its parts are released on return, and the
// Failed event carries the generation of this start.
void AudioThreadState::start(const AudioCommand::Start& c) {
    auto fail = [&](std::string text) { send(AudioEvent::Failed{std::move(text), c.generation}); };
    CaptureFlags flags = new_capture_flags(talking_, talk_counter_, audio_stop_);
    if (!is_push_to_talk_key(c.ptt_key)) return fail(std::string(kPushToTalkKeyInvalid));
    auto capture = open_audio_stream(*deps_.host, c.input_device, flags, deps_.wake);
    if (!capture) return fail(std::move(capture).error());
    auto playback = open_playback_stream(*deps_.host, c.output_device, c.deafened, flags);
    if (!playback) return fail(std::move(playback).error());

    int error = OPUS_OK;
    EncoderPtr encoder(opus_encoder_create(static_cast<opus_int32>(AUDIO_SAMPLE_RATE), 1,
                                           OPUS_APPLICATION_VOIP, &error));
    if (error != OPUS_OK || !encoder) return fail(opus_error_text("opus_encoder_create", error));
    error = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(OPUS_BITRATE));
    if (error != OPUS_OK) {
        return fail(opus_error_text("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", error));
    }
    error = opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(OPUS_COMPLEXITY));
    if (error != OPUS_OK) {
        return fail(opus_error_text("opus_encoder_ctl(OPUS_SET_COMPLEXITY_REQUEST)", error));
    }

    auto capture_resampler = build_resampler(capture->sample_rate, AUDIO_SAMPLE_RATE);
    if (!capture_resampler) return fail(std::move(capture_resampler).error());
    auto playback_resampler = build_resampler(AUDIO_SAMPLE_RATE, playback->sample_rate);
    if (!playback_resampler) return fail(std::move(playback_resampler).error());

    // Set before push-to-talk starts, because that is handed these flags.
    flags.capture_allowed->store(!c.muted && !c.deafened);
    auto push_to_talk = deps_.start_push_to_talk(c.ptt_key, flags);
    if (!push_to_talk) return fail(std::move(push_to_talk).error());

    // sync_talk_state compares against this value, so a later change of the counter starts the
    // capture path afresh.
    const std::uint64_t counter = talk_counter_->load();
    session_ = std::make_unique<AudioSession>(
        std::move(*capture), std::move(*playback), std::move(flags), std::move(*push_to_talk),
        std::move(encoder), std::move(*capture_resampler), std::move(*playback_resampler));
    const Instant now = deps_.clock->now();
    auto& s = *session_;
    s.next_playback_at = now;
    s.next_level_at = now;
    // The first argument is one cushion step in samples, from the rate and the step in
    // microseconds: 48000 Hz with a step of 5000 would give 48000 * 5000 / 1000000 = 240. The
    // product is formed in 64 bits before dividing.
    s.playback_level = PlaybackLevel(
        static_cast<std::size_t>(static_cast<std::uint64_t>(s.playback.sample_rate) *
                                 static_cast<std::uint64_t>(PLAYBACK_CUSHION_STEP.count()) /
                                 1'000'000),
        PLAYBACK_CUSHION_STEPS, PLAYBACK_CUSHION_START_STEPS);
    s.generation = c.generation;
    s.last_talk_counter = counter;
    s.muted = c.muted;
    s.deafened = c.deafened;
    send(AudioEvent::Started{c.generation});
}

void AudioThreadState::stop() {
    if (session_) end_session();
    force_talk_end(*talking_, *talk_counter_);
    end_mic_test();
}

// Needs a session. Each change of mute or deafen, an unmute included, closes capture and ends the
// current spurt. Syncing right here reports the end now instead of in the next pass.
void AudioThreadState::set_capture_allowed() {
    auto& s = *session_;
    s.flags.capture_allowed->store(!s.muted && !s.deafened);
    s.flags.allow_counter->fetch_add(1);
    s.flags.capture_open->store(false);
    end_talk_spurt(*talking_, *talk_counter_);
    sync_talk_state(deps_.clock->now());
}

// Both lists go out in one event, so an error in either gives Failed and no Devices. The
// generation is 0, as this belongs to no session.
void AudioThreadState::list_devices() {
    auto inputs = list_device_names(*deps_.host, true);
    if (!inputs) return send(AudioEvent::Failed{std::move(inputs).error(), 0});
    auto outputs = list_device_names(*deps_.host, false);
    if (!outputs) return send(AudioEvent::Failed{std::move(outputs).error(), 0});
    send(AudioEvent::Devices{std::move(*inputs), std::move(*outputs)});
}

// Refused during a session, while an earlier test is simply replaced. There is no push-to-talk
// here, so capture_open is set by hand, and no wake is passed to the stream: the passes are paced
// by PASS_SLEEP.
void AudioThreadState::mic_test(const AudioCommand::MicTest& c) {
    if (session_) return send(AudioEvent::Failed{std::string(kLeaveVoiceFirst), 0});
    end_mic_test();
    CaptureFlags flags = new_capture_flags(talking_, talk_counter_, audio_stop_);
    flags.capture_open->store(true);
    auto capture = open_audio_stream(*deps_.host, c.input_device, flags);
    if (!capture) return send(AudioEvent::Failed{std::move(capture).error(), 0});
    const Instant now = deps_.clock->now();
    mic_test_ = std::make_unique<MicrophoneTest>(
        MicrophoneTest{std::move(*capture), now + MIC_TEST_LENGTH, now, flags.capture_open, 0.0f});
}

void AudioThreadState::session_pass(Instant now) {
    auto& s = *session_;
    if (s.capture.stream_failed->load() || s.playback.stream_failed->load() ||
        s.flags.device_failed->load()) {
        // session_failure destroys the session that s refers to, so each call of it in this method
        // has to be followed by a return.
        return session_failure(std::string(kSessionDeviceFailed));
    }
    // Must come before the queue is read: a change of spurt clears the old frames, resampler and
    // encoder state before new samples are added.
    sync_talk_state(now);
    // One value serves the whole pass, so samples and frames are measured against the same spurt.
    const std::uint64_t counter = talk_counter_->load();

    kept_.clear();
    Instant batch_at = now;
    std::uint32_t lost = 0;  // samples of the spurt lost to the age and gap rules
    // The queue is emptied even when nobody is talking, so that stale samples do not pile up for
    // the next spurt.
    while (auto entry = s.capture.fifo->pop()) {
        if (entry->talk_counter != counter || !s.last_talking) continue;
        // A sample may be captured after now was read; its age then counts as zero instead of
        // negative.
        const auto age =
            entry->captured_at > now ? Instant::duration::zero() : now - entry->captured_at;
        if (age >= MAX_SAMPLE_AGE) {
            ++lost;
            continue;
        }
        kept_.push_back(entry->sample);
        // The whole batch takes the time of its oldest kept sample, so a frame's age is rather
        // over- than understated.
        batch_at = std::min(batch_at, entry->captured_at);
    }
    if (!kept_.empty()) {
        // After too long a gap, the unfinished frame and the states of resampler and encoder
        // belong to sound that does not join up with the new samples, so they are dropped instead
        // of being spliced on.
        if (s.last_capture_at && batch_at - *s.last_capture_at > MAX_CAPTURE_GAP) {
            lost += static_cast<std::uint32_t>(s.frame_queue.size());
            s.frame_queue.clear();
            reset_resampler(s.capture_resampler);
            opus_encoder_ctl(s.encoder.get(), OPUS_RESET_STATE);
        }
        s.last_capture_at = now;
        if (now >= s.next_level_at) {
            s.next_level_at = now + LEVEL_INTERVAL;
            // The peak covers the samples of this pass alone, not those since the last level
            // event. std::max keeps the old peak when a sample is NaN.
            float peak = 0.0f;
            for (float x : kept_)
                peak = std::max(peak, std::fabs(x));
            send(AudioEvent::Level{s.generation, level_percent(peak)});
        }
        auto converted = resample(s.capture_resampler, kept_);
        if (!converted) return session_failure(std::move(converted).error());
        for (float x : *converted)
            s.frame_queue.emplace_back(x, batch_at);
    }

    // Samples short of a full frame stay for the next pass: with frames of 960, a queue of 2000
    // gives two frames and leaves 80.
    while (s.frame_queue.size() >= VOICE_FRAME_SAMPLES) {
        const Instant frame_at = s.frame_queue.front().second;
        for (std::size_t i = 0; i < VOICE_FRAME_SAMPLES; ++i)
            frame_[i] = s.frame_queue[i].first;
        // Removed before the checks below, so that continue still makes progress through the
        // queue.
        s.frame_queue.erase(
            s.frame_queue.begin(),
            s.frame_queue.begin() + static_cast<std::ptrdiff_t>(VOICE_FRAME_SAMPLES));
        // Read again for each frame, because another thread can end the spurt while this loop is
        // encoding.
        if (!talking_->load() || talk_counter_->load() != counter) continue;
        if (now - frame_at > MAX_FRAME_AGE) {
            lost += static_cast<std::uint32_t>(VOICE_FRAME_SAMPLES);
            continue;  // dropped: sequence and timestamp stay
        }
        // Returns the size of the packet in bytes, or a negative Opus error code.
        const int written =
            opus_encode_float(s.encoder.get(), frame_.data(), static_cast<int>(VOICE_FRAME_SAMPLES),
                              packet_.data(), static_cast<opus_int32>(packet_.size()));
        if (written < 0) return session_failure(opus_error_text("opus_encode_float", written));
        send(AudioEvent::Frame{
            std::vector<std::uint8_t>(packet_.begin(), packet_.begin() + written), frame_at,
            s.generation, counter, s.sequence, s.timestamp, FRAME_KIND_AUDIO});
        if (deps_.trace) {
            deps_.trace->record({AudioTraceRecord::Kind::Encoded, now, s.sequence,
                                 first_loud_sample(frame_), 0, 0, 0});
        }
        // The sequence counts packets and the timestamp counts samples, so the empty frame that
        // ends a spurt moves the first but not the second.
        s.sequence += 1;
        s.timestamp += static_cast<std::uint32_t>(VOICE_FRAME_SAMPLES);
    }
    if (lost > 0 && deps_.trace) {
        deps_.trace->record({AudioTraceRecord::Kind::Dropped, now, s.sequence, -1, lost, 0, 0});
    }

    if (now >= s.next_playback_at) {
        // Small delays are caught up one period per pass; beyond the limit the schedule restarts
        // at now and the waiting sound is dropped instead of being played late.
        if (now - s.next_playback_at > MAX_PLAYBACK_LATENESS) {
            s.next_playback_at = now;
            s.mixer.clear_senders();
            reset_playback();
        }
        // Added to the slot, not to now, so that late passes do not make the schedule drift. With
        // a period of 20 ms, a slot taken 5 ms late still leaves the next one 15 ms away.
        s.next_playback_at += PLAYBACK_PERIOD;
        VoiceFrame frame = s.mixer.mix_voice_frame(now);
        // Comes after the mixing, so the mixer is still run for each slot while deafened, but
        // nothing is queued.
        if (s.deafened) return;
        for (auto& name : frame.talking)
            send(AudioEvent::Talking{std::move(name), s.generation});
        auto converted = resample(s.playback_resampler, frame.samples);
        if (!converted) return session_failure(std::move(converted).error());
        auto& fifo = *s.playback.fifo;
        // When the new sound does not fit, the backlog is cleared as a whole, and the level
        // tracking restarts with it because its picture of the queue no longer holds.
        if (fifo.size() + converted->size() > fifo.capacity()) {
            fifo.clear();
            s.playback_level.reset();
        }
        // A positive result is the number of queued samples to remove, a negative one the number
        // of silent samples to add: -240 queues 240 zeros ahead of the new frame.
        std::ptrdiff_t adjust =
            s.playback_level.adjust(fifo.size(), s.playback.empty_count->load());
        for (; adjust > 0 && fifo.pop(); --adjust) {
        }
        if (adjust < 0) s.playback_level.pushed(static_cast<std::size_t>(-adjust), true);
        for (; adjust < 0; ++adjust)
            fifo.push(0.0f);
        if (deps_.trace) {
            deps_.trace->record({AudioTraceRecord::Kind::Mixed, now, 0,
                                 first_loud_sample(frame.samples),
                                 static_cast<std::uint32_t>(fifo.size()), s.playback.sample_rate,
                                 s.playback.empty_count->load()});
        }
        for (float x : *converted)
            fifo.push(x);
        // The level tracking is also told whether the frame is pure silence, meaning that each
        // converted sample is exactly zero.
        s.playback_level.pushed(converted->size(), std::all_of(converted->begin(), converted->end(),
                                                               [](float x) { return x == 0.0f; }));
    }
}

void AudioThreadState::test_pass(Instant now) {
    auto& t = *mic_test_;
    const bool failed = t.capture.stream_failed->load();
    if (now < t.deadline && !failed) {
        // Unlike in a session, the peak is carried over from pass to pass until a level event
        // reports it.
        while (auto entry = t.capture.fifo->pop())
            t.peak = std::max(t.peak, std::fabs(entry->sample));
        if (now >= t.next_level_at) {
            t.next_level_at = now + LEVEL_INTERVAL;
            send(AudioEvent::Level{0, level_percent(t.peak)});
            t.peak = 0.0f;
        }
        return;
    }
    if (failed) send(AudioEvent::Failed{std::string(kMicTestDeviceFailed), 0});
    // Destroys the test that t refers to, which is why the failure was read into a local before.
    // The level of 0 afterwards brings the meter down.
    end_mic_test();
    send(AudioEvent::Level{0, 0});
}

void AudioThreadState::sync_talk_state(Instant now) {
    auto& s = *session_;
    const bool talking = talking_->load();
    const std::uint64_t counter = talk_counter_->load();
    // Comparing the counter as well catches a spurt that ended and began again between two passes,
    // when the talking flag alone looks unchanged.
    if (counter == s.last_talk_counter && talking == s.last_talking) return;
    reset_capture_path();
    const bool was_talking = s.last_talking;
    s.last_talking = talking;
    s.last_talk_counter = counter;
    // The end of a spurt is marked by a frame without data and a level of 0. When just the counter
    // moved, neither is sent, but the state change below still is.
    if (!talking && was_talking) {
        send(AudioEvent::Frame{
            {}, now, s.generation, counter, s.sequence, s.timestamp, FRAME_KIND_EMPTY});
        s.sequence += 1;
        send(AudioEvent::Level{s.generation, 0});
    }
    send(AudioEvent::TalkStateChanged{s.generation, talking});
}

void AudioThreadState::reset_capture_path() {
    auto& s = *session_;
    s.frame_queue.clear();
    reset_resampler(s.capture_resampler);
    // Without this, the pause between two spurts would be taken for a gap within one.
    s.last_capture_at.reset();
    opus_encoder_ctl(s.encoder.get(), OPUS_RESET_STATE);
}

// The mixer's talkers are the caller's concern: some resets forget them all, a roster change
// only those who left.
void AudioThreadState::reset_playback() {
    auto& s = *session_;
    reset_resampler(s.playback_resampler);
    s.playback.fifo->clear();
    // Goes together with clearing the queue, or the tracking would still count samples that are
    // gone.
    s.playback_level.reset();
}

void AudioThreadState::session_failure(std::string text) {
    // Sent before end_session, since the generation is read from the session.
    send(AudioEvent::Failed{std::move(text), session_->generation});
    end_session();
    force_talk_end(*talking_, *talk_counter_);
}

// Capture is closed and the talk state synced while the session still exists, because a closing
// frame needs its generation, sequence and timestamp.
void AudioThreadState::end_session() {
    close_capture(session_->flags);
    sync_talk_state(deps_.clock->now());
    session_.reset();
}

void AudioThreadState::end_mic_test() {
    if (!mic_test_) return;
    mic_test_->capture_open->store(false);
    mic_test_.reset();
}

// The thread.

AudioThreadHandle::AudioThreadHandle(runtime::Sender<AudioCommand> commands, SharedFlag talking,
                                     SharedCounter talk_counter, SharedFlag audio_stop,
                                     std::thread thread, SharedFlag finished,
                                     std::shared_ptr<ThreadWake> wake)
    : commands(std::move(commands)),
      talking(std::move(talking)),
      talk_counter(std::move(talk_counter)),
      audio_stop(std::move(audio_stop)),
      thread_(std::move(thread)),
      finished_(std::move(finished)),
      wake_(std::move(wake)) {}

AudioThreadHandle::AudioThreadHandle(AudioThreadHandle&&) noexcept = default;

// Does not wait for the thread: it is told to stop and then detached. That works because the
// thread owns its state and shares the flags, so it can outlive the handle. The sender is reset
// last, as waking the thread goes through it.
AudioThreadHandle::~AudioThreadHandle() {
    if (!audio_stop) return;  // moved from
    mark_audio_failed(*this);
    if (thread_.joinable()) thread_.detach();
    commands.reset();
}

bool AudioThreadHandle::finished() const {
    return finished_ && finished_->load();
}

// Sets no stop flag, so the thread has to be ended some other way, such as by mark_audio_failed,
// or this keeps waiting.
void AudioThreadHandle::join() {
    if (thread_.joinable()) thread_.join();
}

void AudioThreadHandle::nudge() const {
    if (wake_) wake_->wake();
}

void mark_audio_failed(AudioThreadHandle& handle) {
    // Raised before the wakes below; a thread woken earlier could find it still down and go back
    // to sleep.
    handle.audio_stop->store(true);
    force_talk_end(*handle.talking, *handle.talk_counter);
    // Woken to see the flag at once, whether it waits between passes or, idle, for a command.
    handle.nudge();
    wake_command_wait(handle.commands);
}

namespace {

void audio_thread_exit(std::unique_ptr<AudioThreadState> state, SharedFlag talking,
                       SharedCounter talk_counter, SharedFlag finished) {
    // Cut by hand because pthread_setname_np refuses longer names; the thread appears as
    // "lorvane-voice-a".
    const std::string name(kAudioThreadName, kThreadNameMax);
    pthread_setname_np(pthread_self(), name.c_str());
    bool abnormal = false;
    // An exception that left the thread's function would end the whole program, so it is turned
    // into a Failed event.
    try {
        state->run();
    } catch (...) {
        abnormal = true;
    }
    // An exception skips the cleanup at the end of run, so the talk state is ended here for both
    // ways out.
    force_talk_end(*talking, *talk_counter);
    if (abnormal) {
        state->send(AudioEvent::Failed{std::string(kAudioStoppedUnexpectedly),
                                       state->session_generation()});
    }
    // The state is released before finished is raised, so whoever sees finished() return true
    // knows that the session and its devices are gone.
    state.reset();
    finished->store(true);
}

}  // namespace

Result<AudioThreadHandle> start_audio_thread(runtime::Runtime& rt,
                                             runtime::Sender<AudioEvent> events,
                                             AudioThreadOptions options) {
    auto [commands_tx, commands_rx] = runtime::make_queue<AudioCommand>(rt, AUDIO_COMMAND_CAPACITY);
    auto talking = new_flag();
    auto talk_counter = new_counter();
    auto audio_stop = new_flag();
    auto finished = new_flag();

    if (!options.host) options.host = make_cubeb_host();
    if (!options.key_source) options.key_source = platform::open_x11_key_source;
    // The defaults must be filled in before the options are copied into keys and deps below.
    if (!options.clock) options.clock = steady_thread_clock();
    PushToTalkEnvironment keys{options.key_source, options.clock};
    auto wake = std::make_shared<ThreadWake>();
    AudioThreadDeps deps{options.host,
                         [keys](std::string key, const CaptureFlags& flags) {
                             return start_push_to_talk(std::move(key), flags, keys);
                         },
                         options.clock, wake, options.trace};
    auto state =
        std::make_unique<AudioThreadState>(std::move(commands_rx), std::move(events), talking,
                                           talk_counter, audio_stop, std::move(deps));
    std::thread thread;
    try {
        // The thread becomes sole owner of the state but gets copies of the shared flags, as the
        // handle below needs them too. If the thread cannot be created, std::thread throws and the
        // caller gets the system's message.
        thread = std::thread(audio_thread_exit, std::move(state), talking, talk_counter, finished);
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
    return AudioThreadHandle(std::move(commands_tx), std::move(talking), std::move(talk_counter),
                             std::move(audio_stop), std::move(thread), std::move(finished),
                             std::move(wake));
}

}  // namespace lorvane::voice
