// Detection on the program's real terminal: the query goes out through the Terminal and the
// answers are read through its decoder, so nothing read before or after is lost.
#pragma once

#include "lorvane/images/renderer.hpp"
#include "lorvane/term/terminal.hpp"

namespace lorvane::images {

class TerminalProbeIo final : public ProbeIo {
public:
    // `terminal` must outlive this and the renderer that uses it.
    explicit TerminalProbeIo(term::Terminal& terminal) : terminal_(&terminal) {}

    bool is_terminal() override;
    Result<void> write(std::string_view bytes) override;
    Result<std::optional<term::Event>> read_event(std::chrono::milliseconds limit) override;

private:
    term::Terminal* terminal_;
};

}  // namespace lorvane::images
