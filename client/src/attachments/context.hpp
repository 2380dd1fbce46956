// What every attachment job works with: the runtime, the two permit pools and the downloader.
#pragma once

#include "lorvane/attachments/service.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments {

struct AttachmentContext {
    runtime::Runtime* rt;
    runtime::Semaphore blocking_permits;
    runtime::Semaphore decode_permits;
    DownloadImageBytes download;
};

}  // namespace lorvane::attachments
