#pragma once
// The host's frame channel. Frames go to a private duplicate of the standard
// output taken when the process starts; descriptor 1 (and with it anything a
// script, the interpreter or a child process prints) is pointed at the
// standard error, so that the host's log gets such text and the frame stream
// stays whole.
//
// The engine package shares the process and may close descriptors it does
// not know, or fork: the frames' descriptor is close-on-exec, closed in
// forked children (so that no child holds the host's pipe open), and every
// write checks that the descriptor number still names the file it named
// when the stream was made, so that frames never land in a file the package
// opened under the same number.

#include <ostream>
#include <streambuf>

#include <sys/types.h>

namespace tgrx_core
{

// Moves the standard output aside: returns a close-on-exec duplicate of
// descriptor 1 and makes descriptor 1 a duplicate of descriptor 2 (or of
// /dev/null when there is no standard error). Returns -1 when there was no
// standard output to duplicate; frames then cannot be written. The
// duplicate is closed in every child that a later fork makes. Called once,
// before the engine starts threads of its own.
int takeStandardOutputForFrames();

// An unbuffered output stream over a file descriptor: every write goes to
// the descriptor at once (a frame written whole is one system call unless
// the pipe takes it in parts), and a failed write (a closed pipe, a bad
// descriptor) sets badbit. So does a write while the descriptor is not the
// file it was when the stream was made (closed, or reopened on another
// file): nothing more is written then. The descriptor is not closed by the
// stream.
class FdOutputStreamT : public std::ostream
{
public:
    explicit FdOutputStreamT(int fd);
    FdOutputStreamT(FdOutputStreamT const&) = delete;
    FdOutputStreamT& operator=(FdOutputStreamT const&) = delete;

    // True once a write found the descriptor closed or naming another file.
    bool descriptorReplaced() const { return m_Buffer.descriptorReplaced(); }

private:
    class BufferT : public std::streambuf
    {
    public:
        explicit BufferT(int fd);

        bool descriptorReplaced() const { return m_Replaced; }

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(char const* bytes, std::streamsize count) override;

    private:
        // Whether the descriptor still names the file it named at the start.
        bool stillTheSameFile();

        int m_Fd;
        // The file's identity when the stream was made; m_Known false when
        // the descriptor was not open then.
        bool m_Known = false;
        dev_t m_Device = 0;
        ino_t m_Inode = 0;
        bool m_Replaced = false;
    };

    BufferT m_Buffer;
};

} // namespace tgrx_core
