// The kernel's memory figures, shared by the device facts and the sampler.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv::device {

// MemTotal and MemAvailable of <proc_dir>/meminfo in bytes; 0 when absent.
std::pair<uint64_t, uint64_t> ReadMemory(const std::string& proc_dir);

}  // namespace qv::device
