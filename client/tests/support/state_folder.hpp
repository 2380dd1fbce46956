// The test server's state folder: the CA its clients trust, its certificate and key, and the
// saved chat state, kept between starts. The folder is made on the first start; a folder that
// cannot be read, or is incomplete or damaged, is refused and left as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "support/chat_saved.hpp"
#include "support/test_pki.hpp"

namespace lorvane::test {

namespace state_file {
inline constexpr std::string_view kCa = "ca.pem";
inline constexpr std::string_view kCert = "server-cert.pem";
inline constexpr std::string_view kKey = "server-key.pem";
inline constexpr std::string_view kChat = "chat.state";
}  // namespace state_file

struct StateFolder {
    std::filesystem::path dir;
    std::string ca_pem;
    CertAndKey cert;
    SavedChat chat;
    bool created = false;  // made by this start
};

// Opens the folder; when it does not exist or is empty, makes it (owner-only) with a new CA,
// certificate and key and `initial` as its chat state. The error says what is wrong.
Result<StateFolder, std::string> open_state_folder(const std::filesystem::path& dir,
                                                   const SavedChat& initial);

// Replaces the folder's chat state all at once: a crash leaves the old state or the new one.
Result<void, std::string> save_chat_state(const std::filesystem::path& dir, const SavedChat& chat);

// "cannot use the state folder DIR: WHY"
std::string state_folder_refused(const std::filesystem::path& dir, std::string_view why);

}  // namespace lorvane::test
