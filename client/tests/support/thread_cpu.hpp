// On-CPU time of every thread of this process, for measurements of a thread's CPU share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace lorvane::testing {

struct ThreadCpu {
    std::string name;
    std::uint64_t ns = 0;  // time spent running, from the scheduler's statistics
};

// By thread id; threads that have ended are not listed.
inline std::map<int, ThreadCpu> thread_cpu_times() {
    std::map<int, ThreadCpu> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        ThreadCpu t;
        std::ifstream(task.path() / "comm") >> t.name;
        std::ifstream(task.path() / "schedstat") >> t.ns;
        out[std::stoi(task.path().filename().string())] = t;
    }
    return out;
}

// The running time of the threads of one name.
inline std::uint64_t thread_cpu_ns(std::string_view name) {
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : thread_cpu_times())
        if (t.name == name) sum += t.ns;
    return sum;
}

}  // namespace lorvane::testing
