#!/usr/bin/python3
"""Writes the networks of the Vulkan end-to-end test into a directory given on the
command line, with pseudo-random weights from fixed seeds: resnet18.onnx,
mobilenetv2.onnx and resnet50.onnx at 1x3xSxS (S the second argument, default 224;
--resnet50-size gives ResNet-50 its own), encoder.onnx (--encoder ci: 2 layers,
hidden 64, 4 heads, sequence 32; base: 12 layers, hidden 768, 12 heads, sequence
128), and the three models of the half-range check, logmel.onnx, vad_lstm.onnx and
log_relu.onnx. The build runs it into the build tree; the models are not committed.

ResNet-18: 7x7/2 stem convolution, ReLU, 3x3/2 max pooling, four stages of two basic
blocks (3x3 convolutions, residual Add, 1x1/2 projection where the shape changes),
global average pooling, Flatten, Gemm to 1000 classes, Softmax.
MobileNetV2: 3x3/2 stem, inverted residual blocks (1x1 expansion, 3x3 depthwise,
1x1 projection, Clip(0, 6) as ReLU6, residual Add where the shape stays), a 1x1
convolution to 1280 channels, global average pooling, Flatten, Gemm, Softmax.
ResNet-50: the ResNet-18 stem, four stages of 3, 4, 6 and 3 bottleneck blocks (1x1
reduction, 3x3 convolution carrying the stride, 1x1 expansion to four times the
width, 1x1 strided projection where the shape changes), the same head on 2048.
Encoder: float hidden states [1, L, D]; per layer Q, K and V MatMul+Add, Reshape and
Transpose into heads (K straight into its transposed form), Q.K^T, Div by the square
root of the head width, Softmax, .V, Transpose and Reshape back, output MatMul+Add,
residual Add, LayerNormalization, feed-forward MatMul+Add, GELU in its Erf form,
MatMul+Add, residual Add, LayerNormalization (opset 17); a head on the first token:
Slice, MatMul+Add, Tanh, MatMul+Add ("logits"), Softmax.
Log-mel front end: 1 s of 16 kHz audio [1, 1, 16000] at speech level (PCM units of
16-bit samples) through a 1-D convolution by the cosine and sine bases of a 400-sample
Hann frame (hop 160), its square, Transpose, MatMul by an 80-band mel matrix (the
same bands on the real and the imaginary part, which sums them into the power), Add
of a floor, Log. Its spectra reach about 1e13, far over the half range.
Voice-activity LSTM: log-mel-sized features [T, 1, 80] at the scale of power spectra
(up to about 1e4) through an LSTM of 32, MatMul+Add to 2 classes ("logits"),
Softmax; its gate pre-activations leave the half range.
Log of Relu: [1, 64] through Relu and Log, whose zeros give -inf on any device
(non-finite values of the model's own, which stay on the device).

Weights are scaled so that activations keep their size through the depth (He
initialisation, residual branches damped). Needs python3-onnx and python3-numpy."""

import argparse
import os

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

    def linear(self, x, cin, cout, gain=1.0, out=None):
        w = self.rng.standard_normal([cin, cout]) * np.sqrt(1.0 / cin) * gain
        b = self.rng.standard_normal([cout]) * 0.05
        return self.op("Add", [self.op("MatMul", [x, self.const(w, "w")]), self.const(b, "b")],
                       out=out)

    def ints(self, values):
        name = self.name("shape")
        self.inits.append(numpy_helper.from_array(np.array(values, dtype=np.int64), name))
        return name

    def model(self, graph_name, output, size, input_dims=None, output_dims=None, opset=13,
              input_name="image"):
        graph = helper.make_graph(
            self.nodes, graph_name,
            [helper.make_tensor_value_info(input_name, TensorProto.FLOAT,
                                           input_dims or [1, 3, size, size])],
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, output_dims or [1, 1000])],
            self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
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


def resnet50(size):
    b = Builder(20261230)
    x = b.op("Relu", [b.conv("image", 3, 64, 7, 2)])
    x = b.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    cin = 64
    for mid, n, stride in ((64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)):
        cout = 4 * mid
        for block in range(n):
            s = stride if block == 0 else 1
            y = b.op("Relu", [b.conv(x, cin, mid, 1)])
            y = b.op("Relu", [b.conv(y, mid, mid, 3, s)])
            y = b.conv(y, mid, cout, 1, gain=0.5)
            shortcut = x if (s == 1 and cin == cout) else b.conv(x, cin, cout, 1, s)
            x = b.op("Relu", [b.op("Add", [y, shortcut])])
            cin = cout
    return b.model("resnet50", b.head(x, 2048), size)


ENCODERS = {"ci": (2, 64, 4, 32), "base": (12, 768, 12, 128)}


def encoder(kind):
    layers, hidden, heads, length = ENCODERS[kind]
    depth = hidden // heads
    b = Builder(20261231)
    x = "hidden"
    split = b.ints([1, length, heads, depth])
    merged = b.ints([1, length, hidden])
    scale = b.const(np.array(np.sqrt(depth)), "scale")
    for _ in range(layers):
        q = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split])],
                 perm=[0, 2, 1, 3])
        kt = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split])],
                  perm=[0, 2, 3, 1])
        v = b.op("Transpose", [b.op("Reshape", [b.linear(x, hidden, hidden), split])],
                 perm=[0, 2, 1, 3])
        scores = b.op("Div", [b.op("MatMul", [q, kt]), scale])
        context = b.op("MatMul", [b.op("Softmax", [scores], axis=-1), v])
        context = b.op("Reshape", [b.op("Transpose", [context], perm=[0, 2, 1, 3]), merged])
        x = b.op("Add", [x, b.linear(context, hidden, hidden, gain=0.5)])
        x = b.op("LayerNormalization", [x, b.const(1 + 0.1 * b.rng.standard_normal([hidden]), "g"),
                                        b.const(0.1 * b.rng.standard_normal([hidden]), "beta")],
                 axis=-1, epsilon=1e-5)
        h = b.linear(x, hidden, 4 * hidden)
        erf = b.op("Erf", [b.op("Div", [h, b.const(np.array(np.sqrt(2.0)), "sqrt2")])])
        h = b.op("Mul", [b.op("Mul", [h, b.op("Add", [erf, b.const(np.array(1.0), "one")])]),
                         b.const(np.array(0.5), "half")])
        x = b.op("Add", [x, b.linear(h, 4 * hidden, hidden, gain=0.5)])
        x = b.op("LayerNormalization", [x, b.const(1 + 0.1 * b.rng.standard_normal([hidden]), "g"),
                                        b.const(0.1 * b.rng.standard_normal([hidden]), "beta")],
                 axis=-1, epsilon=1e-5)
    first = b.op("Slice", [x, b.ints([0]), b.ints([1]), b.ints([1])])
    pooled = b.op("Tanh", [b.linear(first, hidden, hidden)])
    b.linear(pooled, hidden, 2, out="logits")
    b.op("Softmax", ["logits"], out="prob", axis=-1)
    return b.model("encoder", "prob", 0, [1, length, hidden], [1, 1, 2], opset=17,
                   input_name="hidden")


def mel_matrix(bins, bands, rate):
    """Triangular mel bands over `bins` DFT bins of a frame at `rate` Hz: [bins, bands]."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)
    edges = 700.0 * (10 ** (np.linspace(0, mel(rate / 2), bands + 2) / 2595.0) - 1.0)
    freqs = np.linspace(0, rate / 2, bins)
    weights = np.zeros([bins, bands])
    for m in range(bands):
        lo, centre, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (freqs - lo) / (centre - lo)
        fall = (hi - freqs) / (hi - centre)
        weights[:, m] = np.maximum(0, np.minimum(rise, fall))
    return weights


def logmel():
    frame, hop, bands, rate = 400, 160, 80, 16000
    bins = frame // 2 + 1
    b = Builder(20261232)
    n = np.arange(frame)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / frame)
    k = np.arange(bins)[:, None]
    bases = np.concatenate([np.cos(2 * np.pi * k * n / frame), -np.sin(2 * np.pi * k * n / frame)])
    w = (bases * window)[:, None, :]
    spectrum = b.op("Conv", ["audio", b.const(w, "dft")], kernel_shape=[frame], strides=[hop])
    power = b.op("Transpose", [b.op("Mul", [spectrum, spectrum])], perm=[0, 2, 1])
    mel = mel_matrix(bins, bands, rate)
    bands_out = b.op("MatMul", [power, b.const(np.concatenate([mel, mel]), "mel")])
    b.op("Log", [b.op("Add", [bands_out, b.const(np.array(1e-6), "floor")])], out="logmel")
    frames = (rate - frame) // hop + 1
    return b.model("logmel", "logmel", 0, [1, 1, rate], [1, frames, bands], input_name="audio")


def vad_lstm():
    steps, features, hidden = 20, 80, 32
    b = Builder(20261233)
    w = b.rng.standard_normal([1, 4 * hidden, features]) * np.sqrt(1.0 / features)
    r = b.rng.standard_normal([1, 4 * hidden, hidden]) * np.sqrt(1.0 / hidden)
    bias = b.rng.standard_normal([1, 8 * hidden]) * 0.05
    b.nodes.append(helper.make_node(
        "LSTM", ["features", b.const(w, "w"), b.const(r, "r"), b.const(bias, "b")], ["y"],
        name="lstm", hidden_size=hidden))
    y = b.op("Reshape", ["y", b.ints([steps, hidden])])
    b.linear(y, hidden, 2, out="logits")
    b.op("Softmax", ["logits"], out="prob", axis=-1)
    return b.model("vad_lstm", "prob", 0, [steps, 1, features], [steps, 2], opset=14,
                   input_name="features")


def log_relu():
    b = Builder(20261234)
    b.op("Log", [b.op("Relu", ["x"])], out="y")
    return b.model("log_relu", "y", 0, [1, 64], [1, 64], input_name="x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("size", type=int, nargs="?", default=224)
    parser.add_argument("--resnet50-size", type=int)
    parser.add_argument("--encoder", choices=sorted(ENCODERS), default="ci")
    parser.add_argument("--only", nargs="+", help="write only these models")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    makers = {"resnet18": lambda: resnet18(args.size),
              "mobilenetv2": lambda: mobilenetv2(args.size),
              "resnet50": lambda: resnet50(args.resnet50_size or args.size),
              "encoder": lambda: encoder(args.encoder), "logmel": logmel, "vad_lstm": vad_lstm,
              "log_relu": log_relu}
    for name in args.only or makers:
        onnx.save(makers[name](), os.path.join(args.out, name + ".onnx"))


if __name__ == "__main__":
    main()
