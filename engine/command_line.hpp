#pragma once
// The engine's command line, parsed with getopt and the option string
// "Eb:o:f:a:t:pD:q:evc:B:PT:X", in command-line order; a repeated option
// overwrites the earlier value. The first failure ends the parse, so options
// before it keep their effect (an -E before a bad option still asks for the
// closing handshake).

#include "engine/host_context.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

// Options that the process entry keeps for itself.
struct ProcessOptionsT
{
    // -f: the input stream file; standard input when absent.
    std::optional<std::string> m_InputPath;
    // -b: the parent pid to watch; a value of 0 or more starts the
    // watchdog, -1 (the default) watches none.
    std::int32_t m_ParentPid = -1;
    // Whether -o was given at all: an engine started without it was most
    // likely started by a person, who is pointed to --help.
    bool m_OperationGiven = false;
};

// A value an option does not take; the text names the option, the value and
// what the option takes ("-t -1: the thread count is ...").
class CommandLineErrorT : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Fills the context's input and frame switch and the process options.
// std::runtime_error "Unsupported option" for -a, -B, an unknown letter or a
// missing argument (getopt prints its own diagnostic for the last two);
// CommandLineErrorT for a value the option does not take: a number that is
// not all of its text, is out of range, or is not finite; a negative -t
// or -c; a -b below -1.
void parseCommandLine(int argc, char* argv[], HostContextT& context, ProcessOptionsT& options);

// What a person, not a host, may ask of the engine instead of an operation.
enum class InfoRequestT
{
    NONE,
    USAGE,   // "--help", or the letter h among an option word's letters
    VERSION, // "--version"
};

// The first request for the usage or the version where an option may stand
// (not the value of -f or another option that takes one, nor after "--").
InfoRequestT requestedInfo(int argc, char* const argv[]);

// The options, what each takes and does, and the exit codes, for --help.
char const* usageText();

// One line for --version: the engine's version and edition.
std::string versionText();

// Why an operation code is refused, for a person: whether -o was missing or
// what it takes, and where the options are listed (program: argv[0]).
std::string unknownOperationHint(ProcessOptionsT const& options, char const* program);

// The whole text as a base-10 i32 (a leading sign accepted), else
// CommandLineErrorT naming the option.
std::int32_t parseIntArgument(char option, char const* text);
// The whole text as a finite float, else CommandLineErrorT naming the option.
float parseFloatArgument(char option, char const* text);

} // namespace tgrx_core
