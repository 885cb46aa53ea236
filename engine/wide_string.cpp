/*
 * Converts in two mbstowcs passes: the first only measures the text, the second fills a string of
 * that length.
 */
#include "engine/wide_string.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tgrx_core
{

std::wstring toWideString(char const* text)
{
    if (text == nullptr)
        throw std::invalid_argument("Text expected");
    std::size_t const length = std::mbstowcs(nullptr, text, 0);
    if (length == static_cast<std::size_t>(-1))
        throw std::runtime_error("Invalid multibyte text");
    std::wstring wide(length, L'\0');
    // The extra one lets mbstowcs write the terminator too, over the string's own.
    if (std::mbstowcs(wide.data(), text, length + 1) != length)
        throw std::runtime_error("Invalid multibyte text");
    return wide;
}

} // namespace tgrx_core
