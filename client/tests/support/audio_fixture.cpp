/*
 * Builds a private audio and display environment for tests out of child processes, and tears it
 * down again. AudioFixture::start makes a temporary folder, brings up Xvfb and then PulseAudio,
 * points PULSE_SERVER and DISPLAY of the whole process at them, and last opens the silent streams
 * that keep the sinks running. That order matters, because the streams are opened from this
 * process and must find the private server. ChildProcess owns each helper by pid and stops it on
 * destruction, so a start that fails halfway still ends what it had begun. Tones inside the server
 * are loaded and unloaded by running pactl.
 */
#include "support/audio_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/audio_tone.hpp"

extern char** environ;

namespace lorvane::testing {

namespace {

using namespace std::chrono_literals;

// How long a helper may take to come up on a loaded two-core machine.
constexpr auto kStartLimit = 20s;
constexpr auto kPollStep = 10ms;
constexpr int kRealTimePriority = 3;
// The sound server's name for the microphone feed's sink.
constexpr std::string_view kFeedSinkId = "lorvane_feed";

// A name with a slash is returned unchecked. Otherwise the folders are tried in order: for
// "/usr/bin:/bin" the first turn takes characters 0 to 7, the next starts at 9 and ends at the
// string's size, 13, and start then becomes 14, which ends the loop.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Copies the value, since a later setenv may invalidate the pointer getenv returned. An unset
// variable stays distinct from an empty one, which restore_env relies on.
std::optional<std::string> getenv_string(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// At most the last 2000 bytes, to keep error messages short. A file that cannot be opened gives an
// empty string.
std::string read_tail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Tries a real connection, because the socket file appears at bind, before the server listens on
// it.
bool socket_accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Runs pactl against `server` and returns what it printed.
Result<std::string> pactl(const std::string& server, const std::vector<std::string>& args,
                          const std::string& out) {
    // The shell takes `out` as $0 and everything after it as "$@", so neither the path nor the
    // arguments are parsed as shell text. The redirection is needed because spawn sends a child's
    // stdout to /dev/null; exec makes the pid that of pactl itself.
    std::vector<std::string> argv{"sh", "-c", "exec pactl \"$@\" >\"$0\"", out, "-s", server};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(argv);
    if (!child) return err(std::move(child).error());
    const auto status = child->wait_for(kStartLimit);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A timeout leaves `status` empty, which also compares unequal to 0. The child is then stopped
    // by its destructor.
    if (status != 0) return err("pactl " + args.at(0) + " failed");
    // load-module prints the new module's index and a newline; trimmed, the text can be passed
    // straight back to unload-module.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

// Success means only that the fork worked. If exec fails, the child ends with status 127, which
// the caller sees through running() or wait_for(). `argv` must not be empty, as at(0) would throw.
Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env,
                                         std::optional<int> keep_fd) {
    const auto program = find_program(argv.at(0));
    if (!program) return err(argv[0] + " is not installed");

    // Everything the child needs is built before fork: after it only exec-safe calls run.
    std::map<std::string, std::string> vars;
    // Keyed by the name before '=', so that the entries of `env`, applied second, replace
    // inherited ones instead of adding duplicates. "DISPLAY=" thus gives the child an empty
    // DISPLAY whatever the test's own value is.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : env)
        vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> env_strings;
    for (auto& [name, entry] : vars)
        env_strings.push_back(entry);
    // Pointers are taken only once env_strings is complete: growing the vector moves the strings,
    // and a short string keeps its characters inside the object.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    const std::string& path = *program;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return err(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the child has already been given another parent, and this check ends it.
        if (::getppid() != parent) ::_exit(127);
        // Helpers run as ordinary processes even when the test runs in real time; the sound
        // server raises itself when asked to.
        sched_param ordinary{};
        ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
        // stderr is left as it is, so a helper's error messages still reach the test's output
        // unless its command redirects them.
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        // Also closes null_fd and whatever the test holds open without close-on-exec, such as
        // sockets or pipes that a helper would otherwise keep alive.
        for (int fd = 3; fd < 1024; ++fd) {
            if (!keep_fd || fd != *keep_fd) ::close(fd);
        }
        ::execve(path.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    return ChildProcess(pid);
}

// The source is left with pid -1, for which running() is false, so its destructor signals nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far has to end first; overwriting its pid would leave it running
        // with no owner.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

// Reaps the child as soon as it has ended and stores the status. After that the pid is neither
// waited for nor signalled again, which matters because the system may give the number to another
// process.
bool ChildProcess::running() {
    if (pid_ < 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// Empty when the limit passes, and also for a moved-from object, which has no status to report.
// The child is left running after a timeout.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    if (!status_) return std::nullopt;
    // Follows the shell's convention: exit(3) gives 3, and death by SIGTERM, signal 15, gives 128
    // + 15 = 143.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void ChildProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Tests whether there is a status, not its value, so a clean exit with 0 counts as ended.
    // After SIGKILL the wait has no limit, as that signal cannot be caught or ignored.
    if (!wait_for(1000ms)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
}

Result<std::unique_ptr<AudioFixture>> AudioFixture::start(DevicePairs pairs,
                                                          ServerPriority priority) {
    // Owned from the first step on, so each early return below runs the destructor on whatever has
    // been started.
    std::unique_ptr<AudioFixture> fixture(new AudioFixture());
    const auto base = std::filesystem::temp_directory_path() / "lorvane-audio-XXXXXX";
    std::string dir = base.string();
    // mkdtemp replaces the X characters in place, so `dir` holds the real name only afterwards.
    // dir_ is set after success, and the destructor therefore deletes nothing when this fails.
    if (::mkdtemp(dir.data()) == nullptr) return err(std::string("mkdtemp failed"));
    fixture->dir_ = dir;
    if (auto r = fixture->start_xvfb(); !r) return err(std::move(r).error());
    if (auto r = fixture->start_pulseaudio(pairs, priority); !r) return err(std::move(r).error());
    fixture->old_pulse_server_ = getenv_string("PULSE_SERVER");
    fixture->old_display_ = getenv_string("DISPLAY");
    ::setenv("PULSE_SERVER", fixture->pulse_server_.c_str(), 1);
    ::setenv("DISPLAY", fixture->display_.c_str(), 1);
    if (auto r = fixture->keep_sinks_on_time(pairs); !r) return err(std::move(r).error());
    return fixture;
}

AudioFixture::~AudioFixture() {
    if (pulseaudio_ || xvfb_) {
        restore_env("PULSE_SERVER", old_pulse_server_);
        restore_env("DISPLAY", old_display_);
    }
    // The streams go before the host they were opened on, and both before the server they are
    // connected to. The folder comes last because the server's socket, log and state are in it.
    keep_alive_.clear();
    host_.reset();
    pulseaudio_.reset();
    xvfb_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a file system error, which would end the program
        // if it escaped a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

Result<void> AudioFixture::start_pulseaudio(DevicePairs pairs, ServerPriority priority) {
    namespace fs = std::filesystem;
    const fs::path dir(dir_);
    for (const char* sub : {"home", "config", "state", "run"})
        fs::create_directories(dir / sub);
    // The XDG rules ask for a runtime folder that only its owner can access.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string socket = (dir / "pulse.sock").string();
    {
        // The native protocol comes last: once the socket accepts, every sink exists.
        std::ofstream script(dir / "setup.pa");
        script << "load-module module-null-sink sink_name=" << kFeedSinkId
               << " "
                  "sink_properties=device.description="
               << kFeedSink << " rate=48000 channels=1\n"
               << "load-module module-null-sink sink_name=lorvane_speaker "
                  "sink_properties=device.description="
               << kSpeakerSink << " rate=48000 channels=2\n";
        // The second pair adds sinks only. The defaults set below stay with the first pair, so a
        // second client has to choose its devices by name.
        if (pairs == DevicePairs::Two) {
            script << "load-module module-null-sink sink_name=lorvane_feed_two "
                      "sink_properties=device.description="
                   << kFeedSink2 << " rate=48000 channels=1\n"
                   << "load-module module-null-sink sink_name=lorvane_speaker_two "
                      "sink_properties=device.description="
                   << kSpeakerSink2 << " rate=48000 channels=2\n";
        }
        // A sink's monitor is a source carrying whatever is played into that sink. With the feed's
        // monitor as default source, sound played into the feed arrives as microphone input.
        script << "set-default-sink lorvane_speaker\n"
               << "set-default-source " << kFeedSinkId << ".monitor\n"
               << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
               << "\n";
    }
    // The shell receives the script as $0, the log as $1 and the priority flags as $2. $2 is
    // unquoted on purpose, so that it splits into two options.
    const std::string log = (dir / "pulse.log").string();
    // As root PulseAudio wants --system unless told otherwise; it gets a private home and
    // runtime folder so that it never meets another server's state.
    auto child = ChildProcess::spawn(
        {"sh", "-c",
         "exec pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 "
         "--disable-shm=yes --use-pid-file=no $2 --log-target=stderr -F \"$0\" 2>\"$1\"",
         (dir / "setup.pa").string(), log,
         priority == ServerPriority::RealTime ? "--realtime=yes --high-priority=yes"
                                              : "--realtime=no --high-priority=no"},
        {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
         "XDG_RUNTIME_DIR=" + (dir / "run").string(),
         "PULSE_RUNTIME_PATH=" + (dir / "run").string(),
         "PULSE_STATE_PATH=" + (dir / "state").string(), "DISPLAY="});
    if (!child) return err(std::move(child).error());
    // Stored before the wait, so that a server which never accepts is still stopped with the
    // fixture.
    pulseaudio_.emplace(std::move(*child));

    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (!socket_accepts(socket)) {
        // A server that has died is reported at once with the end of its log, instead of after the
        // full limit.
        if (!pulseaudio_->running()) return err("pulseaudio ended: " + read_tail(log));
        if (std::chrono::steady_clock::now() >= until) {
            return err("pulseaudio did not start: " + read_tail(log));
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pulse_server_ = "unix:" + socket;

    return {};
}

Result<void> AudioFixture::keep_sinks_on_time(DevicePairs pairs) {
    // An idle null sink renders two seconds ahead, so that a new stream is asked for nothing
    // until that time has passed. A silent stream into each sink, kept for the fixture's life,
    // runs them on time once they have caught up; the fixture returns only then.
    host_ = voice::make_cubeb_host();
    std::vector<std::string_view> sinks{kFeedSink, kSpeakerSink};
    if (pairs == DevicePairs::Two) sinks.insert(sinks.end(), {kFeedSink2, kSpeakerSink2});
    for (std::string_view sink : sinks) {
        auto player = TonePlayer::start(*host_, sink);
        if (!player) return err(std::move(player).error());
        keep_alive_.push_back(std::move(*player));
    }
    // On time: each sink has asked for a quarter of a second beyond its first fill.
    std::vector<std::uint64_t> first;
    for (const auto& p : keep_alive_)
        first.push_back(p->frames_played());
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    for (std::size_t i = 0; i < keep_alive_.size();) {
        // The index moves on only when this sink has passed its mark, and one deadline covers all
        // of them. At 48 kHz, 12'000 frames are 0.25 s: a sink first seen at 96'000 frames must go
        // beyond 108'000.
        if (keep_alive_[i]->frames_played() > first[i] + 12'000) {
            ++i;
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) return err("the sinks did not start");
        std::this_thread::sleep_for(kPollStep);
    }
    return {};
}

Result<void> AudioFixture::start_xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe failed"));
    // The write end goes to Xvfb, which writes its display number there once it is ready.
    // -noreset: by default the server resets when its last client leaves and refuses connections
    // while it does, so a test opening the display just after another client closed could fail.
    ::fcntl(fds[1], F_SETFD, 0);
    // The descriptor needs both measures to reach Xvfb: clearing close-on-exec keeps it through
    // exec, and passing it as keep_fd spares it from the closing loop in spawn.
    auto child = ChildProcess::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                                      "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                                     {}, fds[1]);
    ::close(fds[1]);
    if (!child) {
        ::close(fds[0]);
        return err(std::move(child).error());
    }
    xvfb_.emplace(std::move(*child));

    std::string number;
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        // Worked out anew on each turn, so that several short reads share one limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        // With this process's write end closed, Xvfb holds the only one. If it exits early, read
        // returns 0 and the wait ends without using up the limit.
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        // The number may arrive in pieces, and the newline marks its end: "1" followed by "2\n"
        // gives display ":12".
        if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) return err(std::string("Xvfb did not report a display"));
    display_ = ":" + number;
    return {};
}

bool schedule_real_time() {
    // Below the priorities a sound server takes for itself, so that it keeps ahead of its clients.
    sched_param param{};
    // Any real-time priority runs ahead of ordinary threads. Children would inherit it across
    // fork, which is why spawn resets the policy.
    param.sched_priority = kRealTimePriority;
    return ::sched_setscheduler(0, SCHED_RR, &param) == 0;
}

Result<std::unique_ptr<ServerTone>> AudioFixture::play_feed_tone(std::uint32_t hz) const {
    // module-sine plays sin(2 pi hz t) / 2, mono, at the sink's rate.
    auto module = pactl(pulse_server_,
                        {"load-module", "module-sine", "sink=" + std::string(kFeedSinkId),
                         "frequency=" + std::to_string(hz)},
                        dir_ + "/pactl.out");
    if (!module) return err(std::move(module).error());
    // The text pactl printed is the module's index, the handle ServerTone needs to unload exactly
    // this tone.
    return std::unique_ptr<ServerTone>(new ServerTone(pulse_server_, std::move(*module)));
}

// Waits for pactl to finish and ignores a failure. The tone should go before the fixture, while
// there is still a server to answer.
ServerTone::~ServerTone() {
    (void)pactl(server_, {"unload-module", module_}, "/dev/null");
}

Result<ChildProcess> AudioFixture::spawn_on_display(const std::vector<std::string>& argv) const {
    return ChildProcess::spawn(argv, {"DISPLAY=" + display_});
}

}  // namespace lorvane::testing
