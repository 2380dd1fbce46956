// Drives programs for end-to-end tests: a child process with its output captured, and a
// program in a detached tmux session on a private tmux server, read back with capture-pane.
// Watching tmux is the one place where these tests wait in real time: every wait polls with a
// bound generous enough for a loaded two-core machine running sanitizer builds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::e2e {

using namespace std::chrono_literals;

// The bound of every wait for the program under test.
inline constexpr std::chrono::milliseconds kWait = 30s;

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally (killed, timed out)
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with exactly `env` as its environment and stdin from `stdin_path`;
// waits at most `limit`, then kills it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& stdin_path = "/dev/null",
                          std::chrono::milliseconds limit = kWait);

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait);

// One program in a detached tmux session of its own tmux server (socket in `dir`), with
// set-clipboard on (so OSC 52 reaches tmux's paste buffers) and no status line (the pane is
// the whole window). The pane stays open after the program ended, with the terminal modes it
// left. The server is killed with the object.
class TmuxSession {
public:
    struct Options {
        std::filesystem::path dir;         // socket and working folder
        std::vector<std::string> command;  // argv, argv[0] a path
        std::vector<std::string> env;      // the program's whole environment
        int cols = 100;
        int rows = 30;
        std::string title;  // the pane's title before the program starts, when not empty
    };

    explicit TmuxSession(Options options);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // tmux key names ("Enter", "C-c", "F2") or literal text.
    void keys(const std::vector<std::string>& names);
    void type(const std::string& text);
    // Raw bytes as the terminal would send them (mouse reports).
    void send_bytes(const std::string& bytes);

    // The visible screen as text, one line per row.
    std::string screen();
    // `tmux display -p` of a format for the pane ("#{cursor_flag}").
    std::string display(const std::string& format);
    // Waits for `text` on the screen.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = kWait);
    // The row and column (0-based) of the first appearance of `text` on the screen.
    std::optional<std::pair<int, int>> find(const std::string& text);

    void resize(int cols, int rows);
    // The program's process id while it runs.
    pid_t pid();
    // Waits until the program has ended; its exit status (128 + n after signal n).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kWait);
    // The newest paste buffer (OSC 52 copies land there); nullopt when there is none.
    std::optional<std::string> newest_buffer();

private:
    ProcessResult tmux(std::vector<std::string> args);

    std::filesystem::path socket_;
    std::filesystem::path config_;
    std::filesystem::path status_;
};

}  // namespace lorvane::e2e
