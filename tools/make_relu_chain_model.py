#!/usr/bin/python3
"""Writes an ONNX model that is a chain of N Relu nodes (x -> Relu -> ... -> y, float32
[1, 16]), for measuring the time and memory that opening a large graph takes:

    tools/make_relu_chain_model.py 100000 /tmp/relu_100k.onnx
    /usr/bin/time -v build/release/examples/nodra_run /tmp/relu_100k.onnx --info

The models are not committed (10^6 nodes is about 35 MB). The wire format is written
directly, so no Python package is needed and 10^6 nodes take a few seconds."""

import sys


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def value_info(name, dims):
    shape = b"".join(field_bytes(1, field_varint(1, d)) for d in dims)
    tensor_type = field_varint(1, 1) + field_bytes(2, shape)  # elem_type FLOAT
    return field_bytes(1, name.encode()) + field_bytes(2, field_bytes(1, tensor_type))


def tensor_name(i, count):
    if i == 0:
        return b"x"
    if i == count:
        return b"y"
    return b"t%d" % i


def graph_bytes(count):
    parts = []
    for i in range(count):
        node = (field_bytes(1, tensor_name(i, count)) + field_bytes(2, tensor_name(i + 1, count)) +
                field_bytes(3, b"r%d" % i) + field_bytes(4, b"Relu"))
        parts.append(field_bytes(1, node))  # GraphProto.node
    parts.append(field_bytes(2, b"relu_chain"))  # GraphProto.name
    parts.append(field_bytes(11, value_info("x", [1, 16])))  # GraphProto.input
    parts.append(field_bytes(12, value_info("y", [1, 16])))  # GraphProto.output
    return b"".join(parts)


def main():
    if len(sys.argv) != 3 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        sys.exit("usage: make_relu_chain_model.py NODES OUTPUT.onnx")
    count = int(sys.argv[1])
    opset = field_bytes(1, b"") + field_varint(2, 13)  # domain "", version 13
    model = field_varint(1, 7) + field_bytes(8, opset) + field_bytes(7, graph_bytes(count))
    with open(sys.argv[2], "wb") as f:
        f.write(model)


if __name__ == "__main__":
    main()
