// The detector's output decoding beside the rest of its compute, one thread: the
// stride-row decoder on rows [1, 8400, 85] (a 640 x 640 input) and the background-
// score decoder on scores [1, 3000, 21] with boxes [1, 3000, 4], each on outputs
// of a random image (bench/models, tools/make_detector_bench_models.py: a tiny
// seeded stride-row network, and scores and boxes sliced from the input's values;
// about a hundred candidates above the thresholds). Rows: the decoder alone on the
// outputs of one run, the network run alone (the converted input set again, then
// nodraUpdate), and the whole compute (input preparation, run and decoding).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/detector.h"
#include "nodra/nodra.h"

namespace {

struct Case {
    const char* model;
    unsigned algorithm;
    unsigned categories;
    uint32_t side;  // of the source image
    unsigned range;
};
const Case kCases[] = {
    {"detector_stride_rows", NODRA_DETECTOR_STRIDE_ROWS, 80, 640, NODRA_IMAGE_RANGE_0_255},
    {"detector_background", NODRA_DETECTOR_BACKGROUND_SCORES, 20, 160, NODRA_IMAGE_RANGE_0_1}};
constexpr float kThreshold = 0.3f;
constexpr float kIou = 0.45f;

// A network and a detector on it after one compute of a random image.
struct Setup {
    NODRANetwork* net = nullptr;
    NODRADetector* detector = nullptr;
    std::vector<uint8_t> image;
    std::vector<float> values;  // input 0 after the conversion
    unsigned input = 0;
    uint32_t side = 0;
    bool ok = false;

    explicit Setup(const Case& c) : side(c.side) {
        const std::string path = std::string(NODRA_BENCH_MODEL_DIR) + "/" + c.model + ".onnx";
        std::mt19937 random(126);
        image.resize(size_t{side} * side * 3);
        for (uint8_t& v : image) v = static_cast<uint8_t>(random());
        ok = nodraCreate(&net, -1, 1) == 0 && nodraOpenWeightFileA(net, path.c_str()) == 0 &&
             nodraCreateDetector(&detector, net, NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR,
                                 c.range, c.algorithm, c.categories, 0) == 0 &&
             compute() == 0 && nodraGetBlobIndexByInputIndex(net, &input, 0) == 0;
        NODRAShape shape{};
        ok = ok && nodraGetInputShape(net, &shape, NODRA_SHAPE_VERSION) == 0;
        values.resize(size_t{shape.x} * shape.y * shape.z * shape.w);
        ok = ok &&
             nodraGetBlobData(net, values.data(), static_cast<unsigned>(values.size()), input) == 0;
    }
    ~Setup() {
        nodraDestroyDetector(detector);
        nodraDestroy(net);
    }
    int compute() {
        return nodraDetectorCompute(detector, image.data(), side * 3, side, side,
                                    NODRA_SRC_IMAGE_RGB, kThreshold, kIou);
    }
    unsigned objects() {
        unsigned count = 0;
        nodraDetectorGetObjectCount(detector, &count);
        return count;
    }
};

// Args: case, part (0 decoding, 1 network run, 2 whole compute).
void BM_Detector(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup setup(c);
    if (!setup.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    const int64_t part = state.range(1);
    for (auto _ : state) {
        int32_t status = 0;
        if (part == 0) {
            status =
                c.algorithm == NODRA_DETECTOR_STRIDE_ROWS
                    ? nodra::detector::decodeStrideRows(*setup.detector, kThreshold, kIou, c.side,
                                                        c.side)
                    : nodra::detector::decodeBackgroundScores(*setup.detector, kThreshold, kIou);
        } else if (part == 1) {
            // New input data, as a compute gives: a run without it is skipped.
            status = nodraSetInputBlobData(setup.net, setup.values.data(),
                                           static_cast<unsigned>(setup.values.size()), setup.input);
            if (status == 0) status = nodraUpdate(setup.net);
        } else {
            status = setup.compute();
        }
        if (status != 0) state.SkipWithError("failed");
    }
    state.counters["objects"] = setup.objects();
}
BENCHMARK(BM_Detector)
    ->ArgNames({"case", "part"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
