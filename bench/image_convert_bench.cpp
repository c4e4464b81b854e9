// Host-image conversion into network input planes, one thread: nearest-neighbour
// sampling of a 1920x1080 BGR frame into 224x224 (planar, standardised), letterbox
// reduction into 416x416 (area) and letterbox enlargement of 320x240 into 640x640
// (bilinear), with the area reduction's SSE2 and portable forms side by side. Where
// OpenCV is installed the same work through cv::resize (INTER_NEAREST, INTER_AREA,
// INTER_LINEAR) and the conversion of its result into float planes runs beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "api/image_convert.h"
#include "api/letterbox.h"

#ifdef NODRA_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using nodra::image::HostImage;
using nodra::image::NetworkImageCodes;

constexpr NetworkImageCodes kRgbPlanarStandardized{
    NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR, NODRA_IMAGE_RANGE_STANDARDIZED};

std::vector<uint8_t> randomFrame(uint32_t width, uint32_t height) {
    std::mt19937 gen(125);
    std::vector<uint8_t> bytes(size_t{width} * height * 3);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(gen());
    return bytes;
}

// The conversion cases: source size, input size, and the road (0 nearest, 1
// letterbox).
struct Road {
    uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
    bool letterbox;
};
const Road kRoads[] = {
    {1920, 1080, 224, 224, false}, {1920, 1080, 416, 416, true}, {320, 240, 640, 640, true}};

// Args: road, area form for letterbox (1 SSE2, 0 portable).
void BM_Engine(benchmark::State& state) {
    const Road& road = kRoads[state.range(0)];
    const bool sse2 = state.range(1) != 0;
    const std::vector<uint8_t> frame = randomFrame(road.srcWidth, road.srcHeight);
    const HostImage image{frame.data(), road.srcWidth * 3, road.srcWidth, road.srcHeight,
                          NODRA_SRC_IMAGE_BGR};
    std::vector<float> dst(size_t{road.dstWidth} * road.dstHeight * 3);
    for (auto _ : state) {
        const int32_t status =
            road.letterbox
                ? nodra::image::letterboxImageWith(sse2, dst.data(), road.dstWidth, road.dstHeight,
                                                   3, image, kRgbPlanarStandardized, true)
                : nodra::image::convertImage(dst.data(), road.dstWidth, road.dstHeight, 3, image,
                                             kRgbPlanarStandardized);
        if (status != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Engine)
    ->ArgNames({"road", "sse2"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0});

#ifdef NODRA_BENCH_OPENCV
// cv::resize into the placed size, then the BGR bytes into standardised R, G, B float
// planes (with the mid-grey fill of the letterbox around them).
void BM_OpenCv(benchmark::State& state) {
    const Road& road = kRoads[state.range(0)];
    cv::setNumThreads(1);
    std::vector<uint8_t> frame = randomFrame(road.srcWidth, road.srcHeight);
    const cv::Mat src(static_cast<int>(road.srcHeight), static_cast<int>(road.srcWidth), CV_8UC3,
                      frame.data());
    nodra::image::LetterboxPlacement placement{0, 0, road.dstWidth, road.dstHeight};
    int interpolation = cv::INTER_NEAREST;
    if (road.letterbox) {
        nodra::image::letterboxPlacement(road.dstWidth, road.dstHeight, road.srcWidth,
                                         road.srcHeight, true, placement);
        interpolation = placement.width < road.srcWidth ? cv::INTER_AREA : cv::INTER_LINEAR;
    }
    const nodra::image::RangeScaleOffset so =
        nodra::image::getRangeScaleOffset(NODRA_IMAGE_RANGE_STANDARDIZED);
    std::vector<float> dst(size_t{road.dstWidth} * road.dstHeight * 3);
    cv::Mat resized;
    std::vector<cv::Mat> channels;
    for (auto _ : state) {
        cv::resize(src, resized, cv::Size(int(placement.width), int(placement.height)), 0, 0,
                   interpolation);
        cv::split(resized, channels);
        for (int c = 0; c < 3; ++c) {  // plane c is R, G, B; OpenCV's channel 2 - c
            cv::Mat plane(int(road.dstHeight), int(road.dstWidth), CV_32F,
                          dst.data() + size_t{road.dstWidth} * road.dstHeight * c);
            if (road.letterbox) plane.setTo(128.0f * so.scale[c] + so.offset[c]);
            cv::Mat placed = plane(cv::Rect(int(placement.xOffset), int(placement.yOffset),
                                            int(placement.width), int(placement.height)));
            channels[2 - c].convertTo(placed, CV_32F, so.scale[c], so.offset[c]);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpenCv)->ArgNames({"road"})->Arg(0)->Arg(1)->Arg(2);
#endif

}  // namespace
