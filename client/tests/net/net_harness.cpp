/*
 * Runs the network task on behalf of a test: the constructor wires two queues, spawns the task
 * with a connector, and later calls alternate between feeding it and reading what it emitted.
 * Commands go in through send(), which runs the task at once, and events come out through
 * next_event(). The transport decides whether running means memory_.run() or pumping real sockets
 * for a bounded time. The test clock moves only in advance(), so a deadline passes just when a
 * test says so. The expectation helpers compare single events, and the sign-in scripts string them
 * together in the order the task emits them.
 */
#include "net_harness.hpp"

#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>

#include "task_driver.hpp"
#include "tls_connection.hpp"

namespace lorvane::net::testing {

namespace {

// The test CA, in one file for the whole test process.
const std::filesystem::path& shared_ca_path() {
    // The directory has to be constructed before the path that is written into it. As statics both
    // last until the process exits, so the file outlives every harness.
    static const test::TempDir dir;
    static const std::filesystem::path path = dir.write("ca.pem", test::test_pki().ca_pem);
    return path;
}

// The test CA's configuration is built once per process: building one parses every built-in
// root, which would otherwise be most of each test's time. Other parameters (another CA file, a
// missing one) get a configuration of their own, as in the program.
Result<SharedTlsConfig> test_tls_config(const ConnectParams& params) {
    // If the lambda throws, the static stays uninitialised and the next call tries again, so each
    // test that needs the configuration fails with the error text.
    static const SharedTlsConfig shared = [] {
        auto config = tls_client_config_from_path(shared_ca_path());
        if (!config) throw std::runtime_error(config.error());
        return *config;
    }();
    // The paths are compared, not the files' contents: the same CA under another path is loaded
    // afresh.
    if (params.ca_cert == shared_ca_path()) return shared;
    return tls_client_config_from_settings(params);
}

runtime::RuntimeOptions runtime_options(std::size_t start_branch) {
    runtime::RuntimeOptions o;
    o.test_clock = true;
    // The remainder keeps the index in range for a wait of any size: start branch 4 gives 1 in a
    // wait of three branches and 4 in one of five.
    o.pick_start = [start_branch](std::size_t n) { return start_branch % n; };
    return o;
}
}  // namespace

NetHarness::NetHarness(HarnessOptions options)
    : transport_(options.transport), rt_(runtime_options(options.start_branch)) {
    // The harness keeps the sending end of the commands and the receiving end of the events; the
    // opposite ends move into the task below.
    auto commands = runtime::make_queue<NetCommand>(rt_, kCommandQueueCapacity);
    auto events = runtime::make_queue<NetEvent>(rt_, options.event_capacity);
    commands_ = std::move(commands.sender);
    events_ = std::move(events.receiver);
    StreamFactory open =
        transport_ == Transport::Memory ? memory_.factory() : tls_stream_factory(rt_);
    task_ = runtime::spawn(
        rt_, run_net_task(rt_, std::move(commands.receiver), std::move(events.sender),
                          std::move(options.options), Connector{test_tls_config, std::move(open)}));
    // Lets the task reach its first wait, so that a test finds an event such as the refusal of
    // invalid options already queued.
    run();
}

// An unfinished task is aborted and the runtime run once more, so that what the abort made ready
// is done while the queues, memory_ and rt_ still exist.
NetHarness::~NetHarness() {
    if (!task_.is_finished()) {
        task_.abort();
        rt_.run_until_idle();
    }
}

void NetHarness::run() {
    if (transport_ == Transport::Memory) {
        memory_.run();
    } else {
        rt_.run_until_idle();
    }
}

// One real-time step: ready tasks, then at most one socket completion within `real`, then the
// tasks it woke. restart() is needed because an io_context that ran out of work stays stopped, and
// run_one_for() would return at once. The result says whether anything ran.
bool NetHarness::pump(std::chrono::milliseconds real) {
    std::size_t n = rt_.run_until_idle();
    auto& io = rt_.io_context();
    io.restart();
    n += io.run_one_for(real);
    n += rt_.run_until_idle();
    // Nothing ran: the sockets wait for the server's thread.
    if (n == 0) std::this_thread::sleep_for(std::min(real, std::chrono::milliseconds(1)));
    return n != 0;
}

// In memory one run settles the matter, so `limit` is not used. Over TLS the queue is looked at
// before the deadline, so an event that is already there is returned even with a limit of zero.
std::optional<NetEvent> NetHarness::next_event(std::chrono::milliseconds limit) {
    if (transport_ == Transport::Memory) {
        run();
        auto r = events_.try_receive();
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = events_.try_receive();
        if (r) return std::move(*r);
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        pump(5ms);
    }
}

void NetHarness::settle(std::chrono::milliseconds real) {
    if (transport_ == Transport::Memory) {
        run();
        return;
    }
    auto until = std::chrono::steady_clock::now() + real;
    while (std::chrono::steady_clock::now() < until)
        pump(2ms);
}

void NetHarness::advance(runtime::Duration by) {
    run();  // everything due at the current instant happens before time moves
    rt_.advance(by);
    run();
}

// Looks at the queue's size and takes nothing, so an event that breaks the silence is still there
// for next_event().
bool NetHarness::quiet(std::chrono::milliseconds real) {
    settle(real);
    return events_.size() == 0;
}

// try_send() does not wait for room. A failed ASSERT leaves this function, so the task is then not
// run.
void NetHarness::send(NetCommand command) {
    auto r = commands_.try_send(std::move(command));
    ASSERT_TRUE(r) << "command queue full or closed";
    run();
}

// The session number is passed on unchecked, which lets a test make a request for a session that
// is not the current one.
void NetHarness::request(ClientRequest request, std::uint64_t session,
                         std::optional<protocol::ConversationKey> conversation) {
    OutgoingRequest out{protocol::PendingRequest{request, conversation}, request, session};
    send(NetCommand::Request{std::move(out)});
}

// In memory the task is run once and the clock stays put: a task that waits for a deadline gives
// false until the test calls advance().
bool NetHarness::wait_finished(std::chrono::milliseconds limit) {
    if (transport_ == Transport::Memory) {
        run();
        return task_.is_finished();
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (!task_.is_finished()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        pump(5ms);
    }
    return true;
}

ConnectParams NetHarness::params(const std::string& user, std::optional<std::string> invite) const {
    ConnectParams p;
    p.host = "localhost";
    p.username = user;
    p.password = protocol::SecretString(std::string("correct horse battery"));
    if (invite) p.invite = protocol::SecretString(*invite);
    p.ca_cert = shared_ca_path();
    p.port = 6697;
    return p;
}

// A server on ::1 is addressed by that literal and any other by the name localhost; the port
// replaces the fixed one of the in-memory parameters.
ConnectParams NetHarness::params(const test::TlsTestServer& server, const std::string& user,
                                 std::optional<std::string> invite) const {
    ConnectParams p = params(user, std::move(invite));
    p.host = server.host() == "::1" ? "::1" : "localhost";
    p.port = server.port();
    return p;
}

// ---- expectations ----

void expect_progress(const std::optional<NetEvent>& e, std::uint64_t session, ConnectStep step) {
    // ASSERT leaves only this helper, not the test that called it. A test that goes on to use the
    // event must therefore assert it again itself.
    ASSERT_TRUE(e) << "no event";
    auto* p = e->get_if<NetEvent::Progress>();
    const auto* d = e->get_if<NetEvent::Disconnected>();
    ASSERT_NE(p, nullptr) << "event index " << e->value.index() << (d ? " " + d->error : "");
    EXPECT_EQ(*p, (NetEvent::Progress{session, step}));
}

void expect_message(const std::optional<NetEvent>& e, std::uint64_t session,
                    std::uint32_t request_id, const ServerMessage& message) {
    ASSERT_TRUE(e) << "no event";
    auto* m = e->get_if<NetEvent::Message>();
    ASSERT_NE(m, nullptr) << "event index " << e->value.index();
    EXPECT_EQ(m->session, session);
    EXPECT_EQ(m->request_id, request_id);
    EXPECT_TRUE(m->message == message) << m->message.kind_name();
}

void expect_closed(const std::optional<NetEvent>& e, std::uint64_t session, const std::string& text,
                   bool registering) {
    ASSERT_TRUE(e) << "no event";
    auto* c = e->get_if<NetEvent::Closed>();
    ASSERT_NE(c, nullptr) << "event index " << e->value.index();
    EXPECT_EQ(c->error, text);
    EXPECT_EQ(c->session, session);
    EXPECT_EQ(c->registering, registering);
}

void expect_disconnected(const std::optional<NetEvent>& e, std::uint64_t session,
                         const std::string& text, runtime::Duration delay) {
    ASSERT_TRUE(e) << "no event";
    auto* d = e->get_if<NetEvent::Disconnected>();
    ASSERT_NE(d, nullptr) << "event index " << e->value.index();
    EXPECT_EQ(d->error, text);
    EXPECT_EQ(d->session, session);
    EXPECT_EQ(d->retry_delay, delay);
}

// A request_id of nullopt expects a failure reported without an id, as for a request refused
// before it was given one.
void expect_failed(const std::optional<NetEvent>& e, std::uint64_t session, const std::string& text,
                   std::optional<std::uint32_t> request_id) {
    ASSERT_TRUE(e) << "no event";
    auto* f = e->get_if<NetEvent::Failed>();
    ASSERT_NE(f, nullptr) << "event index " << e->value.index();
    EXPECT_EQ(f->error, text);
    EXPECT_EQ(f->session, session);
    EXPECT_EQ(f->request_id, request_id);
}

void expect_sent(const std::optional<NetEvent>& e, std::uint64_t session,
                 std::uint32_t request_id) {
    ASSERT_TRUE(e) << "no event";
    auto* s = e->get_if<NetEvent::Sent>();
    ASSERT_NE(s, nullptr) << "event index " << e->value.index();
    EXPECT_EQ(s->session, session);
    EXPECT_EQ(s->request_id, request_id);
}

// ---- scripts ----

ServerMessage authenticated(const std::string& user) {
    return ServerMessage::Authenticated{user, {}, {}};
}

// Hello has id 1 and the sign-in request id 2, and the replies carry the same ids.
void expect_signed_in(NetHarness& h, std::uint64_t session, const std::string& user) {
    expect_progress(h.next_event(), session, ConnectStep::Connecting);
    expect_progress(h.next_event(), session, ConnectStep::Securing);
    expect_message(h.next_event(), session, 1, test::welcome());
    expect_progress(h.next_event(), session, ConnectStep::SigningIn);
    expect_message(h.next_event(), session, 2, authenticated(user));
}

// Server steps and event checks take turns, so the event queue needs room for just one event at a
// time. peer() is asked for only after Securing has come: by then the new connection exists and is
// the latest one, even after a reconnect.
MemoryPeer& sign_in_session(NetHarness& h, std::uint64_t session, const std::string& user) {
    expect_progress(h.next_event(), session, ConnectStep::Connecting);
    expect_progress(h.next_event(), session, ConnectStep::Securing);
    MemoryPeer& s = h.peer();
    EXPECT_TRUE(s.handshake() && greet(s, test::welcome())) << "no Hello";
    expect_message(h.next_event(), session, 1, test::welcome());
    expect_progress(h.next_event(), session, ConnectStep::SigningIn);
    auto login = s.read_frame();
    EXPECT_TRUE(login) << "no sign-in request";
    if (login) s.send(authenticated(user), login->request_id);
    expect_message(h.next_event(), session, 2, authenticated(user));
    return s;
}

}  // namespace lorvane::net::testing
