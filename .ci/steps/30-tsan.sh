#!/usr/bin/env bash
# Builds the C++ layer's tests under ThreadSanitizer (the tsan preset) and runs
# them: two threads reading two files at once must not race on the library's
# process-wide state (the message handlers, the field lookup's last hit).
set -euo pipefail
cd "$(dirname "$0")/../.."

targets=(test_cpp_layer)
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target "${targets[@]}" -j"$(nproc)"
for t in "${targets[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/$t" --gtest_brief=1
done
echo "C++ layer tests pass under ThreadSanitizer"
