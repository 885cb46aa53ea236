#pragma once
// Multibyte text of the C library to wide text, for the interpreter's path
// configuration.

#include <string>

namespace tgrx_core
{

// Converts with mbstowcs in the current C locale. std::runtime_error
// "Invalid multibyte text" when the text does not convert (for example a
// non-ASCII path in the "C" locale), so that no garbled path is ever used.
std::wstring toWideString(char const* text);

} // namespace tgrx_core
