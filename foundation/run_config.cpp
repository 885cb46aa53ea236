/*
 * Copies a configuration through the virtual clone, then checks that a shared copy kept its
 * dynamic type.
 */
#include "foundation/run_config.hpp"

#include <stdexcept>
#include <typeinfo>

namespace tgrx_core
{

std::unique_ptr<RunConfigT> RunConfigT::clone() const
{
    return std::unique_ptr<RunConfigT>(new RunConfigT(*this));
}

std::shared_ptr<RunConfigT> RunConfigT::cloneShared() const
{
    std::shared_ptr<RunConfigT> copy(clone());
    // A null clone is refused too, before typeid dereferences it.
    if (!copy || typeid(*copy) != typeid(*this))
        throw std::logic_error("Run configuration clone lost its type");
    return copy;
}

} // namespace tgrx_core
