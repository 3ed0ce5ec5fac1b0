#!/usr/bin/env bash
# The port and model tests on an ARMv6 CPU: the unit test programs built with the 32-bit ARM
# library's toolchain (cmake/linux-armv6-zig.cmake) for the ARM1176 of a Raspberry Pi 1 or
# Zero, run under `qemu-arm -cpu arm1176` against pseudo-terminals of this machine (qemu-user
# passes the terminal calls through). There is no ARMv6 build of glibc at hand to run them on,
# so they are static programs on Zig's musl, built for the same CPU.
#
# The same programs built with Debian's armhf compiler (ARMv7, Thumb-2, as the library was
# before) must die under that CPU: that shows the CPU stops at an ARMv7 instruction, so the
# ARMv6 tests passing there means something. Last, the decode and fill benchmarks of both
# builds run on one emulated CPU that has both instruction sets (a Cortex-A7, the Pi 2's) and
# print their figures side by side.
#
#   packaging/test-arm-programs.sh [RELEASE_DIR]     default RELEASE_DIR: build-release
# Build trees in RELEASE_DIR/arm-tests/{armv6,armv7}; GoogleTest for each is built once into
# ~/.cache/kolvar/arm (KOLVAR_CACHE moves ~/.cache/kolvar). Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rel=$(mkdir -p "${1:-$repo/build-release}" && cd "${1:-$repo/build-release}" && pwd) || exit 1
. "$repo/scripts/test-counts.sh"
. "$repo/packaging/package-lib.sh"
out=$rel/arm-tests
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/arm
started=$SECONDS
finish() {
    echo "ARM programs: $((SECONDS - started)) s"
    suite_summary
    exit
}

# The Pi 1 and Zero's CPU, and one that runs ARMv6 and ARMv7 code alike.
armv6_cpu=arm1176
both_cpu=cortex-a7
# The cases on the ARMv6 CPU: decoding both formats (and the detection between them), the
# reader's stop and the cancel of a pending read, a hang-up, the silent device's -2 on the
# contract's short time-out, deletion at once with a streaming and with a silent device, and
# the rest of the port and model contracts (parameterised suites have a prefix: OnThisPlatform/).
armv6_tests='^([A-Za-z]+/)?(PortContract|ModelContract|ModelContractWithoutDevice|SerialStreamTest|SerialStreamBlockingTest|DeviceProtocolTest|SensorReader2Test|RetryLimitTest)\.'
# Left out: it checks that the reader waits in read() by the system call number in
# /proc/TID/syscall, which under qemu-user is the machine's (x86-64's read is 0, ARM's 3); the
# cancel of a pending read itself is PortContract's.
armv6_left_out='SerialStreamBlockingTest.ReaderWaitsInReadAndACancelWakesItWithinMilliseconds'
programs=(serial_tests sensor_tests bench_decode bench_model)

"$repo/scripts/deps.sh" build test arm >&2 || { result ArmPrograms.DebianPackages 1; finish; }
# (any npm client, for Zig's fetch: a machine's Node.js may bring its own, which Debian's npm
# conflicts with)
command -v npm >/dev/null || "$repo/scripts/deps.sh" ci >&2
boost=$(cmake -P "$repo/cmake/BoostThreadSource.cmake")
if [ ! -d "$boost/src/libs/thread/src" ] || [ ! -d "$boost/include/boost" ]; then
    result ArmPrograms.BoostThreadSources 1 "no Boost sources and headers in '$boost'"
    finish
fi
zig=$("$repo/packaging/zig-toolchain.sh") || { result ArmPrograms.Toolchain 1; finish; }

# The CMake arguments of each build: ARMv6 with Zig on musl, ARMv7 with Debian's compiler
# (static, as the ARMv6 programs are), each run on its own CPU when CMake lists the tests.
# Sets toolchain and key (for GoogleTest's cache).
#   toolchain_of armv6|armv7
toolchain_of() {
    case "$1" in
    armv6)
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/linux-armv6-zig.cmake"
                   -DKOLVAR_ARM_LIBC=musl -DKOLVAR_ZIG="$zig"
                   -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-arm;-cpu;$armv6_cpu")
        key=$(cat "$repo/cmake/linux-armv6-zig.cmake" "$repo/cmake/linux-armv6-zig.in" | sha256sum)
        ;;
    armv7)
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/linux-cross.cmake"
                   -DKOLVAR_CROSS_TRIPLE=arm-linux-gnueabihf -DCMAKE_EXE_LINKER_FLAGS=-static
                   -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-arm;-cpu;$both_cpu")
        key=$( (cat "$repo/cmake/linux-cross.cmake" && arm-linux-gnueabihf-g++ --version) | sha256sum)
        ;;
    esac
    key=${key:0:12}
}

# Builds the programs for ISA (armv6 or armv7) in $out/ISA, as the release builds (-O3).
#   build ISA
build() {
    local isa=$1 dir=$out/$1 log=$out/$1.log gtest toolchain key start=$SECONDS
    toolchain_of "$isa"
    gtest=$(cross_googletest "$cache" "$isa" "$key" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release)
    result "ArmPrograms.GoogleTestBuilds.$isa" $? || return 1
    # (KOLVAR_RELEASE: Boost.Thread built from its source, as in the release)
    cmake -S "$repo" -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DKOLVAR_RELEASE=ON \
        -DKOLVAR_BOOST_THREAD_SOURCE_DIR="$boost/src" -DKOLVAR_BOOST_INCLUDE_DIR="$boost/include" \
        -DGTest_DIR="$gtest" >"$log" 2>&1 &&
        cmake --build "$dir" -j"$(nproc)" --target "${programs[@]}" >>"$log" 2>&1
    result "ArmPrograms.Build.$isa ($((SECONDS - start)) s)" $? \
        "$(grep -E 'error:|Error [0-9]|CMake Error' "$log" | head -n 20)"
}

mkdir -p "$out"
build armv6 || finish
build armv7

# What the programs are: static, and each of its ISA (the ELF attributes the package checks).
for isa in armv6 armv7; do
    [ -x "$out/$isa/tests/serial_tests" ] || continue
    want=v${isa#armv}
    arch=$(readelf -A "$out/$isa/tests/serial_tests" | sed -n 's/^ *Tag_CPU_arch: //p')
    interp=$(readelf -l "$out/$isa/tests/serial_tests" | grep -c 'program interpreter')
    [ "$arch" = "$want" ] && [ "$interp" = 0 ]
    result "ArmPrograms.StaticFor$isa" $? "Tag_CPU_arch: $arch; program interpreters: $interp"
done

# The ARMv7 build dies on the ARMv6 CPU: an illegal instruction (SIGILL: status 132), long
# before its first test.
if [ -x "$out/armv7/tests/serial_tests" ]; then
    # (in a shell of its own, which says "Illegal instruction" into the log, not here)
    bash -c 'timeout 60 qemu-arm -cpu "$1" "$2" --gtest_list_tests' sh "$armv6_cpu" \
        "$out/armv7/tests/serial_tests" >"$out/armv7-on-armv6.log" 2>&1
    status=$?
    [ "$status" -eq 132 ]
    result ArmPrograms.Armv7BuildDiesOnTheArmv6Cpu $? \
        "status $status (132: SIGILL expected): $(head -n 3 "$out/armv7-on-armv6.log")"
fi

# The tests on the ARMv6 CPU, each program under qemu-arm, with the ordinary time limits.
run_tests() {
    local program=$1 log=$out/armv6-$1.log start=$SECONDS
    timeout 900 qemu-arm -cpu "$armv6_cpu" "$out/armv6/tests/$program" \
        --gtest_filter="$(list_matching "$program")" >"$log" 2>&1
    local status=$? ok bad
    ok=$(grep -c '^\[       OK \]' "$log")
    bad=$(grep -c '^\[  FAILED  \] [A-Za-z]' "$log")
    grep -E '^\[  FAILED  \] [A-Za-z]|Illegal instruction' "$log" | sort -u
    [ "$status" -eq 0 ] && [ "$ok" -gt 0 ]
    result "ArmPrograms.OnArmv6.$program: $ok passed, $bad failed ($((SECONDS - start)) s)" $? \
        "status $status; $(tail -n 5 "$log")"
}
# The names of PROGRAM's tests that armv6_tests selects, as a --gtest_filter.
list_matching() {
    timeout 120 qemu-arm -cpu "$armv6_cpu" "$out/armv6/tests/$1" --gtest_list_tests |
        awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}' | grep -E "$armv6_tests" |
        grep -vxF "$armv6_left_out" | paste -sd:
}
for program in serial_tests sensor_tests; do
    [ -x "$out/armv6/tests/$program" ] && run_tests "$program"
done

# The benchmarks of both builds on the one CPU, briefly (--quick), their figures side by side.
for program in bench_decode bench_model; do
    for isa in armv6 armv7; do
        [ -x "$out/$isa/bench/$program" ] || continue
        timeout 300 qemu-arm -cpu "$both_cpu" "$out/$isa/bench/$program" --quick \
            >"$out/$isa-$program.txt" 2>&1
        result "ArmPrograms.Bench.$program.$isa" $? "$(tail -n 5 "$out/$isa-$program.txt")"
    done
    if [ -f "$out/armv6-$program.txt" ] && [ -f "$out/armv7-$program.txt" ]; then
        echo "== $program on qemu-arm -cpu $both_cpu: ARMv6 build | ARMv7 build"
        join -t: -j1 <(grep -E '^[a-z_0-9]+: ' "$out/armv6-$program.txt" | sort -t: -k1,1) \
            <(grep -E '^[a-z_0-9]+: ' "$out/armv7-$program.txt" | sort -t: -k1,1) |
            awk -F: '{printf "  %-34s %20s | %s\n", $1 ":", $2, $3}'
    fi
done
finish
