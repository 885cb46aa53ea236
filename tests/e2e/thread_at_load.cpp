// Preloaded into the engine by the end-to-end tests: starts a thread while
// the library is initialised, as a library with its own worker pool may do
// before any static constructor of the program runs. The thread inherits the
// signal mask of that moment.

#include <pthread.h>
#include <unistd.h>

namespace
{

void* sleepForever(void*)
{
    for (;;)
        pause();
    return nullptr;
}

struct StartThreadAtLoadT
{
    StartThreadAtLoadT()
    {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &sleepForever, nullptr) == 0)
        {
            pthread_setname_np(thread, "tgrx-at-load");
            pthread_detach(thread);
        }
    }
} g_StartThreadAtLoad;

} // namespace
