#!/usr/bin/python3
"""Writes the small malformed models that tests/api/malformed_model_test.cpp opens,
under tests/data/malformed/. Each one is broken in one way that the open must refuse
(the test holds the expected status and message of each). Run it again after
changing it; the outputs are committed.

Broken wire encodings are written byte by byte (the onnx package refuses to make
them); well-formed graphs with a broken meaning are made with the onnx package.
Needs the onnx Python package (Debian: python3-onnx)."""

import os
import struct

import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                   "malformed")


def write(name, data):
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def onnx_model_bytes(graph):
    """ModelProto: ir_version 7, opset 13, the given GraphProto bytes."""
    opset = field_bytes(1, b"") + field_varint(2, 13)
    return field_varint(1, 7) + field_bytes(8, opset) + field_bytes(7, graph)


def float_value_info(name, dims):
    shape = b"".join(field_bytes(1, field_varint(1, d)) for d in dims)
    tensor_type = field_varint(1, TensorProto.FLOAT) + field_bytes(2, shape)
    return field_bytes(1, name.encode()) + field_bytes(2, field_bytes(1, tensor_type))


def identity_graph_with_initializer(initializer):
    """x [2] -> Identity -> y, plus the given TensorProto bytes as an initializer."""
    node = (field_bytes(1, b"x") + field_bytes(2, b"y") + field_bytes(3, b"copy") +
            field_bytes(4, b"Identity"))
    return (field_bytes(1, node) + field_bytes(2, b"g") + field_bytes(5, initializer) +
            field_bytes(11, float_value_info("x", [2])) +
            field_bytes(12, float_value_info("y", [2])))


def float_tensor(name, dims):
    """TensorProto with one dims field per dimension and no data."""
    return (b"".join(field_varint(1, d) for d in dims) + field_varint(2, TensorProto.FLOAT) +
            field_bytes(8, name.encode()))


def model(graph, opset=13):
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def save(m, name):
    write(name, m.SerializeToString())


def wire_cases():
    # The model's ir_version as a varint of eleven bytes.
    write("varint_overflow.onnx", b"\x08" + b"\xff" * 10 + b"\x01")
    # Dimensions that no shape can hold.
    write("dims_out_of_range.onnx", onnx_model_bytes(
        identity_graph_with_initializer(float_tensor("w", [1 << 63, 2]))))
    write("dims_negative.onnx", onnx_model_bytes(
        identity_graph_with_initializer(float_tensor("w", [-1]))))
    write("dims_product_overflow.onnx", onnx_model_bytes(
        identity_graph_with_initializer(float_tensor("w", [0xFFFFFFFF] * 3))))
    # One dimension more than the engine's largest rank (32).
    write("rank_above_max.onnx", onnx_model_bytes(
        identity_graph_with_initializer(float_tensor("w", [1] * 33))))
    # A graph input of 33 dims.
    node = (field_bytes(1, b"x") + field_bytes(2, b"y") + field_bytes(3, b"copy") +
            field_bytes(4, b"Identity"))
    write("input_rank_above_max.onnx", onnx_model_bytes(
        field_bytes(1, node) + field_bytes(2, b"g") +
        field_bytes(11, float_value_info("x", [1] * 33)) +
        field_bytes(12, float_value_info("y", [1]))))
    # A graph input dimension of 2^63, which reads back negative.
    node = (field_bytes(1, b"x") + field_bytes(2, b"y") + field_bytes(3, b"copy") +
            field_bytes(4, b"Identity"))
    write("input_dim_out_of_range.onnx", onnx_model_bytes(
        field_bytes(1, node) + field_bytes(2, b"g") +
        field_bytes(11, float_value_info("x", [1 << 63])) +
        field_bytes(12, float_value_info("y", [1]))))
    # Streams that cannot be a model from their first bytes.
    write("zero_bytes.onnx", bytes(4096))
    write("group_wire_type.onnx", varint((1 << 3) | 3) + bytes(64))


def graph_cases():
    # h = Add(x, t); t = Relu(h): the two nodes feed each other.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    h = helper.make_tensor_value_info("h", TensorProto.FLOAT, [2])
    nodes = [helper.make_node("Add", ["x", "t"], ["h"], name="add"),
             helper.make_node("Relu", ["h"], ["t"], name="relu")]
    save(model(helper.make_graph(nodes, "cycle", [x], [h])), "cycle.onnx")

    # kernel_shape 7x7 against 3x3 weights.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    w = helper.make_tensor("w", TensorProto.FLOAT, [1, 1, 3, 3], [0.5] * 9)
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv", kernel_shape=[7, 7])
    save(model(helper.make_graph([node], "conv", [x], [y], [w])), "conv_kernel_mismatch.onnx")

    # Split sizes 3 + 99 on an axis of 2.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, None)
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, None)
    sizes = helper.make_tensor("sizes", TensorProto.INT64, [2], [3, 99])
    node = helper.make_node("Split", ["x", "sizes"], ["a", "b"], name="split", axis=1)
    save(model(helper.make_graph([node], "split", [x], [a, b], [sizes])), "split_sizes.onnx")

    # An external-data location that holds a NUL byte.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    w = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[2],
                    data_location=TensorProto.EXTERNAL)
    w.external_data.add(key="location", value="weights\x00.bin")
    w.external_data.add(key="length", value="8")
    node = helper.make_node("Add", ["x", "w"], ["y"], name="add")
    save(model(helper.make_graph([node], "ext", [x], [y], [w])), "external_nul_location.onnx")


def name_cases():
    # A required input and a required output left out by an empty name (an empty name
    # is an omitted operand, which only an optional one may be).
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    node = helper.make_node("Add", ["x", ""], ["y"], name="add")
    save(model(helper.make_graph([node], "g", [x], [y])), "empty_input_name.onnx")
    nodes = [helper.make_node("Relu", ["x"], [""], name="relu"),
             helper.make_node("Neg", ["x"], ["y"], name="neg")]
    save(model(helper.make_graph(nodes, "g", [x], [y])), "empty_output_name.onnx")
    # A Conv without its weights.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 4, 4])
    node = helper.make_node("Conv", ["x", ""], ["y"], name="conv")
    save(model(helper.make_graph([node], "g", [x], [y])), "empty_weight_name.onnx")


def size_cases():
    # Reshape targets past the extent range: an inferred extent of 2^34 and two
    # written extents of 2^40.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1 << 17, 1 << 17])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    shape = helper.make_tensor("shape", TensorProto.INT64, [1], [-1])
    node = helper.make_node("Reshape", ["x", "shape"], ["y"], name="reshape")
    save(model(helper.make_graph([node], "g", [x], [y], [shape])), "reshape_inferred_extent.onnx")
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    shape = helper.make_tensor("shape", TensorProto.INT64, [2], [1 << 40, 1 << 40])
    save(model(helper.make_graph([node], "g", [x], [y], [shape])), "reshape_written_extents.onnx")


def range_cases():
    # Range of constant operands with a step of 0, which never reaches its limit.
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    operands = [helper.make_tensor(name, TensorProto.FLOAT, [], [value])
                for name, value in (("start", 1.0), ("limit", 5.0), ("delta", 0.0))]
    node = helper.make_node("Range", ["start", "limit", "delta"], ["y"], name="range")
    save(model(helper.make_graph([node], "g", [], [y], operands), opset=11),
         "range_delta_zero.onnx")


def caffe_weights(layers):
    """NetParameter with the given (name, [blob float lists with shapes]) layers."""
    out = b""
    for name, blobs in layers:
        layer = field_bytes(1, name.encode())
        for dims, values in blobs:
            shape = field_bytes(1, b"".join(varint(d) for d in dims))
            data = b"".join(struct.pack("<f", v) for v in values)
            layer += field_bytes(7, field_bytes(7, shape) + field_bytes(5, data))
        out += field_bytes(100, layer)
    return out


CAFFE_INPUT = """name: "net"
layer {{ name: "data" type: "Input" top: "data"
  input_param {{ shape {{ {dims} }} }} }}
"""


def caffe_cases():
    write("caffe_dim_out_of_range.prototxt",
          CAFFE_INPUT.format(dims="dim: 1 dim: 4294967296"))
    write("caffe_rank_above_max.prototxt",
          CAFFE_INPUT.format(dims=" ".join(["dim: 1"] * 33)))
    write("caffe_input.caffemodel", caffe_weights([("data", [])]))

    write("caffe_conv_no_weights.prototxt", CAFFE_INPUT.format(dims="dim: 1 dim: 1 dim: 4 dim: 4") +
          """layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
  convolution_param { num_output: 1 kernel_size: 3 } }
""")

    # A layer that reads a blob only a later layer writes, and a network of no layers.
    write("caffe_forward_reference.prototxt", CAFFE_INPUT.format(dims="dim: 1 dim: 2") +
          """layer { name: "a" type: "Eltwise" bottom: "data" bottom: "b" top: "a" }
layer { name: "b" type: "ReLU" bottom: "a" top: "b" }
""")
    write("caffe_no_layers.prototxt", 'name: "net"\n')

    # A bottom and a top of empty names.
    write("caffe_empty_bottom.prototxt", CAFFE_INPUT.format(dims="dim: 1 dim: 2") +
          """layer { name: "relu" type: "ReLU" bottom: "" top: "r" }
""")
    write("caffe_empty_top.prototxt", CAFFE_INPUT.format(dims="dim: 1 dim: 2") +
          """layer { name: "relu" type: "ReLU" bottom: "data" top: "" }
""")
    write("caffe_empty_input_top.prototxt", """name: "net"
layer { name: "data" type: "Input" top: "" input_param { shape { dim: 1 } } }
""")


def main():
    os.makedirs(OUT, exist_ok=True)
    wire_cases()
    graph_cases()
    name_cases()
    size_cases()
    range_cases()
    caffe_cases()


if __name__ == "__main__":
    main()
