// A voice worker on the test clock with a fake audio thread and scripted connections.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "lorvane/runtime/task.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"

namespace lorvane::voice {

// What the worker did with one fake connection, kept after the link is gone.
struct FakeQuicLog {
    std::vector<std::vector<std::uint8_t>> sent;
    // Filling this queue does not wake the worker: a test pushes its entries and then calls
    // changed.notify_all(). An error entry plays a lost connection.
    std::deque<Result<std::vector<std::uint8_t>, std::string>> incoming;
    runtime::WaitList changed;
    bool closed = false;
    // Starts at a value other than the 0 the tests expect from a close, so an untouched log cannot
    // pass for one.
    std::uint64_t code = 99;
    std::string reason;
};

class FakeQuic final : public QuicConnection {
public:
    // The log is shared with the test, which can still read it after the worker has destroyed the
    // connection.
    explicit FakeQuic(std::shared_ptr<FakeQuicLog> log) : log_(std::move(log)) {}
    ~FakeQuic() override {
        // A link dropped without close() leaves its own reason, so a test that expects "voice
        // ended" also fails when the worker merely releases the connection.
        if (!log_->closed) log_->reason = "released without close";
    }
    asio::awaitable<Result<void, std::string>> handshake() override {
        co_return Result<void, std::string>{};
    }
    Result<std::int64_t, std::string> open_bidi_stream() override { return std::int64_t{0}; }
    asio::awaitable<Result<void, std::string>> write_stream(std::int64_t,
                                                            std::span<const std::uint8_t>,
                                                            bool) override {
        co_return Result<void, std::string>{};
    }
    asio::awaitable<Result<void, std::string>> read_stream_exact(std::int64_t,
                                                                 std::span<std::uint8_t>) override {
        // Reports success without writing to the buffer, so the caller finds whatever the buffer
        // held before.
        co_return Result<void, std::string>{};
    }
    void release_stream(std::int64_t) override {}
    bool send_datagram(std::span<const std::uint8_t> bytes) override {
        log_->sent.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    // nullopt means nothing is waiting now. An entry, whether datagram or error, is handed out
    // once and in the order it was pushed.
    std::optional<Result<std::vector<std::uint8_t>, std::string>> try_receive_datagram() override {
        if (log_->incoming.empty()) return std::nullopt;
        auto d = std::move(log_->incoming.front());
        log_->incoming.pop_front();
        return d;
    }
    void watch_datagrams(runtime::WaitSet& ws) override { ws.watch(log_->changed, log_); }
    void close(std::uint64_t code, std::string_view reason) override {
        log_->closed = true;
        log_->code = code;
        log_->reason = std::string(reason);
    }

private:
    std::shared_ptr<FakeQuicLog> log_;
};

struct ConnectOutcomeBox {
    Result<VoiceLink, std::string> outcome;
};

struct WorkerHarness {
    // Declared first, so that it exists before the queues made on it and is destroyed after them
    // and the worker.
    runtime::Runtime rt{runtime::test_clock};
    runtime::Queue<VoiceCommand> cmd = runtime::make_queue<VoiceCommand>(rt, kCommandQueueCapacity);
    runtime::Queue<VoiceEvent> ev = runtime::make_queue<VoiceEvent>(rt, kEventQueueCapacity);
    runtime::Queue<AudioCommand> audio_cmd =
        runtime::make_queue<AudioCommand>(rt, AUDIO_COMMAND_CAPACITY);
    // The sending end the worker gives its audio thread. It is filled in while start() runs, so
    // audio() may be used only after that.
    runtime::Sender<AudioEvent> audio_ev;
    SharedFlag talking = new_flag();
    SharedCounter talk_counter = new_counter();
    SharedFlag audio_stop = new_flag();
    SharedFlag finished = new_flag();
    std::promise<void> release_thread;
    // Has to be set before start(), which copies it for the thread; a later change has no effect
    // on a thread already running.
    bool stuck_thread = false;

    // Connection attempts: their inputs; outcomes are handed in through `outcomes`.
    std::vector<VoiceConnectionInputs> attempts;
    runtime::Queue<ConnectOutcomeBox> outcomes_q = runtime::make_queue<ConnectOutcomeBox>(rt, 8);
    int aborted_attempts = 0;
    runtime::Task<void> worker;

    // Tells an aborted attempt from a completed one. Aborting destroys the waiting coroutine's
    // frame and with it the guard while `done` is still false, which raises the count; an attempt
    // that got its outcome has set `done` first.
    struct Guard {
        int* count;
        bool done = false;
        ~Guard() {
            if (!done) ++*count;
        }
    };

    // When set, connection attempts run this instead of waiting for `outcomes_q`.
    VoiceConnector connect_override;

    // Called once per harness, after stuck_thread and connect_override are set: it moves the
    // command receiver and the event sender into the worker. The test keeps the opposite ends,
    // which send() and events() use.
    void start() {
        VoiceWorkerOptions options;
        options.start_audio = [this](
                                  runtime::Runtime&,
                                  runtime::Sender<AudioEvent> events) -> Result<AudioThreadHandle> {
            // The thread started below sends no events itself. The test keeps this sender and
            // speaks as the audio thread through audio().
            audio_ev = std::move(events);
            // get_future() may be called once per promise, so one harness supports one start of
            // the audio thread.
            std::shared_future<void> released = release_thread.get_future().share();
            const bool stuck = stuck_thread;
            // The captures are copies, so the thread does not touch the harness. Unless stuck, it
            // sets `finished` straight away and ends.
            std::thread thread([fin = finished, released, stuck] {
                if (stuck) released.wait();
                fin->store(true);
            });
            // The handle shares the harness's own flags and counter, which lets a test set
            // `talking` as the audio thread would and see when the worker raises audio_stop.
            return AudioThreadHandle(audio_cmd.sender, talking, talk_counter, audio_stop,
                                     std::move(thread), finished);
        };
        options.connect =
            [this](runtime::Runtime&,
                   VoiceConnectionInputs in) -> asio::awaitable<Result<VoiceLink, std::string>> {
            // Recorded before the wait, so a test can inspect the inputs while the attempt is
            // still pending.
            attempts.push_back(std::move(in));
            Guard guard{&aborted_attempts};
            // The attempt stays here until connect_ok() or connect_fail() supplies an outcome. The
            // box is used unchecked below, which relies on the harness keeping the sender open.
            auto box = co_await outcomes_q.receiver.receive();
            guard.done = true;
            co_return std::move(box->outcome);
        };
        // With an override, `attempts`, `outcomes_q` and `aborted_attempts` are no longer used.
        if (connect_override) options.connect = connect_override;
        options.endpoint = config::ServerEndpoint{"voice.example", std::nullopt, 7000};
        worker = runtime::spawn(rt, voice_worker(rt, std::move(cmd.receiver), std::move(ev.sender),
                                                 std::move(options)));
        rt.run_until_idle();
    }

    ~WorkerHarness() {
        // A stuck thread is let go before the worker is unwound, so that anything waiting for the
        // thread can finish.
        release_thread.set_value();
        if (worker.valid() && !worker.is_finished()) {
            worker.abort();
            // The abort takes effect as the runtime runs, and it has to do so here, while the
            // members the worker's callbacks refer to still exist.
            rt.run_until_idle();
        }
    }

    void send(VoiceCommand c) {
        // Fails when the queue is full or closed. Running until idle afterwards means the effects
        // that need no passing of time are visible when the call returns.
        ASSERT_TRUE(cmd.sender.try_send(std::move(c)));
        rt.run_until_idle();
    }
    void audio(AudioEvent e) {
        ASSERT_TRUE(audio_ev.try_send(std::move(e)));
        rt.run_until_idle();
    }
    void connect_ok(const std::shared_ptr<FakeQuicLog>& log) {
        // The fake goes to the worker inside the link, while the test holds on to the log. An
        // outcome sent before any attempt waits in the queue for the next one.
        ASSERT_TRUE(outcomes_q.sender.try_send(
            ConnectOutcomeBox{VoiceLink(std::make_unique<FakeQuic>(log))}));
        rt.run_until_idle();
    }
    void connect_fail(std::string text) {
        ASSERT_TRUE(outcomes_q.sender.try_send(ConnectOutcomeBox{err(std::move(text))}));
        rt.run_until_idle();
    }
    // Empties the queue, so each call shows just the events since the previous one. It also makes
    // room for a worker held up by a full queue.
    std::vector<VoiceEvent> events() {
        std::vector<VoiceEvent> out;
        while (auto e = ev.receiver.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
    std::vector<AudioCommand> audio_commands() {
        std::vector<AudioCommand> out;
        // This is the sole reader of the audio commands; between calls they pile up, which is how
        // a test can fill the queue.
        while (auto c = audio_cmd.receiver.try_receive())
            out.push_back(std::move(*c));
        return out;
    }

    static VoiceCommand::Join join(std::uint64_t generation, std::uint64_t own = 10) {
        VoiceCommand::Join j;
        j.token = "tok";
        j.ptt_key = "F9";
        j.generation = generation;
        j.voice_session = own;
        j.port = 4433;
        // Neither participant is flagged, so both enter the roster. The worker's own session, 10
        // by default, is not in the list.
        j.participants = {protocol::VoiceParticipant{11, "bob", false, false},
                          protocol::VoiceParticipant{12, "carol", false, false}};
        return j;
    }

    // Join, connect, and the audio started: a running session.
    std::shared_ptr<FakeQuicLog> run_session(std::uint64_t generation) {
        auto log = std::make_shared<FakeQuicLog>();
        send(join(generation));
        connect_ok(log);
        // Has to carry the generation of the join, since a Started for another one is ignored. The
        // queues are drained afterwards, so a test sees only what its own steps cause.
        audio(AudioEvent::Started{generation});
        (void)audio_commands();
        (void)events();
        return log;
    }
};

}  // namespace lorvane::voice
