#!/bin/sh
# Sets up and builds the optimised build (libraries, the run command, benchmarks).
set -e
cd "$(dirname "$0")/.."
./tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_BENCH=ON
cmake --build build/release
