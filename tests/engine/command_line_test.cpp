/*
 * Checks how the engine's command line is turned into settings and which texts its failures carry.
 * Most tests hand a list of words to parse, which builds an argument vector like the one main
 * receives and lets parseCommandLine fill a fresh ParsedT; the test then looks at the fields or at
 * the exception. The request for help or version is asked of requestedInfo on the raw arguments,
 * without parsing them. The tables hold one command line per row, and each row starts from its own
 * state, so rows can be added or reordered freely.
 */
#include "engine/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

struct ParsedT
{
    // Declared before m_Context, which is built on it: members are initialised in this order and
    // destroyed in reverse, so the stream outlives the context.
    std::ostringstream m_Out;
    HostContextT m_Context{m_Out};
    ProcessOptionsT m_Options;
    EngineInputT& input() { return m_Context.m_Input; }
};

// Takes the words by value because argv points into these very strings and needs writable
// characters. Exceptions from parseCommandLine pass through, and parsed keeps what was set until
// then.
void parse(ParsedT& parsed, std::vector<std::string> args)
{
    // Element 0 is the program's name, which option parsing skips. It goes in before the pointers
    // are taken, since inserting later would invalidate them.
    args.insert(args.begin(), "engine");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // argv ends with a null pointer that argc does not count: for {"-o", "1"} argc is 3 and argv
    // holds four pointers.
    argv.push_back(nullptr);
    parseCommandLine(static_cast<int>(args.size()), argv.data(), parsed.m_Context, parsed.m_Options);
}

TEST(CommandLine, Defaults)
{
    ParsedT p;
    parse(p, {});
    EXPECT_EQ(p.input().m_Opcode, -1);
    EXPECT_EQ(p.input().m_ThreadCount, 0);
    EXPECT_EQ(p.input().m_UvMergeTolerance, 0.0f);
    // One check over the joined switches: a single one that is on by default fails it.
    EXPECT_FALSE(p.input().m_PackingEnabled || p.input().m_PrintFeatures || p.input().m_VulkanEnabled ||
                 p.input().m_EdgeConnectivity || p.m_Context.m_WriteFrames);
    EXPECT_FALSE(p.m_Options.m_InputPath.has_value());
    EXPECT_EQ(p.m_Options.m_ParentPid, -1);
}

TEST(CommandLine, OptionsReachTheirFields)
{
    struct CaseT
    {
        std::vector<std::string> m_Args;
        // Returns whether the parsed state is as expected; a row checks just the fields it names.
        std::function<bool(ParsedT&)> m_Check;
    } const cases[] = {
        {{"-o", "+1"}, [](ParsedT& p) { return p.input().m_Opcode == 1; }},
        {{"-o", " +0"}, [](ParsedT& p) { return p.input().m_Opcode == 0; }},
        {{"-o0", "-o", "1"}, [](ParsedT& p) { return p.input().m_Opcode == 1; }}, // the last one wins
        {{"-t", "0"}, [](ParsedT& p) { return p.input().m_ThreadCount == 0; }},
        {{"-t", "2147483647"}, [](ParsedT& p) { return p.input().m_ThreadCount == 2147483647; }},
        {{"-c", "0.25"}, [](ParsedT& p) { return p.input().m_UvMergeTolerance == 0.25f; }},
        {{"-c", "0"}, [](ParsedT& p) { return p.input().m_UvMergeTolerance == 0.0f; }},
        {{"-b", "-1"}, [](ParsedT& p) { return p.m_Options.m_ParentPid == -1; }},
        {{"-f", "in.bin", "-b", "42"},
         [](ParsedT& p) { return p.m_Options.m_InputPath == "in.bin" && p.m_Options.m_ParentPid == 42; }},
        {{"-Epvpe"},
         [](ParsedT& p)
         {
             // The cluster names p twice and packing must still be on, so repeating a switch does
             // not toggle it. The capital P is a different option, hence m_PrintFeatures stays
             // off.
             return p.m_Context.m_WriteFrames && p.input().m_PackingEnabled && p.input().m_VulkanEnabled &&
                    p.input().m_EdgeConnectivity && !p.input().m_PrintFeatures;
         }},
        {{"-P"}, [](ParsedT& p) { return p.input().m_PrintFeatures; }},
        // Accepted and parsed, with no effect.
        {{"-q", "2.5", "-D", "3", "-T", "4", "-X"},
         [](ParsedT& p) { return p.input().m_Opcode == -1 && p.input().m_ThreadCount == 0; }},
    };
    for (CaseT const& c : cases)
    {
        ParsedT p;
        parse(p, c.m_Args);
        EXPECT_TRUE(c.m_Check(p)) << ::testing::PrintToString(c.m_Args);
    }
}

// Values fail for their form or for their range. 1e39 is a well-formed number but exceeds the
// largest float, about 3.4e38, and 3000000000 exceeds 2147483647. -2147483648 still fits 32 bits,
// so it is the process id's own rule that refuses it.
TEST(CommandLine, BadOptionsAndNumbersFail)
{
    ::testing::internal::CaptureStderr(); // getopt's own diagnostics
    struct CaseT
    {
        std::vector<std::string> m_Args;
        char const* m_Message; // the whole text: the option, its value and why
    } const cases[] = {
        {{"-a", "5"}, "Unsupported option"},
        {{"-B", "5"}, "Unsupported option"},
        {{"-z"}, "Unsupported option"},
        {{"-o"}, "Unsupported option"}, // missing argument
        {{"-o", "x"}, "-o x: not a whole number in the 32-bit range"},
        {{"-o", "1x"}, "-o 1x: not a whole number in the 32-bit range"},
        {{"-o", "99999999999"}, "-o 99999999999: not a whole number in the 32-bit range"},
        {{"-t", ""}, "-t : the thread count is a whole number, 0 (the machine's thread count) or more"},
        {{"-t", "1.5"}, "-t 1.5: the thread count is a whole number, 0 (the machine's thread count) or more"},
        {{"-t", "-1"}, "-t -1: the thread count is a whole number, 0 (the machine's thread count) or more"},
        {{"-c", "abc"}, "-c abc: the UV merge tolerance is a finite number, 0 (no merging) or more"},
        {{"-c", "1e39"}, "-c 1e39: the UV merge tolerance is a finite number, 0 (no merging) or more"},
        {{"-c", "nan"}, "-c nan: the UV merge tolerance is a finite number, 0 (no merging) or more"},
        {{"-c", "inf"}, "-c inf: the UV merge tolerance is a finite number, 0 (no merging) or more"},
        {{"-c", "-1"}, "-c -1: the UV merge tolerance is a finite number, 0 (no merging) or more"},
        {{"-q", "x"}, "-q x: not a finite number"},
        {{"-q", "2.5x"}, "-q 2.5x: not a finite number"},
        {{"-D", "3000000000"}, "-D 3000000000: not a whole number in the 32-bit range"},
        {{"-T", "4 "}, "-T 4 : not a whole number in the 32-bit range"},
        {{"-b", "pid"}, "-b pid: not a whole number in the 32-bit range"},
        // No process to watch: refused, not watched silently for nothing.
        {{"-b", "-2"}, "-b -2: the parent's process id is a whole number, 0 or more (-1: none)"},
        {{"-b", "-2147483648"},
         "-b -2147483648: the parent's process id is a whole number, 0 or more (-1: none)"},
    };
    for (CaseT const& c : cases)
    {
        ParsedT p;
        try
        {
            parse(p, c.m_Args);
            // Reached only when parse returns normally; it records the failure without throwing,
            // so the remaining rows still run.
            ADD_FAILURE() << ::testing::PrintToString(c.m_Args) << " accepted";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), c.m_Message);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// A word counts as a request only where an option could stand, not where it is the value of the
// option before it. In "-Ef --help" the f ends its cluster and takes the next word as the file
// name, while in "-fh" the h is already that value.
TEST(CommandLine, HelpAndVersionAreAskedWhereAnOptionMayStand)
{
    using enum InfoRequestT;
    struct CaseT
    {
        std::vector<std::string> m_Args;
        InfoRequestT m_Asks;
    } const cases[] = {
        {{"--help"}, USAGE},
        {{"-o", "1", "-E", "--help"}, USAGE},
        {{"input.bin", "--help"}, USAGE}, // getopt moves non-options out of the way
        {{"-f", "--help"}, NONE},         // the input file's name
        {{"-t", "--help"}, NONE},
        {{"-Ef", "--help"}, NONE},
        {{"-f--help"}, NONE},
        {{"-o", "1", "--", "--help"}, NONE},
        {{"-h"}, USAGE},
        {{"-Eh"}, USAGE},
        {{"-fh"}, NONE}, // the input file "h"
        {{"-o", "-h"}, NONE},
        {{"--version"}, VERSION},
        {{"-o", "0", "--version", "--help"}, VERSION}, // the first one
        {{"-f", "--version"}, NONE},
        {{"--", "--version"}, NONE},
        {{"--helpme"}, NONE},
        {{"--versions"}, NONE},
        {{}, NONE},
    };
    for (CaseT const& c : cases)
    {
        // A copy, because the table is const while argv needs writable strings and the program's
        // name in front.
        std::vector<std::string> args = c.m_Args;
        args.insert(args.begin(), "engine");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(requestedInfo(static_cast<int>(args.size()), argv.data()), c.m_Asks)
            << ::testing::PrintToString(c.m_Args);
    }
}

TEST(CommandLine, AMissingOrUnknownOperationPointsToTheHelp)
{
    ParsedT none;
    parse(none, {"-E"});
    EXPECT_EQ(unknownOperationHint(none.m_Options, "build/engine/engine"),
              "no -o given: -o 0 reports the version and devices, -o 1 runs the engine package; "
              "build/engine/engine --help lists the options");
    // A null program name makes the hint fall back to "engine".
    ParsedT other;
    parse(other, {"-o", "2"});
    EXPECT_EQ(unknownOperationHint(other.m_Options, nullptr),
              "-o takes 0 or 1: -o 0 reports the version and devices, -o 1 runs the engine package; "
              "engine --help lists the options");
}

// Options take effect one by one as they are read, and a failure undoes nothing: -E counts before
// the bad -o and is never reached after it.
TEST(CommandLine, OptionsBeforeAFailureKeepTheirEffect)
{
    ParsedT before;
    EXPECT_ANY_THROW(parse(before, {"-E", "-o", "x"}));
    EXPECT_TRUE(before.m_Context.m_WriteFrames);
    ParsedT after;
    EXPECT_ANY_THROW(parse(after, {"-o", "x", "-E"}));
    EXPECT_FALSE(after.m_Context.m_WriteFrames);
}

} // namespace
