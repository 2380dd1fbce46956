/*
 * Decides what the radio does next, as a state machine that changes its own fields and returns a
 * list of actions. Playback goes from NowPlaying to a stream request, then a media ticket, then a
 * running stream; an upload goes from reader to request, ticket and upload task. Results can
 * arrive after their work was dropped, so handlers compare the session number, generation,
 * playback generation or upload id and ignore what no longer matches. The state changes before the
 * actions are carried out, so their order in the list matters.
 */
#include "worker_core.hpp"

#include <algorithm>

namespace lorvane::radio {

std::string upload_failed_text(std::string_view error) {
    return "Upload failed: " + std::string(error);
}

// The bytes may have reached the server even though no acknowledgement came back, hence the advice
// to look at the queue before sending again.
std::string upload_unconfirmed_text(std::string_view error) {
    return "Upload did not receive confirmation: " + std::string(error) +
           ". Check the queue before retrying.";
}

std::string stream_stopped_text(std::string_view error) {
    return "Radio stream stopped: " + std::string(error);
}

std::string radio_stopped_text(std::string_view message) {
    return "Radio stopped: " + std::string(message);
}

float radio_volume_factor(std::uint8_t volume, bool muted, bool ducked) {
    if (muted) return 0.0F;
    // Values above 100 are clamped first: 130 gives 1.0, and 80 while ducked gives 0.8 * 0.25 =
    // 0.2.
    const float factor = static_cast<float>(std::min(volume, kMaxVolume)) / 100.0F;
    return ducked ? factor * kDuckedFactor : factor;
}

void RadioCore::notice(RadioActions& out, std::string message, bool error) const {
    out.emplace_back(
        RadioAction::Emit{RadioEvent::Notice{std::move(message), session_number_, error}});
}

void RadioCore::request(RadioActions& out, std::optional<std::uint64_t> generation,
                        protocol::ClientRequest request) const {
    out.emplace_back(RadioAction::Emit{
        RadioEvent::SendRequest{generation, std::move(request), session_number_}});
}

void RadioCore::player_volume(RadioActions& out) const {
    out.emplace_back(RadioAction::Player{
        PlayerCommand::SetVolume{radio_volume_factor(volume_, muted_, ducked_)}});
}

void RadioCore::stop_playback(RadioActions& out) {
    // Makes results and player errors of the old stream stale: if it ran as 4, the counter is now
    // 5, and on_stream_result and on_player_error drop a report that carries 4.
    ++playback_generation_;
    tuned_room_.reset();
    requested_at_.reset();
    if (stream_running_) {
        out.emplace_back(RadioAction::AbortStream{});
        stream_running_ = false;
    }
    out.emplace_back(RadioAction::ResetSpectrum{true});
    out.emplace_back(RadioAction::Player{PlayerCommand::Stop{}});
}

void RadioCore::stop_radio_with_notice(RadioActions& out, std::string message) {
    // Remembered so that a further NowPlaying for this generation does not restart a stream that
    // has just failed. A plain Stop command leaves this unset, so the same generation can be tuned
    // again.
    stopped_generation_ = generation_;
    stop_playback(out);
    notice(out, std::move(message), true);
    out.emplace_back(RadioAction::Emit{RadioEvent::Stopped{session_number_, generation_}});
}

void RadioCore::forget_work(RadioActions& out) {
    stop_playback(out);
    // Covers the reader and upload tasks, which stop_playback leaves running.
    out.emplace_back(RadioAction::AbortTasks{});
    pending_upload_.reset();
    // A new server or session may use the same generation number again, so the old block must not
    // carry over.
    stopped_generation_.reset();
}

void RadioCore::on_media_ticket(RadioActions& out, RadioCommand::MediaTicket ticket) {
    if (ticket.generation) {
        // A ticket with a generation answers a stream request. It counts while that request is
        // outstanding for the same generation and room; a late or repeated ticket is dropped
        // without a notice.
        if (*ticket.generation != generation_ || tuned_room_ != ticket.room_id || !requested_at_ ||
            stream_running_) {
            return;
        }
        // A stream ticket must carry size 0; another value ends playback with a notice.
        if (ticket.size != 0)
            return stop_radio_with_notice(out, std::string(kInvalidStreamResponse));
        // Ends the authorization wait, so on_check cannot time out a stream that has its ticket.
        requested_at_.reset();
        // Queued ahead of the stream, so the player has the current volume before the stream
        // starts.
        player_volume(out);
        out.emplace_back(RadioAction::StartStream{endpoint_, std::move(ticket.ticket),
                                                  playback_generation_, ticket.room_id});
        stream_running_ = true;
        return;
    }
    auto& pending = pending_upload_;
    // A ticket without a generation belongs to the upload. It is ignored until the reader has
    // delivered the data, and again once the upload has begun.
    if (!pending || pending->room_id != ticket.room_id || pending->uploading || !pending->data) {
        return;
    }
    // The size in the ticket must equal the bytes held here: for a track of 5,000 bytes, a ticket
    // for 4,999 drops the upload.
    if (ticket.size != pending->data->size() || ticket.size < 1 || ticket.size > kMaxTrackBytes) {
        pending.reset();
        return notice(out, std::string(kInvalidUploadSize), true);
    }
    pending->uploading = true;
    // Moving the data out leaves the pending entry without bytes, but the entry itself stays until
    // on_upload_result, so a second StartUpload is still refused.
    out.emplace_back(RadioAction::StartUpload{UploadArgs{
        endpoint_, std::move(ticket.ticket), std::move(pending->data), pending->upload_id}});
    notice(out, std::string(kUploadingTrack), false);
}

RadioActions RadioCore::on_command(RadioCommand command, runtime::Instant now) {
    RadioActions out;
    std::visit(Overloaded{
                   [&](RadioCommand::SetServer& c) {
                       forget_work(out);
                       // The session number stays as it is here; Reset is the command that changes
                       // it.
                       endpoint_ = std::move(c.endpoint);
                   },
                   [&](RadioCommand::Reset& c) {
                       forget_work(out);
                       session_number_ = c.session_number;
                   },
                   [&](RadioCommand::StartUpload& c) {
                       if (c.session_number != session_number_) return;
                       if (pending_upload_)
                           return notice(out, std::string(kUploadInProgress), true);
                       // Counts on across resets and cancels, so a late result from an earlier
                       // upload cannot match a newer one.
                       ++upload_counter_;
                       pending_upload_ = PendingUpload{upload_counter_, c.room_id, nullptr, false};
                       out.emplace_back(
                           RadioAction::StartReader{std::move(c.path), upload_counter_, c.room_id});
                       notice(out, std::string(kPreparingUpload), false);
                   },
                   [&](RadioCommand::MediaTicket& c) {
                       if (c.session_number != session_number_) return;
                       on_media_ticket(out, std::move(c));
                   },
                   [&](RadioCommand::NowPlaying& c) {
                       if (c.session_number != session_number_) return;
                       if (stopped_generation_ == c.generation) return;
                       if (c.generation != generation_ || tuned_room_ != c.room_id) {
                           // Must come before the two assignments, because it clears tuned_room_.
                           stop_playback(out);
                           generation_ = c.generation;
                           tuned_room_ = c.room_id;
                       }
                       // Repeated NowPlaying messages for the same room and generation end here,
                       // so one request or stream is active at a time.
                       if (stream_running_ || requested_at_) return;
                       requested_at_ = now;
                       request(out, generation_,
                               protocol::ClientRequest::OpenRadioStream{c.room_id});
                   },
                   [&](RadioCommand::Stop&) { stop_playback(out); },
                   [&](RadioCommand::SetVolume& c) {
                       volume_ = std::min(c.percent, kMaxVolume);
                       player_volume(out);
                   },
                   [&](RadioCommand::SetSpectrum& c) {
                       spectrum_on_ = c.on;
                       if (!c.on) out.emplace_back(RadioAction::ResetSpectrum{false});
                   },
                   [&](RadioCommand::SetMuted& c) {
                       muted_ = c.muted;
                       player_volume(out);
                   },
                   [&](RadioCommand::SetDucked& c) {
                       ducked_ = c.ducked;
                       player_volume(out);
                   },
                   [&](RadioCommand::CancelUpload&) { pending_upload_.reset(); },
                   [&](RadioCommand::StreamFailed& c) {
                       // A failure for an older generation, or one that arrives after playback
                       // stopped, changes nothing.
                       if (c.generation == generation_ && tuned_room_) {
                           stop_radio_with_notice(out, std::string(kStreamRequestFailed));
                       }
                   },
               },
               command.value);
    return out;
}

RadioActions RadioCore::on_stream_result(StreamResult result) {
    RadioActions out;
    // A stream task that returns has ended, whatever the cause, so a current one stops the radio.
    if (result.playback_generation == playback_generation_ && tuned_room_) {
        stop_radio_with_notice(out, stream_stopped_text(result.error));
    }
    return out;
}

RadioActions RadioCore::on_reader_result(ReaderResult result) {
    RadioActions out;
    // CancelUpload clears the entry without aborting the task, so the result of a cancelled upload
    // is dropped here.
    if (!pending_upload_ || pending_upload_->upload_id != result.upload_id) return out;
    if (!result.file) {
        pending_upload_.reset();
        notice(out, upload_failed_text(result.file.error()), true);
        return out;
    }
    // Taken before the data is moved away; the server is told this size, and the ticket is later
    // checked against the same bytes.
    const std::uint64_t size = result.file->data->size();
    pending_upload_->data = std::move(result.file->data);
    request(out, std::nullopt,
            protocol::ClientRequest::StartRadioUpload{result.room_id, std::move(result.file->title),
                                                      size});
    return out;
}

RadioActions RadioCore::on_upload_result(UploadResult result) {
    RadioActions out;
    if (!pending_upload_ || pending_upload_->upload_id != result.upload_id) return out;
    pending_upload_.reset();
    if (result.error) {
        notice(out, upload_unconfirmed_text(*result.error), true);
    } else {
        notice(out, std::string(kTrackAdded), false);
    }
    return out;
}

RadioActions RadioCore::on_player_error(PlayerError error) {
    RadioActions out;
    if (error.generation == playback_generation_ && tuned_room_) {
        stop_radio_with_notice(out, radio_stopped_text(error.message));
    }
    return out;
}

RadioActions RadioCore::on_player_gone() {
    RadioActions out;
    // Needs no generation check: without a player thread nothing can play, tuned in or not.
    stop_radio_with_notice(out, std::string(kPlayerGone));
    out.emplace_back(RadioAction::Shutdown{});
    return out;
}

RadioActions RadioCore::on_check(runtime::Instant now) {
    RadioActions out;
    // Strictly more than 30 s: a beat at exactly 30 s lets the request wait on, and one at 31 s
    // stops it.
    if (requested_at_ && now - *requested_at_ > kAuthorizationLimit) {
        stop_radio_with_notice(out, std::string(kAuthorizationTimedOut));
    }
    return out;
}

}  // namespace lorvane::radio
