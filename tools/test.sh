#!/bin/sh
# Sets up, builds the sanitizer test build and runs every test.
set -e
cd "$(dirname "$0")/.."
./tools/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Asan -DNODRA_BUILD_TESTS=ON
cmake --build build/test
cd build/test && ctest --output-on-failure -j"$(nproc)"
