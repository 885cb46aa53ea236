#pragma once
// The engine's command line, parsed with getopt and the option string
// "Eb:o:f:a:t:pD:q:evc:B:PT:X", in command-line order; a repeated option
// overwrites the earlier value. The first failure ends the parse, so options
// before it keep their effect (an -E before a bad option still asks for the
// closing handshake).

#include "engine/host_context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tgrx_core
{

// Options that the process entry keeps for itself.
struct ProcessOptionsT
{
    // -f: the input stream file; standard input when absent.
    std::optional<std::string> m_InputPath;
    // -b: the parent pid to watch; a value of 0 or more starts the watchdog.
    std::int32_t m_ParentPid = -1;
};

// Fills the context's input and frame switch and the process options.
// std::runtime_error "Unsupported option" for -a, -B, an unknown letter or a
// missing argument (getopt prints its own diagnostic for the last two);
// std::invalid_argument or std::out_of_range for a malformed number.
void parseCommandLine(int argc, char* argv[], HostContextT& context, ProcessOptionsT& options);

// Like std::stoi: base 10, leading white space and a sign accepted, trailing
// characters ignored; no digits or a value outside the i32 range throws.
std::int32_t parseIntArgument(char const* text);
// Like std::stof: no digits or a value outside the float range throws.
float parseFloatArgument(char const* text);

} // namespace tgrx_core
