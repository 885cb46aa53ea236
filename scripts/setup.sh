#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for the engine, builds it and runs a job.
#   scripts/setup.sh test      install, build, run every test (what CI runs)
#   scripts/setup.sh example   install, build the engine alone, pack the shipped
#                              example mesh on the CPU
#   scripts/setup.sh build     install and build only
#   scripts/setup.sh sanitize  install, build with AddressSanitizer and
#                              UndefinedBehaviorSanitizer (in build-asan/,
#                              without CUDA), run every test
#   scripts/setup.sh tsan      install, build oneTBB (Debian's source) and
#                              the tests that start threads with
#                              ThreadSanitizer (in build-tsan/), run them
# Idempotent and non-interactive; the only install step the project needs.
set -euo pipefail

mode=${1:-test}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TGRX_BUILD_DIR:-$root/build}
jobs=${TGRX_JOBS:-$(nproc)}

packages=(
  cmake ninja-build g++ pkg-config ccache
  libpython3.11-dev libboost-python-dev
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-filesystem-dev
  libtbb-dev libpolyclipping-dev libcgal-dev libgmp-dev libmpfr-dev
  libvulkan-dev glslc spirv-tools mesa-vulkan-drivers
  libgtest-dev libgmock-dev libbenchmark-dev python3-pytest
  python3-numpy python3-pyclipper
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "== installing: ${missing[*]}"
    $sudo apt-get update
    # --no-upgrade: leave already installed packages (Debian's python3.11) as they are.
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-upgrade "${packages[@]}"
  fi
}

configure_and_build() {
  local extra=()
  # The CUDA toolkit comes with the machine image, not from Debian.
  if [ -z "${CUDACXX:-}" ] && [ -x /usr/local/cuda/bin/nvcc ]; then
    extra+=(-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-Release}" \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${extra[@]}" "$@"
  # $targets: only these (and what they need); by default everything.
  cmake --build "$build" -j "$jobs" ${targets:+--target $targets}
}

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite, in a
# build directory of its own. Any report fails the test that made it.
sanitize() {
  build=${TGRX_ASAN_BUILD_DIR:-$root/build-asan}
  build_type=RelWithDebInfo
  # No vptr check: it clears a destroyed object's vtable pointer, and
  # Boost.Python 1.74 reads the one of each destroyed instance holder
  # (dynamic_cast<void*> in instance_dealloc), so every script would crash.
  local sanitizers="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all"
  sanitizers+=" -fno-omit-frame-pointer"
  configure_and_build -DTGRX_BUILD_TESTS=ON -DTGRX_ENABLE_CUDA=OFF \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"
  # detect_leaks=0: the embedded interpreter keeps memory until the process
  # ends, which the leak check would report. One test preloads a library
  # ahead of the sanitizer's runtime: verify_asan_link_order=0. Options given
  # in the environment come last and win.
  ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

# The tests that start threads under ThreadSanitizer. Debian's libtbb is
# not built for it (TSan cannot see its synchronisation and reports every
# task's data as a race), so oneTBB is built from Debian's own source
# package of the installed version, with TSan, into build-tsan/onetbb; the
# engine's libraries and these tests are built with TSan against it. Any
# report fails the test that made it.
# (Not parallel_workers_test: it counts the process's threads, and TSan's
# runtime starts one of its own.)
tsan_tests=(
  shape_cover_test polygon_ops_test similarity_handler_test similarity_checkers_test
  similarity_candidates_test similarity_groups_test similar_islands_test island_trackers_test
  cpu_location_search_test cpu_grouped_search_test work_team_test arena_team_test
)
tsan() {
  build=${TGRX_TSAN_BUILD_DIR:-$root/build-tsan}
  local tbb_root=$build/onetbb
  if [ ! -f "$tbb_root/lib/cmake/TBB/TBBConfig.cmake" ]; then
    # The source of the installed libtbb-dev, through apt with a list of
    # source entries of its own (the machine's Debian entries as deb-src);
    # the machine's apt configuration stays as it is.
    local apt_dir=$build/onetbb-apt source_version
    source_version=$(dpkg-query -W -f='${source:Package}=${source:Version}' libtbb-dev)
    mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache" "$build/onetbb-src"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources/debian-src.sources"
    local apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
                       -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    apt-get "${apt_options[@]}" update
    (cd "$build/onetbb-src" && apt-get "${apt_options[@]}" source --download-only "$source_version" &&
       rm -rf tree && dpkg-source -x --skip-debianization ./*.dsc tree)
    cmake -S "$build/onetbb-src/tree" -B "$build/onetbb-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
          -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_STRICT=OFF -DTBB_EXAMPLES=OFF \
          -DTBBMALLOC_BUILD=ON -DCMAKE_INSTALL_PREFIX="$tbb_root" -DCMAKE_INSTALL_LIBDIR=lib
    cmake --build "$build/onetbb-build" -j "$jobs"
    cmake --install "$build/onetbb-build"
  fi
  local sanitizers="-fsanitize=thread -fno-omit-frame-pointer"
  build_type=RelWithDebInfo targets="${tsan_tests[*]}" configure_and_build -DTGRX_BUILD_TESTS=ON \
    "-DTGRX_TSAN_TESTS=$(IFS=';'; echo "${tsan_tests[*]}")" \
    -DTGRX_ENABLE_CUDA=OFF -DTBB_DIR="$tbb_root/lib/cmake/TBB" \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread -Wl,-rpath,$tbb_root/lib" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread"
  # The tests of the executables built here carry the label tsan.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -L tsan
}

install_packages
case "$mode" in
  build)
    configure_and_build ;;
  test)
    # The benchmarks are built too, so that they keep compiling.
    configure_and_build -DTGRX_BUILD_TESTS=ON -DTGRX_BUILD_BENCH=ON
    ctest --test-dir "$build" --output-on-failure -j "$jobs" ;;
  sanitize)
    sanitize ;;
  tsan)
    tsan ;;
  example)
    # The engine executable alone, with its shaders and its Python library
    # beside it: what the example host and the example engine package need.
    # `test` builds the rest (tests, their fixtures, benchmarks) later.
    targets=tgrx_engine configure_and_build
    mkdir -p "$build/example"
    exec /usr/bin/python3 "$root/examples/pack_obj.py" "$root/examples/example_mesh.obj" \
      -o "$build/example/example_mesh_packed.obj" --engine "$build/engine/engine" ;;
  *)
    echo "usage: $0 [test|example|build|sanitize|tsan]" >&2; exit 2 ;;
esac
