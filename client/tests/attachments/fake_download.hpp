// A stand-in for the HTTPS image download: each call waits at a gate the test opens, then
// answers with the body (or failure) the test chose for its link.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorvane/attachments/service.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments::fakes {

struct FakeDownloads {
    explicit FakeDownloads(runtime::Runtime& rt) : gate(rt, 0) {}

    runtime::Semaphore gate;  // one permit lets one waiting download answer
    bool gated = false;
    std::map<std::string, Result<std::vector<std::uint8_t>>> answers;
    std::vector<std::string> started;  // links, in call order
    std::vector<std::string> accepts;
    int unwound = 0;  // calls that ended without answering (aborted)
    int answered = 0;
};

inline asio::awaitable<Result<std::vector<std::uint8_t>>> fake_download(
    std::shared_ptr<FakeDownloads> fake, std::string link, std::string accept, bool gif_only) {
    if (!gif_only) throw std::logic_error("GIF attachments are downloaded GIF-only");
    fake->started.push_back(link);
    fake->accepts.push_back(accept);
    struct CountUnwind {
        FakeDownloads& fake;
        bool answered = false;
        ~CountUnwind() {
            if (!answered) ++fake.unwound;
        }
    } unwind{*fake};
    if (fake->gated) {
        auto permit = co_await fake->gate.acquire();
        (void)permit;
    }
    unwind.answered = true;
    ++fake->answered;
    if (link.find("panic") != std::string::npos) throw std::runtime_error("downloader broke");
    const auto found = fake->answers.find(link);
    if (found == fake->answers.end()) co_return err(std::string("Image download failed"));
    co_return found->second;
}

inline DownloadImageBytes download_from(std::shared_ptr<FakeDownloads> fake) {
    return [fake](std::string link, std::string accept, bool gif_only) {
        return fake_download(fake, std::move(link), std::move(accept), gif_only);
    };
}

}  // namespace lorvane::attachments::fakes
