#pragma once
// The exception types that cross subsystems. Extended invalid-islands errors,
// which carry an island set, live in foundation/extended_errors.hpp.

#include "foundation/ret_code.hpp"

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

// Invalid values handed in by the script or the host.
class InputErrorT : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The operation's cancel flag was seen.
class OpCancelledExceptionT : public std::exception
{
public:
    char const* what() const noexcept override { return "Operation cancelled"; }
};

// Asks the cancel, when there is one: OpCancelledExceptionT once it answers
// true.
inline void throwIfCancelled(std::function<bool()> const* cancelled)
{
    if (cancelled != nullptr && (*cancelled)())
        throw OpCancelledExceptionT();
}

// An operation failure with its return code. The std::exception base is
// private on purpose: a handler for std::exception must not swallow it.
class OpFailedExceptionT : private std::exception
{
public:
    explicit OpFailedExceptionT(TGRX_RETCODE code) : m_RetCode(code) {}
    TGRX_RETCODE retCode() const { return m_RetCode; }
    char const* what() const noexcept override { return "Operation failed"; }

private:
    TGRX_RETCODE m_RetCode;
};

// An island's outline, shapes or raster cannot be built.
class InvalidIslandsErrorT : public std::runtime_error
{
public:
    InvalidIslandsErrorT() : std::runtime_error("Invalid islands") {}

protected:
    explicit InvalidIslandsErrorT(std::string const& message) : std::runtime_error(message) {}
};

class OpNotSupportedExceptionT : public std::runtime_error
{
public:
    OpNotSupportedExceptionT() : std::runtime_error("Operation not supported") {}
    explicit OpNotSupportedExceptionT(std::string const& detail)
        : std::runtime_error("Operation not supported: " + detail)
    {
    }
};

class UnsupportedFunctionErrorT : public std::logic_error
{
public:
    UnsupportedFunctionErrorT() : std::logic_error("Unsupported function called") {}
};

// A task's configuration or input was rejected before it ran.
class TaskValidationErrorT : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throwInvalidIslandsError();
[[noreturn]] void throwTaskValidationError(std::string const& message);
// "String ID map: invalid state"
[[noreturn]] void throwStringIdMapInvalidState();

// Two-operand operations refuse the same object twice, before locking.
inline constexpr char const* kOperandsMustDiffer = "Operands must be different objects";

} // namespace tgrx_core
