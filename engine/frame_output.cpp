#include "engine/frame_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tgrx_core
{

int takeStandardOutputForFrames()
{
    // Above the standard descriptors, so that no later dup2 onto 0 to 2 can
    // take it; close-on-exec, so that child processes never hold the frames.
    int const frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        // No standard error either: descriptor 1 must still not be free, or
        // the next file opened would take it.
        int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0 && null != STDOUT_FILENO)
        {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    return frames;
}

FdOutputStreamT::FdOutputStreamT(int fd) : std::ostream(nullptr), m_Buffer(fd)
{
    rdbuf(&m_Buffer);
}

FdOutputStreamT::BufferT::int_type FdOutputStreamT::BufferT::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    char const byte = traits_type::to_char_type(ch);
    return xsputn(&byte, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize FdOutputStreamT::BufferT::xsputn(char const* bytes, std::streamsize count)
{
    std::streamsize written = 0;
    while (written < count)
    {
        ssize_t const n = ::write(m_Fd, bytes + written, static_cast<std::size_t>(count - written));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        written += n;
    }
    return written;
}

} // namespace tgrx_core
