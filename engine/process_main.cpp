#include "engine/process_main.hpp"

#include "engine/command_line.hpp"
#include "engine/engine.hpp"
#include "engine/frame_output.hpp"
#include "engine/host_context.hpp"
#include "engine/input_reader.hpp"
#include "engine/process_entry.hpp"

#include <fstream>
#include <iostream>
#include <thread>

namespace tgrx_core
{

int runEngineProcess(int argc, char* argv[])
{
    // Before any thread exists: from here on, whatever anyone prints on the
    // standard output reaches the standard error, never the frame stream.
    FdOutputStreamT frames(takeStandardOutputForFrames());
    HostContextT context(frames);
    // Already blocked at load; repeated so the mask holds however this is reached.
    blockQuitSignal();
    ignoreBrokenPipe();
    endForLackOfResourcesOnTerminate();

    int exitCode = 1;
    std::thread cancelThread;
    std::thread watchdog;
    try
    {
        cancelThread = std::thread([] { waitForQuitAndCancel(processEngine()); });

        ProcessOptionsT options;
        parseCommandLine(argc, argv, context, options);
        if (options.m_ParentPid >= 0)
            watchdog = std::thread([parent = options.m_ParentPid] { waitWhileParentAlive(parent); });

        if (context.m_Input.m_Opcode != 0)
        {
            if (options.m_InputPath)
            {
                // A file that fails to open is a stream that fails at its first field.
                std::ifstream file(*options.m_InputPath, std::ios::in | std::ios::binary);
                readEngineInput(context, context.m_Input, file);
            }
            else
            {
                readEngineInput(context, context.m_Input, std::cin);
            }
            context.m_Input.m_pParams = context.m_ParamsText.data();
        }

        // Only this thread deletes the engine, so it stays valid outside the mutex.
        EngineT& engine = processEngine().create(context.m_Input);
        exitCode = engine.execute();
    }
    catch (...)
    {
        exitCode = 1;
    }

    // They run on until the process exits.
    if (cancelThread.joinable())
        cancelThread.detach();
    if (watchdog.joinable())
        watchdog.detach();

    try
    {
        processEngine().destroy();
    }
    catch (...)
    {
        exitCode = 1;
    }

    // A host that lacks frames (it closed its end, or a frame could not be
    // sent) never saw Phase 2 and cannot know when to answer: no wait then.
    if (context.m_WriteFrames && !context.m_FramesLost.load())
        waitForFin(std::cin);
    return exitCode;
}

} // namespace tgrx_core
