#!/usr/bin/env bash
# Set-up, build and run of ZEKO on Debian 12.
#   ./build.sh run [zeko options...]   install what is missing, build, start the emulator
#   ./build.sh test                    install what is missing, build, run every test
#                                      (GCC: normal build, then AddressSanitizer + UBSan
#                                      build; then a clang build; warnings are errors;
#                                      the normal build's test programs also run
#                                      shuffled, each in one process; then a short
#                                      fuzzing of every file and command reader
#                                      over its seed corpus, ZEKO_FUZZ_SECONDS each,
#                                      factory 5, 0 skips it)
#   ./build.sh build                   install what is missing and build only
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ clang cmake ninja-build pkg-config git libgtest-dev libgmock-dev liballegro4-dev
          acme cc65 cc1541 cbmconvert gzip bzip2 unzip zip lhasa xvfb xauth x11-apps sox
          libclang-rt-14-dev)  # the fuzzer runtime of the fuzz smoke

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

jobs=$(nproc)

configure_and_build() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

run_tests() {  # dir
    (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

# Every test program once more with all its tests in one process, in an order
# shuffled by one seed (ZEKO_TEST_SEED, factory 1), so that no test leans
# on another's leftovers.
run_shuffled() {  # dir
    local seed=${ZEKO_TEST_SEED:-1}
    local logs
    logs=$(mktemp -d)
    echo "Shuffled run of every test program, seed $seed (ZEKO_TEST_SEED=$seed repeats it)"
    local status=0
    find "$1/tests" -maxdepth 1 -name '*_test' -type f -perm -u+x -print0 |
        xargs -0 -P "$jobs" -I{} sh -c \
            'log="$2/$(basename "$1").log"
             if ! timeout 300 "$1" --gtest_shuffle --gtest_random_seed="$3" >"$log" 2>&1; then
                 echo "FAILED (shuffled, seed $3): $1"; tail -n 40 "$log"; exit 1
             fi' sh {} "$logs" "$seed" || status=1
    rm -rf "$logs"
    if [ $status -ne 0 ]; then
        echo "Shuffled run failed; repeat it with ZEKO_TEST_SEED=$seed" >&2
        return 1
    fi
    echo "Shuffled run passed."
}

cmd=${1:-run}
[ $# -gt 0 ] && shift
install_packages
case "$cmd" in
    build)
        configure_and_build build
        ;;
    run)
        configure_and_build build
        exec ./build/zeko "$@"
        ;;
    test)
        configure_and_build build -DZEKO_WERROR=ON
        run_tests build
        run_shuffled build
        configure_and_build build-san -DZEKO_SANITIZE=ON -DZEKO_WERROR=ON
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-san
        configure_and_build build-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DZEKO_WERROR=ON
        run_tests build-clang
        fuzz_seconds=${ZEKO_FUZZ_SECONDS:-5}
        if [ "$fuzz_seconds" != 0 ]; then
            FUZZ_JOBS=${FUZZ_JOBS:-$jobs} fuzz/run.sh "$fuzz_seconds"
        fi
        if [ -x build/bench/zeko-bench ]; then
            ./build/bench/zeko-bench 0.2
        fi
        echo "All tests passed."
        ;;
    *)
        echo "usage: $0 run [options] | test | build" >&2
        exit 2
        ;;
esac
