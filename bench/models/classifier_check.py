"""The image classifier on trained weights, beside onnxruntime: a check, not a timing.

timm/resnet18.a1_in1k (ImageNet-1k) is fetched from the model hub into the
benchmark's virtual environment (huggingface_hub, safetensors), loaded into
torchvision's resnet18 (the same tensor names) with Debian's torch and exported to
ONNX. nodra's classifier (RGB, planar, standardised range) runs on Debian's
chelsea.png (python3-skimage: a cat); onnxruntime runs the same network on the image
converted by nodraFormatConvert. The check passes when nodra's top 5 holds a cat
class (281-285) and equals onnxruntime's top 5.

    /usr/bin/python3 bench/models/classifier_check.py [--build build/release]
"""

import argparse
import ctypes
import json
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run_models  # noqa: E402  (the virtual environment)

MODEL = "timm/resnet18.a1_in1k"
IMAGE = pathlib.Path("/usr/lib/python3/dist-packages/skimage/data/chelsea.png")
CATS = range(281, 286)
SIZE = 224

FETCH = """
import sys
import numpy as np
from huggingface_hub import hf_hub_download
from safetensors.numpy import load_file
weights = load_file(hf_hub_download(sys.argv[1], "model.safetensors"))
np.savez(sys.argv[2], **weights)
"""

ORT = """
import json, sys
import numpy as np
import onnxruntime as ort
x = np.fromfile(sys.argv[2], dtype=np.float32).reshape(1, 3, %d, %d)
s = ort.InferenceSession(sys.argv[1], providers=["CPUExecutionProvider"])
y = s.run(None, {s.get_inputs()[0].name: x})[0].reshape(-1)
print(json.dumps([float(v) for v in y]))
""" % (SIZE, SIZE)


class ClassifierClass(ctypes.Structure):
    _fields_ = [("category", ctypes.c_uint32), ("prob", ctypes.c_float)]


def export(work):
    """The ONNX file of the trained network, written once."""
    path = work / "resnet18_a1_in1k.onnx"
    if path.exists():
        return path
    py = run_models.ensure_venv(work)
    subprocess.run([str(py), "-m", "pip", "install", "--quiet", "huggingface_hub", "safetensors"],
                   check=True)
    npz = work / "resnet18_a1_in1k.npz"
    subprocess.run([str(py), "-c", FETCH, MODEL, str(npz)], check=True)
    import torch
    import torchvision
    net = torchvision.models.resnet18()
    state = {k: torch.from_numpy(v) for k, v in np.load(npz).items()}
    net.load_state_dict(state, strict=True)
    net.eval()
    torch.onnx.export(net, torch.zeros(1, 3, SIZE, SIZE), str(path), opset_version=13,
                      input_names=["input"], output_names=["logits"])
    return path


def check(lib, status, what):
    if status != 0:
        raise RuntimeError("%s failed with status %d" % (what, status))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(HERE.parents[1] / "build" / "release"),
                   help="release build tree holding library/libnodra.so")
    a = p.parse_args()
    build = pathlib.Path(a.build)
    work = build / "bench-models"
    work.mkdir(parents=True, exist_ok=True)
    model = export(work)

    from skimage import io
    image = np.ascontiguousarray(io.imread(str(IMAGE))[:, :, :3], dtype=np.uint8)
    height, width = image.shape[:2]

    lib = ctypes.CDLL(str(build / "library" / "libnodra.so"))
    net = ctypes.c_void_p()
    check(lib, lib.nodraCreate(ctypes.byref(net), -1, 1), "nodraCreate")
    check(lib, lib.nodraOpenWeightFileA(net, str(model).encode()), "opening the model")
    rgb, planar, standardized, src_rgb = 1, 0, 4, 2

    converted = np.zeros(3 * SIZE * SIZE, dtype=np.float32)
    check(lib, lib.nodraFormatConvert(converted.ctypes.data_as(ctypes.c_void_p), SIZE, SIZE, rgb,
                                      planar, standardized, image.ctypes.data_as(ctypes.c_void_p),
                                      width * 3, width, height, src_rgb), "nodraFormatConvert")
    inp = work / "chelsea.input.raw"
    converted.tofile(inp)
    py = run_models.ensure_venv(work)
    out = subprocess.run([str(py), "-c", ORT, str(model), str(inp)], check=True,
                         capture_output=True, text=True)
    ort_scores = np.array(json.loads(out.stdout))
    ort_top = [int(i) for i in np.argsort(-ort_scores, kind="stable")[:5]]

    classifier = ctypes.c_void_p()
    check(lib, lib.nodraCreateClassifier(ctypes.byref(classifier), net, rgb, planar, standardized),
          "nodraCreateClassifier")
    check(lib, lib.nodraClassifierCompute(classifier, image.ctypes.data_as(ctypes.c_void_p),
                                          width * 3, width, height, src_rgb, 5),
          "nodraClassifierCompute")
    count = ctypes.c_uint()
    check(lib, lib.nodraClassifierGetClassCount(classifier, ctypes.byref(count)), "class count")
    top = []
    for i in range(count.value):
        c = ClassifierClass()
        check(lib, lib.nodraClassifierGetClass(classifier, ctypes.byref(c), i, 1), "class")
        top.append((int(c.category), float(c.prob)))
    lib.nodraDestroyClassifier(classifier)
    lib.nodraDestroy(net)

    print("nodra top 5:       " + ", ".join("%d (%.3f)" % t for t in top))
    print("onnxruntime top 5: " + ", ".join("%d (%.3f)" % (i, ort_scores[i]) for i in ort_top))
    has_cat = any(c in CATS for c, _ in top)
    same = [c for c, _ in top] == ort_top
    print("a cat class in nodra's top 5: %s; the same classes as onnxruntime: %s"
          % ("yes" if has_cat else "NO", "yes" if same else "NO"))
    return 0 if has_cat and same else 1


if __name__ == "__main__":
    sys.exit(main())
