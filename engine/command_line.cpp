#include "engine/command_line.hpp"

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tgrx_core
{

namespace
{
constexpr char const* kOptionString = "Eb:o:f:a:t:pD:q:evc:B:PT:X";
} // namespace

std::int32_t parseIntArgument(char const* text)
{
    return std::stoi(std::string(text));
}

float parseFloatArgument(char const* text)
{
    return std::stof(std::string(text));
}

void parseCommandLine(int argc, char* argv[], HostContextT& context, ProcessOptionsT& options)
{
    EngineInputT& input = context.m_Input;
    // 0 restarts getopt's scan, so the command line can be parsed more than once.
    optind = 0;
    for (int option; (option = getopt(argc, argv, kOptionString)) != -1;)
    {
        switch (option)
        {
        case 'E':
            context.m_WriteFrames = true;
            break;
        case 'b':
            options.m_ParentPid = parseIntArgument(optarg);
            break;
        case 'o':
            input.m_Opcode = parseIntArgument(optarg);
            break;
        case 'f':
            options.m_InputPath = std::string(optarg);
            break;
        case 't':
            input.m_ThreadCount = parseIntArgument(optarg);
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
            input.m_UvMergeTolerance = parseFloatArgument(optarg);
            break;
        case 'e':
            input.m_EdgeConnectivity = true;
            break;
        // Accepted for the host's sake; nothing reads their values.
        case 'q':
            parseFloatArgument(optarg);
            break;
        case 'D':
        case 'T':
            parseIntArgument(optarg);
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
