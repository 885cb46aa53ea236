# Compute shaders: GLSL compiled with glslc to SPIR-V at build time, the entry
# point given its name, the result validated with spirv-val and placed in
# vulkan/spirv next to the executable that loads it.
#
#   tgrx_compute_shader(<list var> <source.comp> ENTRY <entry point> [VARIANTS <n>...])
#     Appends a shader to <list var>: one file per variant, <name>.spv for
#     variant 0 (the default) and <name>_<n>.spv otherwise, where <name> is the
#     source's base name. The variant reaches the shader as TGRX_SHADER_VARIANT.
#
#   tgrx_spirv_directory(<custom target> <executable dir> <shaders...>)
#     A target that builds the shaders into <executable dir>/vulkan/spirv.
#     Make the executables that load them depend on it.
#
# Shaders include project headers from the source root
# (#include "device/gpu_scanline_layout.hpp"); edits to them rebuild the shader.

find_program(TGRX_SPIRV_AS spirv-as REQUIRED)
find_program(TGRX_SPIRV_DIS spirv-dis REQUIRED)
find_program(TGRX_SPIRV_VAL spirv-val REQUIRED)
set(TGRX_COMPILE_SHADER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CompileComputeShader.cmake)

function(tgrx_compute_shader list_var source)
  cmake_parse_arguments(ARG "" "ENTRY" "VARIANTS" ${ARGN})
  if(NOT ARG_ENTRY)
    message(FATAL_ERROR "tgrx_compute_shader(${source}): ENTRY is required")
  endif()
  if(NOT ARG_VARIANTS)
    set(ARG_VARIANTS 0)
  endif()
  get_filename_component(_abs ${source} ABSOLUTE)
  string(REPLACE ";" "," _variants "${ARG_VARIANTS}")
  set(${list_var} ${${list_var}} "${_abs}|${ARG_ENTRY}|${_variants}" PARENT_SCOPE)
endfunction()

function(tgrx_spirv_directory target exe_dir)
  set(_outputs)
  foreach(_shader IN LISTS ARGN)
    string(REPLACE "|" ";" _fields "${_shader}")
    list(GET _fields 0 _source)
    list(GET _fields 1 _entry)
    list(GET _fields 2 _variants)
    string(REPLACE "," ";" _variants "${_variants}")
    get_filename_component(_name ${_source} NAME_WE)
    foreach(_variant IN LISTS _variants)
      if(_variant EQUAL 0)
        set(_file ${_name}.spv)
      else()
        set(_file ${_name}_${_variant}.spv)
      endif()
      set(_out ${exe_dir}/vulkan/spirv/${_file})
      # Dependency file and intermediates stay out of the shader directory.
      set(_work ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
      add_custom_command(
        OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND}
                -DGLSLC=${Vulkan_GLSLC_EXECUTABLE} -DSPIRV_AS=${TGRX_SPIRV_AS}
                -DSPIRV_DIS=${TGRX_SPIRV_DIS} -DSPIRV_VAL=${TGRX_SPIRV_VAL}
                -DSOURCE=${_source} -DOUTPUT=${_out} -DENTRY=${_entry} -DVARIANT=${_variant}
                -DINCLUDE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${_work}
                -P ${TGRX_COMPILE_SHADER_SCRIPT}
        DEPENDS ${_source} ${TGRX_COMPILE_SHADER_SCRIPT}
        DEPFILE ${_work}/${_file}.d
        COMMENT "SPIR-V ${_file} (${_entry})"
        VERBATIM)
      list(APPEND _outputs ${_out})
    endforeach()
  endforeach()
  add_custom_target(${target} DEPENDS ${_outputs})
endfunction()
