#include "engine/frame_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgrx_core
{

namespace
{

// The frames' descriptor and its file, for the at-fork handler; set once
// before any thread exists.
int g_FramesFd = -1;
dev_t g_FramesDevice = 0;
ino_t g_FramesInode = 0;

bool sameFile(int fd, dev_t device, ino_t inode)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// In a forked child (the package's os.fork, multiprocessing): the host reads
// the frames to their end, which must not wait for a child. Only the
// descriptor that still is the frames' own is closed.
void closeFramesInChild()
{
    if (g_FramesFd >= 0 && sameFile(g_FramesFd, g_FramesDevice, g_FramesInode))
        ::close(g_FramesFd);
}

} // namespace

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
    struct stat status;
    if (frames >= 0 && ::fstat(frames, &status) == 0)
    {
        g_FramesFd = frames;
        g_FramesDevice = status.st_dev;
        g_FramesInode = status.st_ino;
        ::pthread_atfork(nullptr, nullptr, &closeFramesInChild);
    }
    return frames;
}

FdOutputStreamT::FdOutputStreamT(int fd) : std::ostream(nullptr), m_Buffer(fd)
{
    rdbuf(&m_Buffer);
}

FdOutputStreamT::BufferT::BufferT(int fd) : m_Fd(fd)
{
    struct stat status;
    if (fd >= 0 && ::fstat(fd, &status) == 0)
    {
        m_Known = true;
        m_Device = status.st_dev;
        m_Inode = status.st_ino;
    }
}

bool FdOutputStreamT::BufferT::stillTheSameFile()
{
    // A descriptor that was not open at the start fails its writes by itself.
    if (!m_Known || sameFile(m_Fd, m_Device, m_Inode))
        return true;
    m_Replaced = true;
    return false;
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
    if (m_Replaced || !stillTheSameFile())
        return 0;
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
    // Replaced while the bytes went out: they may have reached the other
    // file, and the host's stream lacks them either way.
    if (!stillTheSameFile())
        return 0;
    return written;
}

} // namespace tgrx_core
