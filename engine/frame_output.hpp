#pragma once
// The host's frame channel. Frames go to a private duplicate of the standard
// output taken when the process starts; descriptor 1 (and with it anything a
// script, the interpreter or a child process prints) is pointed at the
// standard error, so that the host's log gets such text and the frame stream
// stays whole.

#include <ostream>
#include <streambuf>

namespace tgrx_core
{

// Moves the standard output aside: returns a close-on-exec duplicate of
// descriptor 1 and makes descriptor 1 a duplicate of descriptor 2 (or of
// /dev/null when there is no standard error). Returns -1 when there was no
// standard output to duplicate; frames then cannot be written. Called once,
// before the engine starts threads of its own.
int takeStandardOutputForFrames();

// An unbuffered output stream over a file descriptor: every write goes to
// the descriptor at once (a frame written whole is one system call unless
// the pipe takes it in parts), and a failed write (a closed pipe, a bad
// descriptor) sets badbit. The descriptor is not closed by the stream.
class FdOutputStreamT : public std::ostream
{
public:
    explicit FdOutputStreamT(int fd);
    FdOutputStreamT(FdOutputStreamT const&) = delete;
    FdOutputStreamT& operator=(FdOutputStreamT const&) = delete;

private:
    class BufferT : public std::streambuf
    {
    public:
        explicit BufferT(int fd) : m_Fd(fd) {}

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(char const* bytes, std::streamsize count) override;

    private:
        int m_Fd;
    };

    BufferT m_Buffer;
};

} // namespace tgrx_core
