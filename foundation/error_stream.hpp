#pragma once
// ErrorStreamT: a scoped error report of a thread. Text is streamed in; the
// destructor hands it to the owner's reportError (a task passes it on to its
// host; other threads keep only the flag), or "out of memory" when the text
// could not be built.

#include <sstream>

namespace tgrx_core
{

class ThreadableT;

class ErrorStreamT
{
public:
    explicit ErrorStreamT(ThreadableT& owner) : m_Owner(owner) {}
    ErrorStreamT(ErrorStreamT const&) = delete;
    ErrorStreamT& operator=(ErrorStreamT const&) = delete;
    ~ErrorStreamT();

    template <typename V> ErrorStreamT& operator<<(V const& value)
    {
        m_Stream << value;
        return *this;
    }
    ErrorStreamT& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        m_Stream << manipulator;
        return *this;
    }

private:
    ThreadableT& m_Owner;
    std::ostringstream m_Stream;
};

} // namespace tgrx_core
