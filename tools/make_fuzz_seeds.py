#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets under fuzz/seeds/<target>/: a few small
well-formed models (so that mutations start from inputs that reach the layers) and
the malformed fixtures of the tests. Run it again after changing it; the outputs are
committed.

Needs the onnx Python package (Debian: python3-onnx)."""

import os
import shutil
import struct

import onnx
from onnx import TensorProto, helper

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SEEDS = os.path.join(ROOT, "fuzz", "seeds")
MALFORMED = os.path.join(ROOT, "tests", "data", "malformed")


def write(target, name, data):
    directory = os.path.join(SEEDS, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "seed", inputs, outputs, list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def onnx_seeds():
    f = TensorProto.FLOAT
    x = helper.make_tensor_value_info("x", f, [1, 2, 4, 4])
    y = helper.make_tensor_value_info("y", f, None)
    w = helper.make_tensor("w", f, [2, 2, 3, 3], [0.1 * i for i in range(36)])
    b = helper.make_tensor("b", f, [2], [0.5, -0.5])
    seeds = {
        "relu.onnx": model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [x], [y]),
        "conv_relu.onnx": model([
            helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
            helper.make_node("Relu", ["c"], ["y"], name="relu")], [x], [y], [w, b]),
        "add_softmax.onnx": model([
            helper.make_node("Add", ["x", "x"], ["s"], name="add"),
            helper.make_node("Softmax", ["s"], ["y"], name="softmax", axis=-1)], [x], [y]),
        "reshape_transpose.onnx": model([
            helper.make_node("Reshape", ["x", "shape"], ["r"], name="reshape"),
            helper.make_node("Transpose", ["r"], ["y"], name="transpose", perm=[1, 0])],
            [x], [y], [helper.make_tensor("shape", TensorProto.INT64, [2], [2, 16])]),
    }
    for name, data in seeds.items():
        write("onnx_model", name, data)
        write("protobuf_wire", name, data)
    for name in sorted(os.listdir(MALFORMED)):
        if name.endswith(".onnx"):
            shutil.copy(os.path.join(MALFORMED, name), os.path.join(SEEDS, "onnx_model", name))


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field_bytes(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def caffe_weights(layers):
    out = b""
    for name, blobs in layers:
        layer = field_bytes(1, name.encode())
        for dims, values in blobs:
            shape = field_bytes(1, b"".join(varint(d) for d in dims))
            data = b"".join(struct.pack("<f", v) for v in values)
            layer += field_bytes(7, field_bytes(7, shape) + field_bytes(5, data))
        out += field_bytes(100, layer)
    return out


CAFFE_NET = b"""name: "seed"
layer { name: "data" type: "Input" top: "data"
  input_param { shape { dim: 1 dim: 2 dim: 4 dim: 4 } } }
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
  convolution_param { num_output: 2 kernel_size: 3 pad: 1 } }
layer { name: "relu" type: "ReLU" bottom: "conv" top: "conv" }
layer { name: "pool" type: "Pooling" bottom: "conv" top: "pool"
  pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "fc" type: "InnerProduct" bottom: "pool" top: "fc"
  inner_product_param { num_output: 3 } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
"""


def caffe_seeds():
    weights = caffe_weights([
        ("conv", [([2, 2, 3, 3], [0.05 * i for i in range(36)]), ([2], [0.1, -0.1])]),
        ("fc", [([3, 8], [0.01 * i for i in range(24)]), ([3], [0.0, 0.1, 0.2])]),
    ])
    pair = struct.pack("<I", len(CAFFE_NET)) + CAFFE_NET + weights
    write("caffe_pair", "conv_pool_fc.bin", pair)
    write("protobuf_wire", "conv_pool_fc.caffemodel", weights)


def main():
    if os.path.isdir(SEEDS):
        shutil.rmtree(SEEDS)
    onnx_seeds()
    caffe_seeds()


if __name__ == "__main__":
    main()
