#include "engine/child_processes.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tgrx_core
{

namespace
{

// Written once before g_Active is set, read only after it is seen set.
sigset_t g_EngineSignals;
std::atomic<bool> g_Active{false};

// The calling thread's mask without the engine's signals; false when there
// is nothing to change.
bool childMask(sigset_t& mask) noexcept
{
    if (!g_Active.load(std::memory_order_acquire) || ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0)
        return false;
    for (int signal = 1; signal < NSIG; ++signal)
        if (::sigismember(&g_EngineSignals, signal) == 1)
            ::sigdelset(&mask, signal);
    return true;
}

void unblockInForkedChild() noexcept
{
    sigset_t mask;
    if (childMask(mask))
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Runs the exec system call with the child's mask; it returns only when the
// exec failed, with the mask as it was and errno as the call left it. No
// library call that could take a lock: a vfork child runs this.
template <typename ExecT> int execWithChildMask(ExecT exec) noexcept
{
    sigset_t mask;
    sigset_t previous;
    bool const changed = childMask(mask) && ::pthread_sigmask(SIG_SETMASK, &mask, &previous) == 0;
    long const result = exec();
    if (changed)
    {
        int const error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
    }
    return static_cast<int>(result);
}

using SpawnT = int (*)(pid_t*, char const*, posix_spawn_file_actions_t const*, posix_spawnattr_t const*,
                       char* const*, char* const*);

// The C library's function of that name (the next definition after this
// executable's).
SpawnT librarySpawn(char const* name) noexcept
{
    return reinterpret_cast<SpawnT>(::dlsym(RTLD_NEXT, name));
}

// Spawns with the child's mask, unless the caller set a mask of its own.
int spawnWithChildMask(SpawnT spawn, pid_t* pid, char const* file, posix_spawn_file_actions_t const* actions,
                       posix_spawnattr_t const* attributes, char* const argv[], char* const envp[])
{
    if (spawn == nullptr)
        return ENOSYS;
    short flags = 0;
    if (attributes != nullptr && ::posix_spawnattr_getflags(attributes, &flags) != 0)
        return EINVAL;
    sigset_t mask;
    if ((flags & POSIX_SPAWN_SETSIGMASK) != 0 || !childMask(mask))
        return spawn(pid, file, actions, attributes, argv, envp);
    // A copy: the caller's attributes stay as they are.
    posix_spawnattr_t own;
    if (attributes != nullptr)
        own = *attributes;
    else if (int const error = ::posix_spawnattr_init(&own); error != 0)
        return error;
    int result = ::posix_spawnattr_setsigmask(&own, &mask);
    if (result == 0)
        result = ::posix_spawnattr_setflags(&own, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
    if (result == 0)
        result = spawn(pid, file, actions, &own, argv, envp);
    if (attributes == nullptr)
        ::posix_spawnattr_destroy(&own);
    return result;
}

SpawnT spawnFunction() noexcept
{
    static SpawnT const spawn = librarySpawn("posix_spawn");
    return spawn;
}

SpawnT spawnPathFunction() noexcept
{
    static SpawnT const spawn = librarySpawn("posix_spawnp");
    return spawn;
}

} // namespace

void unblockEngineSignalsInChildren(sigset_t const& engineSignals)
{
    static std::once_flag once;
    std::call_once(once,
                   [&engineSignals]
                   {
                       g_EngineSignals = engineSignals;
                       g_Active.store(true, std::memory_order_release);
                       ::pthread_atfork(nullptr, nullptr, &unblockInForkedChild);
                   });
}

} // namespace tgrx_core

using tgrx_core::execWithChildMask;

extern "C" int execve(char const* path, char* const argv[], char* const envp[]) noexcept
{
    return execWithChildMask([&] { return ::syscall(SYS_execve, path, argv, envp); });
}

extern "C" int execv(char const* path, char* const argv[]) noexcept
{
    return execve(path, argv, environ);
}

extern "C" int fexecve(int fd, char* const argv[], char* const envp[]) noexcept
{
    return execWithChildMask([&] { return ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH); });
}

extern "C" int posix_spawn(pid_t* pid, char const* path, posix_spawn_file_actions_t const* actions,
                           posix_spawnattr_t const* attributes, char* const argv[], char* const envp[])
{
    return tgrx_core::spawnWithChildMask(tgrx_core::spawnFunction(), pid, path, actions, attributes, argv,
                                         envp);
}

extern "C" int posix_spawnp(pid_t* pid, char const* file, posix_spawn_file_actions_t const* actions,
                            posix_spawnattr_t const* attributes, char* const argv[], char* const envp[])
{
    return tgrx_core::spawnWithChildMask(tgrx_core::spawnPathFunction(), pid, file, actions, attributes, argv,
                                         envp);
}

// The shell runs the command as the C library's system runs it, from the
// spawn above; the engine's signals are blocked in all its threads, so the
// caller has no SIGINT or SIGQUIT to ignore meanwhile.
extern "C" int system(char const* command)
{
    if (!tgrx_core::g_Active.load(std::memory_order_acquire))
    {
        using SystemT = int (*)(char const*);
        static SystemT const library = reinterpret_cast<SystemT>(::dlsym(RTLD_NEXT, "system"));
        return library != nullptr ? library(command) : -1;
    }
    constexpr char kShell[] = "/bin/sh";
    if (command == nullptr)
        return ::access(kShell, X_OK) == 0 ? 1 : 0;
    char shell[] = "sh";
    char option[] = "-c";
    char* const argv[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, kShell, nullptr, nullptr, argv, environ) != 0)
        return 127 << 8; // as if the shell had ended with _exit(127)
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
