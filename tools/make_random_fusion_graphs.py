#!/usr/bin/python3
"""Writes small random ONNX models for the differential test of the whole fusion
table (tests/core/graph/fuse/fusion_random_graphs_test.cpp), under
tests/data/onnx/random_fusion/g<NN>.onnx.

Each model chains random building blocks that the fusion passes look for, and
near-misses of them: convolutions with a constant factor or addend (per channel,
scalar or of another shape), batch normalization, activations written as one layer
or spelled out (swish, mish, hard sigmoid, hard swish, erf GELU), residual
additions, two convolutions of one input added; matrix products with a constant
factor and bias, Gemm, Transpose in front of MatMul, the spelled-out layer
normalization; Cast chains, Min/Max with constant bounds, Abs -> ReduceSum, a
reduction with keepdims 0 -> Unsqueeze, Unsqueeze -> Gather, additions of zero,
products with one, Pow. Constants are sometimes exactly the values a pass expects
and sometimes not; intermediate results get a second reader or become graph outputs
at random; shapes are random, batch sizes above one included.

The output is a function of SEED alone (Python's random.Random drives every choice
and every constant value). Run it again after changing it; the outputs are
committed. Needs the onnx and numpy Python packages (Debian: python3-onnx,
python3-numpy)."""

import argparse
import math
import os
import random

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEED = 20261217
MODEL_COUNT = 56
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "random_fusion")
F32, F16, I32 = TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.INT32
NP_TYPES = {F32: np.float32, F16: np.float16, I32: np.int32}


class Graph:
    """One model under construction: nodes, initializers, the shape and element type
    of every tensor, the graph outputs, and a pool of float32 tensors that later
    blocks may read a second time."""

    def __init__(self, rng, opset):
        self.rng = rng
        self.opset = opset
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.shapes = {}
        self.types = {}
        self.outputs = []
        self.pool = []
        self.count = 0
        self.random_consts = {}
        self.head = None  # the layer in front of the first block, if any

    def fresh(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def input(self, shape):
        name = "x" if not self.inputs else "x%d" % len(self.inputs)
        self.inputs.append(name)
        self.shapes[name] = list(shape)
        self.types[name] = F32
        self.pool.append(name)
        return name

    def const(self, values, dtype=np.float32, prefix="k"):
        array = np.array(values, dtype=dtype)
        name = self.fresh(prefix)
        self.inits.append(numpy_helper.from_array(array, name))
        self.shapes[name] = list(array.shape)
        self.types[name] = {np.float32: F32, np.float16: F16, np.int64: TensorProto.INT64,
                            np.int32: I32}[dtype]
        return name

    def rand_const(self, shape, low=-1.0, high=1.0, prefix="k", scale=1.0):
        """A constant of random values; sometimes an earlier one of the same shape and
        kind, so that one initializer feeds several layers (a pass that folds values
        into it must not change what the other readers see)."""
        key = (prefix, tuple(shape), low, high, scale)
        earlier = self.random_consts.setdefault(key, [])
        if earlier and self.maybe(0.35):
            return self.rng.choice(earlier)
        name = self.const(self.values(shape, low, high) * np.float32(scale), prefix=prefix)
        earlier.append(name)
        return name

    def other_like(self, x):
        """Mostly x; sometimes another float32 tensor of x's shape (a near miss of a
        pattern that reads x twice)."""
        if self.maybe(0.8):
            return x
        others = [t for t in self.pool if self.shapes[t] == self.shapes[x] and t != x]
        return self.rng.choice(others) if others else x

    def op(self, op_type, inputs, shape, dtype=F32, **attrs):
        """A node writing one tensor named like the node (the layer takes that name)."""
        name = self.fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [name], name=name, **attrs))
        self.shapes[name] = list(shape)
        self.types[name] = dtype
        return name

    def output(self, name):
        if name not in self.outputs and name not in self.inputs:
            self.outputs.append(name)

    # ---- random values

    def uniform(self, low, high):
        return self.rng.uniform(low, high)

    def values(self, shape, low=-1.0, high=1.0):
        count = int(np.prod(shape)) if shape else 1
        flat = [round(self.rng.uniform(low, high), 4) for _ in range(count)]
        return np.array(flat, dtype=np.float32).reshape(shape)

    def maybe(self, p):
        return self.rng.random() < p

    def exact_or(self, value, other, p=0.7):
        """The expected value mostly, sometimes a near miss."""
        return value if self.maybe(p) else other

    # ---- opset-dependent spellings

    def unsqueeze(self, src, axes, shape):
        if self.opset >= 13:
            return self.op("Unsqueeze", [src, self.const(axes, np.int64, "ax")], shape)
        return self.op("Unsqueeze", [src], shape, axes=list(axes))

    def reduce_sum(self, src, axes, keepdims, shape):
        if self.opset >= 13:
            return self.op("ReduceSum", [src, self.const(axes, np.int64, "ax")], shape,
                           keepdims=keepdims)
        return self.op("ReduceSum", [src], shape, axes=list(axes), keepdims=keepdims)

    def save(self, path):
        def info(name):
            return helper.make_tensor_value_info(name, self.types[name], self.shapes[name])

        graph = helper.make_graph(self.nodes, os.path.basename(path)[:-5],
                                  [info(n) for n in self.inputs], [info(n) for n in self.outputs],
                                  initializer=self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
        for value in inferred.graph.output:
            dims = [d.dim_value for d in value.type.tensor_type.shape.dim]
            assert dims == self.shapes[value.name], (path, value.name, dims)
        with open(path, "wb") as stream:
            stream.write(model.SerializeToString(deterministic=True))


def reduced(shape, axes, keepdims):
    rank = len(shape)
    axes = [a % rank for a in axes]
    if keepdims:
        return [1 if i in axes else d for i, d in enumerate(shape)]
    return [d for i, d in enumerate(shape) if i not in axes]


def broadcast(a, b):
    return list(np.broadcast_shapes(tuple(a), tuple(b)))


def binary(g, op_type, x, constant, const_first=None):
    """x op constant (or constant op x) with the broadcast result shape."""
    if const_first is None:
        const_first = op_type in ("Add", "Mul") and g.maybe(0.3)
    inputs = [constant, x] if const_first else [x, constant]
    return g.op(op_type, inputs, broadcast(g.shapes[x], g.shapes[constant]))


def channel_shape(g, shape):
    """The shape of a constant for the channel axis 1 of a 4-D tensor: per channel
    ([1, C, 1, 1] or [C, 1, 1]), one value ([] or [1]), or a near miss that varies
    along another axis."""
    c, w = shape[1], shape[3]
    return g.rng.choice([[1, c, 1, 1], [c, 1, 1], [], [1], [1, c, 1, 1], [1, 1, 1, w],
                         [1, c, 1, w]])


# ---- activations, usable on any float32 tensor

def act_single(g, x):
    shape = g.shapes[x]
    kind = g.rng.choice(["Relu", "LeakyRelu", "Clip", "Clip", "Sigmoid", "Tanh", "PRelu",
                         "HardSigmoid", "Elu"])
    if kind == "LeakyRelu":
        return g.op(kind, [x], shape, alpha=round(g.uniform(0.01, 0.3), 3)), []
    if kind == "Elu":
        return g.op(kind, [x], shape, alpha=round(g.uniform(0.5, 1.5), 3)), []
    if kind == "Clip":
        lo = round(g.uniform(-1.5, 0.0), 3)
        hi = g.exact_or(6.0, round(g.uniform(0.2, 2.0), 3))
        form = g.rng.choice(["both", "both", "min", "max"])
        ins = [x, g.const(lo) if form != "max" else "", g.const(hi) if form != "min" else ""]
        while ins[-1] == "":
            ins.pop()
        return g.op(kind, ins, shape), []
    if kind == "PRelu":
        if len(shape) == 4:
            slope_shape = g.rng.choice([[shape[1], 1, 1], [1], [1, shape[1], 1, 1]])
        else:
            slope_shape = g.rng.choice([[shape[-1]], [1]])
        return g.op(kind, [x, g.rand_const(slope_shape, 0.0, 0.5)], shape), []
    if kind == "HardSigmoid":
        alpha = g.exact_or(1.0 / 6.0, round(g.uniform(0.1, 0.3), 3))
        beta = g.exact_or(0.5, round(g.uniform(0.3, 0.7), 3))
        return g.op(kind, [x], shape, alpha=alpha, beta=beta), []
    return g.op(kind, [x], shape), []


def mul_pair(g, a, b, shape):
    return g.op("Mul", [a, b] if g.maybe(0.5) else [b, a], shape)


def act_swish(g, x):
    shape = g.shapes[x]
    s = g.op("Sigmoid", [x], shape)
    return mul_pair(g, g.other_like(x), s, shape), [s]


def act_mish(g, x):
    shape = g.shapes[x]
    sp = g.op("Softplus", [x], shape)
    t = g.op("Tanh", [sp], shape)
    return mul_pair(g, g.other_like(x), t, shape), [sp, t]


def act_hard_sigmoid_spelled(g, x, times_x=False):
    """clip(x + 3, 0, 6) / 6 (or * 1/6); with times_x the product with x comes before
    the division (the hard-swish subform)."""
    shape = g.shapes[x]
    a = binary(g, "Add", x, g.const(g.exact_or(3.0, 2.5, 0.85)))
    c = g.op("Clip", [a, g.const(0.0), g.const(g.exact_or(6.0, 5.0, 0.85))], shape)
    inner = [a, c]
    if times_x:
        c = mul_pair(g, g.other_like(x), c, shape)
        inner.append(c)
    if g.maybe(0.5):
        y = binary(g, "Div", c, g.const(g.exact_or(6.0, 5.0, 0.85)))
    else:
        y = binary(g, "Mul", c, g.const(g.exact_or(np.float32(1.0 / 6.0), 0.2, 0.85)))
    return y, inner


def act_hard_swish_layer(g, x):
    shape = g.shapes[x]
    alpha = g.exact_or(1.0 / 6.0, 0.2, 0.85)
    h = g.op("HardSigmoid", [x], shape, alpha=alpha, beta=0.5)
    return mul_pair(g, g.other_like(x), h, shape), [h]


def act_gelu(g, x):
    shape = g.shapes[x]
    if g.maybe(0.5):
        s = binary(g, "Div", x, g.const(g.exact_or(np.float32(math.sqrt(2.0)), 1.4, 0.9)))
    else:
        s = binary(g, "Mul", x, g.const(g.exact_or(np.float32(1.0 / math.sqrt(2.0)), 0.7, 0.9)),
                   const_first=g.maybe(0.3))
    e = g.op("Erf", [s], shape)
    p = binary(g, "Add", e, g.const(g.exact_or(1.0, 0.9, 0.9)))
    if g.maybe(0.8):
        m = mul_pair(g, g.other_like(x), p, shape)
        y = binary(g, "Mul", m, g.const(g.exact_or(0.5, 0.45, 0.9)))
    else:  # the half first: the same function in another order
        h = binary(g, "Mul", p, g.const(0.5))
        m = mul_pair(g, x, h, shape)
        y = m
    return y, [s, e, p, m]


def activation(g, x):
    kind = g.rng.choice(["single", "single", "single", "swish", "mish", "hsig", "hswish",
                         "hswish_layer", "gelu", "gelu"])
    if kind == "single":
        return act_single(g, x)
    if kind == "swish":
        return act_swish(g, x)
    if kind == "mish":
        return act_mish(g, x)
    if kind == "hsig":
        return act_hard_sigmoid_spelled(g, x)
    if kind == "hswish":
        return act_hard_sigmoid_spelled(g, x, times_x=True)
    if kind == "hswish_layer":
        return act_hard_swish_layer(g, x)
    return act_gelu(g, x)


# ---- element-wise blocks for any float32 tensor

def neutral(g, x):
    """Add/Sub of zero, Mul/Div by one, Pow of one, mostly exact; the constant
    sometimes widens the result (a batch axis of 2) or is not neutral."""
    shape = g.shapes[x]
    op_type, value = g.rng.choice([("Add", 0.0), ("Sub", 0.0), ("Mul", 1.0), ("Div", 1.0),
                                   ("Pow", 1.0)])
    if g.maybe(0.2):
        value = value + 0.5
    if shape[0] == 1 and g.maybe(0.2):
        cshape = [2] + [1] * (len(shape) - 1)
    else:
        cshape = g.rng.choice([[], [1], [shape[-1]], [1] * len(shape)])
    constant = g.const(np.full(cshape, value, dtype=np.float32))
    if op_type == "Pow":  # of |x|, so that a near-miss exponent gives no NaN
        return binary(g, "Pow", g.op("Abs", [x], shape), constant), []
    return binary(g, op_type, x, constant), []


def power(g, x):
    shape = g.shapes[x]
    exponent = g.rng.choice([2.0, 2.0, 2.0, 3.0, 1.0])
    cshape = g.rng.choice([[], [1], [], [1] * len(shape)])
    y = binary(g, "Pow", x, g.const(np.full(cshape, exponent, dtype=np.float32)))
    # Keep the magnitudes small for the blocks after it.
    return g.op("Tanh", [y], g.shapes[y]), [y]


def casts(g, x):
    """A Cast chain. A chain through float16 or int32 reads the graph input or the
    layer right after it, whose values the fusion passes do not touch: rounding a
    value that folded weights changed in its last float32 bits may land on the other
    float16 or integer."""
    chain = g.rng.choice([[F16, F32], [F32], [F32, F16, F32], [F16, F16, F32], [F16, F32, F32],
                          [I32, F32], [F32, F32]])
    src = x if chain in ([F32], [F32, F32]) else (g.head or g.inputs[0])
    shape = g.shapes[src]
    inner = []
    if I32 in chain:
        src = binary(g, "Mul", src, g.const(4.0))
        inner.append(src)
    y = src
    for to in chain:
        y = g.op("Cast", [y], shape, dtype=to, to=to)
        inner.append(y)
    if src == x:
        return y, inner[:-1]
    if shape == g.shapes[x]:
        return g.op("Add", [x, y], shape), inner
    g.output(y)
    return x, inner


def min_max(g, x):
    shape = g.shapes[x]
    lo = round(g.uniform(-1.5, 0.3), 3)
    hi = round(g.uniform(-0.3, 1.5), 3)
    if g.maybe(0.15):
        lo, hi = hi + 0.5, lo  # lo > hi: a Clip would give other values
    def bound(value):
        cshape = g.rng.choice([[], [1], [], [1] * len(shape)])
        if len(shape) == 4 and g.maybe(0.15):
            cshape = [1, shape[1], 1, 1]
        return g.const(np.full(cshape, value, dtype=np.float32))
    if g.maybe(0.8):
        m = binary(g, "Min", x, bound(hi), const_first=g.maybe(0.3))
        y = binary(g, "Max", m, bound(lo), const_first=g.maybe(0.3))
    else:
        m = binary(g, "Max", x, bound(lo))
        y = binary(g, "Min", m, bound(hi))
    return y, [m]


def same_input(g, x):
    """Two element-wise layers computing the same thing from x, then combined."""
    shape = g.shapes[x]
    op_type = g.rng.choice(["Add", "Mul", "Sub", "Max", "Min"])
    c = g.const(g.values([shape[-1]] if g.maybe(0.5) else [], -0.5, 0.5))
    a = g.op(op_type, [x, c], shape)
    swapped = op_type != "Sub" and g.maybe(0.4)
    b = g.op(op_type, [c, x] if swapped else [x, c], shape)
    if g.maybe(0.3):  # a third one on x itself, twice
        b = g.op("Mul", [x, x], shape)
    y = g.op(g.rng.choice(["Sub", "Add", "Mul"]), [a, b], shape)
    return y, [a, b]


def unsqueeze_gather(g, x):
    shape = g.shapes[x]
    axis = g.rng.randrange(len(shape) + 1)
    u = g.unsqueeze(x, [axis], shape[:axis] + [1] + shape[axis:])
    index = g.rng.choice([0, 0, -1, "vector"])
    if index == "vector":
        idx = g.const([0], np.int64, "idx")
        out_shape = g.shapes[u]
    else:
        idx = g.const(index, np.int64, "idx")
        out_shape = shape
    gather_axis = axis if g.maybe(0.85) else axis - (len(shape) + 1)
    y = g.op("Gather", [u, idx], out_shape, axis=gather_axis)
    if out_shape != shape:
        y = g.op("Squeeze", [y, g.const([axis], np.int64, "ax")] if g.opset >= 13 else [y],
                 shape, **({} if g.opset >= 13 else {"axes": [axis]}))
    return y, [u]


def reduce_back(g, x):
    """A reduction with keepdims 0, Unsqueeze of (mostly) the same axes, broadcast back
    onto x."""
    shape = g.shapes[x]
    rank = len(shape)
    axis = g.rng.randrange(1, rank)
    op_type = g.rng.choice(["ReduceMean", "ReduceMax", "ReduceSum", "ReduceMin"])
    axes = [axis if g.maybe(0.6) else axis - rank]
    r_shape = reduced(shape, axes, 0)
    if op_type == "ReduceSum":
        r = g.reduce_sum(x, axes, 0, r_shape)
    else:
        r = g.op(op_type, [x], r_shape, axes=axes, keepdims=0)
    u_axes = [axis] if g.maybe(0.85) else [axis - rank]
    u = g.unsqueeze(r, u_axes, reduced(shape, [axis], 1))
    y = binary(g, g.rng.choice(["Add", "Sub"]), x, u, const_first=False)
    return y, [r, u]


def abs_reduce_sum(g, x):
    shape = g.shapes[x]
    rank = len(shape)
    a = g.op("Abs", [x], shape)
    axes = sorted(g.rng.sample(range(1, rank), g.rng.choice([1, 1, 2]) if rank > 2 else 1))
    if g.maybe(0.2):
        axes = [axes[0] - rank] + axes[1:]
    keep = 1 if g.maybe(0.7) else 0
    s = g.reduce_sum(a, axes, keep, reduced(shape, axes, keep))
    if keep:
        y = binary(g, "Div", x, binary(g, "Add", s, g.const(1.0)))
    else:
        g.output(s)
        y = x
    return y, [a, s]


def residual(g, x):
    shape = g.shapes[x]
    others = [t for t in g.pool if g.shapes[t] == shape and t != x and g.types[t] == F32]
    if not others or g.maybe(0.1):
        others = [x]  # x + x
    other = g.rng.choice(others)
    y = g.op("Add", [x, other] if g.maybe(0.6) else [other, x], shape)
    return y, []


# ---- convolution blocks for [N, C, H, W] tensors

def conv(g, x, cout=None, kernel=None, bias=None):
    n, c, h, w = g.shapes[x]
    cout = cout or g.rng.randrange(1, 6)
    kernel = kernel or g.rng.choice([1, 3, 3])
    group = 1
    if cout == c and c > 1 and g.maybe(0.2):
        group = c
    weight = g.rand_const([cout, c // group, kernel, kernel], prefix="w",
                          scale=1.0 / math.sqrt(c // group * kernel * kernel))
    ins = [x, weight]
    if bias if bias is not None else g.maybe(0.6):
        ins.append(g.rand_const([cout], -0.5, 0.5, prefix="b"))
    pad = kernel // 2
    return g.op("Conv", ins, [n, cout, h, w], kernel_shape=[kernel, kernel],
                pads=[pad] * 4, group=group)


def conv_fold(g, x):
    """A convolution, then constant factors and addends and batch normalization."""
    y = conv(g, x)
    inner = [y]
    for _ in range(g.rng.randrange(1, 4)):
        shape = g.shapes[y]
        step = g.rng.choice(["Mul", "Add", "Sub", "Div", "BN"])
        if step == "BN":
            c = shape[1]
            y = g.op("BatchNormalization",
                     [y, g.rand_const([c], 0.5, 1.5), g.rand_const([c], -0.5, 0.5),
                      g.rand_const([c], -0.5, 0.5), g.rand_const([c], 0.2, 2.0)],
                     shape, epsilon=g.exact_or(1e-5, 1e-3))
        else:
            cshape = channel_shape(g, shape)
            if step in ("Mul", "Div"):
                if g.maybe(0.2):
                    constant = g.const(np.ones(cshape, np.float32))
                else:
                    constant = g.rand_const(cshape, 0.5, 1.5)
            else:
                constant = g.rand_const(cshape, -0.5, 0.5)
            y = binary(g, step, y, constant)
        inner.append(y)
    return y, inner[:-1]


def batch_norm(g, x):
    """Batch normalization not after a convolution, or after one with a second
    reader."""
    shape = g.shapes[x]
    c = shape[1]
    y = g.op("BatchNormalization",
             [x, g.rand_const([c], 0.5, 1.5), g.rand_const([c], -0.5, 0.5),
              g.rand_const([c], -0.5, 0.5), g.rand_const([c], 0.2, 2.0)],
             shape, epsilon=g.exact_or(1e-5, 1e-3))
    return y, []


def conv_act(g, x):
    y = conv(g, x)
    z, inner = activation(g, y)
    return z, [y] + inner


def conv_residual(g, x):
    """conv(x) + x, or conv(x) + another computed tensor of that shape, then maybe an
    activation."""
    n, c, h, w = g.shapes[x]
    y = conv(g, x, cout=c)
    z, inner = residual(g, y)
    if g.maybe(0.5):
        z2, inner2 = act_single(g, z)
        return z2, [y, z] + inner + inner2
    return z, [y] + inner


def conv_parallel(g, x):
    """Two convolutions of x added; sometimes of different geometry or reading
    different tensors."""
    n, c, h, w = g.shapes[x]
    cout = g.rng.randrange(1, 6)
    k1 = g.rng.choice([1, 3])
    k2 = k1 if g.maybe(0.75) else 4 - k1
    a = conv(g, x, cout=cout, kernel=k1)
    source = x
    if g.maybe(0.15):
        source = g.op("Relu", [x], g.shapes[x])
    b = conv(g, source, cout=cout, kernel=k2)
    y = g.op("Add", [a, b], g.shapes[a])
    return y, [a, b]


def conv_reads_itself(g, x):
    """A convolution whose output meets a tensor computed from that output: added to
    it, or as the bounds of a Clip or the slope of a PRelu on it. An absorbing
    convolution would read its own result."""
    c = conv(g, x)
    shape = g.shapes[c]
    form = g.rng.choice(["add", "add", "clip", "prelu"])
    source = c if g.maybe(0.8) else x
    if form == "add":
        f, inner = act_single(g, c) if g.maybe(0.6) else activation(g, c)
        y = g.op("Add", [c, f] if g.maybe(0.5) else [f, c], shape)
        return y, [f] + inner
    if form == "clip":
        all_axes = list(range(len(g.shapes[source])))
        lo = g.op("ReduceMin", [source], [], axes=all_axes, keepdims=0)
        hi = g.op("ReduceMax", [source], [], axes=all_axes, keepdims=0)
        lo2 = binary(g, "Mul", lo, g.const(0.5))
        hi2 = binary(g, "Mul", hi, g.const(0.5))
        return g.op("Clip", [c, lo2, hi2], shape), [lo, hi, lo2, hi2]
    if source != c and g.shapes[source][1] != shape[1]:
        source = c
    m = g.op("ReduceMean", [source], [1, shape[1], 1, 1], axes=[0, 2, 3], keepdims=1)
    slope = g.op("Sigmoid", [m], g.shapes[m])
    return g.op("PRelu", [c, slope], shape), [m, slope]


def twin_convs(g, x):
    """Two convolutions sharing their weight and bias initializers, one followed by
    foldable layers; a pass that changed the shared data in place would change the
    other."""
    n, c, h, w = g.shapes[x]
    cout = g.rng.randrange(1, 6)
    kernel = g.rng.choice([1, 3])
    weight = g.rand_const([cout, c, kernel, kernel], prefix="w",
                          scale=1.0 / math.sqrt(c * kernel * kernel))
    bias = g.rand_const([cout], -0.5, 0.5, prefix="b") if g.maybe(0.7) else None
    attrs = dict(kernel_shape=[kernel, kernel], pads=[kernel // 2] * 4)
    a = g.op("Conv", [x, weight] + ([bias] if bias else []), [n, cout, h, w], **attrs)
    src = x if g.maybe(0.5) else g.op("Neg", [x], g.shapes[x])
    b = g.op("Conv", [src, weight] + ([bias] if bias else []), [n, cout, h, w], **attrs)
    step = g.rng.choice(["Mul", "Add", "BN", "act"])
    shape = g.shapes[a]
    if step == "BN":
        fa = g.op("BatchNormalization",
                  [a, g.rand_const([cout], 0.5, 1.5), g.rand_const([cout], -0.5, 0.5),
                   g.rand_const([cout], -0.5, 0.5), g.rand_const([cout], 0.2, 2.0)], shape)
    elif step == "act":
        fa, _ = act_single(g, a)
    else:
        fa = binary(g, step, a, g.rand_const([1, cout, 1, 1], 0.5, 1.5))
    y = g.op(g.rng.choice(["Add", "Sub"]), [fa, b], shape)
    return y, [a, b, fa]


IMAGE_BLOCKS = [conv_reads_itself, twin_convs, batch_norm, conv_fold, conv_fold, conv_act, conv_act, conv_act, conv_residual,
                conv_parallel, activation, neutral, power, casts, min_max, same_input,
                unsqueeze_gather, reduce_back, abs_reduce_sum, residual]


# ---- blocks for [N, T, D] or [T, D] tensors

def matmul(g, x):
    """x times a constant matrix (or Gemm for rank 2), then a constant factor or
    divisor and a bias, in random order and shapes."""
    shape = g.shapes[x]
    d = shape[-1]
    k = g.rng.randrange(2, 9)
    if len(shape) == 2 and g.maybe(0.4):
        trans_b = g.rng.choice([0, 1])
        b = g.rand_const([k, d] if trans_b else [d, k], prefix="w", scale=1.0 / math.sqrt(d))
        ins = [x, b]
        if g.maybe(0.5):
            ins.append(g.rand_const(g.rng.choice([[k], [1, k], [shape[0], k]]), -0.5, 0.5))
        y = g.op("Gemm", ins, [shape[0], k], transB=trans_b,
                 alpha=g.exact_or(1.0, 0.5), beta=g.exact_or(1.0, 2.0))
    else:
        b = g.rand_const([d, k], prefix="w", scale=1.0 / math.sqrt(d))
        y = g.op("MatMul", [x, b], shape[:-1] + [k])
    inner = [y]
    for _ in range(g.rng.randrange(0, 3)):
        step = g.rng.choice(["Mul", "Div", "Add", "Add"])
        oshape = g.shapes[y]
        if step == "Add":
            cshape = g.rng.choice([[k], [k], [1, k], [1], list(oshape)])
            c = g.rand_const(cshape, -0.5, 0.5)
        else:
            cshape = g.rng.choice([[], [1], [], [k]])
            c = g.rand_const(cshape, 0.5, 2.0)
        y = binary(g, step, y, c, const_first=step != "Div" and g.maybe(0.3))
        inner.append(y)
    return y, inner[:-1]


def perm_for(g, rank):
    if rank == 2:
        return [1, 0]
    return g.rng.choice([[0, 2, 1], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 1, 0], [2, 0, 1]])


def transpose_matmul(g, x):
    shape = g.shapes[x]
    rank = len(shape)
    form = g.rng.choice(["scores", "a", "b_const"])
    if form == "scores":  # x W1 (x W2)^T, scaled, times x
        d = shape[-1]
        q = g.op("MatMul", [x, g.rand_const([d, d], prefix="w", scale=1.0 / math.sqrt(d))], shape)
        kk = g.op("MatMul", [x, g.rand_const([d, d], prefix="w", scale=1.0 / math.sqrt(d))], shape)
        perm = list(range(rank - 2)) + [rank - 1, rank - 2]
        kt = g.op("Transpose", [kk], [shape[p] for p in perm], perm=perm)
        s_shape = shape[:-1] + [shape[-2]]
        s = g.op("MatMul", [q, kt], s_shape)
        s = binary(g, g.rng.choice(["Mul", "Div"]), s, g.const(g.exact_or(np.float32(
            math.sqrt(d)), 2.0)), const_first=False)
        y = g.op("MatMul", [s, x], shape)
        return y, [q, kk, kt, s]
    perm = perm_for(g, rank)
    t_shape = [shape[p] for p in perm]
    t = g.op("Transpose", [x], t_shape, perm=perm)
    if form == "a":
        k = g.rng.randrange(2, 6)
        w = g.const(g.values([t_shape[-1], k]) / math.sqrt(t_shape[-1]), prefix="w")
        y = g.op("MatMul", [t, w], t_shape[:-1] + [k])
    else:  # the transposed tensor as B: a constant A of matching rows
        m = g.rng.randrange(2, 6)
        a = g.const(g.values([m, t_shape[-2]]) / math.sqrt(t_shape[-2]), prefix="a")
        y = g.op("MatMul", [a, t], t_shape[:-2] + [m, t_shape[-1]])
    inner = [t]
    if g.maybe(0.5):
        inner.append(y)
        y = binary(g, "Mul", y, g.const(round(g.uniform(0.5, 2.0), 3)))
    # Back to a tensor the sequence blocks can read: the same rank, any sizes.
    return y, inner


def layer_norm(g, x):
    shape = g.shapes[x]
    rank = len(shape)
    axes = [-1] if g.maybe(0.85) else g.rng.choice([[rank - 1], [-2], [rank - 2]])
    m = g.op("ReduceMean", [x], reduced(shape, axes, 1), axes=axes, keepdims=1)
    d = g.op("Sub", [x, m], shape)
    if g.maybe(0.7):
        sq = g.op("Pow", [d, g.const(g.exact_or(2.0, 4.0, 0.9) if g.maybe(0.5) else [2.0])], shape)
    else:
        sq = g.op("Mul", [d, d], shape)
    v = g.op("ReduceMean", [sq], reduced(shape, axes, 1), axes=axes, keepdims=1)
    eps_shape = g.rng.choice([[], [1], [], [shape[-1]]])
    eps = g.const(np.full(eps_shape, g.exact_or(1e-5, 1e-3, 0.9), dtype=np.float32))
    ve = g.op("Add", [v, eps], broadcast(g.shapes[v], eps_shape))
    sd = g.op("Sqrt", [ve], g.shapes[ve])
    y = g.op("Div", [g.other_like(d), sd], broadcast(shape, g.shapes[sd]))
    inner = [m, d, sq, v, ve, sd]
    if g.maybe(0.8):
        sshape = g.rng.choice([[shape[-1]], [shape[-1]], [1], list(shape[-2:]), [1, shape[-1]]])
        inner.append(y)
        y = binary(g, "Mul", y, g.rand_const(sshape, 0.5, 1.5))
        if g.maybe(0.8):
            bshape = g.rng.choice([[shape[-1]], [shape[-1]], [1], list(shape[-2:])])
            inner.append(y)
            y = binary(g, "Add", y, g.rand_const(bshape, -0.5, 0.5))
    return y, inner


SEQUENCE_BLOCKS = [matmul, matmul, matmul, transpose_matmul, transpose_matmul, layer_norm,
                   layer_norm, activation, activation, neutral, power, casts, min_max,
                   same_input, unsqueeze_gather, reduce_back, abs_reduce_sum, residual]


def side_reader(g, t):
    """A second reader of t that writes a graph output."""
    if g.types[t] != F32:
        g.output(t)
        return
    op_type = g.rng.choice(["Neg", "Relu", "Sigmoid", "Abs"])
    g.output(g.op(op_type, [t], g.shapes[t]))


def make_model(seed, index):
    rng = random.Random(seed * 1000 + index)
    g = Graph(rng, rng.choice([11, 13, 13, 17]))
    image = index % 2 == 0
    if image:
        shape = [rng.choice([1, 1, 2, 3]), rng.randrange(1, 6), rng.randrange(2, 7),
                 rng.randrange(2, 7)]
        blocks = IMAGE_BLOCKS
    else:
        shape = ([rng.choice([1, 2, 3]), rng.randrange(2, 6), rng.randrange(2, 9)]
                 if rng.random() < 0.6 else [rng.randrange(2, 6), rng.randrange(2, 9)])
        blocks = SEQUENCE_BLOCKS
    x = g.input(shape)
    if rng.random() < 0.5:  # a producing layer in front of the first pattern
        x = g.op(rng.choice(["Neg", "Relu", "Tanh"]), [x], shape)
        g.pool.append(x)
        g.head = x
    for _ in range(rng.randrange(3, 8)):
        block = rng.choice(blocks)
        y, inner = block(g, x)
        inner = [t for t in inner if t in g.shapes and t not in g.inputs]
        if inner and rng.random() < 0.35:
            t = rng.choice(inner)
            if rng.random() < 0.5:
                g.output(t)
            else:
                side_reader(g, t)
        if rng.random() < 0.2:
            g.output(y)
        if rng.random() < 0.15:  # the block's input and result both graph outputs
            g.output(x)
            g.output(y)
        for t in [y] + inner:
            if g.types[t] == F32 and rng.random() < 0.5:
                g.pool.append(t)
        x = y
    g.output(x)
    return g


def kept_models():
    """Models that once showed a fault, kept as they were reduced (name -> Graph)."""
    models = {}
    # Layer normalization written out over rows of tanh values whose variance is
    # small beside their mean's square (row variance 5e-5, mean^2 about 0.5): the
    # fused layer's kernel squared the raw values, and the cancellation cost it 1e-3.
    g = Graph(random.Random(0), 11)
    x = g.op("Tanh", [g.input([3, 2, 3])], [3, 2, 3])
    m = g.op("ReduceMean", [x], [3, 2, 1], axes=[-1], keepdims=1)
    d = g.op("Sub", [x, m], [3, 2, 3])
    sq = g.op("Pow", [d, g.const([2.0])], [3, 2, 3])
    v = g.op("ReduceMean", [sq], [3, 2, 1], axes=[-1], keepdims=1)
    sd = g.op("Sqrt", [g.op("Add", [v, g.const(1e-5)], [3, 2, 1])], [3, 2, 1])
    n = g.op("Div", [d, sd], [3, 2, 3])
    s = g.op("Mul", [n, g.const([0.6371, 0.8581, 0.9548])], [3, 2, 3])
    g.output(g.op("Add", [s, g.const([0.2423, -0.1914, 0.4627])], [3, 2, 3]))
    models["kept_layer_norm_offset_rows"] = g
    return models


def main():
    # --seed, --count and --out make other sets for exploring; the committed set is
    # the default.
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--count", type=int, default=MODEL_COUNT)
    parser.add_argument("--out", default=OUT)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name in os.listdir(args.out):
        if name.startswith("g") and name.endswith(".onnx"):
            os.remove(os.path.join(args.out, name))
    total = 0
    for index in range(args.count):
        path = os.path.join(args.out, "g%02d.onnx" % index)
        make_model(args.seed, index).save(path)
        total += os.path.getsize(path)
    if args.out == OUT:
        for name, g in kept_models().items():
            path = os.path.join(OUT, name + ".onnx")
            g.save(path)
            total += os.path.getsize(path)
    print("%d models, %d bytes" % (args.count, total))


if __name__ == "__main__":
    main()
