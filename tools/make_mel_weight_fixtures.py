#!/usr/bin/python3
"""Writes the MelWeightMatrix references that the spectral layer tests read, under
tests/data/onnx/mel_weight_matrix/, one text file per case:

    <name>.txt    one line per tensor: "input" or "output", its name, its ONNX data
                  type, its rank, its dims, its values (9 significant digits)

The matrix is built with numpy in float32, step by step as the operator defines it:
mel edges 2595 log10(f / 700 + 1), n + 2 band points evenly spaced on the mel scale,
each truncated to a spectrum bin of (10^(m / 2595) - 1) 700 (D + 1) / SR, band i
rising from point i to point i + 1 and falling to point i + 2; rows outside the
[D / 2 + 1, n] matrix are skipped. Run it again after changing it; the outputs are
committed. Needs numpy (Debian: python3-numpy)."""

import os

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "mel_weight_matrix")
F = np.float32


def mel_weight_matrix(n, dft_length, rate, low, high):
    rows = dft_length // 2 + 1
    out = np.zeros((rows, n), dtype=np.float32)
    mel_low = F(2595) * np.log10(F(low) / F(700) + F(1))
    mel_high = F(2595) * np.log10(F(high) / F(700) + F(1))
    step = (mel_high - mel_low) / F(n + 2)
    points = []
    for i in range(n + 2):
        hertz = (np.power(F(10), (F(i) * step + mel_low) / F(2595)) - F(1)) * F(700)
        points.append(int(np.trunc(hertz * F(dft_length + 1) / F(rate))))
    for band in range(n):
        lo, centre, hi = points[band], points[band + 1], points[band + 2]
        if lo == centre:
            if 0 <= centre < rows:
                out[centre, band] = 1
        elif lo < centre:
            for j in range(max(lo, 0), min(centre, rows - 1) + 1):
                out[j, band] = F(j - lo) / F(centre - lo)
        if hi > centre:
            for j in range(max(centre, 0), min(hi, rows)):
                out[j, band] = F(hi - j) / F(hi - centre)
    return out


def line(key, name, datatype, dims, values):
    fields = [key, name, str(datatype), str(len(dims))] + [str(d) for d in dims]
    fields += ["%.9g" % v for v in np.asarray(values, dtype=np.float64).ravel()]
    return " ".join(fields)


def write(name, n, dft_length, rate, low, high, datatype=1):
    matrix = mel_weight_matrix(n, dft_length, rate, low, high)
    lines = [line("input", "num_mel_bins", 7, [], [n]),
             line("input", "dft_length", 7, [], [dft_length]),
             line("input", "sample_rate", 7, [], [rate]),
             line("input", "lower_edge_hertz", 1, [], [low]),
             line("input", "upper_edge_hertz", 1, [], [high]),
             line("output", "y", datatype, list(matrix.shape), matrix)]
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    # The conformance case's sizes, a speech front end's 80 bands of a 400-point
    # transform, one band spanning three points.
    write("eight_bands", 8, 16, 8192, 0.0, 8192.0 / 2)
    write("speech_80", 80, 400, 16000, 0.0, 8000.0)
    write("one_band", 1, 64, 16000, 300.0, 4000.0)
    # Many bands over few bins: neighbouring points coincide, a band whose lower and
    # centre points coincide gets a single 1.
    write("coinciding_points", 12, 16, 16000, 0.0, 8000.0)
    # The upper edge below the lower one: the points fall and nothing is written.
    write("falling_edges", 4, 32, 16000, 4000.0, 1000.0)
    # An upper edge above half the sample rate: points beyond the last row skipped.
    write("beyond_nyquist", 6, 32, 8000, 100.0, 12000.0)
    write("float64_output", 5, 32, 16000, 20.0, 7600.0, datatype=11)


if __name__ == "__main__":
    main()
