#!/usr/bin/python3
"""Writes the LSTM models that tests/core/graph/layer/lstm_fixtures_test.cpp reads, under
tests/data/onnx/lstm/, each with a text file of its graph inputs and expected outputs:

    <name>.onnx   one LSTM node (opset 14), X [T, N, I] with T <= 5, I, H <= 8
    <name>.txt    one line per tensor: "input" or "output", its name, its ONNX data type,
                  its rank, its dims, then its values (9 significant digits)

torch_*: torch.nn.LSTM exported to ONNX (forward or bidirectional, batch 1 or 5, initial
h and c as inputs); the expected outputs are torch's own (y, h_n, c_n).
torch_last_hidden_only: a module returning only torch's h_n, its unused outputs left out
as graph optimisers do, so that the node leaves out sequence_lens and Y together.
The rest are built with onnx.helper for what torch does not export: reverse alone,
sequence_lens [T, 2] (the shorter entry's tail must stay zero), clip 0.5, input_forget 1,
peepholes, initial h and c, and nodes that request only Y_h or only Y_c (these give
sequence_lens, full length unless stated). Their expected
outputs come from lstm_reference below, a plain float64 implementation of the operator's
equations (gate order i, o, f, c; peepholes i, o, f; clip applied to the activation
inputs; input_forget couples f = 1 - i). The torch models are checked against it too.

Run it again after changing it; the outputs are committed. Needs Debian's python3-torch,
python3-onnx and python3-numpy (/usr/bin/python3)."""

import io
import os

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "lstm")
OPSET = 14
PRODUCER = "nodra tools/make_lstm_fixtures.py"


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm_reference(x, w, r, b=None, seq_lens=None, h0=None, c0=None, p=None,
                   direction="forward", clip=0.0, input_forget=0):
    """float64 LSTM; returns Y [T, D, N, H], Y_h [D, N, H], Y_c [D, N, H]."""
    x, w, r = (np.asarray(a, np.float64) for a in (x, w, r))
    steps, batch, _ = x.shape
    dirs, four_h, _ = w.shape
    hidden = four_h // 4
    b = np.zeros((dirs, 8 * hidden)) if b is None else np.asarray(b, np.float64)
    p = np.zeros((dirs, 3 * hidden)) if p is None else np.asarray(p, np.float64)
    h0 = np.zeros((dirs, batch, hidden)) if h0 is None else np.asarray(h0, np.float64)
    c0 = np.zeros((dirs, batch, hidden)) if c0 is None else np.asarray(c0, np.float64)
    seq_lens = [steps] * batch if seq_lens is None else list(seq_lens)
    y = np.zeros((steps, dirs, batch, hidden))
    y_h = np.zeros((dirs, batch, hidden))
    y_c = np.zeros((dirs, batch, hidden))

    def clipped(v):
        return np.clip(v, -clip, clip) if clip > 0 else v

    for d in range(dirs):
        backwards = direction == "reverse" or (direction == "bidirectional" and d == 1)
        bias = b[d, :4 * hidden] + b[d, 4 * hidden:]
        pi, po, pf = p[d, :hidden], p[d, hidden:2 * hidden], p[d, 2 * hidden:]
        for n in range(batch):
            h, c = h0[d, n].copy(), c0[d, n].copy()
            order = range(seq_lens[n])
            for t in (reversed(order) if backwards else order):
                gates = w[d] @ x[t, n] + r[d] @ h + bias
                gi, go, gf, gc = np.split(gates, 4)
                i = sigmoid(clipped(gi + pi * c))
                f = 1.0 - i if input_forget else sigmoid(clipped(gf + pf * c))
                c = f * c + i * np.tanh(clipped(gc))
                o = sigmoid(clipped(go + po * c))
                h = o * np.tanh(c)
                y[t, d, n] = h
            y_h[d, n], y_c[d, n] = h, c
    return y, y_h, y_c


def write_text(name, inputs, outputs):
    with open(os.path.join(OUT, name + ".txt"), "w") as out:
        for key, tensors in (("input", inputs), ("output", outputs)):
            for tensor_name, values in tensors:
                values = np.asarray(values)
                dtype = TensorProto.INT32 if values.dtype.kind in "iu" else TensorProto.FLOAT
                if dtype == TensorProto.FLOAT:
                    values = values.astype(np.float32)
                fields = [key, tensor_name, str(dtype), str(values.ndim)]
                fields += [str(v) for v in values.shape]
                fields += ["%.9g" % v for v in values.ravel()]
                out.write(" ".join(fields) + "\n")


def torch_case(name, batch, bidirectional, rng):
    steps, inputs, hidden = 4, 5, 6
    dirs = 2 if bidirectional else 1
    torch.manual_seed(int(rng.integers(1 << 30)))
    module = torch.nn.LSTM(inputs, hidden, bidirectional=bidirectional).eval()
    x = torch.from_numpy(rng.uniform(-1.5, 1.5, (steps, batch, inputs)).astype(np.float32))
    h0 = torch.from_numpy(rng.uniform(-1, 1, (dirs, batch, hidden)).astype(np.float32))
    c0 = torch.from_numpy(rng.uniform(-1, 1, (dirs, batch, hidden)).astype(np.float32))
    buffer = io.BytesIO()
    torch.onnx.export(module, (x, (h0, c0)), buffer, input_names=["x", "h0", "c0"],
                      output_names=["y", "h_n", "c_n"], opset_version=OPSET,
                      do_constant_folding=True)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = PRODUCER
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    with torch.no_grad():
        y, (h_n, c_n) = module(x, (h0, c0))

    # The same weights through the float64 equations (torch's gate order is i, f, g, o).
    def reorder(m):
        i, f, g, o = np.split(m.detach().numpy().astype(np.float64), 4)
        return np.concatenate([i, o, f, g])

    sfx = ["", "_reverse"][:dirs]
    w = np.stack([reorder(getattr(module, "weight_ih_l0" + s)) for s in sfx])
    r = np.stack([reorder(getattr(module, "weight_hh_l0" + s)) for s in sfx])
    b = np.stack([np.concatenate([reorder(getattr(module, "bias_ih_l0" + s)),
                                  reorder(getattr(module, "bias_hh_l0" + s))]) for s in sfx])
    ref_y, ref_h, ref_c = lstm_reference(x.numpy(), w, r, b, h0=h0.numpy(), c0=c0.numpy(),
                                         direction="bidirectional" if bidirectional else
                                         "forward")
    # torch's y is [T, N, D * H]: the directions side by side.
    ref_y = ref_y.transpose(0, 2, 1, 3).reshape(steps, batch, dirs * hidden)
    for got, want in ((y, ref_y), (h_n, ref_h), (c_n, ref_c)):
        assert np.allclose(got.numpy(), want, atol=1e-5), name
    write_text(name, [("x", x.numpy()), ("h0", h0.numpy()), ("c0", c0.numpy())],
               [("y", y.numpy()), ("h_n", h_n.numpy()), ("c_n", c_n.numpy())])


def built_case(name, rng, batch=5, direction="forward", seq_lens=None, clip=0.0,
               input_forget=0, peepholes=False, initial=True, outputs=("Y", "Y_h", "Y_c"),
               steps=4, inputs=3, hidden=5):
    """One LSTM node: X, sequence_lens, initial_h, initial_c are graph inputs; W, R, B, P
    are initializers."""
    dirs = 2 if direction == "bidirectional" else 1
    f32 = np.float32
    if "Y" not in outputs:
        # An omitted output and an omitted input in one node read as an in-place name
        # mixed with ordinary ones, which the graph builder refuses: a node that leaves
        # Y out names every optional input before initial_c.
        assert initial
        seq_lens = [steps] * batch if seq_lens is None else seq_lens
    x = rng.uniform(-1.5, 1.5, (steps, batch, inputs)).astype(f32)
    w = rng.uniform(-1, 1, (dirs, 4 * hidden, inputs)).astype(f32)
    r = rng.uniform(-1, 1, (dirs, 4 * hidden, hidden)).astype(f32)
    b = rng.uniform(-0.5, 0.5, (dirs, 8 * hidden)).astype(f32)
    p = rng.uniform(-1, 1, (dirs, 3 * hidden)).astype(f32) if peepholes else None
    h0 = rng.uniform(-1, 1, (dirs, batch, hidden)).astype(f32) if initial else None
    c0 = rng.uniform(-1, 1, (dirs, batch, hidden)).astype(f32) if initial else None
    lens = None if seq_lens is None else np.asarray(seq_lens, np.int32)

    graph_inputs = [("X", x)]
    node_inputs = ["X", "W", "R", "B"]
    initializers = [numpy_helper.from_array(w, "W"), numpy_helper.from_array(r, "R"),
                    numpy_helper.from_array(b, "B")]
    node_inputs.append("sequence_lens" if lens is not None else "")
    if lens is not None:
        graph_inputs.append(("sequence_lens", lens))
    node_inputs += ["initial_h", "initial_c"] if initial else ["", ""]
    if initial:
        graph_inputs += [("initial_h", h0), ("initial_c", c0)]
    if peepholes:
        node_inputs.append("P")
        initializers.append(numpy_helper.from_array(p, "P"))
    while node_inputs[-1] == "":
        node_inputs.pop()

    names = ("Y", "Y_h", "Y_c")
    node_outputs = [n if n in outputs else "" for n in names]
    while node_outputs[-1] == "":
        node_outputs.pop()
    attributes = {"hidden_size": hidden, "direction": direction}
    if clip > 0:
        attributes["clip"] = clip
    if input_forget:
        attributes["input_forget"] = input_forget
    node = helper.make_node("LSTM", node_inputs, node_outputs, **attributes)

    y, y_h, y_c = lstm_reference(x, w, r, b, lens, h0, c0, p, direction,
                                 float(f32(clip)), input_forget)
    results = {"Y": y, "Y_h": y_h, "Y_c": y_c}

    def info(tensor_name, values):
        dtype = TensorProto.INT32 if values.dtype.kind in "iu" else TensorProto.FLOAT
        return helper.make_tensor_value_info(tensor_name, dtype, list(values.shape))

    graph = helper.make_graph([node], name, [info(n, v) for n, v in graph_inputs],
                              [info(n, results[n]) for n in outputs], initializer=initializers)
    model = helper.make_model(graph, producer_name=PRODUCER,
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    write_text(name, graph_inputs, [(n, results[n]) for n in outputs])


def torch_last_hidden_case(name, rng):
    """torch.nn.LSTM exported by a module that returns only the last hidden state and
    takes no initial state: the node leaves out sequence_lens and Y together."""
    steps, batch, inputs, hidden = 4, 3, 5, 6
    torch.manual_seed(int(rng.integers(1 << 30)))
    lstm = torch.nn.LSTM(inputs, hidden).eval()

    class LastHidden(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lstm = lstm

        def forward(self, x):
            return self.lstm(x)[1][0]

    x = torch.from_numpy(rng.uniform(-1.5, 1.5, (steps, batch, inputs)).astype(np.float32))
    buffer = io.BytesIO()
    torch.onnx.export(LastHidden().eval(), (x,), buffer, input_names=["x"],
                      output_names=["h_n"], opset_version=OPSET, do_constant_folding=True)
    model = onnx.load_from_string(buffer.getvalue())
    node = next(n for n in model.graph.node if n.op_type == "LSTM")
    # torch names every output; graph optimisers and other exporters leave the unused
    # ones out, as here.
    read = {name for n in model.graph.node for name in n.input}
    read |= {o.name for o in model.graph.output}
    for i, output in enumerate(node.output):
        if output not in read:
            node.output[i] = ""
    assert node.output[0] == "" and node.input[4] == "", node
    model.producer_name = PRODUCER
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    with torch.no_grad():
        h_n = lstm(x)[1][0]
    write_text(name, [("x", x.numpy())], [("h_n", h_n.numpy())])


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(54)
    for bidirectional in (False, True):
        for batch in (1, 5):
            torch_case("torch_%s_b%d" % ("bidirectional" if bidirectional else "forward",
                                         batch), batch, bidirectional, rng)
    for direction in ("forward", "reverse", "bidirectional"):
        for batch in (1, 5):
            built_case("%s_b%d" % (direction, batch), rng, batch=batch, direction=direction)
        # Batch entry 1 stops after two steps: its later Y rows stay zero and its Y_h,
        # Y_c are those of step 2 (reverse: of the first two steps, run backwards).
        built_case("%s_seq_lens" % direction, rng, batch=2, direction=direction,
                   seq_lens=[4, 2])
    built_case("clip", rng, direction="bidirectional", clip=0.5)
    built_case("input_forget", rng, direction="bidirectional", input_forget=1)
    built_case("peepholes", rng, direction="bidirectional", peepholes=True)
    built_case("no_initial_state", rng, direction="reverse", peepholes=True, initial=False)
    built_case("everything", rng, batch=2, direction="bidirectional", seq_lens=[4, 2],
               clip=0.5, input_forget=1, peepholes=True, steps=5, inputs=8, hidden=8)
    built_case("only_y_h", rng, direction="bidirectional", peepholes=True, outputs=("Y_h",))
    built_case("only_y_c", rng, direction="bidirectional", peepholes=True, outputs=("Y_c",))
    built_case("only_y_h_seq_lens", rng, batch=2, direction="reverse", seq_lens=[4, 2],
               clip=0.5, outputs=("Y_h",))
    torch_last_hidden_case("torch_last_hidden_only", rng)


if __name__ == "__main__":
    main()
