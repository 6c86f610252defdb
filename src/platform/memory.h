// How much memory the host gives this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace imgbatch::platform {

// The memory limit that applies to this process: the control group's limit where one is set
// (memory.max under cgroup v2, memory.limit_in_bytes under v1; the smallest along the group's
// path) or, on Windows, the job object's limit; otherwise the physical memory available now.
// 0 when the host tells nothing.
uint64_t hostMemoryLimit();

// The pieces of the Linux query, kept apart so they can be tested on any text.
namespace cgroup {

// A limit file's value: a byte count, or nothing for "max" and for values so large that they
// stand for no limit.
std::optional<uint64_t> parseLimit(std::string_view text);

// The path of this process's group in /proc/self/cgroup's text: the v2 line ("0::/path") when
// `v2`, else the v1 line whose controller list holds "memory".
std::optional<std::string_view> groupPath(std::string_view procCgroup, bool v2);

// MemAvailable from /proc/meminfo's text, in bytes.
std::optional<uint64_t> availableFromMeminfo(std::string_view meminfo);

}  // namespace cgroup

}  // namespace imgbatch::platform
