/*
 * Runs a program inside a private tmux server and reads back what its terminal shows. The session
 * methods build a tmux argument list and pass it to one helper, which starts a fresh tmux client
 * through a fork-and-exec runner and collects its output from temporary files. The clients share
 * only the socket and config paths, so the state lives in the server between calls. Waiting is
 * done by polling: for a child to end, for text to appear, or for the status file left by the
 * shell around the program.
 */
#include "tmux_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = 50ms;
constexpr auto kTmuxCommandLimit = 20s;
constexpr const char* kTmux = "/usr/bin/tmux";
constexpr const char* kSession = "e2e";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result borrows the strings' buffers, so the vector passed in must outlive it unchanged. The
// closing null pointer is what tells execve where the list ends.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // A test started inside tmux must not talk to that tmux.
        if (!entry.starts_with("TMUX=") && !entry.starts_with("TMUX_PANE=")) env.push_back(entry);
    }
    return env;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& stdin_path,
                          std::chrono::milliseconds limit) {
    // Output goes to files, not pipes: a daemon the child starts (the tmux server) may keep
    // inherited descriptors open long after the child is gone.
    char out_name[] = "/tmp/lorvane-e2e-out-XXXXXX";
    char err_name[] = "/tmp/lorvane-e2e-err-XXXXXX";
    // mkstemp replaces the X characters in the array itself, so out_name and err_name hold the
    // real paths needed later to read and remove the files.
    const int out_fd = ::mkstemp(out_name);
    const int err_fd = ::mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("run_process: mkstemp failed");
    // Both pointer arrays are built before the fork, which leaves the child nothing but system
    // calls to make.
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    const pid_t pid = ::fork();
    // If execve fails, the child ends with 127, which the parent reports like an ordinary exit
    // code. _exit leaves the stdio buffers copied from the parent unflushed.
    if (pid == 0) {
        const int in_fd = ::open(stdin_path.c_str(), O_RDONLY);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ProcessResult result;
    int status = 0;
    bool exited = false;
    poll_until(
        [&] {
            // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has
            // ended. That successful call also reaps the child, so the kill below must be skipped
            // afterwards.
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        },
        limit);
    // On a timeout the second waitpid blocks until the killed child is reaped. exit_code keeps its
    // -1 here, and also when the child was ended by a signal, but the output written so far is
    // still returned.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    std::filesystem::remove(out_name);
    std::filesystem::remove(err_name);
    return result;
}

// The condition is tried before the clock is checked, so it runs at least once even with a zero
// limit. With a limit of 120 ms and a quick condition, it is tried at about 0, 50, 100 and 150 ms,
// and only then is the wait given up.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

TmuxSession::TmuxSession(Options options)
    : socket_(options.dir / "tmux.sock"),
      config_(options.dir / "tmux.conf"),
      status_(options.dir / "exit-status") {
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before the first tmux command starts the server with it.
    std::ofstream(config_) << "set -g set-clipboard on\n"
                              "set -g remain-on-exit on\n"
                              "set -g status off\n"
                              "set -g default-terminal tmux-256color\n"
                              "set -g escape-time 10\n";
    // A shell around the program keeps its exit status (tmux loses it when LeakSanitizer
    // traces the exiting program) and then keeps the pane alive, so that the terminal modes
    // the program left behind can be read (tmux resets some of them in a dead pane). env -i
    // gives the program exactly the test's environment, not the tmux server's.
    std::vector<std::string> args = {"new-session",
                                     "-d",
                                     "-s",
                                     kSession,
                                     "-x",
                                     std::to_string(options.cols),
                                     "-y",
                                     std::to_string(options.rows),
                                     "-c",
                                     options.dir.string(),
                                     "/bin/sh",
                                     "-c",
                                     "\"$@\"; echo $? > \"$0.new\"; mv \"$0.new\" \"$0\"; "
                                     "exec sleep 600",
                                     status_.string(),
                                     "/usr/bin/env",
                                     "-i"};
    // Order matters: env takes the leading NAME=value entries as the environment and the first
    // other word as the program. With env A=1 and command /bin/x --y, the shell runs /usr/bin/env
    // -i A=1 /bin/x --y. The status path before them becomes $0, so it is not part of "$@".
    args.insert(args.end(), options.env.begin(), options.env.end());
    args.insert(args.end(), options.command.begin(), options.command.end());
    if (!options.title.empty()) {
        // In the same command list, so that the title is set before the program writes.
        args.insert(args.end(), {";", "select-pane", "-t", kSession, "-T", options.title});
    }
    const auto started = tmux(std::move(args));
    if (started.exit_code != 0) {
        throw std::runtime_error("tmux new-session failed: " + started.err);
    }
}

TmuxSession::~TmuxSession() {
    tmux({"kill-server"});
}

// Every call names the same socket, which keeps it on this session's server. tmux reads the -f
// file only when a server starts, so it takes effect with new-session.
ProcessResult TmuxSession::tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {kTmux, "-S", socket_.string(), "-f", config_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, own_environment(), "/dev/null", kTmuxCommandLimit);
}

void TmuxSession::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys", "-t", kSession};
    args.insert(args.end(), names.begin(), names.end());
    tmux(std::move(args));
}

// The -l flag sends the text literally: "Enter" is typed as five letters, where keys() would press
// the key.
void TmuxSession::type(const std::string& text) {
    tmux({"send-keys", "-t", kSession, "-l", text});
}

void TmuxSession::send_bytes(const std::string& bytes) {
    std::vector<std::string> args = {"send-keys", "-t", kSession, "-H"};
    // The bytes go out as two-digit hex arguments, so ESC [ becomes 1b 5b. Reading them as
    // unsigned char keeps 0xe2 as e2; a negative char would widen to ffffffe2 and be cut to ff.
    for (unsigned char c : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        args.emplace_back(hex);
    }
    tmux(std::move(args));
}

std::string TmuxSession::screen() {
    return tmux({"capture-pane", "-p", "-t", kSession}).out;
}

std::string TmuxSession::display(const std::string& format) {
    auto out = tmux({"display-message", "-p", "-t", kSession, format}).out;
    // tmux ends the printed format with a newline, which is dropped so that callers can compare
    // with plain values such as "1".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool TmuxSession::wait_for(const std::string& text, std::chrono::milliseconds limit) {
    // Each try captures the screen anew. Rows are separated by newlines, so text that wraps onto a
    // second row does not match.
    return poll_until([&] { return screen().find(text) != std::string::npos; }, limit);
}

std::optional<std::pair<int, int>> TmuxSession::find(const std::string& text) {
    std::istringstream lines(screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
        const auto at = line.find(text);
        if (at == std::string::npos) continue;
        // Columns count characters, not bytes (box drawing is three bytes each).
        int col = 0;
        // UTF-8 continuation bytes have the top bits 10 and are skipped. In "│ hi" the text "hi"
        // starts at byte 4, but the bar's three bytes count once, giving column 2.
        for (std::size_t i = 0; i < at; ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
        return std::pair{row, col};
    }
    return std::nullopt;
}

void TmuxSession::resize(int cols, int rows) {
    tmux({"resize-window", "-t", kSession, "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

pid_t TmuxSession::pid() {
    // The program is the one child of the pane's shell.
    const auto shell = display("#{pane_pid}");
    // env replaces itself with the program, so the shell's child is the program and not a wrapper.
    // The result stays 0 when the list is empty, as it is once the shell has turned into sleep.
    std::istringstream children(read_file("/proc/" + shell + "/task/" + shell + "/children"));
    pid_t child = 0;
    children >> child;
    return child;
}

std::optional<int> TmuxSession::wait_exit(std::chrono::milliseconds limit) {
    // The shell writes the status under another name and then renames it, so as soon as this path
    // exists it holds the whole number. After SIGTERM (15) that would be 143 if the program did
    // not handle the signal.
    if (!poll_until([&] { return std::filesystem::exists(status_); }, limit)) return std::nullopt;
    std::istringstream status(read_file(status_));
    int code = -1;
    status >> code;
    return code;
}

std::optional<std::string> TmuxSession::newest_buffer() {
    auto shown = tmux({"show-buffer"});
    if (shown.exit_code != 0) return std::nullopt;
    // The text is returned untrimmed, unlike in display(), because a trailing newline may belong
    // to what was copied.
    return shown.out;
}

}  // namespace lorvane::e2e
