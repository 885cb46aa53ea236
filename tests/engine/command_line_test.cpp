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
    std::ostringstream m_Out;
    HostContextT m_Context{m_Out};
    ProcessOptionsT m_Options;
    EngineInputT& input() { return m_Context.m_Input; }
};

void parse(ParsedT& parsed, std::vector<std::string> args)
{
    args.insert(args.begin(), "engine");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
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
        std::function<bool(ParsedT&)> m_Check;
    } const cases[] = {
        {{"-o", "1x"}, [](ParsedT& p) { return p.input().m_Opcode == 1; }},
        {{"-o", " +0"}, [](ParsedT& p) { return p.input().m_Opcode == 0; }},
        {{"-o0", "-o", "1"}, [](ParsedT& p) { return p.input().m_Opcode == 1; }}, // the last one wins
        {{"-t", "-1"}, [](ParsedT& p) { return p.input().m_ThreadCount == -1; }},
        {{"-c", "0.25"}, [](ParsedT& p) { return p.input().m_UvMergeTolerance == 0.25f; }},
        {{"-f", "in.bin", "-b", "42"},
         [](ParsedT& p) { return p.m_Options.m_InputPath == "in.bin" && p.m_Options.m_ParentPid == 42; }},
        {{"-Epvpe"},
         [](ParsedT& p)
         {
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

TEST(CommandLine, BadOptionsAndNumbersFail)
{
    ::testing::internal::CaptureStderr(); // getopt's own diagnostics
    struct CaseT
    {
        std::vector<std::string> m_Args;
        char const* m_Message; // null: a number failure (std::invalid_argument or std::out_of_range)
    } const cases[] = {
        {{"-a", "5"}, "Unsupported option"},
        {{"-B", "5"}, "Unsupported option"},
        {{"-z"}, "Unsupported option"},
        {{"-o"}, "Unsupported option"}, // missing argument
        {{"-o", "x"}, nullptr},
        {{"-o", "99999999999"}, nullptr},
        {{"-t", ""}, nullptr},
        {{"-c", "abc"}, nullptr},
        {{"-c", "1e39"}, nullptr},
        {{"-q", "x"}, nullptr},
        {{"-D", "3000000000"}, nullptr},
        {{"-b", "pid"}, nullptr},
    };
    for (CaseT const& c : cases)
    {
        ParsedT p;
        try
        {
            parse(p, c.m_Args);
            ADD_FAILURE() << ::testing::PrintToString(c.m_Args) << " accepted";
        }
        catch (std::runtime_error const& e)
        {
            ASSERT_NE(c.m_Message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.m_Message);
        }
        catch (std::logic_error const&)
        {
            EXPECT_EQ(c.m_Message, nullptr) << ::testing::PrintToString(c.m_Args);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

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
