// A voice room for end-to-end tests and measurements: the QUIC relay peer on loopback and one
// voice worker per client, all joined to the room. The workers run on a runtime of their own
// thread with the real clock (real audio devices keep real time); the test talks to them through
// their queues from its own thread, and every event is kept for it to look through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/platform/key_source.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"
#include "support/quic_voice_peer.hpp"
#include "support/test_pki.hpp"

namespace lorvane::testing {

struct VoiceClientSpec {
    std::string user;
    std::uint64_t session = 0;  // the client's voice session id in the room
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    voice::AudioStarter start_audio;  // empty: the real audio thread with the X11 keyboard
};

// A resolver that gives one address whatever the name: the peer on loopback.
voice::VoiceResolver resolve_to(voice::VoiceAddress address);

// The real audio thread (devices through cubeb) reading the push-to-talk key from `keys`.
voice::AudioStarter audio_thread_with_keys(platform::KeySourceFactory keys);

class VoiceRoom {
public:
    // Returns once every client reported Connected, or with the first client's failure.
    static Result<std::unique_ptr<VoiceRoom>> start(
        std::vector<VoiceClientSpec> clients,
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Closes the workers' command queues and waits for the runtime thread to end.
    ~VoiceRoom();
    VoiceRoom(const VoiceRoom&) = delete;
    VoiceRoom& operator=(const VoiceRoom&) = delete;

    // The first event of a client not looked at yet that `pick` accepts (those skipped are
    // gone), waiting at most `limit` of real time.
    std::optional<voice::VoiceEvent> next_event(
        std::size_t client, const std::function<bool(const voice::VoiceEvent&)>& pick,
        std::chrono::milliseconds limit);
    // Whether `event` came among the client's events not looked at yet, within `limit`.
    bool saw(std::size_t client, const voice::VoiceEvent& event, std::chrono::milliseconds limit);
    bool send(std::size_t client, voice::VoiceCommand command);
    test::QuicVoicePeer& peer() { return peer_; }

    static constexpr std::uint64_t kGeneration = 1;

private:
    struct Client;
    VoiceRoom() = default;

    test::QuicVoicePeer peer_;
    test::TempDir dir_;
    runtime::Runtime rt_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace lorvane::testing
