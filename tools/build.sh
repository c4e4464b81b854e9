#!/bin/sh
# Sets up, builds the optimised build (libraries, the example program, benchmarks)
# and runs the example program on the model shipped in examples/models.
set -e
cd "$(dirname "$0")/.."
./tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODRA_BUILD_TESTS=OFF -DNODRA_BUILD_BENCH=ON
cmake --build build/release
./build/release/examples/nodra_run examples/models/tiny_net.onnx
