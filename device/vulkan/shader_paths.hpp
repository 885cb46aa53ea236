#pragma once
// Where the compute shaders lie: SPIR-V files in vulkan/spirv next to the
// executable, named <base name>.spv, or <base name>_<variant>.spv for a
// variant other than 0. The build places them there.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tgrx_core::vulkan
{

// The directory "vulkan" next to the running executable (the link target of
// /proc/self/exe, so a symbolic link used to start it is resolved). The same
// object on every call; computed on first use, thread-safe. When the
// executable's path cannot be read: a system error "boost::dll::program_location()
// failed" with the read's error code, and the next call tries again.
std::filesystem::path const& getShaderDir();

// The SPIR-V directory: getShaderDir() / "spirv".
std::filesystem::path const& getSpirvDir();

// The full path of a shader file of the given base name and variant.
std::string getShaderPath(char const* name, std::uint32_t variant);

} // namespace tgrx_core::vulkan
