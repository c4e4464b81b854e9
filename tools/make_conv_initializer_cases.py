#!/usr/bin/python3
"""Writes the ONNX "Conv" backend cases with their weight W turned into an
initializer, under tests/data/onnx/conv_initializer/<case>/, in the layout of the
backend cases (model.onnx, test_data_set_N/input_0.pb and output_0.pb). Each case has
two data sets, the original one and one with the input scaled by -2 (the expected
output scales exactly with it), so a runner that feeds the sets one after the other
to the same network checks the second run on the cached, packed weights.

Reads the cases from /usr/share/libonnx-testdata/data/node. Run it again after
changing it; the outputs are committed. Needs the onnx and numpy Python packages
(Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import numpy_helper

SOURCE = "/usr/share/libonnx-testdata/data/node"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "conv_initializer")
CASES = [
    "test_basic_conv_with_padding",
    "test_basic_conv_without_padding",
    "test_conv_with_autopad_same",
    "test_conv_with_strides_and_asymmetric_padding",
    "test_conv_with_strides_no_padding",
    "test_conv_with_strides_padding",
]


def read_tensor(path):
    tensor = onnx.TensorProto()
    with open(path, "rb") as f:
        tensor.ParseFromString(f.read())
    return tensor


def write_tensor(path, array, name):
    with open(path, "wb") as f:
        f.write(numpy_helper.from_array(array, name).SerializeToString())


def convert(case):
    source = os.path.join(SOURCE, case)
    model = onnx.load(os.path.join(source, "model.onnx"))
    graph = model.graph
    weight_name = graph.node[0].input[1]
    data = os.path.join(source, "test_data_set_0")
    x = read_tensor(os.path.join(data, "input_0.pb"))
    w = read_tensor(os.path.join(data, "input_1.pb"))
    y = read_tensor(os.path.join(data, "output_0.pb"))

    weight = numpy_helper.to_array(w)
    kept = [value for value in graph.input if value.name != weight_name]
    del graph.input[:]
    graph.input.extend(kept)
    graph.initializer.append(numpy_helper.from_array(weight, weight_name))
    onnx.checker.check_model(model)

    target = os.path.join(OUT, case)
    os.makedirs(target, exist_ok=True)
    onnx.save(model, os.path.join(target, "model.onnx"))
    x_array = numpy_helper.to_array(x)
    y_array = numpy_helper.to_array(y)
    for index, scale in enumerate([1.0, -2.0]):
        sets = os.path.join(target, "test_data_set_%d" % index)
        os.makedirs(sets, exist_ok=True)
        write_tensor(os.path.join(sets, "input_0.pb"), (x_array * scale).astype(np.float32),
                     x.name)
        write_tensor(os.path.join(sets, "output_0.pb"), (y_array * scale).astype(np.float32),
                     y.name)


def main():
    for case in CASES:
        convert(case)


if __name__ == "__main__":
    main()
