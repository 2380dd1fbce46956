// What every attachment job works with: the runtime, the two permit pools and the downloader.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "lorvane/attachments/service.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments {

// Blocking: the TLS configuration of one transfer from the optional extra CA file; gives the
// permit back when it ends.
using LoadTransferTls = std::function<Result<net::SharedTlsConfig>(
    const std::optional<std::filesystem::path>&, runtime::Permit)>;

struct AttachmentContext {
    runtime::Runtime* rt;
    runtime::Semaphore blocking_permits;
    runtime::Semaphore decode_permits;
    DownloadImageBytes download;
    LoadTransferTls load_ca;  // empty: load_attachment_ca
};

}  // namespace lorvane::attachments
