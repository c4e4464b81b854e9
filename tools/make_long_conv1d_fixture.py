#!/usr/bin/python3
"""Writes the 1-D model with long kernels that the FFT convolution's model test
reads, tests/data/onnx/long_conv1d/long_conv1d.onnx: bench/models' long_conv1d,
Conv1d(1, 80, 251) at stride 1 over 16000 samples, ReLU, Conv1d(80, 60, 33), its
weights from a fixed seed. The test runs it as the selection chooses and with the
im2col family forced; the outputs must agree.

Run it again after changing it; the output is committed. Needs Debian's python3-torch
and python3-onnx."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "models"))

import models  # noqa: E402

OUT = os.path.join(HERE, "..", "tests", "data", "onnx", "long_conv1d", "long_conv1d.onnx")

if __name__ == "__main__":
    models.export("long_conv1d", OUT, seed=114)
