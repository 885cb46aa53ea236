/*
 * Feeds an istream from a descriptor through a 64 KiB buffer. When the buffer runs dry, underflow
 * waits in poll and then takes what one read returns, so a short read is handed on without waiting
 * for a full buffer. A cancel is noticed only at such a refill; bytes already buffered are still
 * delivered.
 */
#include "engine/input_channel.hpp"

#include "foundation/errors.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tgrx_core
{

namespace
{

constexpr std::size_t kBufferBytes = 64 * 1024;

[[noreturn]] void throwInputFileError(std::string const& path, char const* reason)
{
    throw std::runtime_error("Input file " + path + ": " + reason);
}

int openInputFile(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwInputFileError(path, std::strerror(errno));
    // Opening a directory for reading succeeds and only the later read fails, which underflow
    // would pass on as an empty stream.
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
    {
        ::close(fd);
        throwInputFileError(path, std::strerror(EISDIR));
    }
    return fd;
}

} // namespace

FdInputStreamT::FdInputStreamT(int fd) : std::istream(nullptr), m_Buffer(fd, false)
{
    // The base starts without a buffer and so with badbit set; rdbuf clears it and must come
    // before exceptions, which throws at once if badbit is set.
    rdbuf(&m_Buffer);
    exceptions(std::ios::badbit);
}

FdInputStreamT::FdInputStreamT(std::string const& path)
    : std::istream(nullptr), m_Buffer(openInputFile(path), true)
{
    rdbuf(&m_Buffer);
    exceptions(std::ios::badbit);
}

FdInputStreamT::~FdInputStreamT() = default;

FdInputStreamT::BufferT::BufferT(int fd, bool owned)
    : m_Fd(fd), m_Owned(owned), m_Bytes(std::make_unique<char[]>(kBufferBytes))
{
    // An empty get area makes the first read call underflow.
    setg(m_Bytes.get(), m_Bytes.get(), m_Bytes.get());
}

FdInputStreamT::BufferT::~BufferT()
{
    if (m_Owned)
        ::close(m_Fd);
}

void FdInputStreamT::BufferT::waitForInput()
{
    pollfd watched[2] = {{m_Fd, POLLIN, 0}, {m_CancelFd, POLLIN, 0}};
    nfds_t const count = m_CancelFd >= 0 ? 2 : 1;
    for (;;)
    {
        int const ready = ::poll(watched, count, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Checked first: a host that keeps writing must not outrun a cancel.
        if (ready > 0 && count == 2 && watched[1].revents != 0)
            throw OpCancelledExceptionT();
        // Input, its end, an error, or a descriptor poll cannot watch: the
        // read tells which.
        return;
    }
}

FdInputStreamT::BufferT::int_type FdInputStreamT::BufferT::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    for (;;)
    {
        waitForInput();
        ssize_t const n = ::read(m_Fd, m_Bytes.get(), kBufferBytes);
        // EAGAIN means a non-blocking descriptor has nothing yet: wait in poll again instead of
        // ending the stream.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return traits_type::eof();
        setg(m_Bytes.get(), m_Bytes.get(), m_Bytes.get() + n);
        return traits_type::to_int_type(*gptr());
    }
}

} // namespace tgrx_core
