#!/bin/sh
# Sets up, builds the sanitizer test build (GCC) and the three fuzz targets (clang),
# both with warnings as errors, then runs every test and each fuzz target at its
# ctest's execution count: a fault that only one of the two compilers reports fails
# here.
set -e
cd "$(dirname "$0")/.."
./tools/setup.sh
# The Vulkan end-to-end models at 112 pixels: on two loaded cores 224 is minutes; the
# CUDA host variant's at the same sides (ResNet-50 at 64 in both).
# The CUDA kernels for 7.5 and its PTX only (nvcc compiles each target apart).
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Asan -DNODRA_BUILD_TESTS=ON \
  -DNODRA_VULKAN_CNN_SIZE=112 -DNODRA_CUDA_CNN_SIZE=112 -DNODRA_CUDA_RESNET50_SIZE=64 \
  -DNODRA_WERROR=ON "-DNODRA_CUDA_ARCHITECTURES=75-real;75-virtual"
cmake --build build/test
# The fuzz build unoptimised and without debug information: its clean build and the
# three runs add about 3 minutes on two cores, where -Og -g1 spends 22 CPU-minutes
# compiling (clang optimises the AVX-512 depthwise unit alone for minutes). The
# sanitizers and the coverage are those of the README's fuzz build. The fuzz targets
# link no plug-in: configuring without CUDA skips nvcc's identification.
cmake -S . -B build/test-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=Asan -DNODRA_BUILD_FUZZ=ON -DNODRA_BUILD_TESTS=OFF -DNODRA_WERROR=ON \
  -DNODRA_BUILD_CUDA=OFF "-DNODRA_SAN_OPT_FLAGS=-O0 -g0"
cmake --build build/test-fuzz --target fuzz_onnx_model fuzz_caffe_pair fuzz_protobuf_wire
status=0
(cd build/test && ctest --output-on-failure -j"$(nproc)") || status=1
(cd build/test-fuzz && ctest --output-on-failure -j"$(nproc)" -R '^fuzz\.') || status=1
exit $status
