// lorvane-test-server: the test chat server with the demo world, voice rooms and a room radio
// that plays a tone, for trying the client by hand.
// Prints its port and the path of the CA certificate to trust, then serves on 127.0.0.1 until
// interrupted (Ctrl+C) or terminated. With --state it keeps its CA, certificate, accounts, rooms
// and history in a folder between starts, and listens on the port of its last start unless
// told another.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/chat_server.hpp"
#include "support/quic_voice_peer.hpp"
#include "support/state_folder.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace lorvane::test;

constexpr std::string_view kUsage =
    "usage: lorvane-test-server [--port PORT] [--state FOLDER]\n"
    "  --port PORT     listen on 127.0.0.1:PORT (default: any free port; with --state, the\n"
    "                  port of the last start)\n"
    "  --state FOLDER  keep the CA, the server's certificate and key, the accounts, rooms and\n"
    "                  history in FOLDER between starts (made on the first start)\n";

// How often a changed state is written to the state folder.
constexpr std::time_t kSaveSeconds = 1;

struct Args {
    std::optional<std::uint16_t> port;
    std::optional<std::filesystem::path> state;
    bool help = false;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The arguments, or nullopt after telling what is wrong.
std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if ((arg == "--port" || arg == "--state") && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (arg == "--state") {
                if (value.empty()) return std::nullopt;
                args.state = std::filesystem::path(value);
            } else if (!(args.port = parse_port(value))) {
                std::cerr << "lorvane-test-server: not a port: " << value << "\n";
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return args;
}

// The state as the folder keeps it.
SavedChat saved_state(const ChatServer& server) {
    auto chat = server.read([](const ChatState& s) { return s.saved(); });
    chat.port = server.port();
    return chat;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args || args->help) {
        (args ? std::cout : std::cerr) << kUsage;
        return args ? 0 : 2;
    }
    // Blocked before any thread starts, so that only the waits below receive them; the default
    // action first, in case a shell started this in the background with them ignored.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The demo world, for a start without a state folder or the first start with one.
    ChatState demo_world;
    demo::seed(demo_world);
    SavedChat chat = demo_world.saved();

    // Without a state folder, the CA file lives in a temporary folder removed on exit.
    std::optional<TempDir> temp;
    std::filesystem::path ca;
    CertAndKey cert = test_pki().good;
    if (args->state) {
        auto folder = open_state_folder(*args->state, chat);
        if (!folder) {
            std::cerr << "lorvane-test-server: "
                      << state_folder_refused(*args->state, folder.error()) << "\n";
            return 1;
        }
        ca = std::filesystem::absolute(*args->state) / state_file::kCa;
        cert = folder->cert;
        chat = std::move(folder->chat);
    } else {
        temp.emplace();
        ca = temp->write("ca.pem", test_pki().ca_pem);
    }
    const std::uint16_t port = args->port.value_or(args->state ? chat.port : 0);

    // Voice rooms: the QUIC peer accepts the tokens the chat server hands out.
    QuicVoicePeer voice;
    ChatServer::Options options;
    options.cert = std::move(cert);
    options.port = port;
    options.chat.voice_port = voice.port_v4();
    options.chat.voice_session_opened = [&voice](const std::string& token, std::uint64_t session) {
        voice.add_session(token, session);
    };
    for (const char* name : {"voice", "radio", "radio-links"})
        options.chat.capabilities.push_back(name);
    std::optional<ChatServer> server;
    try {
        server.emplace(std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "lorvane-test-server: cannot listen on 127.0.0.1:" << port << ": " << e.what()
                  << "\n";
        return 1;
    }
    server->update([&chat](ChatState& state) {
        state.restore(chat);
        return std::vector<Delivery>{};
    });

    std::cout << "port " << server->port() << "\n"
              << "ca " << ca.string() << "\n";
    if (args->state)
        std::cout << "state " << std::filesystem::absolute(*args->state).string() << "\n";
    std::cout << "users";
    for (const auto& user : demo::users())
        std::cout << " " << user;
    std::cout << " (password: " << demo::kPassword << "), invite " << demo::kInvite << "\n"
              << "try: lorvane --server " << server->host() << ":" << server->port()
              << " --ca-cert " << ca.string() << " --username alice" << std::endl;

    // With a state folder, a changed state is written at once (the port), every second and at
    // the end.
    std::optional<SavedChat> written;
    int status = 0;
    const auto save = [&] {
        if (!args->state) return;
        auto now = saved_state(*server);
        if (now == written) return;
        if (auto saved = save_chat_state(*args->state, now)) {
            written = std::move(now);
            status = 0;
        } else {
            std::cerr << "lorvane-test-server: the state could not be saved: " << saved.error()
                      << std::endl;
            status = 1;
        }
    };
    save();
    for (;;) {
        const timespec slice{kSaveSeconds, 0};
        const bool stop = sigtimedwait(&stop_signals, nullptr, &slice) > 0;
        save();
        if (stop) break;
    }
    return status;
}
