/*
 * Copies and pastes text and pastes PNG pictures by running command-line tools as child processes,
 * or copies through an OSC 52 sequence when there is no copy command. SystemClipboard picks the
 * argument vector and calls run_child, which starts the process, lets converse exchange data with
 * it and reap it, and kills it if that fails or takes too long. Pipe traffic is asynchronous on
 * the runtime's io_context, while the blocking wait for the exit runs on the blocking pool. Pasted
 * bytes are checked only after the child has exited with status 0.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "lorvane/common/unique_fd.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/platform/clipboard.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

// Passed to posix_spawnp so that the tools inherit the display variables they need to reach the
// clipboard.
extern char** environ;

namespace lorvane::platform {
namespace {

using Failure = ClipboardFailure;

// Errors arrive as codes through redirect_error, so a cancelled operation would look like an
// ordinary failure. Throwing it again lets the cancellation unwind the coroutine instead of
// becoming a Failure.
void rethrow_cancelled(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// A started child: its pid, a pidfd naming that very process (so a kill after the pid was
// reaped and reused elsewhere cannot hit another process), and our ends of its standard input
// and output (-1 when unused).
struct Child {
    pid_t pid = -1;
    // Shared because Child is copied: run_child keeps one copy to kill with while converse works
    // on another.
    std::shared_ptr<const UniqueFd> pidfd;
    // Plain numbers, not owners: converse assigns both to asio objects, which close them. The copy
    // left in run_child must not be used for I/O or closed.
    int in = -1;
    int out = -1;
};

// Does nothing when pidfd_open failed and left a negative descriptor; the bare pid is not
// signalled in its place.
void kill_child(const Child& child) {
    if (child.pidfd && child.pidfd->get() >= 0) {
        // Fails harmlessly once the process has been reaped.
        (void)::syscall(SYS_pidfd_send_signal, child.pidfd->get(), SIGKILL, nullptr, 0);
    }
}

// Starts argv[0] (looked up in PATH) without a shell; standard error goes to /dev/null. The
// child gets its three standard streams and nothing else: the copy tools live on to serve the
// selection, and must not keep the program's connections open. Its standard input is a socket,
// so that a child which stops reading fails the write instead of raising SIGPIPE.
std::optional<Child> start_child(const std::vector<std::string>& argv, bool want_in,
                                 bool want_out) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // Entries still at -1 are skipped, so this also works when only the socket pair has been made.
    const auto close_all = [&] {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    // Element 0 goes to the child and element 1 stays here. Close-on-exec keeps both ends out of
    // children that other threads may start meanwhile.
    if (want_in && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) {
        return std::nullopt;
    }
    if (want_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        close_all();
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (want_in) {
        // The duplicate made by dup2 does not carry the close-on-exec flag, so descriptor 0 stays
        // open in the new program.
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (want_out) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so this must come last: the dup2 actions
    // above still need the pipe ends that it closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the list by this null pointer. The other entries point into
    // argv's strings, which outlive the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept the write end of the output pipe, reading
    // would never reach end of file.
    if (want_in) ::close(in_pipe[0]);
    if (want_out) ::close(out_pipe[1]);
    // posix_spawnp returns the error number directly. The child's ends are closed by now, so only
    // ours are left to release.
    if (rc != 0) {
        if (want_in) ::close(in_pipe[1]);
        if (want_out) ::close(out_pipe[0]);
        return std::nullopt;
    }
    // Opened before waitpid is called for this pid, so the number still belongs to this child even
    // if it has already exited.
    auto pidfd =
        std::make_shared<const UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return Child{pid, std::move(pidfd), want_in ? in_pipe[1] : -1, want_out ? out_pipe[0] : -1};
}

// Reaps the child on the blocking pool; killed first when it must not run on.
runtime::Task<int> reap(runtime::Runtime& rt, const Child& child, bool kill_first) {
    // The signal is sent within this call, before the wait is queued, so the kill does not depend
    // on a free pool thread.
    if (kill_first) kill_child(child);
    // waitpid blocks and would stall the io_context. The lambda copies the pid alone, so the Child
    // may be gone by the time it runs.
    return runtime::spawn_blocking(rt, [pid = child.pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    });
}

// A finished conversation is not yet a success: a tool that ran to its end but reported an error
// gives a result with exited_ok false.
struct ChildResult {
    std::vector<std::uint8_t> output;
    bool exited_ok = false;
};

// Feeds `input`, reads at most `cap` bytes of output, waits for the child's exit.
asio::awaitable<Result<ChildResult, Failure>> converse(runtime::Runtime& rt, Child child,
                                                       std::string input, std::size_t cap) {
    asio::local::stream_protocol::socket in(rt.io_context());
    asio::posix::stream_descriptor out(rt.io_context());
    if (child.in >= 0) in.assign(asio::local::stream_protocol(), child.in);
    if (child.out >= 0) out.assign(child.out);
    ChildResult result;
    // The input is written in full before any output is read. Callers use one direction per child,
    // so neither side waits on a full pipe.
    if (child.in >= 0) {
        std::error_code ec;
        co_await asio::async_write(in, asio::buffer(input),
                                   asio::redirect_error(asio::use_awaitable, ec));
        rethrow_cancelled(ec);
        // Closing gives the child end of file. A copy tool reads until then, so without it the
        // wait below would last until the time limit.
        in.close();
        if (ec) co_return err(Failure{});
    }
    if (child.out >= 0) {
        std::uint8_t buf[16384];
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await out.async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            rethrow_cancelled(ec);
            result.output.insert(result.output.end(), buf, buf + n);
            // Exactly cap bytes are accepted. With a cap of 1,048,576, one byte more ends the
            // conversation, and run_child then kills the child.
            if (result.output.size() > cap) co_return err(Failure{});
            if (ec == asio::error::eof) break;
            if (ec) co_return err(Failure{});
        }
    }
    auto waited = co_await reap(rt, child, false).join();
    child.pid = -1;
    if (!waited) co_return err(Failure{});
    result.exited_ok = WIFEXITED(*waited) && WEXITSTATUS(*waited) == 0;
    co_return result;
}

// Runs a child within the time limit; a child that overruns it or misbehaves is killed.
asio::awaitable<Result<ChildResult, Failure>> run_child(runtime::Runtime& rt,
                                                        const std::vector<std::string>& argv,
                                                        std::optional<std::string> input,
                                                        std::size_t cap, bool want_out) {
    auto child = start_child(argv, input.has_value(), want_out);
    if (!child) co_return err(Failure{});
    // Becomes true only after converse has succeeded, hence after the child was reaped. It tells
    // the end of this function whether a kill is still due.
    auto finished = std::make_shared<bool>(false);
    // The lambda captures nothing and takes the child, text and flag by value, so they live in the
    // coroutine's own frame.
    auto work = [](runtime::Runtime& r, Child c, std::string in, std::size_t cap_,
                   std::shared_ptr<bool> done) -> asio::awaitable<Result<ChildResult, Failure>> {
        auto res = co_await converse(r, c, std::move(in), cap_);
        *done = res.ok();
        co_return res;
    };
    auto r = co_await runtime::timeout(rt, kClipboardTimeLimit,
                                       work(rt, *child, input.value_or(""), cap, finished));
    // Two layers: r says whether the work ended in time, and the inner result says whether the
    // conversation succeeded.
    if (r && r->ok()) co_return std::move(*r).value();
    // Timed out or failed: the child may still run (a reaped one is never signalled again).
    if (!*finished) (void)reap(rt, *child, true);
    co_return err(Failure{});
}

// A PNG decoded to RGBA once its header passed the attachment limits.
Result<ClipboardBitmap, Failure> decode_png(const std::vector<std::uint8_t>& bytes) {
    const auto size = png_header_size(bytes);
    // The byte count is computed from the sides, so the side and pixel limits decide here: 4000 x
    // 4000 is exactly 16,000,000 pixels and passes.
    if (!size || size->width == 0 || size->height == 0 ||
        !clipboard_image_fits(size->width, size->height,
                              std::uint64_t{size->width} * size->height * 4)) {
        // Too large pictures come back measured, undecoded: the caller's text names the limit.
        if (size &&
            (size->width > kMaxClipboardImageSide || size->height > kMaxClipboardImageSide ||
             std::uint64_t{size->width} * size->height > kMaxClipboardImagePixels)) {
            // A 10000 x 10 picture returns with those sides and an empty rgba, so callers must not
            // take a successful result as proof of pixels.
            return ClipboardBitmap{size->width, size->height, {}};
        }
        return err(Failure{});
    }
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return err(Failure{});
    spng_set_image_limits(ctx.get(), kMaxClipboardImageSide, kMaxClipboardImageSide);
    spng_set_chunk_limits(ctx.get(), kMaxClipboardBytes, kMaxClipboardBytes);
    if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return err(Failure{});
    std::size_t out_size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size) != 0) return err(Failure{});
    ClipboardBitmap bmp{size->width, size->height, std::vector<std::uint8_t>(out_size)};
    // SPNG_DECODE_TRNS applies the PNG's tRNS chunk, so transparency stored there reaches the
    // alpha channel.
    if (spng_decode_image(ctx.get(), bmp.rgba.data(), out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) !=
        0) {
        return err(Failure{});
    }
    return bmp;
}

// An empty command means the operation has no tool: copying falls back to the terminal, and both
// reads fail at once. It keeps a reference to the runtime, which must outlive it.
class SystemClipboard final : public Clipboard {
public:
    SystemClipboard(runtime::Runtime& rt, ClipboardCommands commands, TerminalWriter write)
        : rt_(rt), commands_(std::move(commands)), write_(std::move(write)) {}

    asio::awaitable<Result<void, Failure>> set_text(std::string text) override {
        if (commands_.copy.empty()) {
            if (write_ && write_(osc52_sequence(text))) co_return Result<void, Failure>{};
            co_return err(Failure{});
        }
        // No output pipe is requested: a copy tool that lives on in the background would hold it
        // open, and end of file would not come.
        auto r = co_await run_child(rt_, commands_.copy, std::move(text), 0, false);
        if (r && r->exited_ok) co_return Result<void, Failure>{};
        co_return err(Failure{});
    }

    asio::awaitable<Result<std::string, Failure>> get_text() override {
        if (commands_.paste_text.empty()) co_return err(Failure{});
        auto r = co_await run_child(rt_, commands_.paste_text, std::nullopt, kMaxClipboardTextBytes,
                                    true);
        if (!r || !r->exited_ok) co_return err(Failure{});
        std::string text(r->output.begin(), r->output.end());
        // Text ends at the first NUL, so "ab", NUL, "cd" gives "ab". The UTF-8 check below sees
        // only the part that is kept.
        if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        if (!is_valid_utf8(text)) co_return err(Failure{});
        co_return text;
    }

    asio::awaitable<Result<ClipboardBitmap, Failure>> get_image() override {
        if (commands_.paste_png.empty()) co_return err(Failure{});
        auto r =
            co_await run_child(rt_, commands_.paste_png, std::nullopt, kMaxClipboardBytes, true);
        if (!r || !r->exited_ok) co_return err(Failure{});
        co_return decode_png(r->output);
    }

private:
    runtime::Runtime& rt_;
    ClipboardCommands commands_;
    TerminalWriter write_;
};

}  // namespace

ClipboardCommands clipboard_commands(ClipboardTool tool) {
    // The order must match the fields of ClipboardCommands: copy, paste_text, paste_png.
    return {copy_command(tool), paste_text_command(tool), paste_png_command(tool)};
}

std::unique_ptr<Clipboard> make_clipboard_with(runtime::Runtime& rt, ClipboardCommands commands,
                                               TerminalWriter write) {
    return std::make_unique<SystemClipboard>(rt, std::move(commands), std::move(write));
}

std::unique_ptr<Clipboard> make_system_clipboard(runtime::Runtime& rt, TerminalWriter write) {
    // The environment is read once, here; later changes to these variables do not affect the
    // clipboard already made.
    const ClipboardTool tool =
        choose_clipboard_tool(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
    return make_clipboard_with(rt, clipboard_commands(tool), std::move(write));
}

}  // namespace lorvane::platform
