# Builds one SPIR-V compute shader (run by tgrx_spirv_directory as cmake -P):
# glslc compiles the GLSL, whose entry point is always "main"; the module is
# disassembled, its entry point renamed, assembled again and validated.
# Inputs: GLSLC SPIRV_AS SPIRV_DIS SPIRV_VAL SOURCE OUTPUT ENTRY VARIANT
# INCLUDE_DIR, and WORK_DIR for the dependency file and the intermediates.

get_filename_component(_dir ${OUTPUT} DIRECTORY)
get_filename_component(_file ${OUTPUT} NAME)
file(MAKE_DIRECTORY ${_dir} ${WORK_DIR})
set(_compiled ${WORK_DIR}/${_file}.main.spv)
set(_text ${WORK_DIR}/${_file}.spvasm)
set(_renamed ${WORK_DIR}/${_file}.tmp)

execute_process(
  COMMAND ${GLSLC} --target-env=vulkan1.2 -fshader-stage=compute -O -Werror
          -I ${INCLUDE_DIR} -DTGRX_SHADER_VARIANT=${VARIANT}
          -MD -MF ${WORK_DIR}/${_file}.d -MT ${OUTPUT}
          -o ${_compiled} ${SOURCE}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SPIRV_DIS} --raw-id -o ${_text} ${_compiled} COMMAND_ERROR_IS_FATAL ANY)

file(READ ${_text} _asm)
set(_pattern "(OpEntryPoint GLCompute %[0-9]+ )\"main\"")
string(REGEX MATCHALL "${_pattern}" _entries "${_asm}")
list(LENGTH _entries _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "${SOURCE}: expected one compute entry point \"main\", found ${_count}")
endif()
string(REGEX REPLACE "${_pattern}" "\\1\"${ENTRY}\"" _asm "${_asm}")
file(WRITE ${_text} "${_asm}")

execute_process(COMMAND ${SPIRV_AS} --target-env vulkan1.2 -o ${_renamed} ${_text} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${SPIRV_VAL} --target-env vulkan1.2 ${_renamed} COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${_renamed} ${OUTPUT})
file(REMOVE ${_compiled} ${_text})
