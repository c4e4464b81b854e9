#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Quick when everything is already present.
set -e
PKGS="cmake ninja-build g++ clang lld libclang-rt-14-dev ccache libboost-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev libfftw3-dev libsimde-dev libonnx-testdata libssl-dev libxxhash-dev clang-format mesa-vulkan-drivers libvulkan-dev glslang-dev glslang-tools spirv-tools vulkan-validationlayers python3-numpy python3-onnx python3-torchvision python3-skimage libopencv-imgproc-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends $missing
fi
