# Every dependency comes from Debian packages (see scripts/setup.sh).
find_package(Threads REQUIRED)

# Boost.Python is built against Debian's python3.11: another 3.11 (pyenv) may
# stand first on PATH, so pin the interpreter and its libpython.
set(Python3_ROOT_DIR /usr)
set(Python3_EXECUTABLE /usr/bin/python3.11)
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Development.Embed)

find_package(Boost 1.74.0 REQUIRED CONFIG COMPONENTS python311 thread chrono filesystem)
# Boost 1.74 prints deprecation notes from its own headers.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS
                        BOOST_UBLAS_TYPE_CHECK=0)

find_package(TBB REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
find_package(CGAL 5.5 REQUIRED CONFIG)
# CGAL's config adds -frounding-math; keep that to the one triangulation unit.
set(CGAL_DO_NOT_WARN_ABOUT_CMAKE_BUILD_TYPE TRUE)

find_package(Vulkan 1.3 REQUIRED COMPONENTS glslc)
include(ComputeShaders)

if(TGRX_ENABLE_CUDA)
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      # CUDA 13 supports Turing (sm_75) and newer only: code for every
      # architecture from there to sm_90, and PTX of compute_90 that newer
      # GPUs compile when they load it.
      set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 87-real 89-real 90)
    endif()
    enable_language(CUDA)
    # CMake 3.25 knows no C++20 dialect flag for nvcc.
    set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
    set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
    set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
    find_package(CUDAToolkit REQUIRED)
    set(TGRX_HAVE_CUDA ON)
  else()
    message(STATUS "nvcc not found: the CUDA device is not built")
  endif()
endif()

if(TGRX_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
endif()
if(TGRX_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()
