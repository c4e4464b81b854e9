// The run command's --input and --output against the C interface: input files given
// by name reach the right inputs (a dynamic dimension taken from the file's size),
// and the files written for every output hold exactly what nodraGetBlobData returns
// for the same inputs, with the output's shape in the text file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nodra/nodra.h"

namespace nodra_run_output_test {
namespace {

namespace fs = std::filesystem;

// The name is used three times: for the input file, in the --input argument and to find the blob
// through the C interface. The values are not stored here but drawn in the test.
struct Input {
    std::string name;
    std::vector<unsigned> shape;
};

// The label also becomes a directory name, so it must be unique among the cases and valid as a
// path component.
struct Case {
    const char* label;
    std::string model;
    std::vector<Input> inputs;
};

// The shape of a fixes the size of its file: 4 x 3 floats are 48 bytes. The raw file carries no
// shape, so the program can find N = 4 only by dividing its 12 values by the known 3.
std::vector<Case> cases() {
    const std::string source = NODRA_SOURCE_DIR;
    return {
        {"shipped model", source + "/examples/models/tiny_net.onnx", {{"image", {1, 3, 32, 32}}}},
        // a is ["N", 3]: the run command settles N from the file.
        {"two inputs", source + "/tests/data/onnx/run/two_inputs.onnx",
         {{"a", {4, 3}}, {"b", {1, 3}}}},
    };
}

// A file that can't be opened reads as an empty string. A missing output therefore fails the
// comparison with the expected bytes instead of stopping the test.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bare floats in the byte order of the host, with no header, so the file size is
// exactly four bytes for each value.
void writeFloats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Quotes an argument for the shell that std::system starts. The case labels contain spaces and
// become part of the paths, so unquoted they would split into two arguments. The text must not
// contain a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(NodraRunOutput, FilesEqualTheBlobDataOfTheSameInputs) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        const fs::path dir = fs::path(NODRA_BINARY_DIR) / "nodra_run_output_test" / c.label;
        // Removing the directory first keeps output files of an earlier run from satisfying the
        // comparisons when the program writes nothing. The test creates the case directory but
        // leaves "out" inside it to the program.
        fs::remove_all(dir);
        fs::create_directories(dir);

        // Random inputs, written to files and kept for the direct run.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
        std::vector<std::vector<float>> values;
        std::string command = quoted(NODRA_RUN) + " " + quoted(c.model) +
                              " --threads 1 --warmup 0 --iterations 1 --output " +
                              quoted((dir / "out").string());
        for (const Input& input : c.inputs) {
            // For the shape 1 x 3 x 32 x 32 this gives 3072 values, a file of 12288 bytes.
            size_t count = 1;
            for (unsigned d : input.shape) count *= d;
            std::vector<float> v(count);
            for (float& x : v) x = uniform(random);
            writeFloats(dir / (input.name + ".in"), v);
            const fs::path file = dir / (input.name + ".in");
            command += " --input " + quoted(input.name + "=" + file.string());
            // Kept in the order of c.inputs, because the second half of the test pairs values[i]
            // with inputs[i]. The move comes after the file has been written from v.
            values.push_back(std::move(v));
        }
        const std::string log = quoted((dir / "log").string());
        const int status = std::system((command + " > " + log + " 2>&1").c_str());
        // std::system returns a wait status, so the exit code is meaningful only after WIFEXITED;
        // a program ended by a signal fails here as well. Both output streams went to the log,
        // which is printed with the command on failure.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << command << "\n" << readFile(dir / "log");

        // The same inputs through the C interface.
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodraCreate(&net, -1, 1), NODRA_STATUS_SUCCESS);
        ASSERT_EQ(nodraOpenWeightFileA(net, c.model.c_str()), 0) << nodraGetErrorDetail(net);
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            unsigned blob = 0;
            ASSERT_EQ(nodraFindBlobIndexByName(net, &blob, c.inputs[i].name.c_str()), 0);
            const std::vector<unsigned>& shape = c.inputs[i].shape;
            // The shape is set before the data, as the element count passed with the data has to
            // agree with it. What the program derives from the file size is given explicitly here.
            ASSERT_EQ(nodraSetInputBlobShapeND(net, shape.data(),
                                               static_cast<unsigned>(shape.size()), blob),
                      0);
            ASSERT_EQ(nodraSetInputBlobData(net, values[i].data(),
                                            static_cast<unsigned>(values[i].size()), blob),
                      0)
                << nodraGetErrorDetail(net);
        }
        ASSERT_EQ(nodraUpdate(net), 0) << nodraGetErrorDetail(net);
        unsigned outputs = 0;
        ASSERT_EQ(nodraGetOutputBlobCount(net, &outputs), 0);
        // With no outputs the loop below would compare nothing and the test would still pass.
        ASSERT_GT(outputs, 0u);
        for (unsigned o = 0; o < outputs; ++o) {
            unsigned blob = 0, rank = 0;
            ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &blob, o), 0);
            char name[256];
            ASSERT_EQ(nodraFindBlobNameByIndex(net, name, sizeof name, blob), 0);
            // The rank is asked for first so that dims can be sized before the shape is read into
            // it.
            ASSERT_EQ(nodraGetBlobDim(net, &rank, blob), 0);
            std::vector<unsigned> dims(rank);
            ASSERT_EQ(nodraGetBlobShapeND(net, dims.data(), rank, blob), 0);
            // The element count and the expected shape text grow together: a 1 x 10 output gives
            // 10 elements and the line "1 10" with a newline and no trailing space.
            size_t count = 1;
            std::ostringstream shapeText;
            for (unsigned k = 0; k < rank; ++k) {
                count *= dims[k];
                shapeText << (k ? " " : "") << dims[k];
            }
            shapeText << "\n";
            std::vector<float> data(count);
            ASSERT_EQ(nodraGetBlobData(net, data.data(), static_cast<unsigned>(count), blob), 0);
            // The floats are compared as bytes, not as numbers, so the file must match bit for
            // bit: 0 and -0 differ, and equal NaN patterns match.
            const std::string expected(reinterpret_cast<const char*>(data.data()),
                                       count * sizeof(float));
            // These are expectations, not assertions, so a wrong file for one output doesn't hide
            // the state of the others.
            EXPECT_EQ(readFile(dir / "out" / (std::string(name) + ".raw")), expected) << name;
            EXPECT_EQ(readFile(dir / "out" / (std::string(name) + ".shape")), shapeText.str())
                << name;
        }
        nodraDestroy(net);
    }
}

}  // namespace
}  // namespace nodra_run_output_test
