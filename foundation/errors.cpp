/*
 * Throws a fixed exception type for each of three failures, so that callers need no throw
 * expression.
 */
#include "foundation/errors.hpp"

namespace tgrx_core
{

void throwInvalidIslandsError() { throw InvalidIslandsErrorT(); }

void throwTaskValidationError(std::string const& message) { throw TaskValidationErrorT(message); }

void throwStringIdMapInvalidState() { throw std::runtime_error("String ID map: invalid state"); }

} // namespace tgrx_core
