#!/bin/sh
# Sets up, builds the sanitizer test build and runs every test.
set -e
cd "$(dirname "$0")/.."
./tools/setup.sh
# The Vulkan end-to-end models at 112 pixels: on two loaded cores 224 is minutes.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Asan -DNODRA_BUILD_TESTS=ON \
  -DNODRA_VULKAN_CNN_SIZE=112
cmake --build build/test
cd build/test && ctest --output-on-failure -j"$(nproc)"
