#pragma once
// This process as the kernel sees it, for benchmarks that print what a pack
// costs and run each case in a process of its own.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace this_process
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

inline long residentKb()
{
    return statusKb("VmRSS");
}
inline long peakRssKb()
{
    return statusKb("VmHWM");
}

// How this process's heap is set, for a table's heading: as the engine
// sets it (foundation/huge_pages.hpp), or with tunables the caller gave
// glibc.
inline char const* heapSettings()
{
    if (std::getenv("GLIBC_TUNABLES") != nullptr)
        return "heap with the caller's glibc tunables";
    return "heap as the engine sets it";
}

// The path of this executable, to start it again for one case.
inline std::string executablePath()
{
    char path[4096] = {};
    ssize_t const length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The first line a command prints on its standard output; empty when it
// cannot be run or prints nothing.
inline std::string firstLineOf(std::string const& command)
{
    std::string line;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return line;
    char buffer[512] = {};
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        line = buffer;
    pclose(pipe);
    return line;
}

} // namespace this_process
