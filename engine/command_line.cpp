/*
 * Turns the argument vector into engine settings with getopt, and answers separately whether a
 * person asked for the usage or the version. Both passes read kOptionString, so the scan for help
 * skips the same option values that getopt consumes. Numbers go through two strict converters,
 * which throw by way of refuse. requestedInfo only reads argv, while parseCommandLine writes each
 * setting as it meets it and uses getopt's process-wide state, so it must not run on two threads
 * at once.
 */
#include "engine/command_line.hpp"

#include "engine/edition.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

namespace
{
// A colon marks a letter that takes a value: in "t:pD:" t and D do, p does not. A letter added
// here also needs a case in parseCommandLine, or it ends in the default branch and is refused.
constexpr char const* kOptionString = "Eb:o:f:a:t:pD:q:evc:B:PT:X";

[[noreturn]] void refuse(char option, char const* text, char const* why)
{
    throw CommandLineErrorT(std::string("-") + option + " " + text + ": " + why);
}

// A whole base-10 number in [low, high]; "why" tells what the option takes.
std::int32_t wholeNumber(char option, char const* text, long long low, long long high, char const* why)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would refuse a good number.
    errno = 0;
    long long const value = std::strtoll(text, &end, 10);
    // Empty text leaves end at text, and "12x" leaves it at the x; both are refused. Leading white
    // space is skipped by strtoll, so " 8" passes while "8 " does not.
    if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high)
        refuse(option, text, why);
    // The cast loses nothing as long as callers keep low and high within 32 bits, as all of them
    // here do.
    return static_cast<std::int32_t>(value);
}

// A finite number, all of the text; not negative when nonNegative. A value
// too small for a float becomes 0 or the nearest one.
float finiteNumber(char option, char const* text, bool nonNegative, char const* why)
{
    char* end = nullptr;
    // errno is not needed here: an overflow such as "1e50" comes back as infinity, which the
    // isfinite test refuses together with "inf" and "nan".
    float const value = std::strtof(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || (nonNegative && value < 0.0f))
        refuse(option, text, why);
    return value;
}

constexpr char const* kInteger = "not a whole number in the 32-bit range";

// Written by hand, not built from kOptionString or the switch in parseCommandLine, so a changed
// option has to be edited here too.
constexpr char const* kUsage =
    "usage: engine -o OPERATION [options]\n"
    "The tgrx UV packing engine. A host starts it as a child process, writes the\n"
    "input stream of operation 1 (the UV faces of its mesh) to its standard input\n"
    "and reads the messages it answers with on its standard output.\n"
    "\n"
    "  -o N     the operation: 0 reports the version, edition, features and\n"
    "           packing devices; 1 reads the input stream, builds the UV islands\n"
    "           and runs the engine package the parameters name\n"
    "  -f PATH  read the input stream from this file, not the standard input\n"
    "  -t N     worker threads: 0 (default) or more than the machine has means\n"
    "           the machine's thread count\n"
    "  -b PID   exit with 255 once this process, the parent, has ended (or is\n"
    "           not the parent); checked every 5 seconds\n"
    "  -E       write the messages to the standard output as frames and, at the\n"
    "           end, wait for \"fin\" on the standard input\n"
    "  -p       enable packing: the device list, the pack manager and its\n"
    "           packer threads\n"
    "  -P       print the edition and feature report on the standard error\n"
    "  -v       include the Vulkan GPUs among the packing devices\n"
    "  -c TOL   weld UVs within this distance while building islands: 0\n"
    "           (default) welds none\n"
    "  -e       join faces into islands where they share a UV edge, not just\n"
    "           a UV vertex\n"
    "  -q X, -D N, -T N, -X\n"
    "           accepted, with no effect\n"
    "  -h, --help\n"
    "           print this text and exit\n"
    "  --version\n"
    "           print the version and exit\n"
    "\n"
    "Exit code: the operation's return code (0 SUCCESS, 1 FATAL_ERROR, 2 NO_SPACE,\n"
    "3 CANCELLED, 4 INVALID_ISLANDS, 5 NO_SIUTABLE_DEVICE, 6 NO_UVS, 7 INVALID_INPUT,\n"
    "8 WARNING); 1 when it did not run, the reason on the standard error (3 for a\n"
    "cancel while the input stream arrives); 255 from -b. SIGQUIT and SIGINT cancel\n"
    "the running operation.\n";

} // namespace

// Leaves argv in its order and touches no getopt state, so it can run before or after
// parseCommandLine. With "-f --help" the second word is the value of -f and the result is NONE;
// with "-p --help" it is USAGE.
InfoRequestT requestedInfo(int argc, char* const argv[])
{
    // getopt's reading of the same command line, which moves non-options
    // out of the way and stops at "--".
    for (int i = 1; i < argc; ++i)
    {
        char const* const arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return InfoRequestT::NONE;
        if (std::strcmp(arg, "--help") == 0)
            return InfoRequestT::USAGE;
        if (std::strcmp(arg, "--version") == 0)
            return InfoRequestT::VERSION;
        // Neither an option word nor a long option asked for above.
        if (arg[0] != '-' || arg[1] == '-')
            continue;
        // Letters may be bundled: "-ph" passes p, which takes no value, and then finds h.
        for (char const* letter = arg + 1; *letter != '\0'; ++letter)
        {
            // No option takes the letter h: whoever typed it wants help.
            if (*letter == 'h')
                return InfoRequestT::USAGE;
            // strchr would also match the colons of the option string, so a colon in the word is
            // treated as an unknown letter and passed over.
            char const* const known = *letter == ':' ? nullptr : std::strchr(kOptionString, *letter);
            if (known != nullptr && known[1] == ':')
            {
                // The rest of the word, or else the next argument, is its value.
                if (letter[1] == '\0')
                    ++i;
                // What follows the letter is its value, not more options: "-fh" names a file h and
                // asks for no help.
                break;
            }
        }
    }
    return InfoRequestT::NONE;
}

char const* usageText()
{
    return kUsage;
}

std::string versionText()
{
    return "tgrx UV packing engine " + std::to_string(kEngineVersion.m_Major) + "." +
           std::to_string(kEngineVersion.m_Minor) + "." + std::to_string(kEngineVersion.m_Patch) + ", edition " +
           std::to_string(getEditionCode()) + "\n";
}

std::string unknownOperationHint(ProcessOptionsT const& options, char const* program)
{
    // argv[0] can be null or empty, depending on how the process was started.
    std::string const name = program != nullptr && *program != '\0' ? program : "engine";
    return std::string(options.m_OperationGiven ? "-o takes 0 or 1" : "no -o given") +
           ": -o 0 reports the version and devices, -o 1 runs the engine package; " + name +
           " --help lists the options";
}

std::int32_t parseIntArgument(char option, char const* text)
{
    return wholeNumber(option, text, INT_MIN, INT_MAX, kInteger);
}

float parseFloatArgument(char option, char const* text)
{
    return finiteNumber(option, text, false, "not a finite number");
}

void parseCommandLine(int argc, char* argv[], HostContextT& context, ProcessOptionsT& options)
{
    EngineInputT& input = context.m_Input;
    // 0 restarts getopt's scan, so the command line can be parsed more than once.
    optind = 0;
    // The loop ends at the last option or at "--"; words that are not options are left over and
    // ignored without an error.
    for (int option; (option = getopt(argc, argv, kOptionString)) != -1;)
    {
        switch (option)
        {
        case 'E':
            context.m_WriteFrames = true;
            break;
        case 'b':
            options.m_ParentPid = parseIntArgument('b', optarg);
            // -1 is the default, no parent to watch; no process has any
            // other negative id.
            if (options.m_ParentPid < -1)
                refuse('b', optarg, "the parent's process id is a whole number, 0 or more (-1: none)");
            break;
        case 'o':
            // Any 32-bit code is stored here; whether such an operation exists is not checked by
            // the parse.
            input.m_Opcode = parseIntArgument('o', optarg);
            options.m_OperationGiven = true;
            break;
        case 'f':
            options.m_InputPath = std::string(optarg);
            break;
        case 't':
            input.m_ThreadCount =
                wholeNumber('t', optarg, 0, INT_MAX,
                            "the thread count is a whole number, 0 (the machine's thread count) or more");
            break;
        case 'p':
            input.m_PackingEnabled = true;
            break;
        case 'P':
            input.m_PrintFeatures = true;
            break;
        case 'v':
            input.m_VulkanEnabled = true;
            break;
        case 'c':
            input.m_UvMergeTolerance = finiteNumber(
                'c', optarg, true, "the UV merge tolerance is a finite number, 0 (no merging) or more");
            break;
        case 'e':
            input.m_EdgeConnectivity = true;
            break;
        // Accepted for the host's sake; nothing reads their values.
        case 'q':
            // The result is dropped, but the text must still be a finite number: "-q abc" ends the
            // parse with an error.
            parseFloatArgument('q', optarg);
            break;
        case 'D':
        case 'T':
            parseIntArgument(static_cast<char>(option), optarg);
            break;
        case 'X':
            break;
        default:
            // -a, -B, and '?' for an unknown letter or a missing argument.
            throw std::runtime_error("Unsupported option");
        }
    }
}

} // namespace tgrx_core
