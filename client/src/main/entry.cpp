/*
 * Takes the program from its arguments to its exit code. start_up decides between running and
 * leaving early and prints nothing itself: it gets the facts about the process as inputs and
 * returns the texts and the code. program_main gathers those inputs, prints what comes back or
 * runs the client, and holds the window open after an error where that is needed.
 */
#include "entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>

#include "cli.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "run.hpp"

namespace lorvane::main {

std::string fatal_text(std::string_view error) {
    // Errors name paths and other outside text: never let them reach the terminal raw.
    return "lorvane: " + escape_controls(error) + "\n";
}

std::variant<StartUp, EarlyExit> start_up(const StartInputs& in) {
    const ParseOutcome parsed = parse_args(in.args);
    // Help and version come before the settings and the terminal check, so they work with a broken
    // settings file and in a pipe.
    if (std::holds_alternative<HelpRequested>(parsed)) {
        return EarlyExit{kExitOk, help_text(in.program, in.colour_stdout), "", false};
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        return EarlyExit{kExitOk, version_text(), "", false};
    }
    if (const auto* e = std::get_if<ParseError>(&parsed)) {
        return EarlyExit{kExitUsage, "", error_text(*e, in.program, in.colour_stderr), true};
    }
    const Args& args = std::get<Args>(parsed);
    const auto fail = [](std::string_view text) {
        return EarlyExit{kExitFailure, "", fatal_text(text), true};
    };

    Result<std::filesystem::path> path = in.resolve(args.config);
    if (!path) return fail(path.error());
    Result<config::ClientConfig> config = config::load_config(*path);
    if (!config) return fail(config.error());
    if (Result<void> applied = apply_args(args, *config); !applied) return fail(applied.error());
    // Tested before the first save, so a run without a terminal creates no settings file.
    if (!in.stdin_tty || !in.stdout_tty) return fail(kNeedTerminal);

    // First run: the effective settings become the settings file.
    std::error_code ec;
    // Does not follow a link, so a settings file that is a dangling symlink counts as present and
    // is left alone.
    const auto st = std::filesystem::symlink_status(*path, ec);
    // A missing file may be reported as an error code too, but here it is the normal first run.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    if (!std::filesystem::exists(st)) {
        if (Result<void> saved = config::save_config(*config, *path); !saved)
            return fail(saved.error());
    }
    return StartUp{std::move(*config), std::move(*path)};
}

bool pause_on_exit() {
    if (::isatty(0) != 1 || ::isatty(1) != 1 || ::isatty(2) != 1) return false;
    // True when this process leads its session, as when a terminal window was opened just to run
    // it. Such a window may close at exit and take the message with it. Under a shell, the shell
    // usually leads.
    return ::getsid(0) == ::getpid();
}

void wait_for_enter(bool pause) {
    if (!pause) return;
    std::fputs(std::string(kPressEnter).c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    // End of input also ends the wait.
    std::getline(std::cin, line);
}

int program_main(int argc, char** argv) {
    const bool pause = pause_on_exit();
    StartInputs in;
    for (int i = 1; i < argc; ++i)
        in.args.emplace_back(argv[i]);
    // argc may be 0, and then there is no argv[0] to take a name from.
    in.program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(kProgramName);
    in.stdin_tty = ::isatty(0) == 1;
    in.stdout_tty = ::isatty(1) == 1;
    // Decided per stream, since one may be redirected while the other is a terminal.
    in.colour_stdout = use_colour(colour_env_for(1));
    in.colour_stderr = use_colour(colour_env_for(2));

    auto started = start_up(in);
    if (auto* early = std::get_if<EarlyExit>(&started)) {
        std::fputs(early->out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(early->err.c_str(), stderr);
        std::fflush(stderr);
        wait_for_enter(pause && early->pause);
        return early->code;
    }
    StartUp& s = std::get<StartUp>(started);

    Result<void> result;
    // An exception joins the path of an ordinary error. The runtime is local to this block, so it
    // is destroyed before the message is printed.
    try {
        runtime::Runtime rt;
        result = runtime::block_on(rt, run(rt, std::move(s.config), std::move(s.path)));
    } catch (const std::exception& e) {
        result = err(std::string(e.what()));
    }
    if (result) return kExitOk;
    std::fputs(fatal_text(result.error()).c_str(), stderr);
    std::fflush(stderr);
    wait_for_enter(pause);
    return kExitFailure;
}

}  // namespace lorvane::main
