#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for the engine, builds it and runs a job.
#   scripts/setup.sh test      install, build, run every test (what CI runs)
#   scripts/setup.sh example   install, build the engine alone, pack the shipped
#                              example mesh on the CPU
#   scripts/setup.sh build     install and build only
#   scripts/setup.sh sanitize  install, build with AddressSanitizer and
#                              UndefinedBehaviorSanitizer (in build-asan/,
#                              without CUDA), run every test
#   scripts/setup.sh tsan      install, build the work team's tests with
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

# The work team's tests under ThreadSanitizer, in a small project of their
# own (tests/tsan): they need no oneTBB, which Debian does not build for it.
tsan() {
  build=${TGRX_TSAN_BUILD_DIR:-$root/build-tsan}
  cmake -S "$root/tests/tsan" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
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
