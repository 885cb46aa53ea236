# One static library per subsystem folder, made of every .cpp in the folder
# and its sub-folders, except the EXCLUDE'd ones (built apart, for example
# because they pull in heavy headers with special flags). Headers are included
# from the project root:  #include "foundation/geometry.hpp"
function(tgrx_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  # An empty placeholder keeps every subsystem a real static library, so the
  # link line is the same before and after a folder gets its first source.
  if(NOT _sources)
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "")
    set(_sources ${_stub})
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# Every subsystem library, top layer first (the static link order), for
# executables and tests to link.
set(TGRX_ALL_LIBS tgrx_engine_lib tgrx_device tgrx_placement tgrx_pack
    tgrx_algorithms tgrx_island tgrx_foundation CACHE INTERNAL "")

# The embedded interpreter finds its standard library below the executable's
# directory, in the usual prefix layout: <dir>/lib/python3.11 links to the
# system's. <dir>/tgrx-python links to the executable, which started under
# that name is a Python interpreter (engine/python_mode.hpp).
function(tgrx_python_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/lib
    COMMAND ${CMAKE_COMMAND} -E create_symlink /usr/lib/python3.11 $<TARGET_FILE_DIR:${target}>/lib/python3.11
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_DIR:${target}>/tgrx-python
    VERBATIM)
endfunction()
