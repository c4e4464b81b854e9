#!/usr/bin/python3
"""Per-layer times of one model: nodra (nodra_run --profile) against onnxruntime's own profile.

Both engines run the model of models.py (written by run_models.py into the build
tree, or here when missing) on the same input, pinned with taskset to the same
cores and thread count. nodra's per-layer times are the averages nodra_run
--profile prints; onnxruntime's are the medians of its per-node kernel times over
the timed runs. Layers are matched through the ONNX graph: a name (a layer's output
tensor, or an onnxruntime node, whose name may carry a suffix of its layout pass such
as "_nchwc" or "/MatMulAddFusion") is followed back through the element-wise nodes fused after a
convolution or product (Relu, Clip, ...) to the node that computes, and both sides
are keyed by that node's output, and its shapes (first input and output, from
ONNX shape inference) are shown beside it. The table follows nodra's layer order; the lines
after it give what only one engine ran (onnxruntime's layout reorders, nodra's
layers fused differently) and the times by nodra's layer type.
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import sys
import tempfile

import onnx

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run_models  # noqa: E402  (the model files, the venv and the runners)

# Nodes that follow a computing node without changing which one it is.
FOLLOWERS = {"Relu", "Clip", "LeakyRelu", "Sigmoid", "HardSigmoid", "HardSwish", "Tanh",
             "Elu", "Selu", "Softplus", "PRelu", "BatchNormalization"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(HERE.parents[1] / "build" / "release"),
                   help="release build tree holding examples/nodra_run")
    p.add_argument("--model", default="resnet50", help="a model of models.py")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--cores", default=None,
                   help="taskset cores (default: core 5 for 1 thread, else 0-(threads-1))")
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--iterations", type=int, default=30)
    p.add_argument("--top", type=int, default=0,
                   help="also list the N layers where nodra loses most time")
    return p.parse_args()


class Graph:
    """The ONNX graph's producers, by tensor and by node name."""

    def __init__(self, path):
        graph = onnx.shape_inference.infer_shapes(
            onnx.load(str(path), load_external_data=False)).graph
        self.by_tensor = {}
        self.by_name = {}
        self.dims = {t.name: [d.dim_value if d.HasField("dim_value") else "?"
                              for d in t.type.tensor_type.shape.dim]
                     for t in list(graph.value_info) + list(graph.input) + list(graph.output)}
        self.dims.update({t.name: list(t.dims) for t in graph.initializer})
        for node in graph.node:
            for out in node.output:
                self.by_tensor[out] = node
            if node.name:
                self.by_name[node.name] = node

    def node_of(self, name):
        """The node a name refers to, trying it without its trailing "_..." and "/..."
        parts too (onnxruntime names fused nodes "<node>/MatMulAddFusion",
        "<tensor>_nchwc", "..._token_N", "fused <node>")."""
        if name.startswith("fused "):
            name = name[len("fused "):]
        while name:
            node = self.by_tensor.get(name) or self.by_name.get(name)
            if node is not None:
                return node
            shorter = re.sub(r"[_/][^_/]*$", "", name)
            if shorter == name:
                return None
            name = shorter
        return None

    def key(self, name):
        node = self.node_of(name)
        if node is None:
            return None
        while node.op_type in FOLLOWERS and node.input and node.input[0] in self.by_tensor:
            node = self.by_tensor[node.input[0]]
        return node.output[0]

    def shapes(self, name):
        """"input>output" dims of the computing node a name refers to ("" when unknown)."""
        node = self.node_of(name)
        if node is None:
            return ""
        out = node.output[0]
        while node.op_type in FOLLOWERS and node.input and node.input[0] in self.by_tensor:
            node = self.by_tensor[node.input[0]]
        dims = [self.dims.get(t) for t in (node.input[0] if node.input else "", out)]
        return ">".join("x".join(map(str, d)) if d is not None else "?" for d in dims)


def nodra_layers(exe, cores, threads, model, inp, shape, warmup, iterations):
    text = run_models.nodra_output(exe, cores, threads, model, inp, shape, warmup, iterations,
                                   ["--profile"])
    layers = []
    for line in text.splitlines():
        f = line.split("\t")
        # Layers shown as N/A did not run on their own (shape arithmetic done once).
        if len(f) >= 4 and re.fullmatch(r"\d{3,}", f[0]) and f[3] != "N/A":
            layers.append((f[1], f[2], float(f[3])))
    return layers, run_models.median_ms(text)


def ort_layers(py, cores, threads, model, inp, shape, warmup, iterations):
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "profile.json")
        ms, _, _ = run_models.run_ort(py, cores, threads, model, inp, shape, warmup, iterations,
                                   os.path.join(tmp, "out.raw"), profile)
        with open(profile) as f:
            events = json.load(f)
    times, ops = {}, {}
    for e in events:
        name = e.get("name", "")
        if e.get("cat") == "Node" and name.endswith("_kernel_time"):
            node = name[:-len("_kernel_time")]
            times.setdefault(node, []).append(float(e["dur"]))
            ops[node] = e.get("args", {}).get("op_name", "")
    # The last `iterations` runs of each node are the timed ones.
    nodes = [(n, ops[n], statistics.median(v[-iterations:])) for n, v in times.items()]
    return nodes, ms


def ratio(a, b):
    # onnxruntime reports whole microseconds: a tiny node can take 0.
    return a / b if b > 0 else float("nan")


def short(name, width=58):
    return name if len(name) <= width else "..." + name[-(width - 3):]


def main():
    a = parse_args()
    exe, work, py = run_models.prepare(a.build)
    model, inp, shape = run_models.ensure_model(work, a.model, False)
    cores = a.cores or ("5" if a.threads == 1 else "0-%d" % (a.threads - 1))
    graph = Graph(model)
    load = open("/proc/loadavg").read().split()[:3]
    nodra, nodra_ms = nodra_layers(exe, cores, a.threads, model, inp, shape, a.warmup,
                                   a.iterations)
    ort, ort_ms = ort_layers(py, cores, a.threads, model, inp, shape, a.warmup, a.iterations)
    ort_by_key, ort_only = {}, []
    for name, op, t in ort:
        k = graph.key(name)
        if k is None:
            ort_only.append((name, op, t))
        else:
            ort_by_key.setdefault(k, []).append((name, op, t))

    print("%s, %d thread(s) on cores %s, %d warm-up + %d timed runs; load before %s, after %s"
          % (a.model, a.threads, cores, a.warmup, a.iterations, " ".join(load),
             " ".join(open("/proc/loadavg").read().split()[:3])))
    print("prediction median: nodra %.3f ms, onnxruntime %.3f ms (profiled runs)"
          % (nodra_ms, ort_ms))
    print("%-58s %-28s %-26s %9s %9s %6s %8s" % ("layer (nodra)", "type", "shape", "nodra us",
                                                  "ort us", "ratio", "diff us"))
    matched = set()
    nodra_only = []
    rows = []
    by_type = {}
    for name, kind, t in nodra:
        k = graph.key(name)
        entry = by_type.setdefault(kind.split("/")[0], [0, 0.0, 0.0])
        entry[0] += 1
        entry[1] += t
        if k is None or k not in ort_by_key or k in matched:
            nodra_only.append((name, kind, t))
            continue
        matched.add(k)
        o = sum(x[2] for x in ort_by_key[k])
        entry[2] += o
        rows.append((name, kind, t, o))
        print("%-58s %-28s %-26s %9.0f %9.0f %6.2f %8.0f" % (
            short(name), kind[:28], graph.shapes(name)[:26], t, o, ratio(t, o), t - o))
    unclaimed = [x for k, v in ort_by_key.items() if k not in matched for x in v] + ort_only
    tn, to = sum(r[2] for r in rows), sum(r[3] for r in rows)
    print("%-58s %-28s %-26s %9.0f %9.0f %6.2f %8.0f" % ("matched layers", "", "", tn, to,
                                                      ratio(tn, to), tn - to))
    print("nodra only: %d layers, %.0f us (%s)" % (
        len(nodra_only), sum(x[2] for x in nodra_only),
        ", ".join("%s %.0f" % (short(n, 40), t) for n, _, t in nodra_only[:6])))
    print("onnxruntime only: %d nodes, %.0f us (%s)" % (
        len(unclaimed), sum(x[2] for x in unclaimed),
        ", ".join("%s %s %.0f" % (op, short(n, 40), t)
                  for n, op, t in sorted(unclaimed, key=lambda x: -x[2])[:6])))
    print("by nodra layer type (matched onnxruntime time beside it):")
    for kind, (n, t, o) in sorted(by_type.items(), key=lambda x: -x[1][1]):
        print("  %-20s %4d layers %9.0f us   ort %9.0f us" % (kind, n, t, o))
    if a.top > 0:
        print("where nodra loses most:")
        for name, kind, t, o in sorted(rows, key=lambda r: r[3] - r[2])[:a.top]:
            print("  %8.0f us  %s (%s, %s; nodra %.0f, ort %.0f)" % (
                t - o, short(name), kind, graph.shapes(name), t, o))


if __name__ == "__main__":
    main()
