#include "engine/process_main.hpp"

#include "engine/child_processes.hpp"
#include "engine/command_line.hpp"
#include "engine/engine.hpp"
#include "engine/frame_output.hpp"
#include "engine/host_context.hpp"
#include "engine/input_channel.hpp"
#include "engine/input_reader.hpp"
#include "engine/packer_config.hpp"
#include "engine/process_entry.hpp"
#include "engine/python_mode.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel_workers.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/threadable.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace tgrx_core
{

namespace
{

struct CommandLineT
{
    int m_Argc;
    char** m_Argv;
};

// Standard error is all a host has of a run that ended before its first
// frame.
void reportNoOperation(char const* reason)
{
    std::fprintf(stderr, "The operation did not run: %s\n", reason);
    std::fflush(stderr);
}

// A thread the process cannot do without; a failure to start it says which.
template <typename BodyT> std::thread startProcessThread(char const* name, BodyT body)
{
    try
    {
        return std::thread(std::move(body));
    }
    catch (std::system_error const& e)
    {
        throw std::runtime_error(std::string("could not start the ") + name + ": " + e.what());
    }
}

int runProcess(void* argument)
{
    CommandLineT const& commandLine = *static_cast<CommandLineT const*>(argument);
    // Before any thread exists: from here on, whatever anyone prints on the
    // standard output reaches the standard error, never the frame stream.
    FdOutputStreamT frames(takeStandardOutputForFrames());
    HostContextT context(frames);
    // Already done at load; repeated so that they hold however this is reached.
    blockQuitSignal();
    ignoreFailedWriteSignals();
    ensureThreadStackSize();
    endForLackOfResourcesOnTerminate();
    unblockEngineSignalsInChildren(engineSignals());

    int exitCode = 1;
    // Whether the operation ran to its end, Phase 2 posted: only then does
    // the host know when to answer with "fin".
    bool operationEnded = false;
    std::thread cancelThread;
    std::thread watchdog;
    // The input stream (unless -f) and the closing "fin" come on it.
    std::optional<FdInputStreamT> standardInput;
    try
    {
        standardInput.emplace(STDIN_FILENO);
        int const cancelNotice = processEngine().cancelNotice();
        cancelThread = startProcessThread("cancel thread", [] { waitForQuitAndCancel(processEngine()); });

        ProcessOptionsT options;
        parseCommandLine(commandLine.m_Argc, commandLine.m_Argv, context, options);
        // Refused before the input stream, which a host may never send.
        try
        {
            PackerConfigT::requireKnownOperation(context.m_Input.m_Opcode);
        }
        catch (std::runtime_error const& e)
        {
            throw std::runtime_error(std::string(e.what()) + " (" +
                                     unknownOperationHint(options, commandLine.m_Argv[0]) + ")");
        }
        if (options.m_ParentPid >= 0)
            watchdog = startProcessThread("parent watchdog",
                                          [parent = options.m_ParentPid] { waitWhileParentAlive(parent); });

        if (context.m_Input.m_Opcode != 0)
        {
            if (options.m_InputPath)
            {
                FdInputStreamT file(*options.m_InputPath);
                file.setCancelDescriptor(cancelNotice);
                readEngineInput(context, context.m_Input, file);
            }
            else
            {
                standardInput->setCancelDescriptor(cancelNotice);
                readEngineInput(context, context.m_Input, *standardInput);
                // The closing handshake is not cancelled: the host ends it.
                standardInput->setCancelDescriptor(-1);
            }
            context.m_Input.m_pParams = context.m_ParamsText.data();
        }

        // Only this thread deletes the engine, so it stays valid outside the mutex.
        EngineT& engine = processEngine().create(context.m_Input);
        // Taken while memory is plentiful: the operation's thread limit then
        // outlives its settings, and no worker starts as the process ends.
        keepParallelismLimitUntilExit();
        exitCode = engine.execute();
        operationEnded = true;
        // The host has the result: what fails from here on is told beside it.
        keepEndCode(exitCode);
    }
    catch (OpCancelledExceptionT const&)
    {
        if (char const* const failure = processEngine().failure())
        {
            exitCode = 1;
            reportNoOperation(failure);
        }
        else
        {
            exitCode = CANCELLED;
            reportNoOperation("cancelled while the input stream was read");
        }
    }
    catch (std::exception const& e)
    {
        exitCode = 1;
        reportNoOperation(failureText(e));
    }
    catch (...)
    {
        exitCode = 1;
        reportNoOperation("unknown error");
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
        // Once the host has the result, a teardown that fails does not take
        // it back: the standard error has a warning.
        if (operationEnded)
            std::fputs("Warning: the engine's teardown failed, after the operation ended\n", stderr);
        else
            exitCode = 1;
    }

    // A host that lacks frames never saw Phase 2 and cannot know when to
    // answer: no wait then. So it is when the operation never ran (it sent
    // no frame, and the host learns of the end from the end of the frames),
    // when the host closed its end, or when a frame could not be sent.
    if (context.m_WriteFrames && operationEnded && !context.m_FramesLost.load())
        waitForFin(*standardInput);
    return exitCode;
}

} // namespace

int runEngineProcess(int argc, char* argv[])
{
    if (argc > 0 && isPythonMode(argv[0]))
        return runPythonMode(argc, argv);
    // Asked by a person, not a host: no operation, no frames.
    switch (requestedInfo(argc, argv))
    {
    case InfoRequestT::USAGE:
        std::fputs(usageText(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case InfoRequestT::VERSION:
        std::fputs(versionText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case InfoRequestT::NONE:
        break;
    }
    CommandLineT commandLine{argc, argv};
    return runWithEnoughStack(&runProcess, &commandLine);
}

} // namespace tgrx_core
