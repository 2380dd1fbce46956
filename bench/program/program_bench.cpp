// The real program's figures: the lorvane executable in a pseudo-terminal (200x60) against the
// test chat server in this process, which pushes the history to it. For 10 and for 100,000
// messages in the open room, and for 2 and for 10,000 joined rooms: a key press to its echo,
// an incoming message to the screen, the CPU time per incoming message, a one-column resize to
// the last byte of its redraw, opening the room with /join and (at 5,500 and 60,000 lines) one
// older history page; and the resident memory per stored 70-byte message, all in the open room
// and spread over 20 rooms with one open. Times are medians; "last byte" is the last output
// before 150 ms of quiet, counted back to the last byte itself. And the rate at which it takes
// in a flood of messages into a room that is not open, with 100,000 lines in the open one.
//
//   program_bench LORVANE [quick] [messages|history|rooms|memory|flood]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/chat_server.hpp"
#include "support/test_pki.hpp"

namespace lorvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kColumns = 200;
constexpr int kRows = 60;
constexpr milliseconds kQuiet{150};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A word of its own: the screen writer may move the cursor over spaces instead of writing them.
std::string marker_of(std::uint64_t n) {
    return "mk" + std::to_string(n) + "q";
}

// A 70-byte message text that starts with a marker of its own.
std::string message_text(std::uint64_t n) {
    std::string text = marker_of(n) + " ";
    while (text.size() < 70)
        text += "lorem ipsum dolor sit amet ";
    text.resize(70);
    return text;
}

// lorvane in a pseudo-terminal: what it writes is gathered, with the time of the last byte.
class Program {
public:
    Program(const std::string& exe, const std::vector<std::string>& args,
            const std::filesystem::path& home) {
        winsize size{};
        size.ws_col = kColumns;
        size.ws_row = kRows;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            std::vector<std::string> env = {"HOME=" + home.string(),
                                            "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                            "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                            "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                            "PATH=/usr/bin:/bin",
                                            "LANG=C.UTF-8",
                                            "TERM=xterm-256color"};
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Program() {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            drain(milliseconds(20));
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(master_);
    }

    pid_t pid() const { return pid_; }
    void write_keys(std::string_view keys) {
        while (!keys.empty()) {
            const ssize_t n = ::write(master_, keys.data(), keys.size());
            if (n > 0) {
                keys.remove_prefix(static_cast<std::size_t>(n));
            } else {
                // The program may be waiting to write before it reads on: read its output.
                drain(milliseconds(1));
            }
        }
    }
    // Reads what is there within `wait`; whether anything came.
    bool drain(milliseconds wait) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[65536];
        bool any = false;
        for (;;) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
            last_byte_ = Clock::now();
            any = true;
        }
        // Keep the tail only: markers are searched from a mark.
        if (out_.size() > (64U << 20)) {
            const std::size_t cut = out_.size() - (1U << 20);
            out_.erase(0, cut);
            base_ += cut;
        }
        return any;
    }
    std::size_t mark() const { return base_ + out_.size(); }
    std::string tail() const { return out_.substr(out_.size() > 2000 ? out_.size() - 2000 : 0); }
    // Waits until `text` shows after `from`; the time it was read, if it came.
    std::optional<Clock::time_point> wait_for(std::string_view text, std::size_t from,
                                              milliseconds limit = milliseconds(30'000)) {
        const auto end = Clock::now() + limit;
        for (;;) {
            const std::size_t start = from > base_ ? from - base_ : 0;
            if (out_.find(text, std::min(start, out_.size())) != std::string::npos)
                return last_byte_;
            if (Clock::now() > end) {
                std::fprintf(stderr, "not shown: %.*s\nlast output: %s\n",
                             static_cast<int>(text.size()), text.data(), tail().c_str());
                return std::nullopt;
            }
            drain(milliseconds(5));
        }
    }
    // Waits until output comes after `from`; whether it did.
    bool wait_output(std::size_t from, milliseconds limit = milliseconds(30'000)) {
        const auto end = Clock::now() + limit;
        while (mark() <= from) {
            if (Clock::now() > end) return false;
            drain(milliseconds(5));
        }
        return true;
    }
    // Reads until nothing came for kQuiet; the time of the last byte (`since` when none).
    Clock::time_point settle(Clock::time_point since) {
        while (drain(kQuiet)) {
        }
        // Output read before this call but after `since` counts too.
        return std::max(since, last_byte_);
    }
    void resize(int columns) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = kRows;
        ioctl(master_, TIOCSWINSZ, &size);
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string out_;
    std::size_t base_ = 0;
    Clock::time_point last_byte_ = Clock::now();
};

// CPU time of every thread of the process, in milliseconds.
double cpu_ms(pid_t pid) {
    double total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e6;
    }
    return total;
}

double rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    }
    return 0;
}

struct World {
    test::TempDir dir;
    std::filesystem::path ca;
    std::unique_ptr<test::ChatServer> server;
    std::map<std::string, std::uint64_t> rooms;
    std::uint64_t posted = 0;

    explicit World(std::size_t extra_rooms,
                   std::function<void(const protocol::ClientRequest&)> seen = {}) {
        test::ChatServer::Options options;
        options.chat.request_seen = std::move(seen);
        server = std::make_unique<test::ChatServer>(std::move(options));
        ca = dir.write("ca.pem", test::test_pki().ca_pem);
        std::filesystem::create_directories(dir.path() / "home");
        server->update([&](test::ChatState& s) {
            test::demo::seed(s);
            for (std::size_t i = 0; i < extra_rooms; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "room%05zu", i);
                rooms[name] = s.add_room(name, "", "bob", {"alice"});
            }
            return std::vector<test::Delivery>{};
        });
    }
    std::uint64_t room(const std::string& name, bool with_alice = true) {
        if (auto it = rooms.find(name); it != rooms.end()) return it->second;
        std::vector<std::string> members;
        if (with_alice) members.push_back("alice");
        const std::uint64_t id = server->add_room(name, "", "bob", members);
        rooms[name] = id;
        return id;
    }
    // Stores messages without telling anyone: history the client has not seen.
    void store(std::uint64_t room_id, std::size_t count) {
        server->update([&](test::ChatState& s) {
            for (std::size_t i = 0; i < count; ++i)
                s.post(protocol::ConversationTarget::Room{room_id}, "bob", message_text(++posted));
            return std::vector<test::Delivery>{};
        });
    }
    // Posts messages that the server pushes to signed-in members; the marker of the last one.
    std::string push(std::uint64_t room_id, std::size_t count) {
        server->update([&](test::ChatState& s) {
            std::vector<test::Delivery> out;
            for (std::size_t i = 0; i < count; ++i) {
                auto posted_now = s.post(protocol::ConversationTarget::Room{room_id}, "bob",
                                         message_text(++posted));
                for (auto& d : posted_now.deliveries)
                    out.push_back(std::move(d));
            }
            return out;
        });
        return marker_of(posted);
    }
    // Posts one message with this text, pushed like the others.
    void say(std::uint64_t room_id, const std::string& text) {
        server->update([&](test::ChatState& s) {
            return s.post(protocol::ConversationTarget::Room{room_id}, "bob", text).deliveries;
        });
    }
    std::unique_ptr<Program> start(const std::string& exe) {
        const std::vector<std::string> args = {
            "--server",   server->host() + ":" + std::to_string(server->port()),
            "--ca-cert",  ca.string(),
            "--username", "alice",
            "--config",   (dir.path() / "client.toml").string()};
        auto program = std::make_unique<Program>(exe, args, dir.path() / "home");
        if (!program->wait_for("Log in", 0)) throw std::runtime_error("no login screen");
        program->settle(Clock::now());
        const std::size_t at = program->mark();
        program->write_keys(std::string(test::demo::kPassword) + "\r");
        if (!program->wait_for("Welcome", at, milliseconds(20'000))) {
            throw std::runtime_error("no sign-in: " + program->tail());
        }
        settle_fully(*program);
        return program;
    }
    // Waits until the program has been quiet (no output) for a while.
    static void settle_fully(Program& p) {
        while (p.drain(milliseconds(400))) {
        }
    }
};

// Opens `name` with /join; the time from Enter to the last byte of the redraw.
double join(Program& p, const std::string& name) {
    p.write_keys("/join " + name);
    p.settle(Clock::now());
    const auto t0 = Clock::now();
    p.write_keys("\r");
    return ms_between(t0, p.settle(t0));
}

struct Figures {
    double key = 0;
    double incoming = 0;
    double cpu_per_message = 0;
    double resize = 0;
    double open = 0;
};

Figures interactive(Program& p, World& w, std::uint64_t room_id, int repeats) {
    Figures f;
    std::vector<double> keys;
    for (int i = 0; i < repeats; ++i) {
        p.settle(Clock::now());
        const auto t0 = Clock::now();
        p.write_keys("x");
        keys.push_back(ms_between(t0, p.settle(t0)));
    }
    for (int i = 0; i < repeats; ++i)
        p.write_keys("\x7f");
    p.settle(Clock::now());
    f.key = median(keys);

    std::vector<double> incoming;
    for (int i = 0; i < repeats; ++i) {
        p.settle(Clock::now());
        const std::size_t at = p.mark();
        const auto t0 = Clock::now();
        w.push(room_id, 1);
        // The screen writer sends changed cells only, so the text itself need not show
        // whole: the redraw after the push is the message reaching the screen.
        if (p.wait_output(at)) incoming.push_back(ms_between(t0, p.settle(t0)));
    }
    f.incoming = median(incoming);

    // CPU per message: 50 messages 10 ms apart, less the idle CPU of as long a time.
    World::settle_fully(p);
    const double idle0 = cpu_ms(p.pid());
    const auto i0 = Clock::now();
    while (Clock::now() - i0 < milliseconds(500))
        p.drain(milliseconds(10));
    const double idle_rate = (cpu_ms(p.pid()) - idle0) / ms_between(i0, Clock::now());
    const double busy0 = cpu_ms(p.pid());
    const auto b0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
        w.push(room_id, 1);
        p.drain(milliseconds(10));
    }
    const auto b1 = p.settle(Clock::now());
    const double busy = cpu_ms(p.pid()) - busy0;
    f.cpu_per_message = std::max(0.0, busy - idle_rate * ms_between(b0, b1)) / 50;

    std::vector<double> resizes;
    for (int i = 0; i < std::max(3, repeats / 2); ++i) {
        p.settle(Clock::now());
        const auto t0 = Clock::now();
        p.resize(i % 2 == 0 ? kColumns - 1 : kColumns);
        resizes.push_back(ms_between(t0, p.settle(t0)));
    }
    p.resize(kColumns);
    p.settle(Clock::now());
    f.resize = median(resizes);
    return f;
}

struct Row {
    std::string what;
    std::string small_label;
    std::string large_label;
    double small = 0;
    double large = 0;
    double aim = 0;  // the largest ratio allowed; 0: a bound on the large side instead
    double bound = 0;
    std::string unit = "ms";
};

void print(const std::vector<Row>& rows) {
    std::printf("\n| %-46s | %-22s | %-26s | %-7s | %-6s |\n", "what", "small side", "large side",
                "ratio", "aim");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(24, '-').c_str(),
                std::string(28, '-').c_str(), std::string(9, '-').c_str(),
                std::string(8, '-').c_str());
    for (const Row& r : rows) {
        char small[64];
        char large[64];
        std::snprintf(small, sizeof small, "%.2f %s (%s)", r.small, r.unit.c_str(),
                      r.small_label.c_str());
        std::snprintf(large, sizeof large, "%.2f %s (%s)", r.large, r.unit.c_str(),
                      r.large_label.c_str());
        char ratio[32];
        char aim[32];
        if (r.aim > 0) {
            std::snprintf(ratio, sizeof ratio, "%.2fx", r.small > 0 ? r.large / r.small : 0.0);
            std::snprintf(aim, sizeof aim, "<=%.1fx", r.aim);
        } else {
            std::snprintf(ratio, sizeof ratio, "-");
            std::snprintf(aim, sizeof aim, "<=%.0f", r.bound);
        }
        std::printf("| %-46s | %-22s | %-26s | %-7s | %-6s |\n", r.what.c_str(), small, large,
                    ratio, aim);
    }
}

// 10 or `messages` messages pushed into "big", which is then open.
struct MessagesRun {
    Figures figures;
    double open = 0;
    double rss_per_message = 0;
};

MessagesRun run_messages(const std::string& exe, std::size_t messages, int repeats) {
    World w(0);
    const std::uint64_t big = w.room("big");
    auto p = w.start(exe);
    join(*p, "big");
    World::settle_fully(*p);
    const double rss0 = rss_bytes(p->pid());
    // Pushed in batches so that the server's queue stays small.
    for (std::size_t done = 0; done < messages;) {
        const std::size_t n = std::min<std::size_t>(5000, messages - done);
        w.push(big, n);
        World::settle_fully(*p);
        done += n;
    }
    World::settle_fully(*p);
    MessagesRun run;
    run.rss_per_message = (rss_bytes(p->pid()) - rss0) / static_cast<double>(messages);
    run.figures = interactive(*p, w, big, repeats);
    // Opening: away to the lobby, then back to "big".
    std::vector<double> opens;
    for (int i = 0; i < 3; ++i) {
        join(*p, "lobby");
        World::settle_fully(*p);
        opens.push_back(join(*p, "big"));
        World::settle_fully(*p);
    }
    run.open = median(opens);
    return run;
}

// A flood into a room that is not open: `history` messages in "big", which is open, then
// `count` messages pushed at once into "side" and one more into "big". The server sends in
// order, so the last one's marker on the screen means the client took in the whole flood.
// Messages per second from the first push to that marker, and the client's CPU per message.
struct FloodRun {
    double rate = 0;
    double cpu_us = 0;
};

FloodRun flood(const std::string& exe, std::size_t history, std::size_t count) {
    World w(0);
    const std::uint64_t big = w.room("big");
    const std::uint64_t side = w.room("side");
    auto p = w.start(exe);
    join(*p, "big");
    World::settle_fully(*p);
    for (std::size_t done = 0; done < history;) {
        const std::size_t n = std::min<std::size_t>(5000, history - done);
        w.push(big, n);
        World::settle_fully(*p);
        done += n;
    }
    World::settle_fully(*p);
    const double cpu0 = cpu_ms(p->pid());
    const std::size_t at = p->mark();
    const auto t0 = Clock::now();
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min<std::size_t>(1000, count - done);
        w.push(side, n);
        p->drain(milliseconds(0));
        done += n;
    }
    // No letter of the other messages' texts: every cell of it differs from what it replaces,
    // so the screen writer sends it whole.
    const std::string last = "QXJZWVQXJZ";
    w.say(big, last);
    FloodRun run;
    if (const auto shown = p->wait_for(last, at, milliseconds(120'000))) {
        const double cpu = cpu_ms(p->pid()) - cpu0;
        run.rate = static_cast<double>(count + 1) / (ms_between(t0, *shown) / 1000.0);
        run.cpu_us = cpu * 1000.0 / static_cast<double>(count + 1);
    }
    World::settle_fully(*p);
    return run;
}

// Memory with `messages` messages spread over `rooms` rooms, the first one open.
double rss_spread(const std::string& exe, std::size_t messages, std::size_t rooms) {
    World w(0);
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < rooms; ++r)
        ids.push_back(w.room("spread" + std::to_string(r)));
    auto p = w.start(exe);
    join(*p, "spread0");
    World::settle_fully(*p);
    const double rss0 = rss_bytes(p->pid());
    const std::size_t per_room = messages / rooms;
    for (std::size_t done = 0; done < per_room;) {
        const std::size_t n = std::min<std::size_t>(250, per_room - done);
        for (std::uint64_t id : ids)
            w.push(id, n);
        World::settle_fully(*p);
        done += n;
    }
    // The other rooms' messages do not show: wait for quiet instead.
    World::settle_fully(*p);
    return (rss_bytes(p->pid()) - rss0) / static_cast<double>(per_room * rooms);
}

// Keys with `rooms` rooms joined (10 messages in the open one).
double rooms_key(const std::string& exe, std::size_t rooms, int repeats) {
    World w(rooms > 2 ? rooms - 2 : 0);
    auto p = w.start(exe);
    World::settle_fully(*p);
    // PROGRAM_BENCH_PERF=FILE: records a profile of the program while the keys are typed.
    pid_t perf = -1;
    if (const char* file = std::getenv("PROGRAM_BENCH_PERF"); file != nullptr && rooms > 2) {
        perf = fork();
        if (perf == 0) {
            const std::string pid = std::to_string(p->pid());
            execlp("perf", "perf", "record", "-g", "-o", file, "-p", pid.c_str(), nullptr);
            _exit(127);
        }
        p->settle(Clock::now());
        repeats *= 10;
    }
    std::vector<double> keys;
    for (int i = 0; i < repeats; ++i) {
        p->settle(Clock::now());
        const auto t0 = Clock::now();
        p->write_keys("x");
        keys.push_back(ms_between(t0, p->settle(t0)));
    }
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    return median(keys);
}

// One older page asked for by scrolling to the top of `lines` one-row messages: the program's
// CPU time from the request reaching the server until it is quiet again, less its idle CPU
// over that time. (The redraw after an older page may write nothing: the view stays on the
// lines it showed.)
double history_page(const std::string& exe, std::size_t lines) {
    std::atomic<pid_t> pid{0};
    std::atomic<bool> asked{false};
    std::atomic<std::int64_t> asked_at{0};
    std::atomic<double> cpu_at_ask{0};
    World w(0, [&](const protocol::ClientRequest& request) {
        const auto* history = request.get_if<protocol::ClientRequest::GetRoomHistory>();
        if (history != nullptr && history->before && !asked.exchange(true)) {
            cpu_at_ask = cpu_ms(pid.load());
            asked_at = Clock::now().time_since_epoch().count();
        }
    });
    const std::uint64_t room = w.room("hist");
    w.store(room, 1000);  // older history on the server
    auto p = w.start(exe);
    pid = p->pid();
    join(*p, "hist");
    World::settle_fully(*p);
    for (std::size_t done = 100; done < lines;) {
        const std::size_t n = std::min<std::size_t>(5000, lines - done);
        w.push(room, n);
        World::settle_fully(*p);
        done += n;
    }
    World::settle_fully(*p);
    // PageUp (ESC [ 5 ~): most of the way at once, then one at a time until the client asks
    // for the older page.
    std::string keys;
    for (std::size_t i = 0; i + 30 < lines / (kRows - 6); ++i)
        keys += "\x1b[5~";
    p->write_keys(keys);
    World::settle_fully(*p);
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (!asked.load()) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "no older page was asked for\n");
            return 0;
        }
        p->write_keys("\x1b[5~");
        p->settle(Clock::now());
    }
    while (asked_at.load() == 0) {
    }
    const auto t0 = Clock::time_point(Clock::duration(asked_at.load()));
    const auto t1 = p->settle(t0);
    World::settle_fully(*p);
    const auto t2 = Clock::now();
    const double busy = cpu_ms(p->pid()) - cpu_at_ask.load();
    // The idle CPU rate, measured now over as long as the page took.
    const double idle0 = cpu_ms(p->pid());
    const auto i0 = Clock::now();
    while (Clock::now() - i0 < t2 - t0)
        p->drain(milliseconds(10));
    const double idle_rate = (cpu_ms(p->pid()) - idle0) / ms_between(i0, Clock::now());
    const double ms = std::max(0.0, busy - idle_rate * ms_between(t0, t2));
    std::fprintf(stderr, "  older page at %zu lines: %.1f ms CPU (%.1f ms to the last byte)\n",
                 lines, ms, ms_between(t0, t1));
    return ms;
}

}  // namespace
}  // namespace lorvane::bench

int main(int argc, char** argv) {
    using namespace lorvane::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: program_bench LORVANE [quick]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string exe = argv[1];
    bool quick = false;
    std::string only;  // one part: messages, rooms, history, memory or flood
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "quick") {
            quick = true;
        } else {
            only = arg;
        }
    }
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    const std::size_t many = quick ? 20'000 : 100'000;
    const std::size_t rooms = quick ? 2'000 : 10'000;
    const std::size_t big_page = quick ? 20'000 : 60'000;
    const int repeats = 9;
    const std::string s10 = "10 msgs";
    const std::string sl = std::to_string(many) + " msgs";
    std::vector<Row> rows;
    MessagesRun lots;
    if (part("messages")) {
        std::fprintf(stderr, "messages: 10\n");
        const MessagesRun few = run_messages(exe, 10, repeats);
        std::fprintf(stderr, "messages: %zu\n", many);
        lots = run_messages(exe, many, repeats);
        rows.push_back(
            {"key press to echo (last byte)", s10, sl, few.figures.key, lots.figures.key, 1.5});
        rows.push_back({"incoming message to screen", s10, sl, few.figures.incoming,
                        lots.figures.incoming, 1.5});
        rows.push_back({"CPU per incoming message", s10, sl, few.figures.cpu_per_message,
                        lots.figures.cpu_per_message, 1.5});
        rows.push_back({"one-column resize to last byte", s10, sl, few.figures.resize,
                        lots.figures.resize, 3});
        rows.push_back({"opening the room (/join)", s10, sl, few.open, lots.open, 3});
    }
    if (part("history")) {
        std::fprintf(stderr, "history pages\n");
        const double page_small = history_page(exe, 5'500);
        const double page_large = history_page(exe, big_page);
        rows.push_back({"one older history page (CPU)", "5500 lines",
                        std::to_string(big_page) + " lines", page_small, page_large, 1.5});
    }
    if (part("rooms")) {
        std::fprintf(stderr, "rooms\n");
        // Alternating runs: the machine may be busy with other work.
        std::vector<double> small;
        std::vector<double> large;
        for (int i = 0; i < 2; ++i) {
            small.push_back(rooms_key(exe, 2, repeats));
            large.push_back(rooms_key(exe, rooms, repeats));
        }
        rows.push_back({"key press to echo, rooms", "2 rooms", std::to_string(rooms) + " rooms",
                        median(small), median(large), 1.5});
    }
    print(rows);
    if (part("flood")) {
        std::fprintf(stderr, "flood\n");
        const std::size_t count = quick ? 10'000 : 50'000;
        std::vector<double> rates;
        std::vector<double> cpus;
        for (int i = 0; i < 3; ++i) {
            const FloodRun run = flood(exe, many, count);
            rates.push_back(run.rate);
            cpus.push_back(run.cpu_us);
        }
        std::printf("\n| %-62s | %-12s | %-10s | %-8s |\n", "flood into a room not open, 200x60",
                    "messages/s", "CPU us/msg", "aim");
        std::printf("| %-62s | %12.0f | %10.1f | >=10000  |\n",
                    (std::to_string(count) + " pushed, " + std::to_string(many) +
                     " lines in the open room (median of 3)")
                        .c_str(),
                    median(rates), median(cpus));
    }
    if (part("messages") || part("memory")) {
        std::printf("\n| %-52s | %-10s | %-6s |\n", "RSS per stored 70-byte message", "bytes",
                    "aim");
        if (part("messages")) {
            std::printf("| %-52s | %10.0f | <=240  |\n",
                        (std::to_string(many) + " messages, all in the open room").c_str(),
                        lots.rss_per_message);
        }
        if (part("memory") || only.empty()) {
            const double spread = rss_spread(exe, many, 20);
            std::printf("| %-52s | %10.0f | <=240  |\n",
                        (std::to_string(many) + " messages over 20 rooms, one open").c_str(),
                        spread);
        }
    }
    return 0;
}
