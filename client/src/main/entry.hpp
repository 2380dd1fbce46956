// The program's entry: command line, settings, the interactive-terminal test and the first-run
// settings file, then the runtime and the main loop; every outcome becomes an exit code.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"

namespace lorvane::main {

inline constexpr std::string_view kNeedTerminal =
    "an interactive terminal is required; run lorvane in a terminal window (see --help)";
inline constexpr std::string_view kPressEnter = "\nPress Enter to close Lorvane.\n";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// "lorvane: {error}\n"
std::string fatal_text(std::string_view error);

// What start-up needs from its surroundings.
struct StartInputs {
    std::vector<std::string> args;  // after the program name
    std::string program;            // the file name the program was started under
    bool stdin_tty = false;
    bool stdout_tty = false;
    bool colour_stdout = false;
    bool colour_stderr = false;
    std::function<Result<std::filesystem::path>(const std::optional<std::filesystem::path>&)>
        resolve = config::resolve_config_path;
};

// The start-up went through: the effective settings and the settings path.
struct StartUp {
    config::ClientConfig config;
    std::filesystem::path path;
};
// The program ends before the screen: what to write, the exit code, whether to pause.
struct EarlyExit {
    int code = 0;
    std::string out;
    std::string err;
    bool pause = false;  // only when the console window is the program's own
};

// Command line, settings path and file, overrides, terminal test, first-run file.
std::variant<StartUp, EarlyExit> start_up(const StartInputs& in);

// True when the program leads its terminal's session (it has the window to itself) and all
// three standard streams are terminals.
bool pause_on_exit();
void wait_for_enter(bool pause);

int program_main(int argc, char** argv);

}  // namespace lorvane::main
