// The password leaves exactly one copy in this process's memory once the user has signed in,
// and again once the connection was lost and signed in anew: the credential the network task
// keeps for signing in again. Every other buffer it passed through (the terminal's read buffer
// and input decoder, the events, the login field, the App's effect, the dispatcher, the encoded
// request and the TLS write) was wiped before it was freed or reused; and once the network task
// has ended, no copy is left at all.
//
// The program runs as it does for a user: the real main loop reading a terminal (a
// pseudo-terminal the test types into) through the image renderer, drawing into a buffer, with
// the real App, dispatcher and network task, and a TLS server in a child process. The test
// knows the password only masked, and writes it to the terminal a byte at a time.
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_overlay.hpp"
#include "loop.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/images/term_io.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/term/event_stream.hpp"
#include "lorvane/term/terminal.hpp"
#include "lorvane/ui/screen.hpp"
#include "support/memory_search.hpp"
#include "support/sign_in_server.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::main {
namespace {

using namespace std::chrono_literals;
using test::Masked;
using test::MemorySearch;

class BufferScreen final : public FrameTarget {
public:
    BufferScreen() : buffer_(term::Rect{0, 0, 80, 24}), frame_(buffer_) {}
    Result<term::Frame*> begin_frame() override {
        frame_ = term::Frame(buffer_);
        return &frame_;
    }
    Result<void> write(std::string_view) override { return {}; }
    Result<void> end_frame() override { return {}; }
    Result<platform::WindowSize> size() override { return platform::WindowSize{80, 24}; }

private:
    term::Buffer buffer_;
    term::Frame frame_;
};

// The server's side: each connection signs the client in and reads what it sends; the first
// one ends when the test writes to `cut` (the connection is lost), the second when the client
// closes.
test::ChildServer sign_in_server(int cut) {
    return test::ChildServer(
        [cut](test::TlsTestServer& server) {
            server.add_script([cut](test::ServerConnection& c) {
                if (!test::accept_sign_in(c)) return;
                c.set_wake_fd(cut);
                while (c.read_frame(60s)) {
                }
                c.close_abrupt();
            });
            server.add_script([](test::ServerConnection& c) {
                if (test::accept_sign_in(c)) c.wait_closed(60s);
            });
        },
        2);
}

// Closes descriptors at the end of a scope.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            ::close(fd);
    }
};

class SignIn {
public:
    // The terminal is the pseudo-terminal `slave`, in raw mode as the program sets it up.
    SignIn(const std::string& slave, int slave_fd) {
        auto opened = term::Terminal::open_device(slave, slave_fd);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        terminal_.emplace(std::move(*opened));
        EXPECT_TRUE(terminal_->enable_raw_mode());
        terminal_->set_clock([this] { return rt_.now(); });
        stream_.emplace(rt_, *terminal_);
        input_.emplace(*stream_);
        probe_io_.emplace(*terminal_);
        // The renderer filters every event as in the program; no question to the terminal.
        images::ImageRenderer::Options options;
        options.env = [](std::string_view name) -> std::optional<std::string> {
            if (name == images::kImageProtocolVar) return "halfblocks";
            return std::nullopt;
        };
        renderer_.emplace(images::ImageRenderer::create(rt_, *probe_io_, std::move(options)));
        overlay_.emplace(*renderer_);

        WorkerQueues q = make_worker_queues(rt_);
        net_task_ = runtime::spawn(rt_, net::net_task(rt_, std::move(q.net_commands.receiver),
                                                      std::move(q.net_events.sender)));
        radio_ = std::move(q.radio_commands.receiver);
        voice_ = std::move(q.voice_commands.receiver);
        image_ = std::move(q.image_requests.receiver);
        attachments_ = std::move(q.attachment_requests.receiver);
        targets_.rt = &rt_;
        events_ = take_loop_ends(q, targets_);
        targets_.config_path = dir_.path() / "settings";
        targets_.set_mouse_capture = [](bool) -> Result<void> { return {}; };
    }
    ~SignIn() {
        if (!loop_.is_finished()) loop_.abort();
        if (!net_task_.is_finished()) net_task_.abort();
        rt_.run_until_idle();
        overlay_.reset();
        renderer_.reset();
        input_.reset();
        stream_.reset();
    }
    SignIn(const SignIn&) = delete;
    SignIn& operator=(const SignIn&) = delete;

    // The login screen for alice at the server, focus on the password.
    void start(std::uint16_t port) {
        ASSERT_TRUE(terminal_);
        config::ClientConfig config;
        config.server = "localhost";
        config.port = port;
        config.username = "alice";
        config.ca_cert = dir_.write("ca.pem", test::test_pki().ca_pem);
        app_ = std::make_unique<app::App>(app::App::create(
            std::move(config),
            app::AppServices{ui::make_screen_geometry(view_), app::system_unix_ms, rt_.now()}));
        parts_.rt = &rt_;
        parts_.app = app_.get();
        parts_.screen = &screen_;
        parts_.input = &*input_;
        parts_.images = &*overlay_;
        parts_.targets = &targets_;
        parts_.events = &events_;
        parts_.skip_unchanged = true;
        parts_.draw = [this](term::Frame& frame, const app::App& a) {
            return ui::draw(frame, a, view_);
        };
        ASSERT_TRUE(report_initial_size(parts_));
        loop_ = runtime::spawn(rt_, run_turns(parts_));
    }

    const app::App& app() const { return *app_; }
    bool loop_finished() const { return loop_.is_finished(); }
    bool net_finished() const { return net_task_.is_finished(); }

    // Runs ready work and at most one socket or terminal completion; a retry the App waits
    // for is due at once. The workers this test does not run take nothing from their queues.
    void pump() {
        rt_.run_until_idle();
        auto& io = rt_.io_context();
        io.restart();
        io.run_one_for(5ms);
        rt_.run_until_idle();
        if (const auto* retry = app_->connection.phase.get_if<app::ConnectionPhase::RetryAt>()) {
            if (retry->at > rt_.now()) rt_.advance_to(retry->at);
        }
        while (radio_.try_receive()) {
        }
        while (voice_.try_receive()) {
        }
        while (image_.try_receive()) {
        }
        while (attachments_.try_receive()) {
        }
    }
    template <class Done>
    bool pump_until(Done&& done, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            pump();
        }
        return true;
    }

    // Ends the network task as the program does at exit.
    void shut_down_network() {
        (void)targets_.net.try_send(net::NetCommand::Shutdown{});
        targets_.net.reset();
        events_.net.reset();
    }

private:
    runtime::Runtime rt_{runtime::test_clock};
    test::TempDir dir_;
    std::optional<term::Terminal> terminal_;
    std::optional<term::EventStream> stream_;
    std::optional<StreamInput> input_;
    std::optional<images::TerminalProbeIo> probe_io_;
    std::optional<images::ImageRenderer> renderer_;
    std::optional<RendererOverlay> overlay_;
    ui::View view_;
    std::unique_ptr<app::App> app_;
    BufferScreen screen_;
    EffectTargets targets_;
    WorkerEvents events_;
    LoopParts parts_;
    runtime::Receiver<radio::RadioCommand> radio_;
    runtime::Receiver<voice::VoiceCommand> voice_;
    runtime::Receiver<images::ImagePreviewRequest> image_;
    runtime::Receiver<attachments::AttachmentRequest> attachments_;
    runtime::Task<void> net_task_;
    runtime::Task<Result<void>> loop_;
};

enum class Entry {
    AtOnce,    // every key in one write, as a terminal multiplexer sends typed text
    KeyByKey,  // one key a read
    Pasted,    // a bracketed paste
};

struct Case {
    const char* name;
    std::size_t size;
    Entry entry;
};

// Copies of the whole password; of all but its first byte (a std::string moved from keeps its
// inline characters but the first, overwritten by the terminator); and of all but its first 8
// bytes (a copy that the address sanitizer holds as freed at the start of its block), from 24
// bytes on, where the rest is long enough to be found nowhere by chance.
void expect_one_copy(const Masked& password) {
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
        if (from == 8 && password.size < 24) continue;
        SCOPED_TRACE(from);
        MemorySearch search(password, from);
        ASSERT_TRUE(search.ready());
        const auto hits = search.find();
        EXPECT_EQ(hits.size(), 1u) << "copies:" << test::describe(hits);
    }
}

bool write_byte(int fd, std::uint8_t b) {
    return ::write(fd, &b, 1) == 1;
}
bool write_text(int fd, std::string_view text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class PasswordCopies : public testing::TestWithParam<Case> {};

TEST_P(PasswordCopies, AfterSignInAndAfterAReconnectOnlyTheKeptCredentialHoldsThePassword) {
    const Case& c = GetParam();
    (void)test::test_pki();  // made once, before the fork
    int cut[2];
    ASSERT_EQ(::pipe(cut), 0);
    int master = -1;
    int slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const Fds fds{{cut[0], cut[1], master, slave}};
    const Masked password = test::random_secret(c.size);
    const test::ChildServer server = sign_in_server(cut[0]);
    ASSERT_NE(server.port(), 0);

    std::optional<SignIn> s;
    s.emplace(name, slave);
    s->start(server.port());
    const auto field_holds = [&](std::size_t n) {
        return [&s, n] { return s->app().login.password.text().size() == n; };
    };
    switch (c.entry) {
        case Entry::AtOnce:
            for (std::size_t i = 0; i < password.size; ++i)
                ASSERT_TRUE(write_byte(master, password.at(i)));
            break;
        case Entry::KeyByKey:
            for (std::size_t i = 0; i < password.size; ++i) {
                ASSERT_TRUE(write_byte(master, password.at(i)));
                ASSERT_TRUE(s->pump_until(field_holds(i + 1)));
            }
            break;
        case Entry::Pasted:
            ASSERT_TRUE(write_text(master, "\x1b[200~"));
            for (std::size_t i = 0; i < password.size; ++i)
                ASSERT_TRUE(write_byte(master, password.at(i)));
            ASSERT_TRUE(write_text(master, "\x1b[201~"));
            break;
    }
    ASSERT_TRUE(s->pump_until(field_holds(password.size)));
    ASSERT_TRUE(write_text(master, "\r"));

    const auto signed_in = [&] { return s->app().connected() && s->app().connection.own_name; };
    ASSERT_TRUE(s->pump_until(signed_in));
    const std::uint64_t first_session = s->app().connection.session;
    {
        SCOPED_TRACE("after the sign-in");
        expect_one_copy(password);
    }

    ASSERT_EQ(::write(cut[1], "x", 1), 1);
    ASSERT_TRUE(
        s->pump_until([&] { return s->app().connection.session != first_session && signed_in(); }));
    {
        SCOPED_TRACE("after the reconnect");
        expect_one_copy(password);
    }

    ASSERT_TRUE(write_text(master, "\x03"));  // Ctrl+C
    ASSERT_TRUE(s->pump_until([&] { return s->loop_finished(); }));
    s->shut_down_network();
    ASSERT_TRUE(s->pump_until([&] { return s->net_finished(); }));
    s.reset();
    {
        SCOPED_TRACE("after the network task ended");
        const auto hits = MemorySearch(password).find();
        EXPECT_TRUE(hits.empty()) << "copies:" << test::describe(hits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PasswordCopies,
    testing::Values(
        // Short enough for a std::string to keep inline.
        Case{"TypedAtOnceShort", 8, Entry::AtOnce}, Case{"TypedAtOnce", 40, Entry::AtOnce},
        Case{"TypedKeyByKey", 24, Entry::KeyByKey}, Case{"PastedShort", 8, Entry::Pasted},
        Case{"Pasted", 40, Entry::Pasted}, Case{"PastedLongest", 128, Entry::Pasted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorvane::main
