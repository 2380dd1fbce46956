/*
 * Starts one voice worker per client against a relay peer on loopback and lets a test thread drive
 * them. Commands go from the test thread through each client's queue to its worker. Events come
 * back through a second queue to keep_events, which stores them per client under the room's mutex
 * and signals the condition variable that next_event waits on. start() prepares the queues, tasks
 * and first commands before the runtime thread begins, then waits for the clients to connect. The
 * destructor closes the command queues first, as the thread ends only when the tasks do.
 */
#include "support/voice_room.hpp"

#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::testing {

using voice::VoiceCommand;
using voice::VoiceEvent;

// Held through unique_ptr so that its address stays put: keep_events has a reference to `events`
// while clients_ grows.
struct VoiceRoom::Client {
    VoiceClientSpec spec;
    runtime::Sender<VoiceCommand> commands;
    std::deque<VoiceEvent> events;  // under the room's mutex
};

namespace {

// Takes a worker's events as they come (a worker whose events wait 500 ms ends its session) and
// keeps them for the test thread.
asio::awaitable<void> keep_events(runtime::Receiver<VoiceEvent> events, std::deque<VoiceEvent>& out,
                                  std::mutex& m, std::condition_variable& cv) {
    for (;;) {
        auto e = co_await events.receive();
        if (!e) co_return;
        // Locked only after the await, so the mutex is never held while the coroutine is
        // suspended.
        std::lock_guard lock(m);
        out.push_back(std::move(*e));
        cv.notify_all();
    }
}

// The tasks are already spawned, so joining them one after another only delays the return until
// the last has ended.
asio::awaitable<void> run_room(std::vector<runtime::Task<void>> tasks) {
    for (auto& task : tasks)
        (void)co_await task.join();
}

}  // namespace

voice::VoiceResolver resolve_to(voice::VoiceAddress address) {
    // The coroutine reads `address` from the closure, so the resolver must stay alive until the
    // coroutine has finished.
    return [address](runtime::Runtime&, std::string, std::uint16_t)
               -> asio::awaitable<Result<std::vector<voice::VoiceAddress>, std::string>> {
        co_return std::vector<voice::VoiceAddress>{address};
    };
}

voice::AudioStarter audio_thread_with_keys(platform::KeySourceFactory keys) {
    return
        [keys = std::move(keys)](runtime::Runtime& rt, runtime::Sender<voice::AudioEvent> events) {
            // `keys` is copied on each call, so the same starter can be called again.
            return voice::start_audio_thread(rt, std::move(events),
                                             voice::AudioThreadOptions{nullptr, keys, nullptr});
        };
}

Result<std::unique_ptr<VoiceRoom>> VoiceRoom::start(std::vector<VoiceClientSpec> clients,
                                                    std::chrono::milliseconds limit) {
    std::unique_ptr<VoiceRoom> room(new VoiceRoom());
    const auto ca = room->dir_.write("ca.pem", test::test_pki().ca_pem);
    const config::ServerEndpoint endpoint{"localhost", ca, 7000};
    const voice::VoiceAddress address{"127.0.0.1", room->peer_.port_v4()};

    // Collected in a loop of its own because the loop below moves each spec away, while every Join
    // needs all the participants.
    std::vector<protocol::VoiceParticipant> everyone;
    for (const auto& spec : clients) {
        // The token in Join below is built in the same way; the two must stay alike.
        room->peer_.add_session("token-" + spec.user, spec.session);
        everyone.push_back({spec.session, spec.user, false, false});
    }
    std::vector<runtime::Task<void>> tasks;
    for (auto& spec : clients) {
        auto client = std::make_unique<Client>();
        auto [ctx, crx] =
            runtime::make_queue<VoiceCommand>(room->rt_, voice::kCommandQueueCapacity);
        auto [etx, erx] = runtime::make_queue<VoiceEvent>(room->rt_, voice::kEventQueueCapacity);
        client->commands = std::move(ctx);

        voice::VoiceWorkerOptions options;
        options.endpoint = endpoint;
        options.start_audio = spec.start_audio;
        options.connect = [address](runtime::Runtime& rt, voice::VoiceConnectionInputs in) {
            return voice::voice_connection(
                rt, std::move(in), voice::VoiceConnectOptions{resolve_to(address), nullptr});
        };
        tasks.push_back(runtime::spawn(
            room->rt_,
            voice::voice_worker(room->rt_, std::move(crx), std::move(etx), std::move(options))));
        tasks.push_back(runtime::spawn(
            room->rt_, keep_events(std::move(erx), client->events, room->m_, room->cv_)));

        VoiceCommand::Join join;
        join.token = protocol::SecretString("token-" + spec.user);
        join.ptt_key = "F9";
        // A client is not listed to itself: with sessions 1, 2 and 3, client 2 joins with
        // participants 1 and 3.
        for (const auto& p : everyone)
            if (p.session_id != spec.session) join.participants.push_back(p);
        join.input_device = spec.input_device;
        join.output_device = spec.output_device;
        join.generation = kGeneration;
        join.voice_session = spec.session;
        join.port = address.port;
        // Moved only now, after the last use of `spec` in this round.
        client->spec = std::move(spec);
        // The runtime thread does not exist yet, so both commands wait in the queue, the server
        // ahead of the join that needs it.
        if (!client->commands.try_send(VoiceCommand::SetServer{endpoint}) ||
            !client->commands.try_send(std::move(join))) {
            return err(std::string("the worker took no commands"));
        }
        room->clients_.push_back(std::move(client));
    }
    // Started after the last change to clients_. The raw pointer stays valid because the
    // destructor joins this thread before the members go.
    room->thread_ = std::thread([r = room.get(), tasks = std::move(tasks)]() mutable {
        runtime::block_on(r->rt_, run_room(std::move(tasks)));
    });

    // The clients are awaited in turn, each with the full limit, so three clients at 20 s can take
    // up to 60 s. Events of the others pile up in their deques meanwhile.
    for (std::size_t i = 0; i < room->clients_.size(); ++i) {
        auto e = room->next_event(
            i,
            [](const VoiceEvent& e) {
                return e.is<VoiceEvent::Connected>() || e.is<VoiceEvent::Ended>() ||
                       (e.is<VoiceEvent::Notice>() && e.get_if<VoiceEvent::Notice>()->error);
            },
            limit);
        const auto& user = room->clients_[i]->spec.user;
        if (!e) return err(user + " did not connect in time");
        if (const auto* ended = e->get_if<VoiceEvent::Ended>())
            return err(user + ": " + ended->message);
        if (const auto* notice = e->get_if<VoiceEvent::Notice>())
            return err(user + ": " + notice->message);
    }
    return room;
}

VoiceRoom::~VoiceRoom() {
    // Must come before the join: a worker whose command queue stays open has no reason to end, and
    // the thread waits for all of them.
    for (auto& c : clients_)
        c->commands = {};
    if (thread_.joinable()) thread_.join();
}

std::optional<VoiceEvent> VoiceRoom::next_event(std::size_t client,
                                                const std::function<bool(const VoiceEvent&)>& pick,
                                                std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_);
    auto& events = clients_.at(client)->events;
    for (;;) {
        while (!events.empty()) {
            VoiceEvent e = std::move(events.front());
            events.pop_front();
            // `pick` runs with the mutex held, so it must not call next_event or saw. If the deque
            // holds A, B, C and it accepts B, then A is lost and C stays for the next call.
            if (pick(e)) return e;
        }
        // An event may arrive just as the wait times out. The deque is then looked through once
        // more before giving up.
        if (cv_.wait_until(lock, until) == std::cv_status::timeout && events.empty()) {
            return std::nullopt;
        }
    }
}

bool VoiceRoom::saw(std::size_t client, const VoiceEvent& event, std::chrono::milliseconds limit) {
    // Uses up events as next_event does: a false result means that all events seen within the
    // limit are gone, so check events in the order they are expected.
    return next_event(
               client, [&](const VoiceEvent& e) { return e == event; }, limit)
        .has_value();
}

bool VoiceRoom::send(std::size_t client, VoiceCommand command) {
    // Does not wait: false means that the queue did not take the command. An index out of range
    // throws.
    return static_cast<bool>(clients_.at(client)->commands.try_send(std::move(command)));
}

}  // namespace lorvane::testing
