#pragma once
// The error of island-parameter registration and of writing parameter values.
// Deliberately not a std::exception: only catch-all handlers take it, so it
// reaches the operation's outcome as FATAL_ERROR and the script as an
// unidentified native error.

#include <string>
#include <utility>

namespace tgrx_core
{

class IParamErrorT
{
public:
    explicit IParamErrorT(std::string message) : m_Message(std::move(message)) {}
    std::string const& message() const { return m_Message; }

private:
    std::string m_Message;
};

inline constexpr char const* kIParamNoFreeIndex = "No free island parameter index found";
inline constexpr char const* kIParamInvalidDescriptor = "Invalid island parameter descriptor";
inline constexpr char const* kIParamIndexTaken = "Island parameter index already taken";
inline constexpr char const* kIParamNameTaken = "Island parameter name already registered";
inline constexpr char const* kIParamInvalidValue = "Invalid island param value to be set";
inline constexpr char const* kIParamValueOutOfBounds = "Island param value out of bounds";

} // namespace tgrx_core
