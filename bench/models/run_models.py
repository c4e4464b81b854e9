#!/usr/bin/python3
"""Side-by-side model benchmark: nodra (through nodra_run) against onnxruntime and OpenVINO.

Generates the models of models.py as ONNX into the build tree (Debian's
python3-torch; the log-mel front ends of log_mel.py with python3-onnx), creates a
virtual environment with pip's onnxruntime and openvino (for this benchmark only),
then times the engines on the same input, pinned to the same cores with the same
thread count. The engines run interleaved, round by round, each round a fresh
process with its own warm-up; a round reports the median of its timed predictions
and the table shows the median over rounds and, beside it, the best round of each
(the one least disturbed by other load). 'best peer' is nodra's median over the
faster of the two peers' medians, and its geometric mean over the models closes
the table. OpenVINO runs its CPU plug-in in f32 with INFERENCE_NUM_THREADS = the
thread count and the latency hint (ov_worker.py); --no-openvino leaves it out, and
so does a venv where pip cannot install it (the run says so). Outputs are compared
with onnxruntime's (max abs error; OpenVINO's beside it). Each round also gives
each engine's resident memory as the worker reads it from /proc/self/status at
its end: VmHWM, the peak (and VmRSS after open and after the first prediction), of
nodra_run --memory, or of the worker, the python with its interpreter, numpy and
the runtime loaded. Nothing is subtracted: code, mapped model file and heap
alike. (The child's ru_maxrss would not do: it keeps the high-water mark of the
harness process the worker was forked from.)

One thread is timed twice: pinned to --one-core, and on the whole --all-cores
set the N-thread runs get ("1 thr (all cores)"). The speed-ups of N threads are
given against both: the pinned one mixes placement (a thread free to migrate
across the set, caches left cold) into the ratio, the all-cores one compares
runs with the same placement freedom and differs only in the thread count.
"""

import argparse
import math
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(HERE.parents[1] / "build" / "release"),
                   help="release build tree holding examples/nodra_run")
    p.add_argument("--models", default="resnet50,mobilenet_v2,vgg_block,encoder_layer,"
                   "audio_conv1d,long_conv1d,shufflenet_v2,wake_word,small_gemm,small_conv1d,"
                   "mobilenet_v3_small,efficientnet_b0,densenet121,large_kernel_block,video_conv3d,"
                   "log_mel_1s,log_mel_30s,mobilenet_v3_large,regnet_y_400mf,bert_base,minilm,"
                   "vit_block,vad_lstm,vad_lstm_if,ocr_rec")
    p.add_argument("--one-core", default="5", help="core for the 1-thread runs")
    p.add_argument("--all-cores", default="2-7",
                   help="cores for the runs with more than one thread")
    p.add_argument("--threads", default="1,2,4,8",
                   help="thread counts, comma separated; 'all' is the number of --all-cores")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--warmup", type=int, default=2)
    # After the first prediction (the one that plans the network, mostly on one
    # thread) the next few on 8 threads ran slower while the processors that had
    # sat idle came up to speed: ResNet-50 on cores 0-7 (a virtual machine, load
    # 0.4-1.3) took 16.2-20.0 ms in the second prediction of a process and
    # 14.3-15 from the tenth on where nothing else disturbed it, and runs timed
    # after 2 warm-up predictions took 1.02 times (median of 16 interleaved
    # pairs, up to 1.27) those timed after 40. One thread is not affected (83.5
    # ms in the second prediction, 82.5-83.2 after).
    p.add_argument("--warmup-time", type=int, default=300,
                   help="ms of further warm-up predictions after the first (both engines)")
    p.add_argument("--iterations", type=int, default=10, help="timed predictions per round")
    p.add_argument("--regenerate", action="store_true", help="write the ONNX files again")
    p.add_argument("--memory-mode", type=int, default=None,
                   help="nodra_run --memory-mode (nodraSetMemoryMode bits; default: not set)")
    p.add_argument("--no-openvino", action="store_true",
                   help="time onnxruntime only (no openvino in the venv)")
    return p.parse_args()


def core_count(cores):
    n = 0
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def ensure_venv(work):
    venv = work / "ortvenv"
    py = venv / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    if subprocess.run([str(py), "-c", "import onnxruntime, numpy"],
                      capture_output=True).returncode != 0:
        subprocess.run([str(py), "-m", "pip", "install", "--quiet", "onnxruntime", "numpy"],
                       check=True)
    return py


def ensure_openvino(py):
    """True when the venv's python imports openvino, installing it with pip if needed."""
    check = [str(py), "-c", "import openvino"]
    if subprocess.run(check, capture_output=True).returncode == 0:
        return True
    pip = subprocess.run([str(py), "-m", "pip", "install", "--quiet", "openvino"],
                         capture_output=True, text=True)
    if pip.returncode == 0 and subprocess.run(check, capture_output=True).returncode == 0:
        return True
    print("openvino could not be installed in %s (pip: %s); timing onnxruntime only "
          "(--no-openvino skips this attempt)" % (
              py.parents[1], (pip.stderr.strip().splitlines() or ["no message"])[-1]))
    return False


def ensure_model(work, name, regenerate):
    path = work / (name + ".onnx")
    sys.path.insert(0, str(HERE))
    import models  # torch is needed only to write the files
    shape = models.input_shape(name)
    if regenerate or not path.exists():
        models.export(name, str(path))
    inp = work / (name + ".input.raw")
    if regenerate or not inp.exists():
        rng = np.random.default_rng(41)
        rng.standard_normal(shape, dtype=np.float32).tofile(inp)
    return path, inp, shape


def resident_mb(text):
    """(after open, after the first prediction, peak) MB a worker printed; NaN when absent."""
    m = re.search(r"resident memory \[MB\]: after open ([-0-9.]+)\s+after the first "
                  r"prediction ([-0-9.]+)\s+peak ([-0-9.]+)", text)
    return tuple(float(v) for v in m.groups()) if m else (float("nan"),) * 3


def nodra_output(exe, cores, threads, model, inp, shape, warmup, iterations, extra=(),
                 warmup_ms=0):
    """nodra_run's printed output for the model, pinned to `cores`; extra: more options."""
    cmd = ["taskset", "-c", cores, str(exe), str(model), "--input", "input=" + str(inp),
           "--shape", "input=" + ",".join(map(str, shape)), "--threads", str(threads),
           "--warmup", str(warmup), "--warmup-time", str(warmup_ms),
           "--iterations", str(iterations), "--top", "1"] + list(extra)
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("nodra_run failed:\n" + out.stdout + out.stderr)
    return out.stdout


def median_ms(text):
    """The median time of a prediction that nodra_run printed, in ms."""
    m = re.search(r"median ([0-9.]+)", text)
    return float(m.group(1)) if m else float("nan")


def run_nodra(exe, cores, threads, model, inp, shape, warmup, iterations, outdir,
              memory_mode=None, warmup_ms=0):
    extra = ["--output", str(outdir), "--memory"]
    if memory_mode is not None:
        extra += ["--memory-mode", str(memory_mode)]
    text = nodra_output(exe, cores, threads, model, inp, shape, warmup, iterations, extra,
                        warmup_ms)
    return median_ms(text), np.fromfile(outdir / "output.raw", dtype=np.float32), \
        resident_mb(text)


def prepare(build_dir):
    """nodra_run of the release tree, the benchmark's work folder in it and the venv's python."""
    build = pathlib.Path(build_dir).resolve()
    exe = build / "examples" / "nodra_run"
    if not exe.exists():
        sys.exit("no %s: build the release tree first (tools/build.sh)" % exe)
    work = build / "bench-models"
    work.mkdir(parents=True, exist_ok=True)
    return exe, work, ensure_venv(work)


def run_worker(py, worker, cores, threads, model, inp, shape, warmup, iterations, outfile,
               profile=None, warmup_ms=0):
    """A peer's median ms, output and resident MB (after open, after the first
    prediction, peak), timed by `worker` (ort_worker.py, ov_worker.py) in the venv."""
    env = dict(os.environ)
    # The venv's numpy has its own BLAS; these overrides only slow it down.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    cmd = ["taskset", "-c", cores, str(py), str(HERE / worker), str(model), str(inp),
           ",".join(map(str, shape)), str(threads), "%d:%d" % (warmup, warmup_ms),
           str(iterations), str(outfile)]
    if profile is not None:
        cmd.append(str(profile))
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (worker, out.stdout, out.stderr))
    return float(out.stdout.split()[-1]), np.fromfile(outfile, dtype=np.float32), \
        resident_mb(out.stdout)


def run_ort(py, cores, threads, model, inp, shape, warmup, iterations, outfile, profile=None,
            warmup_ms=0):
    """onnxruntime's run_worker; with `profile` (a path) its own profile goes there."""
    return run_worker(py, "ort_worker.py", cores, threads, model, inp, shape, warmup,
                      iterations, outfile, profile, warmup_ms)


def run_ov(py, cores, threads, model, inp, shape, warmup, iterations, outfile, warmup_ms=0):
    return run_worker(py, "ov_worker.py", cores, threads, model, inp, shape, warmup,
                      iterations, outfile, None, warmup_ms)


def geomean(values):
    values = [v for v in values if v == v and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


ALL_CORES_1 = "1 (all)"


def print_summary(summary, settings):
    """nodra's medians per thread count, and N-thread speed-ups against both 1-thread runs."""
    labels = [label for label, _, _ in settings]
    many = [label for label, _, n in settings if n > 1]
    names = ["%s thr" % label if label != ALL_CORES_1 else "1 thr (all cores)"
             for label in labels]
    print()
    print("nodra ms (median over rounds); N/1 speed-up against the pinned 1-thread run "
          "and, after the slash, against the 1-thread run on all cores")
    print("%-18s " % "model" + " ".join("%18s" % n for n in names) + "   " +
          " ".join("%13s" % ("%s/1" % label) for label in many))
    for name, medians, base, base_all in summary:
        print("%-18s " % name + " ".join("%18.3f" % medians[label] for label in labels) +
              "   " + " ".join("%13s" % ("%.2f / %.2f" % (base / medians[label],
                                                          base_all / medians[label]))
                              for label in many))


def main():
    a = parse_args()
    exe, work, py = prepare(a.build)
    # (label, cores, threads); the 1-thread run on all cores follows the pinned one.
    settings = []
    for t in a.threads.split(","):
        n = core_count(a.all_cores) if t == "all" else int(t)
        settings.append((str(n), a.one_core if n == 1 else a.all_cores, n))
        if n == 1:
            settings.append((ALL_CORES_1, a.all_cores, 1))
    pinned = next((label for label, _, n in settings if n == 1 and label != ALL_CORES_1), None)
    try:
        load = open("/proc/loadavg").read().split()[:3]
    except OSError:
        load = ["?"]
    print("load average before: %s; %d rounds x (%d warm-up and %d ms more + %d timed) per "
          "engine; 1 thread on core %s and on cores %s (%s), more on cores %s" % (
              " ".join(load), a.rounds, a.warmup, a.warmup_time, a.iterations, a.one_core,
              a.all_cores, ALL_CORES_1, a.all_cores))
    print("nodra's speed-up over 1 thread: 'vs 1 thr' against the run pinned to core %s, "
          "'vs 1 all' against the 1-thread run on cores %s (same placement freedom as the "
          "N-thread runs)" % (a.one_core, a.all_cores))
    print("peak MB: the worker's VmHWM, the highest of the rounds; 'tol': every output "
          "within 1e-4 x max(1, |onnxruntime's|) of onnxruntime's; nodra memory mode %s" % (
              "not set" if a.memory_mode is None else a.memory_mode))
    peers = [("ort", run_ort)]
    if not a.no_openvino and ensure_openvino(py):
        peers.append(("ov", run_ov))
    else:
        print("OpenVINO left out: its columns show nan")
    header = ("%-18s %-8s %9s %9s %9s %6s %6s %6s   %6s %6s %8s %8s %10s %10s %4s   %8s %8s "
              "%8s %6s" % ("model", "threads", "nodra ms", "ort ms", "ov ms", "/ort", "/ov",
                           "/best", "best/o", "best/v", "vs 1 thr", "vs 1 all", "ort err",
                           "max |out|", "tol", "nodra MB", "ort MB", "ov MB", "/ort"))
    nan = float("nan")
    rows = []
    memory = []
    summary = []
    ratios = {label: [] for label, _, _ in settings}
    for name in a.models.split(","):
        model, inp, shape = ensure_model(work, name, a.regenerate)
        # per setting: engine -> times, resident MB triples, last output
        times = {label: {} for label, _, _ in settings}
        peaks = {label: {} for label, _, _ in settings}
        outputs = {label: {} for label, _, _ in settings}
        failed = set()
        # Outputs go to files of this process: runs started side by side in one build
        # tree would otherwise compare each other's outputs.
        tag = os.getpid()
        for _ in range(a.rounds):
            for label, cores, threads in settings:
                t, y, mb = run_nodra(exe, cores, threads, model, inp, shape, a.warmup,
                                     a.iterations, work / ("out-nodra-%d" % tag),
                                     a.memory_mode, a.warmup_time)
                runs = [("nodra", t, y, mb)]
                for peer, run in peers:
                    if peer in failed:
                        continue
                    try:
                        runs.append((peer,) + run(py, cores, threads, model, inp, shape,
                                                  a.warmup, a.iterations,
                                                  work / ("out-%s-%d.raw" % (peer, tag)),
                                                  warmup_ms=a.warmup_time))
                    except RuntimeError as e:
                        if peer == "ort":
                            raise
                        # OpenVINO lacks some operators (MelWeightMatrix): the model
                        # is compared with onnxruntime alone.
                        failed.add(peer)
                        lines = [x for x in str(e).splitlines() if x.strip()]
                        print("%s: %s cannot run it (%s)" % (name, peer, lines[-1][:100]),
                              flush=True)
                for engine, t, y, mb in runs:
                    times[label].setdefault(engine, []).append(t)
                    peaks[label].setdefault(engine, []).append(mb)
                    outputs[label][engine] = y
        shutil.rmtree(work / ("out-nodra-%d" % tag), ignore_errors=True)
        for peer, _ in peers:
            (work / ("out-%s-%d.raw" % (peer, tag))).unlink(missing_ok=True)
        med = {label: {e: statistics.median(v) for e, v in times[label].items()}
               for label, _, _ in settings}
        base = med[pinned]["nodra"] if pinned else nan
        base_all = med[ALL_CORES_1]["nodra"] if pinned else nan
        summary.append((name, {label: med[label]["nodra"] for label, _, _ in settings}, base,
                        base_all))
        for label, _, _ in settings:
            y_nodra, y_ort = outputs[label]["nodra"], outputs[label]["ort"]
            y_ov = outputs[label].get("ov")
            n, o, v = (med[label].get(e, nan) for e in ("nodra", "ort", "ov"))
            same = y_nodra.shape == y_ort.shape
            err = float(np.max(np.abs(y_nodra - y_ort))) if same else nan
            tol = same and bool(np.all(np.abs(y_nodra - y_ort) <=
                                       1e-4 * np.maximum(1.0, np.abs(y_ort))))
            best = min(o, v) if v == v else o
            ratios[label].append((n / o, n / v, n / best))
            nb, ob = min(times[label]["nodra"]), min(times[label]["ort"])
            vb = min(times[label]["ov"]) if "ov" in times[label] else nan
            top = {e: max(p[2] for p in peaks[label][e]) for e in peaks[label]}
            nm, om, vm = top["nodra"], top["ort"], top.get("ov", nan)

            def mid(engine, i):
                return statistics.median(p[i] for p in peaks[label][engine]) \
                    if engine in peaks[label] else nan

            memory.append("%-18s %-8s %9.1f %9.1f %9.1f   %9.1f %9.1f %9.1f   %9.1f %9.1f %9.1f"
                          "   %6.2f %6.2f" % (name, label, mid("nodra", 0), mid("nodra", 1), nm,
                                              mid("ort", 0), mid("ort", 1), om, mid("ov", 0),
                                              mid("ov", 1), vm, nm / om, nm / vm))
            ov_err = ""
            if y_ov is not None and y_ov.shape == y_ort.shape:
                ov_err = "  (ov err %.3g)" % float(np.max(np.abs(y_ov - y_ort)))
            row = ("%-18s %-8s %9.3f %9.3f %9.3f %6.2f %6.2f %6.2f   %6.2f %6.2f %8.2f %8.2f "
                   "%10.3g %10.3g %4s   %8.1f %8.1f %8.1f %6.2f%s" % (
                       name, label, n, o, v, n / o, n / v, n / best, nb / ob, nb / vb,
                       base / n, base_all / n, err, float(np.max(np.abs(y_ort))),
                       "ok" if tol else "NO", nm, om, vm, nm / om, ov_err))
            rows.append(row)
            print(row, flush=True)
    print()
    print("ms: medians over rounds; /ort, /ov, /best: nodra over onnxruntime, OpenVINO and "
          "the faster of the two; best/o, best/v: the same of the best rounds")
    print(header)
    for row in rows:
        print(row)
    print("geometric mean over %d models:" % len(summary))
    for label, _, _ in settings:
        print("  %-8s nodra/ort %.3f  nodra/ov %.3f  nodra/best peer %.3f" % (
            (label,) + tuple(geomean(r[i] for r in ratios[label]) for i in range(3))))
    print_summary(summary, settings)
    print()
    print("resident MB (VmRSS after open and after the first prediction: median over rounds; "
          "peak VmHWM: highest)")
    print("%-18s %-8s %9s %9s %9s   %9s %9s %9s   %9s %9s %9s   %6s %6s" % (
        "model", "threads", "nodra open", "1st", "peak", "ort open", "1st", "peak", "ov open",
        "1st", "peak", "/ort", "/ov"))
    for row in memory:
        print(row)
    try:
        print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    except OSError:
        pass


if __name__ == "__main__":
    main()
