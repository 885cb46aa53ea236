#pragma once
// Per-thread scratch objects of hot paths (reused buffers), one per thread
// and per tag. A C++ thread_local object with a destructor registers that
// destructor with the C library on its first use in each thread, and glibc
// ends the whole process when the registration finds no memory. Here the
// thread_local is a plain pointer, which registers nothing, and the object
// is deleted at the thread's end through a POSIX key: a thread that finds no
// memory for its scratch gets std::bad_alloc, as from any allocation.

#include <pthread.h>

#include <memory>
#include <new>

namespace tgrx_core
{

// TagT tells apart the scratch objects of different uses of the same type.
template <class T, class TagT> class ThreadScratchT
{
public:
    // The calling thread's object, default-constructed on the thread's first
    // call; std::bad_alloc when it cannot be made or registered.
    static T& get()
    {
        thread_local T* tObject = nullptr;
        if (tObject == nullptr)
            tObject = create();
        return *tObject;
    }

private:
    static void destroy(void* object) { delete static_cast<T*>(object); }

    static pthread_key_t key()
    {
        static pthread_key_t const created = []
        {
            pthread_key_t k;
            if (pthread_key_create(&k, &destroy) != 0)
                throw std::bad_alloc();
            return k;
        }();
        return created;
    }

    static T* create()
    {
        pthread_key_t const k = key();
        auto object = std::make_unique<T>();
        if (pthread_setspecific(k, object.get()) != 0)
            throw std::bad_alloc();
        return object.release();
    }
};

} // namespace tgrx_core
