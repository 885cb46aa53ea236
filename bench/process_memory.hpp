#pragma once
// This process's memory as the kernel counts it, for benchmarks that print
// what a pack costs.

#include <cstdlib>
#include <fstream>
#include <string>

namespace process_memory
{

// A field of /proc/self/status in kB ("VmRSS" now, "VmHWM" the peak); -1
// where the kernel does not give it.
inline long statusKb(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string const key = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

inline long residentKb() { return statusKb("VmRSS"); }
inline long peakRssKb() { return statusKb("VmHWM"); }

} // namespace process_memory
