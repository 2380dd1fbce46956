// lorvane-test-server: the test chat server with the demo world, voice rooms and a room radio
// that plays a tone, for trying the client by hand.
// Prints its port and the path of the CA certificate to trust, then serves on 127.0.0.1 until
// interrupted (Ctrl+C) or terminated.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "support/chat_server.hpp"
#include "support/quic_voice_peer.hpp"
#include "support/test_pki.hpp"

int main() {
    using namespace lorvane::test;
    // Blocked before any thread starts, so that only the wait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    TempDir dir;
    const auto ca = dir.write("ca.pem", test_pki().ca_pem);
    // Voice rooms: the QUIC peer accepts the tokens the chat server hands out.
    QuicVoicePeer voice;
    ChatServer::Options options;
    options.chat.voice_port = voice.port_v4();
    options.chat.voice_session_opened = [&voice](const std::string& token, std::uint64_t session) {
        voice.add_session(token, session);
    };
    for (const char* name : {"voice", "radio", "radio-links"})
        options.chat.capabilities.push_back(name);
    ChatServer server(std::move(options));
    server.update([](ChatState& state) {
        demo::seed(state);
        return std::vector<Delivery>{};
    });

    std::cout << "port " << server.port() << "\n"
              << "ca " << ca.string() << "\n"
              << "users";
    for (const auto& user : demo::users())
        std::cout << " " << user;
    std::cout << " (password: " << demo::kPassword << "), invite " << demo::kInvite << "\n"
              << "try: lorvane --server " << server.host() << ":" << server.port() << " --ca-cert "
              << ca.string() << " --username alice" << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
