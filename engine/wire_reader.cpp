/*
 * Decodes host wire values from a stream. Each read goes through readExact, which throws unless
 * all requested bytes arrive; strings and byte arrays pass through the one chunk buffer, so a
 * reader cannot serve two threads at once.
 */
#include "engine/wire_reader.hpp"

#include <istream>
#include <stdexcept>

namespace tgrx_core
{

void throwInputStreamError(std::string const& what)
{
    throw std::runtime_error("Input stream: " + what);
}

void WireReaderT::readExact(unsigned char* to, std::size_t n, char const* field)
{
    if (n == 0)
        return;
    m_In.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(m_In.gcount()) != n)
        throwInputStreamError(std::string("the stream ends inside ") + field);
}

std::int32_t WireReaderT::i32(char const* field)
{
    unsigned char bytes[4];
    readExact(bytes, 4, field);
    return static_cast<std::int32_t>(wordAt(bytes));
}

std::int32_t WireReaderT::count(char const* field)
{
    std::int32_t const n = i32(field);
    if (n < 0)
        throwInputStreamError(std::string("negative ") + field);
    return n;
}

// Can be defined here because its only callers, bytes and str, are in this file.
template <typename ContainerT>
void WireReaderT::appendChunked(std::size_t n, ContainerT& out, char const* field)
{
    while (n > 0)
    {
        // With 64 KiB chunks, 150000 bytes are read as 65536, 65536 and 18928.
        std::size_t const chunk = n < kChunkBytes ? n : kChunkBytes;
        readExact(m_Chunk.get(), chunk, field);
        out.insert(out.end(), m_Chunk.get(), m_Chunk.get() + chunk);
        n -= chunk;
    }
}

void WireReaderT::bytes(std::size_t n, std::vector<char>& out, char const* field)
{
    // If the stream ends early, out keeps the chunks appended before the throw.
    appendChunked(n, out, field);
}

std::string WireReaderT::str(char const* field)
{
    std::size_t const length = static_cast<std::size_t>(count(field));
    std::string text;
    appendChunked(length, text, field);
    return text;
}

} // namespace tgrx_core
