#pragma once
// The host's input channel: the input stream and the closing "fin" arrive on
// standard input (the stream may come from a file instead). Reads wait in
// poll, beside a descriptor that becomes readable when a cancel signal
// comes, so that a cancel reaches the engine also while it waits for the
// rest of a stream the host is still writing.

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace tgrx_core
{

// A buffered input stream over a file descriptor, which it does not close
// unless it opened it. While a cancel descriptor is set, a read that finds
// it readable throws OpCancelledExceptionT (exceptions() holds badbit, so
// the stream's read passes it on). A failed read ends the stream, as its end
// does.
class FdInputStreamT : public std::istream
{
public:
    explicit FdInputStreamT(int fd);
    // Opens the file for reading; std::runtime_error "Input file <path>:
    // <reason>" when it cannot be opened or is a directory.
    explicit FdInputStreamT(std::string const& path);
    ~FdInputStreamT() override;
    FdInputStreamT(FdInputStreamT const&) = delete;
    FdInputStreamT& operator=(FdInputStreamT const&) = delete;

    // -1: reads are no longer cancelled.
    void setCancelDescriptor(int fd) { m_Buffer.m_CancelFd = fd; }

private:
    class BufferT : public std::streambuf
    {
    public:
        BufferT(int fd, bool owned);
        ~BufferT() override;

        int m_CancelFd = -1;

    protected:
        int_type underflow() override;

    private:
        // Waits until the descriptor has bytes (or its end) to read; throws
        // once the cancel descriptor is readable.
        void waitForInput();

        int m_Fd;
        bool m_Owned;
        // On the heap: the reading thread's stack may be small.
        std::unique_ptr<char[]> m_Bytes;
    };

    BufferT m_Buffer;
};

} // namespace tgrx_core
