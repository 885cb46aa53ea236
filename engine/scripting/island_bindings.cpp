// The island classes of tgrx_core. IslandSet is a handle class: a Python
// object shares the set with the engine, and an empty handle crosses as None.

#include "engine/scripting/bindings.hpp"
#include "island/island_set.hpp"

namespace tgrx_core
{

namespace bp = boost::python;

void defineIslandClasses()
{
    bp::class_<IslandSetT, IslandSetHandleT, boost::noncopyable>("IslandSet", bp::no_init);
}

} // namespace tgrx_core
