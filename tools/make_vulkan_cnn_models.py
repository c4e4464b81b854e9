#!/usr/bin/python3
"""Writes the two image classifiers of the Vulkan end-to-end test into a directory
given on the command line: resnet18.onnx and mobilenetv2.onnx, at 1x3xSxS (S the
second argument, default 224), with pseudo-random weights from a fixed seed. The
build runs it into the build tree; the models are not committed.

ResNet-18: 7x7/2 stem convolution, ReLU, 3x3/2 max pooling, four stages of two basic
blocks (3x3 convolutions, residual Add, 1x1/2 projection where the shape changes),
global average pooling, Flatten, Gemm to 1000 classes, Softmax.
MobileNetV2: 3x3/2 stem, inverted residual blocks (1x1 expansion, 3x3 depthwise,
1x1 projection, Clip(0, 6) as ReLU6, residual Add where the shape stays), a 1x1
convolution to 1280 channels, global average pooling, Flatten, Gemm, Softmax.

Weights are scaled so that activations keep their size through the depth (He
initialisation, residual branches damped). Needs python3-onnx and python3-numpy."""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, kind):
        self.count += 1
        return "%s%d" % (kind, self.count)

    def const(self, array, kind):
        name = self.name(kind)
        self.inits.append(numpy_helper.from_array(array.astype(np.float32), name))
        return name

    def conv(self, x, cin, cout, k, stride=1, group=1, gain=1.0):
        fan_in = cin // group * k * k
        w = self.rng.standard_normal([cout, cin // group, k, k]) * np.sqrt(2.0 / fan_in) * gain
        b = self.rng.standard_normal([cout]) * 0.05
        out = self.name("conv")
        pad = k // 2
        self.nodes.append(helper.make_node(
            "Conv", [x, self.const(w, "w"), self.const(b, "b")], [out], name=out,
            kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4, group=group))
        return out

    def op(self, kind, inputs, out=None, **attributes):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], name=out, **attributes))
        return out

    def relu6(self, x):
        return self.op("Clip", [x, self.const(np.array(0.0), "lo"),
                                self.const(np.array(6.0), "hi")])

    def head(self, x, channels):
        x = self.op("GlobalAveragePool", [x])
        x = self.op("Flatten", [x], axis=1)
        w = self.rng.standard_normal([channels, 1000]) * np.sqrt(1.0 / channels)
        b = self.rng.standard_normal([1000]) * 0.05
        x = self.op("Gemm", [x, self.const(w, "fc_w"), self.const(b, "fc_b")], out="logits")
        return self.op("Softmax", [x], out="prob", axis=1)

    def model(self, graph_name, output, size):
        graph = helper.make_graph(
            self.nodes, graph_name,
            [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1000])],
            self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 7
        onnx.checker.check_model(m)
        return m


def resnet18(size):
    b = Builder(20261218)
    x = b.op("Relu", [b.conv("image", 3, 64, 7, 2)])
    x = b.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    cin = 64
    for cout, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        for block in range(2):
            s = stride if block == 0 else 1
            y = b.op("Relu", [b.conv(x, cin, cout, 3, s)])
            y = b.conv(y, cout, cout, 3, 1, gain=0.5)
            shortcut = x if (s == 1 and cin == cout) else b.conv(x, cin, cout, 1, s)
            x = b.op("Relu", [b.op("Add", [y, shortcut])])
            cin = cout
    return b.model("resnet18", b.head(x, 512), size)


def mobilenetv2(size):
    b = Builder(20261219)
    x = b.relu6(b.conv("image", 3, 32, 3, 2))
    cin = 32
    for t, c, n, s in ((1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2),
                       (6, 96, 3, 1), (6, 160, 3, 2), (6, 320, 1, 1)):
        for i in range(n):
            stride = s if i == 0 else 1
            hidden = cin * t
            y = x if t == 1 else b.relu6(b.conv(x, cin, hidden, 1))
            y = b.relu6(b.conv(y, hidden, hidden, 3, stride, group=hidden))
            y = b.conv(y, hidden, c, 1, gain=0.5)
            x = b.op("Add", [x, y]) if (stride == 1 and cin == c) else y
            cin = c
    x = b.relu6(b.conv(x, cin, 1280, 1))
    return b.model("mobilenetv2", b.head(x, 1280), size)


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 224
    os.makedirs(out, exist_ok=True)
    onnx.save(resnet18(size), os.path.join(out, "resnet18.onnx"))
    onnx.save(mobilenetv2(size), os.path.join(out, "mobilenetv2.onnx"))


if __name__ == "__main__":
    main()
