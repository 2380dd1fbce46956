// The real program's figures: the lorvane executable in a pseudo-terminal (200x60) against the
// test chat server in this process, which pushes the history to it. For 10 and for 100,000
// messages in the open room, and for 2 and for 10,000 joined rooms: a key press to its echo,
// an incoming message to the screen, the CPU time per incoming message, a one-column resize to
// the last byte of its redraw, opening the room with /join (again, and for the first time) and
// (at 5,500 and 60,000 lines) one older history page; and the resident memory per stored
// 70-byte message, all in the open room and spread over 20 rooms with one open. Times are
// medians; "last byte" is the last output before 150 ms of quiet, counted back to the last byte
// itself. Both sides of each ratio run at once, as two programs measured in turn, so that load
// from elsewhere falls on both alike. And the rate at which it takes in a flood of messages into
// a room that is not open, with 100,000 lines in the open one.
//
//   program_bench LORVANE [quick] [messages|first|history|rooms|memory|flood]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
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

// One program with messages in the open room "big", measured a sample at a time so that two
// of them can be measured in turn.
struct Subject {
    World world;
    std::uint64_t big = 0;
    std::unique_ptr<Program> program;
    double rss_per_message = 0;
    std::vector<double> keys, incoming, cpu, resizes, opens;

    // `messages` pushed into "big", which is then open.
    Subject(const std::string& exe, std::size_t messages) : world(0) {
        big = world.room("big");
        program = world.start(exe);
        Program& p = *program;
        join(p, "big");
        World::settle_fully(p);
        const double rss0 = rss_bytes(p.pid());
        // Pushed in batches so that the server's queue stays small.
        for (std::size_t done = 0; done < messages;) {
            const std::size_t n = std::min<std::size_t>(5000, messages - done);
            world.push(big, n);
            World::settle_fully(p);
            done += n;
        }
        World::settle_fully(p);
        rss_per_message = (rss_bytes(p.pid()) - rss0) / static_cast<double>(messages);
    }

    void key() {
        Program& p = *program;
        p.settle(Clock::now());
        const auto t0 = Clock::now();
        p.write_keys("x");
        keys.push_back(ms_between(t0, p.settle(t0)));
        p.write_keys("\x7f");
        p.settle(Clock::now());
    }
    void incoming_message() {
        Program& p = *program;
        p.settle(Clock::now());
        const std::size_t at = p.mark();
        const auto t0 = Clock::now();
        world.push(big, 1);
        // The screen writer sends changed cells only, so the text itself need not show
        // whole: the redraw after the push is the message reaching the screen.
        if (p.wait_output(at)) incoming.push_back(ms_between(t0, p.settle(t0)));
    }
    // 50 messages 10 ms apart, less the idle CPU of as long a time.
    void cpu_per_message() {
        Program& p = *program;
        World::settle_fully(p);
        const double idle0 = cpu_ms(p.pid());
        const auto i0 = Clock::now();
        while (Clock::now() - i0 < milliseconds(500))
            p.drain(milliseconds(10));
        const double idle_rate = (cpu_ms(p.pid()) - idle0) / ms_between(i0, Clock::now());
        const double busy0 = cpu_ms(p.pid());
        const auto b0 = Clock::now();
        for (int i = 0; i < 50; ++i) {
            world.push(big, 1);
            p.drain(milliseconds(10));
        }
        const auto b1 = p.settle(Clock::now());
        const double busy = cpu_ms(p.pid()) - busy0;
        cpu.push_back(std::max(0.0, busy - idle_rate * ms_between(b0, b1)) / 50);
    }
    void resize(bool narrower) {
        Program& p = *program;
        p.settle(Clock::now());
        const auto t0 = Clock::now();
        p.resize(narrower ? kColumns - 1 : kColumns);
        resizes.push_back(ms_between(t0, p.settle(t0)));
    }
    // Away to the lobby, then back to "big".
    void open() {
        Program& p = *program;
        join(p, "lobby");
        World::settle_fully(p);
        opens.push_back(join(p, "big"));
        World::settle_fully(p);
    }

    Figures figures() const {
        return {median(keys), median(incoming), median(cpu), median(resizes), median(opens)};
    }
};

// Both sides at once, every measure taken from one and then the other.
void measure_in_turn(Subject& a, Subject& b, int repeats) {
    const auto both = [&](const std::function<void(Subject&)>& step) {
        step(a);
        step(b);
    };
    for (int i = 0; i < repeats; ++i)
        both([](Subject& s) { s.key(); });
    for (int i = 0; i < repeats; ++i)
        both([](Subject& s) { s.incoming_message(); });
    for (int i = 0; i < 3; ++i)
        both([](Subject& s) { s.cpu_per_message(); });
    for (int i = 0; i < repeats + 1; ++i)
        both([&](Subject& s) { s.resize(i % 2 == 0); });
    both([](Subject& s) {
        s.resize(false);
        s.program->settle(Clock::now());
    });
    for (int i = 0; i < 3; ++i)
        both([](Subject& s) { s.open(); });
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
    // PROGRAM_BENCH_PERF=FILE: records a profile of the program while it takes in the flood.
    pid_t perf = -1;
    if (const char* file = std::getenv("PROGRAM_BENCH_PERF"); file != nullptr) {
        perf = fork();
        if (perf == 0) {
            const std::string pid = std::to_string(p->pid());
            execlp("perf", "perf", "record", "-g", "-o", file, "-p", pid.c_str(), nullptr);
            _exit(127);
        }
        p->settle(Clock::now());
    }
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
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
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

// Keys with `small` and with `large` rooms joined (10 messages in the open one), one program
// each, a key at a time from each in turn; the medians.
std::pair<double, double> rooms_keys(const std::string& exe, std::size_t small, std::size_t large,
                                     int repeats) {
    World ws(small > 2 ? small - 2 : 0);
    World wl(large > 2 ? large - 2 : 0);
    auto ps = ws.start(exe);
    auto pl = wl.start(exe);
    World::settle_fully(*ps);
    World::settle_fully(*pl);
    // PROGRAM_BENCH_PERF=FILE: records a profile of the larger program while the keys are typed.
    pid_t perf = -1;
    if (const char* file = std::getenv("PROGRAM_BENCH_PERF"); file != nullptr) {
        perf = fork();
        if (perf == 0) {
            const std::string pid = std::to_string(pl->pid());
            execlp("perf", "perf", "record", "-g", "-o", file, "-p", pid.c_str(), nullptr);
            _exit(127);
        }
        pl->settle(Clock::now());
        repeats *= 10;
    }
    std::vector<double> keys[2];
    for (int i = 0; i < repeats; ++i) {
        for (int side = 0; side < 2; ++side) {
            Program& p = side == 0 ? *ps : *pl;
            p.settle(Clock::now());
            const auto t0 = Clock::now();
            p.write_keys("x");
            keys[side].push_back(ms_between(t0, p.settle(t0)));
        }
    }
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    return {median(keys[0]), median(keys[1])};
}

// Rooms never shown before, `messages` pushed into each while another room is open, opened one
// after another with /join: one program with `small` messages a room and one with `large`, a
// room from each in turn; the medians from Enter to the last byte of the redraw.
std::pair<double, double> first_opens(const std::string& exe, std::size_t small, std::size_t large,
                                      std::size_t rooms) {
    struct Side {
        std::unique_ptr<World> world = std::make_unique<World>(0);
        std::unique_ptr<Program> program;
        std::vector<double> opens;
    };
    const auto room_name = [](std::size_t i) { return "unseen" + std::to_string(i); };
    Side sides[2];
    for (int side = 0; side < 2; ++side) {
        Side& s = sides[side];
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < rooms; ++i)
            ids.push_back(s.world->room(room_name(i)));
        s.program = s.world->start(exe);
        join(*s.program, "lobby");
        World::settle_fully(*s.program);
        const std::size_t messages = side == 0 ? small : large;
        for (const std::uint64_t id : ids) {
            for (std::size_t done = 0; done < messages;) {
                const std::size_t n = std::min<std::size_t>(5000, messages - done);
                s.world->push(id, n);
                World::settle_fully(*s.program);
                done += n;
            }
        }
    }
    // PROGRAM_BENCH_PERF=FILE: records a profile of the larger program while it opens the rooms.
    pid_t perf = -1;
    if (const char* file = std::getenv("PROGRAM_BENCH_PERF"); file != nullptr) {
        perf = fork();
        if (perf == 0) {
            const std::string pid = std::to_string(sides[1].program->pid());
            execlp("perf", "perf", "record", "-g", "-o", file, "-p", pid.c_str(), nullptr);
            _exit(127);
        }
        sides[1].program->settle(Clock::now());
    }
    for (std::size_t i = 0; i < rooms; ++i) {
        for (Side& s : sides) {
            s.opens.push_back(join(*s.program, room_name(i)));
            World::settle_fully(*s.program);
        }
    }
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    return {median(sides[0].opens), median(sides[1].opens)};
}

// A program with `lines` one-row messages in the open room and older pages left on the server,
// scrolled up to its oldest line: each further scroll up asks for one older page. The server
// holds its answer back until the program is quiet after the key that asked, then notes the
// program's CPU time (every thread) and sends the page.
class PageRig {
public:
    static constexpr std::size_t kPages = 9;

    PageRig(const std::string& exe, std::size_t lines) : lines_(lines) {
        world_ = std::make_unique<World>(0, [this](const protocol::ClientRequest& request) {
            const auto* history = request.get_if<protocol::ClientRequest::GetRoomHistory>();
            if (history == nullptr || !history->before) return;
            std::this_thread::sleep_for(milliseconds(100));
            cpu_at_reply_ = cpu_ms(pid_.load());
            reply_at_ = Clock::now().time_since_epoch().count();
            ++asked_;
        });
        const std::uint64_t room = world_->room("hist");
        // The newest page comes with /join; kPages more and one to spare stay older.
        world_->store(room, (kPages + 2) * 100);
        program_ = world_->start(exe);
        pid_ = program_->pid();
        join(*program_, "hist");
        World::settle_fully(*program_);
        for (std::size_t done = 100; done < lines;) {
            const std::size_t n = std::min<std::size_t>(5000, lines - done);
            world_->push(room, n);
            World::settle_fully(*program_);
            done += n;
        }
        // PageUp (ESC [ 5 ~): most of the way to the oldest line at once.
        std::string keys;
        for (std::size_t i = 0; i + 30 < lines / (kRows - 6); ++i)
            keys += "\x1b[5~";
        program_->write_keys(keys);
        World::settle_fully(*program_);
    }

    std::size_t lines() const { return lines_; }

    // One more older page: its CPU time in milliseconds from the moment the server sends it
    // until the program has drawn it and been quiet for a while, less the program's idle CPU
    // over equal quiet times just after; and the time to the last byte of its redraw. None
    // when no page was asked for.
    struct Page {
        double cpu = 0;
        double last_byte = 0;
    };
    std::optional<Page> next() {
        Program& p = *program_;
        const int before = asked_.load();
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (asked_.load() == before) {
            if (Clock::now() > give_up) {
                std::fprintf(stderr, "no older page was asked for at %zu lines\n", lines_);
                return std::nullopt;
            }
            p.write_keys("\x1b[5~");
            p.settle(Clock::now());
        }
        const auto t0 = Clock::time_point(Clock::duration(reply_at_.load()));
        const double cpu0 = cpu_at_reply_.load();
        const auto t1 = p.settle(t0);
        const auto t2 = Clock::now();
        const double busy = cpu_ms(p.pid()) - cpu0;
        // Idle CPU comes in ticks and the odd timer: the median of three quiet windows.
        std::vector<double> idle_rates;
        for (int i = 0; i < 3; ++i) {
            const double idle0 = cpu_ms(p.pid());
            const auto i0 = Clock::now();
            while (Clock::now() - i0 < t2 - t0)
                p.drain(milliseconds(5));
            idle_rates.push_back((cpu_ms(p.pid()) - idle0) / ms_between(i0, Clock::now()));
        }
        Page page;
        page.cpu = busy - median(idle_rates) * ms_between(t0, t2);
        page.last_byte = ms_between(t0, t1);
        return page;
    }

private:
    std::size_t lines_;
    std::atomic<pid_t> pid_{0};
    std::atomic<int> asked_{0};
    std::atomic<double> cpu_at_reply_{0};
    std::atomic<std::int64_t> reply_at_{0};
    std::unique_ptr<World> world_;
    std::unique_ptr<Program> program_;
};

struct PageFigures {
    double small = 0;
    double large = 0;
    double small_last_byte = 0;
    double large_last_byte = 0;
};

// Older pages at `small` and at `large` lines, one program each, taken in turn.
PageFigures history_pages(const std::string& exe, std::size_t small, std::size_t large) {
    PageRig a(exe, small);
    PageRig b(exe, large);
    std::vector<double> cpu[2];
    std::vector<double> last[2];
    for (std::size_t i = 0; i < PageRig::kPages; ++i) {
        for (int side = 0; side < 2; ++side) {
            PageRig& rig = side == 0 ? a : b;
            const auto page = rig.next();
            if (!page) break;
            cpu[side].push_back(page->cpu);
            last[side].push_back(page->last_byte);
            std::fprintf(stderr,
                         "  older page %zu at %zu lines: %.3f ms CPU, %.2f ms to the last byte\n",
                         i + 1, rig.lines(), page->cpu, page->last_byte);
        }
    }
    return {median(cpu[0]), median(cpu[1]), median(last[0]), median(last[1])};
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
    std::string only;  // one part: messages, first, rooms, history, memory or flood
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
    const int repeats = 15;
    const std::string s10 = "10 msgs";
    const std::string sl = std::to_string(many) + " msgs";
    std::vector<Row> rows;
    double rss_open_room = 0;
    if (part("messages")) {
        std::fprintf(stderr, "messages: 10 and %zu, measured in turn\n", many);
        Subject few(exe, 10);
        Subject lots(exe, many);
        rss_open_room = lots.rss_per_message;
        measure_in_turn(few, lots, repeats);
        const Figures f = few.figures();
        const Figures l = lots.figures();
        rows.push_back({"key press to echo (last byte)", s10, sl, f.key, l.key, 1.5});
        rows.push_back({"incoming message to screen", s10, sl, f.incoming, l.incoming, 1.5});
        rows.push_back(
            {"CPU per incoming message", s10, sl, f.cpu_per_message, l.cpu_per_message, 1.5});
        rows.push_back({"one-column resize to last byte", s10, sl, f.resize, l.resize, 3});
        rows.push_back({"opening the room (/join)", s10, sl, f.open, l.open, 3});
    }
    if (part("first")) {
        std::fprintf(stderr, "rooms opened for the first time: 10 and %zu messages\n", many);
        const auto [small, large] = first_opens(exe, 10, many, quick ? 3 : 5);
        rows.push_back({"opening a room for the first time (/join)", s10, sl, small, large, 3});
    }
    if (part("history")) {
        std::fprintf(stderr, "history pages\n");
        const PageFigures pages = history_pages(exe, 5'500, big_page);
        rows.push_back({"one older history page (CPU)", "5500 lines",
                        std::to_string(big_page) + " lines", pages.small, pages.large, 1.5});
        rows.push_back({"one older history page (last byte)", "5500 lines",
                        std::to_string(big_page) + " lines", pages.small_last_byte,
                        pages.large_last_byte, 1.5});
    }
    if (part("rooms")) {
        std::fprintf(stderr, "rooms\n");
        const auto [small, large] = rooms_keys(exe, 2, rooms, 2 * repeats);
        rows.push_back({"key press to echo, rooms", "2 rooms", std::to_string(rooms) + " rooms",
                        small, large, 1.5});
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
                        rss_open_room);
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
