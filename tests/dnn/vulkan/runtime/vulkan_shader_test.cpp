// Shader building and its caches (placeholder replacement, cache keys, cache files
// that are checked before use and written atomically, compile errors), the
// conversion templates against spirv-val, specialization constants and the handle
// bookkeeping that decides whether a recorded command buffer can be reused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/temp_dir.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

namespace vulkan_shader_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::VulkanTestModule;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraInternalLogicError;

TEST(VulkanShaderText, ReplacesLeftToRightWithoutRescanning) {
    // In the first row the value contains the placeholder itself, so a search that went back over
    // inserted text would never end. In the last row "$A" matches inside "$AB$" and leaves "xB$":
    // matching is purely literal and knows nothing of whole placeholder names.
    const struct {
        const char* text;
        const char* placeholder;
        const char* value;
        const char* expected;
    } cases[] = {
        {"a$X$b$X$", "$X$", "$X$$X$", "a$X$$X$b$X$$X$"},
        {"$N$ > $N$", "$N$", "12", "12 > 12"},
        {"no gap", "$N$", "1", "no gap"},
        {"$N$$N$", "$N$", "", ""},
        {"$AB$", "$A", "x", "xB$"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        replaceAllLiteral(text, c.placeholder, c.value);
        EXPECT_EQ(text, c.expected) << c.text;
    }
    // The FP32 form replaces $EXTENSION$ with nothing but keeps its line break, hence the blank
    // line in the expected text. The FP16 form puts the extension directives there, after
    // #version, where GLSL wants them.
    const std::string text = "\n#version 450\n$EXTENSION$\n$FLOAT$ $FLOAT4$ $UINT_BITS_TO_FLOAT$";
    EXPECT_EQ(replaceTypePlaceholdersFp32(text), "\n#version 450\n\nfloat vec4 uintBitsToFloat");
    const std::string half = replaceTypePlaceholdersFp16(text);
    EXPECT_NE(half.find("#extension GL_EXT_shader_16bit_storage: enable\n"), std::string::npos);
    EXPECT_NE(half.find("float16_t f16vec4 uintBitsToHalf"), std::string::npos);
}

// A key is the target as 8 hex digits, the text length as 8 hex digits and the 64 hex digits of
// the digest, joined by underscores: 8 + 1 + 8 + 1 + 64 = 82 characters. The first 18 characters
// are therefore the readable prefix that the substr calls cut off.
TEST(VulkanShaderText, CacheKeyIsTargetLengthAndSha256) {
    const char* digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(makeShaderCacheKey("abc", 0x10300), std::string("00010300_00000003_") + digest);
    EXPECT_EQ(makeShaderCacheKey("abc", 0x10000), std::string("00010000_00000003_") + digest);
    // Block boundaries of the digest: 55, 56 and 64 bytes of padding in one or two blocks.
    EXPECT_EQ(makeShaderCacheKey("", 0x10000),
              "00010000_00000000_"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The length is written in hex, so 56 characters appear as 38.
    EXPECT_EQ(makeShaderCacheKey(std::string(56, 'a'), 0x10300).substr(0, 18),
              "00010300_00000038_");
    EXPECT_EQ(makeShaderCacheKey("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0),
              "00000000_00000038_"
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(makeShaderCacheKey(std::string(1000, 'a'), 0).size(), 82u);
    // The compiler tag takes part in the digest only.
    const std::string tagged = makeShaderCacheKey("abc", 0x10300, glslangTag());
    // Target and length stay readable and unchanged, while the digest differs. A file made under
    // another compiler tag therefore has another name and is not picked up.
    EXPECT_EQ(tagged.substr(0, 18), "00010300_00000003_");
    EXPECT_NE(tagged.substr(18), digest);
    EXPECT_EQ(spirvTargetFor(VK_API_VERSION_1_0), 0x10000u);
    EXPECT_EQ(spirvTargetFor(VK_API_VERSION_1_3), 0x10300u);
}

// The text needs two replacements: $VALUE$ by the test, then $EXTENSION$ and $FLOAT$ for the
// element type. With a local size of 1 each invocation writes one element, so the dispatch count
// has to equal the number of elements to fill.
constexpr const char* kFillShader = R"(
#version 450
$EXTENSION$
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(local_size_x = 1) in;
void main() { dst.data[gl_GlobalInvocationID.x] = $FLOAT$($VALUE$); }
)";

// Points the shader cache at a directory of its own for each test. The path is set through a free
// function and so outlives the fixture object; TearDown replaces it before temp_ is destroyed.
// Tests derived from this class can rely on starting with no cache files.
class VulkanShaderCache : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, which is
        // harmless because it only sets the path.
        if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
        const std::string base = temp_.path().string();
        // The characters are widened one by one, which keeps the path intact as long as it is
        // plain ASCII.
        setCachePath(std::wstring(base.begin(), base.end()).c_str());
        // The cache files are expected in a "vk" directory under the configured path, not in that
        // path itself.
        directory_ = base + "/vk";
    }
    void TearDown() override { setCachePath(L""); }
    // Different values give different texts and so different cache keys, which lets a test force a
    // fresh compile.
    std::string fillText(int value) {
        std::string text = kFillShader;
        replaceAll(text, "$VALUE$", std::to_string(value));
        return text;
    }
    // Rebuilds the path under which a float module stores this text. The key is taken from the
    // text after type replacement, together with the device's target and the compiler tag; leaving
    // out one of these steps would name a file that is never written. It fits FP32 modules only.
    std::string fileOf(VulkanContext& context, const std::string& text) {
        const std::string final = replaceTypePlaceholdersFp32(text);
        return directory_ + "/" +
               makeShaderCacheKey(final, spirvTargetFor(context.apiVersion), glslangTag()) + ".spv";
    }
    nodra::test::TempDir temp_{"nodra_vk_shaders"};
    std::string directory_;
};

// Walks through the three sources in turn: compiler, file and the module's own map. The first
// module is destroyed at the end of its block and takes its map along, so the second one can find
// the shader only in the file.
TEST_F(VulkanShaderCache, CompilesOnceReadsTheFileThenTheMap) {
    // The counters are shared and keep their values from earlier tests, so the checks compare
    // against a count saved just before the call.
    ShaderBuildCounters& counters = shaderBuildCounters();
    const std::string text = fillText(1);
    VkShaderModule first;
    {
        VulkanTestModule<float> module;
        const uint64_t compiled = counters.compiled;
        first = getShaderModule<float>("fill", module->context(), text);
        EXPECT_EQ(counters.compiled, compiled + 1);
        EXPECT_TRUE(std::filesystem::exists(fileOf(module->context(), text)));
    }
    VulkanTestModule<float> module;
    const uint64_t compiled = counters.compiled;
    const uint64_t read = counters.readFromFile;
    const VkShaderModule second = getShaderModule<float>("fill", module->context(), text);
    EXPECT_EQ(counters.compiled, compiled);
    EXPECT_EQ(counters.readFromFile, read + 1);
    // The same handle with both counters unchanged means the answer came from the map of this
    // module.
    EXPECT_EQ(getShaderModule<float>("fill", module->context(), text), second);
    EXPECT_EQ(counters.readFromFile, read + 1);
    EXPECT_EQ(counters.compiled, compiled);
    (void)first;
}

TEST_F(VulkanShaderCache, DamagedFilesAreCompiledAgainAndReplaced) {
    ShaderBuildCounters& counters = shaderBuildCounters();
    const struct {
        const char* name;
        // words holds the content and bytes says how much of it is written. The third row has six
        // words, 24 bytes, of which 22 are written, so the file ends in the middle of the last
        // word. The version row has a correct header but names SPIR-V 1.6, above the targets used
        // here.
        std::vector<uint32_t> words;
        size_t bytes;
    } cases[] = {
        {"empty", {}, 0},
        {"three bytes", {SPIRV_MAGIC}, 3},
        {"cut inside a word", {SPIRV_MAGIC, 0x10000, 0, 1, 0, 7}, 22},
        {"wrong magic", {0x03022307, 0x10000, 0, 1, 0}, 20},
        {"newer version", {SPIRV_MAGIC, 0x10600, 0, 1, 0}, 20},
        {"header only", {SPIRV_MAGIC, 0x10000}, 8},
    };
    // A new value for each case gives a new text and key, so no case finds the good file that the
    // case before it left behind.
    int value = 100;
    for (const auto& c : cases) {
        VulkanTestModule<float> module;
        const std::string text = fillText(value++);
        const std::string path = fileOf(module->context(), text);
        // The damaged file is planted before the module has written anything, so the directory may
        // not exist yet, and ofstream does not create one.
        std::filesystem::create_directories(directory_);
        {
            // The inner block closes the stream, so the bytes are on file before getShaderModule
            // looks for them.
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(c.words.data()),
                       static_cast<std::streamsize>(c.bytes));
        }
        const uint64_t compiled = counters.compiled;
        getShaderModule<float>("fill", module->context(), text);
        EXPECT_EQ(counters.compiled, compiled + 1) << c.name;
        std::vector<uint32_t> words;
        // The file is read back through the cache's own reader, which takes the key without
        // directory or extension; stem gives just that. Usable words here mean the damaged content
        // was replaced, not merely ignored.
        readShaderCache(directory_, words, std::filesystem::path(path).stem().string(),
                        spirvTargetFor(module->context().apiVersion));
        EXPECT_TRUE(isUsableSpirv(words, 0x10300)) << c.name;
    }
}

TEST_F(VulkanShaderCache, CompileErrorsAreReportedAndNothingIsKept) {
    VulkanTestModule<float> module;
    // The include rows differ in whether the extension is enabled. Neither may compile, as both
    // name a file that the compiler is given no way to find.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"syntax", "\n#version 450\nvoid main() { this is not glsl }\n"},
        {"include",
         "\n#version 450\n#extension GL_GOOGLE_include_directive : enable\n"
         "#include \"other.glsl\"\nlayout(local_size_x = 1) in;\nvoid main() {}\n"},
        {"bare include", "\n#version 450\n#include \"other.glsl\"\nvoid main() {}\n"},
    };
    for (const auto& c : cases) {
        try {
            getShaderModule<float>("bad", module->context(), c.text);
            ADD_FAILURE() << c.name << " compiled";
        } catch (const NodraDnnError& e) {
            // The exception carries the same fixed text for each kind of source error, including
            // its line break, so callers cannot tell the cases apart by it.
            EXPECT_STREQ(e.what(), "glslang::TShader::parse fails.\n") << c.name;
        }
        // A file written for a failed compile would be found by the next build of the same text.
        EXPECT_FALSE(std::filesystem::exists(fileOf(module->context(), c.text))) << c.name;
    }
    // A failed build must not leave an entry in the module's map either, or a second request would
    // return it as if it had succeeded.
    EXPECT_TRUE(module->context().shaderModules.empty());
}

// A writer process of ConcurrentWritersLeaveAValidFile: this test program started
// again (fork, then exec at once: the parent has driver threads, and a forked copy
// that went on running could deadlock on a lock one of them held). Skipped when run
// on its own.
TEST(VulkanShaderCacheWriter, WritesTheSharedKey) {
    // The parent passes the directory and the file with the shader words through the environment,
    // since an exec'd process shares no memory with it.
    const char* directory = std::getenv("NODRA_TEST_SHADER_WRITER_DIR");
    const char* wordsFile = std::getenv("NODRA_TEST_SHADER_WRITER_WORDS");
    if (directory == nullptr || wordsFile == nullptr) {
        GTEST_SKIP() << "started by ConcurrentWritersLeaveAValidFile";
    }
    std::ifstream in(wordsFile, std::ios::binary);
    std::vector<uint32_t> words;
    uint32_t word = 0;
    while (in.read(reinterpret_cast<char*>(&word), sizeof(word))) words.push_back(word);
    ASSERT_FALSE(words.empty());
    // Both writers and the reading parent use this one key, so the many rewrites make it likely
    // that they meet on the same file. A failure in here gives a nonzero exit status, which the
    // parent checks.
    for (int i = 0; i < 200; ++i) writeShaderCache(directory, words, "00010000_shared");
}

// Two child processes rewrite one cache file with identical content while the parent keeps reading
// it. Since the content is known, a read can only give nothing or exactly these words; anything
// else is a partly written file. The children run WritesTheSharedKey above.
TEST_F(VulkanShaderCache, ConcurrentWritersLeaveAValidFile) {
    std::vector<uint32_t> words;
    {
        VulkanTestModule<float> module;
        compileShader(words, module->context(), replaceTypePlaceholdersFp32(fillText(7)), 0x10000);
    }
    std::filesystem::create_directories(directory_);
    const std::string key = "00010000_shared";
    const std::string wordsFile = temp_.path().string() + "/words.bin";
    // The temporary stream is destroyed at the end of the statement, so the words file is complete
    // before a child can open it.
    std::ofstream(wordsFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()),
               static_cast<std::streamsize>(words.size() * sizeof(uint32_t)));

    // Everything the children need is built before the fork: between fork and exec
    // only async-signal-safe calls are made.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=VulkanShaderCacheWriter.WritesTheSharedKey";
    // argv and envp hold bare pointers into self, filter and environment. Those strings must stay
    // alive and unchanged until the last execve; adding to environment after its pointers are
    // taken could leave them dangling.
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    std::vector<std::string> environment = {"NODRA_TEST_SHADER_WRITER_DIR=" + directory_,
                                            "NODRA_TEST_SHADER_WRITER_WORDS=" + wordsFile};
    std::vector<char*> envp;
    // The child gets the whole environment of the parent plus the two variables, so settings such
    // as library paths still apply to it.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& e : environment) envp.push_back(e.data());
    // execve finds the end of the array by this null pointer.
    envp.push_back(nullptr);
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            execve(self.c_str(), argv.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and the flushing of
            // stream buffers copied from the parent, and 127 makes the status check below fail.
            _exit(127);
        }
        ASSERT_GT(child, 0);
    }
    // Meanwhile every file seen is complete.
    for (int i = 0; i < 200; ++i) {
        std::vector<uint32_t> read;
        readShaderCache(directory_, read, key, 0x10300);
        // An empty result is allowed here because the children may not have written the file yet.
        if (!read.empty()) {
            ASSERT_EQ(read, words);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        // Waiting for both children comes before the last read and the file count; a writer still
        // at work could have a temporary file in the directory.
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<uint32_t> read;
    // Now that the writers are done, an empty result is no longer acceptable.
    readShaderCache(directory_, read, key, 0x10300);
    EXPECT_EQ(read, words);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// The conversion templates, for both element types and both SPIR-V targets, pass
// spirv-val (shapes with and without padding lanes, and one walked with a stride).
TEST_F(VulkanShaderCache, ConversionShadersPassSpirvVal) {
    if (std::system("spirv-val --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "spirv-val is not installed";
    VulkanTestModule<float> module;
    // The third extent is 5 in one shape and 8 in the other: 5 does not divide by 4, 8 does. The
    // fifth number is the product of the first four, as in 3 * 2 * 5 * 1 = 30.
    const DimXYZW shapes[] = {{3, 2, 5, 1, 30, 4}, {4, 4, 8, 2, 256, 4}};
    const DispatchSize sizes[] = {{64, 1, 64}, {16, 2, 32}};
    int checked = 0;
    // The target is passed to compileShader directly, so both are covered whatever version the
    // device itself reports.
    for (const uint32_t target : {0x10000u, 0x10300u}) {
        for (const bool half : {false, true}) {
            for (const bool toPack4 : {false, true}) {
                for (size_t i = 0; i < std::size(shapes); ++i) {
                    const std::string text = pack4ConversionText(toPack4, shapes[i], sizes[i]);
                    std::vector<uint32_t> words;
                    compileShader(words, module->context(),
                                  half ? replaceTypePlaceholdersFp16(text)
                                       : replaceTypePlaceholdersFp32(text),
                                  target);
                    const std::string path = temp_.path().string() + "/checked.spv";
                    std::filesystem::create_directories(temp_.path());
                    // The cache writer adds ".spv" to the key, so this produces the file named by
                    // path. Each round overwrites it, which is why the validator has to run before
                    // the next one.
                    writeShaderCache(temp_.path().string(), words, "checked");
                    // The validator must be told the same SPIR-V version the words were compiled
                    // for, as its rules depend on the version.
                    const std::string command = std::string("spirv-val --target-env ") +
                                                (target == 0x10000u ? "spv1.0 " : "spv1.3 ") + path;
                    EXPECT_EQ(std::system(command.c_str()), 0) << command;
                    ++checked;
                }
            }
        }
    }
    // 2 targets * 2 element types * 2 directions * 2 shapes = 16. The count guards against a loop
    // that silently runs too few times.
    EXPECT_EQ(checked, 16);
}

TEST(VulkanSpecializationConstants, EntriesFollowEachOtherAndCheckIds) {
    SpecializationConstants constants;
    VkSpecializationInfo info{};
    // An arbitrary mark that shows whether getInfo wrote to the structure.
    info.dataSize = 99;
    constants.getInfo(&info);
    EXPECT_EQ(info.dataSize, 99u);  // empty: left as it was
    // addEntry takes a size in bytes and returns the entry's id, counting from 0; setValue uses
    // the same id.
    EXPECT_EQ(constants.addEntry(4), 0u);
    EXPECT_EQ(constants.addEntry(8), 1u);
    EXPECT_EQ(constants.addEntry(4), 2u);
    const uint32_t value = 0x12345678;
    constants.setValue(2, &value, 4);
    constants.getInfo(&info);
    // Entries are packed without gaps: sizes 4, 8 and 4 give offsets 0, 4 and 12 and a total of
    // 16.
    ASSERT_EQ(info.dataSize, 16u);
    ASSERT_EQ(info.mapEntryCount, 3u);
    EXPECT_EQ(info.pMapEntries[1].offset, 4u);
    EXPECT_EQ(info.pMapEntries[2].offset, 12u);
    uint32_t stored;
    // pData is plain bytes, so the value is copied out with memcpy instead of being read through a
    // cast pointer.
    std::memcpy(&stored, static_cast<const uint8_t*>(info.pData) + 12, 4);
    EXPECT_EQ(stored, value);
    // A size must match the one given to addEntry, and entry 1 was made with 8. The limit in the
    // second message is the highest valid id, 2 for three entries.
    const struct {
        uint32_t id;
        size_t size;
        const char* message;
    } cases[] = {
        {1, 4, "size mismatch in SpecializationMapEntry : expected=8, actual=4"},
        {3, 4, "out of range : id=3, limit=2"},
    };
    for (const auto& c : cases) {
        try {
            constants.setValue(c.id, &value, c.size);
            ADD_FAILURE() << c.message;
        } catch (const NodraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    try {
        // With no entries the limit is one below 0, so it has to be printed as a signed number.
        SpecializationConstants().setValue(0, &value, 4);
        ADD_FAILURE() << "empty block";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "out of range : id=0, limit=-1");
    }
}

// A recorded command buffer refers to particular Vulkan buffers and sizes, so a handle may take
// other memories only if those still match. The table tries one difference at a time against a
// handle bound to out and in.
TEST(VulkanHandleBinding, RebindsOnlyWhatTheRecordingServes) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    const DimXYZW shape{4, 2, 1, 1, 8, 2};
    const DnnBufferRef bufferA = module->createBuffer(64);
    const DnnBufferRef bufferB = module->createBuffer(64);
    const DnnMemoryRef out = module->createMemory(bufferA, shape, 0);
    const DnnMemoryRef in = module->createMemory(bufferB, shape, 0);
    // A separate memory object over the same buffer as out, with the same shape and offset: the
    // recording still writes to the right place.
    const DnnMemoryRef sameBuffer = module->createMemory(bufferA, shape, 0);
    // It has the same 8 elements as shape, arranged as 8 by 1 instead of 4 by 2, so this row shows
    // that an equal element count is not enough.
    const DnnMemoryRef otherShape = module->createMemory(bufferA, DimXYZW{8, 1, 1, 1, 8, 1}, 0);
    const DnnMemoryRef otherBuffer = module->createMemory(bufferB, shape, 0);
    // The two Pack4 rows belong together: with a Pack4 output, another memory over the same plain
    // buffer is refused, while the original memory objects are still accepted. The last row passes
    // an empty reference in place of in.
    const struct {
        const char* name;
        std::vector<DnnMemoryRef> memories;
        bool pack4Output;
        bool compatible;
    } cases[] = {
        {"same memories", {out, in}, false, true},
        {"one fewer", {out}, false, false},
        {"same buffer and shape", {sameBuffer, in}, false, true},
        {"same buffer, Pack4 output", {sameBuffer, in}, true, false},
        {"same memories, Pack4 output", {out, in}, true, true},
        {"other shape", {otherShape, in}, false, false},
        {"other buffer", {otherBuffer, in}, false, false},
        {"gone memory", {out, DnnMemoryRef()}, false, false},
    };
    for (const auto& c : cases) {
        // A fresh handle for each row, since an accepted rebind changes what the handle is bound
        // to.
        Handle<float> handle;
        handle.bindMemories({out, in}, nullptr);
        handle.outputInPack4 = c.pack4Output;
        EXPECT_EQ(handle.rebindIfCompatible(c.memories), c.compatible) << c.name;
        // A refused rebind must leave the old binding in place. lock turns the weak references
        // into pointers, so the comparison is by object and not by content.
        const DnnMemoryRef expected = c.compatible ? c.memories[0] : out;
        EXPECT_EQ(handle.memories[0].lock(), expected.lock()) << c.name;
    }
}

TEST(VulkanHandleBinding, RestoreOutputStateReappliesTheCapturedLayout) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    const DnnMemoryRef memory =
        module->createMemory(module->createBuffer(64), DimXYZW{4, 1, 4, 1, 16, 3}, 0);
    // Holds the memory through a strong pointer for the whole test, as the reference from
    // createMemory does not keep it alive by itself.
    const auto held = VulkanModule<float>::lockVulkanMemory(memory);
    // Writing in Pack4 form marks that copy as the valid one and notes the access and stage, which
    // is the state captured next.
    held->pack4BufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    Handle<float> handle;
    handle.captureOutputState(held);
    EXPECT_TRUE(handle.outputInPack4);
    EXPECT_EQ(handle.outputAccessMask, uint32_t{VK_ACCESS_SHADER_WRITE_BIT});
    // A plain write moves the valid copy and the stage away from the captured state. Without it
    // the checks after the restore would pass even if restoreOutputState did nothing.
    held->bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    handle.restoreOutputState(held);
    EXPECT_TRUE(held->pack4.valid);
    // Only one layout is current after a write, so bringing Pack4 back must also mark the plain
    // copy as out of date.
    EXPECT_FALSE(held->plain.valid);
    EXPECT_EQ(held->currentStageMask(), uint32_t{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT});
}
// A handle whose recorded command buffer fills its output memory with `value` (after
// a barrier from every earlier command with `fullBarrier`).
std::shared_ptr<VulkanHandle<float>> recordFill(VulkanModule<float>& module,
                                                const DnnMemoryRef& output, int value,
                                                bool fullBarrier) {
    VulkanContext& context = module.context();
    std::string text = kFillShader;
    replaceAll(text, "$VALUE$", std::to_string(value));
    // The strong pointer keeps the output memory alive while its buffer is put into the descriptor
    // set and the commands are recorded.
    const auto memory = VulkanModule<float>::lockVulkanMemory(output);
    // Only $VALUE$ is replaced by hand; getShaderModule fills in the type placeholders for float.
    const VkShaderModule shader = getShaderModule<float>("fill", context, text);
    auto handle = makeStorageBufferHandle<float>(
        context, shader, {{memory->plain.buffer, memory->elementCount() * sizeof(float)}});
    // The full barrier is needed when an earlier command buffer writes the same output: without a
    // dependency the two writes could take effect in either order.
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, fullBarrier);
    const VulkanResource& vk = *context.resource;
    // This comes before the dispatch because a barrier has to precede the commands it protects. It
    // also sets the state that captureOutputState stores below.
    memory->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    vk.vkCmdBindPipeline(handle->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle->pipeline);
    vk.vkCmdBindDescriptorSets(handle->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                               handle->pipelineLayout, 0, 1, &handle->descriptorSet, 0, nullptr);
    // One workgroup of one invocation per element: 6 elements give 6 groups, writing indices 0 to
    // 5.
    vk.vkCmdDispatch(handle->commandBuffer, static_cast<uint32_t>(memory->elementCount()), 1, 1);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(handle->commandBuffer));
    // The context carries type code 1, the code that createReluArgs yields, so a later activation
    // rebind is compared with a ReLU. The fill itself applies no activation.
    handle->bindMemories({output}, std::make_shared<ActivationHandleUpdatMemoryContext>(1));
    // Captured after the write is recorded, so each replay can put the memory back into the state
    // this recording leaves it in.
    handle->captureOutputState(memory);
    return handle;
}

// The module takes over the handle and gives back a reference. Since recordFill's own pointer ends
// with this call, destroying the handle through the module really ends it.
DnnHandleRef makeFillHandle(VulkanModule<float>& module, const DnnMemoryRef& output, int value) {
    return module.adoptHandle(recordFill(module, output, value, false));
}

TEST(VulkanHandleRun, ReplaysGiveTheSameResultAndDestroyAfterARunIsClean) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    const DimXYZW shape{6, 1, 1, 1, 6, 1};
    const DnnMemoryRef output = module->createMemory(module->createBuffer(64), shape, 0);
    const DnnHandleRef handle = makeFillHandle(*module, output, 5);
    // The buffer is larger than needed, 64 against 6 * 4 = 24 bytes of floats; transfers count
    // elements, not bytes.
    std::vector<float> values(6);
    for (int run = 0; run < 2; ++run) {
        const std::vector<float> zeros(6, 0.0f);
        // Zeros go in before each run, so a second run that did nothing could not pass on the
        // first run's fives. It also leaves the memory in the state after a transfer, which the
        // replay has to cope with.
        module->uploadMemory(output, zeros.data(), 6);
        module->runHandle(handle);
        module->downloadMemory(values.data(), output, 6);
        EXPECT_EQ(values, std::vector<float>(6, 5.0f)) << "run " << run;
    }
    // Update: the same output rebinds; an activation of another type does not.
    const DnnMemoryRef input = module->createMemory(module->createBuffer(64), shape, 0);
    const DnnActivationArgsRef relu = module->createReluArgs();
    const DnnActivationArgsRef tanh = module->createTanHArgs();
    EXPECT_TRUE(module->rebindHandle(handle, {output}));
    // The handle was bound to one memory, so a list of two cannot match it.
    EXPECT_FALSE(module->rebindHandle(handle, {output, input}));
    // TanH has type code 3 and the handle was recorded with 1. The ReLU call below agrees in type
    // and fails on the number of memories alone.
    EXPECT_FALSE(module->rebindActivationHandle(handle, output, input, tanh));
    EXPECT_FALSE(module->rebindActivationHandle(handle, output, input, relu));  // two memories
    // The list forms put the single memory first or last.
    EXPECT_TRUE(module->rebindHandleWithList(handle, output, 0, nullptr));
    // The list holds output and the single memory is an empty reference, so there are two entries
    // where the handle has one.
    EXPECT_FALSE(module->rebindHandleListFirst(handle, 1, &output, DnnMemoryRef()));
    EXPECT_FALSE(module->rebindHandleWithList(handle, output, 1, &input));
    // Destroyed while its run may still be queued: its objects wait for the queue.
    module->runHandle(handle);
    module->destroyHandle(handle);
    EXPECT_EQ(module->handleCount(), 0u);
    // The download must still see the fives: destroying the handle neither cancels the queued run
    // nor touches the output memory, which belongs to the module separately.
    module->downloadMemory(values.data(), output, 6);
    EXPECT_EQ(values, std::vector<float>(6, 5.0f));
    // A reference to a destroyed handle gives false here and not an exception, unlike the run
    // functions tested below.
    EXPECT_FALSE(module->rebindHandle(handle, {output}));
}

// A composite of two fills (5, then 7): the first-sub-handle body submits only the
// first, the all-sub-handles body both in order, with and without profile mode.
TEST(VulkanHandleRun, CompositeBodiesSubmitTheirSubHandles) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    VulkanTestModule<float> module;
    const DimXYZW shape{5, 1, 1, 1, 5, 1};
    const DnnMemoryRef output = module->createMemory(module->createBuffer(64), shape, 0);
    auto composite = std::make_shared<CompositeHandle<float>>();
    // Both parts write the same buffer, so the second is recorded with the full barrier. That
    // makes 7 the certain result when both run in order.
    composite->subHandles = {recordFill(*module, output, 5, false),
                             recordFill(*module, output, 7, true)};
    composite->bindMemories({output}, nullptr);
    // Taken after both fills are recorded, so the composite carries the state that the last of
    // them leaves.
    composite->captureOutputState(VulkanModule<float>::lockVulkanMemory(output));
    const DnnHandleRef handle = module->adoptHandle(composite);
    // As long as this pointer existed, destroyHandle could not end the object, and the later check
    // on a destroyed composite would not test what it says.
    composite.reset();  // the module holds the handle
    const struct {
        const char* name;
        // A pointer to a member function lets one loop run both bodies; it is called through the
        // module object below.
        void (VulkanModule<float>::*run)(DnnHandleRef);
        bool profile;
        float expected;
    } cases[] = {
        {"first", &VulkanModule<float>::runFirstSubHandle, false, 5.0f},
        {"all", &VulkanModule<float>::runSubHandles, false, 7.0f},
        {"first, profile", &VulkanModule<float>::runFirstSubHandle, true, 5.0f},
        {"all, profile", &VulkanModule<float>::runSubHandles, true, 7.0f},
    };
    std::vector<float> values(5);
    for (const auto& c : cases) {
        const std::vector<float> zeros(5, 0.0f);
        // Resetting the output separates the rows: the 7 of one row must not be taken for the
        // result of the next, nor may an old 5 hide a run that did nothing.
        module->uploadMemory(output, zeros.data(), 5);
        module->setProfileMode(c.profile);
        ((*module).*c.run)(handle);
        module->downloadMemory(values.data(), output, 5);
        EXPECT_EQ(values, std::vector<float>(5, c.expected)) << c.name;
    }
    // Profile mode stays set on the module until it is changed, so it is switched off before the
    // remaining steps.
    module->setProfileMode(false);
    // A single-pipeline handle is not a composite, and a destroyed one is gone.
    const DnnHandleRef single = makeFillHandle(*module, output, 3);
    module->destroyHandle(handle);
    // The first handle is destroyed, the second alive but of the wrong kind. Both end in the same
    // message, so the text does not tell a caller which of the two happened.
    for (const DnnHandleRef& gone : {handle, single}) {
        for (auto run :
             {&VulkanModule<float>::runFirstSubHandle, &VulkanModule<float>::runSubHandles}) {
            try {
                ((*module).*run)(gone);
                ADD_FAILURE() << "no error";
            } catch (const NodraInternalLogicError& e) {
                EXPECT_STREQ(e.what(), "Handle is already destroyed.");
            }
        }
    }
}

TEST(VulkanSupportQuery, EveryOperandMustFitOneStorageBuffer) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<unsigned short> module;
    // Overwrites the limit in the module's own copy of the device properties, so the result does
    // not depend on the real device.
    module->context().properties.properties.limits.maxStorageBufferRange = 1024;
    // 512 elements of 2 bytes take exactly 1024, which still fits; 513 take 1026 and do not. The
    // pair pins the comparison to "at most".
    const DnnShapeDescriptor small{0, {512, 1, 1, 1, 512, 1}};
    const DnnShapeDescriptor large{0, {513, 1, 1, 1, 513, 1}};
    // An operand that is not there needs no buffer and must not make the query fail.
    const DnnShapeDescriptor absent = absentDescriptor();
    EXPECT_TRUE(module->fitsStorageBufferRange({&small, &absent}));
    EXPECT_FALSE(module->fitsStorageBufferRange({&small, &large}));  // 2-byte elements
}

TEST(VulkanActivationArgs, FactoriesGiveTheirTypeCodesAndReleaseOneObject) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    const DnnMemoryRef slope =
        module->createMemory(module->createBuffer(16), DimXYZW{4, 1, 1, 1, 4, 1}, 0);
    // The order is part of the test: the factory at index i must yield type code i + 1, so ReLU is
    // 1 and Mish, the last of the 18, is 18. The fixed indices 2, 4, 6 and 9 used further down
    // also depend on it.
    const std::function<DnnActivationArgsRef()> factories[] = {
        [&] { return module->createReluArgs(); },
        [&] { return module->createLeakyReluArgs(0.1f); },
        [&] { return module->createTanHArgs(); },
        [&] { return module->createSigmoidArgs(); },
        [&] { return module->createParameterizedReluArgs(slope); },
        [&] { return module->createEluArgs(1.0f); },
        [&] { return module->createClipArgs({}, slope); },
        [&] { return module->createErfArgs(); },
        [&] { return module->createSoftplusArgs(); },
        [&] { return module->createSeluArgs(1.67f, 1.05f); },
        [&] { return module->createHardSigmoidArgs(0.2f, 0.5f); },
        [&] { return module->createSoftsignArgs(); },
        [&] { return module->createCeluArgs(1.0f); },
        [&] { return module->createHardSwishArgs(); },
        [&] { return module->createThresholdedReluArgs(1.0f); },
        [&] { return module->createGeluArgs(); },
        [&] { return module->createSwishArgs(); },
        [&] { return module->createMishArgs(); },
    };
    // These are weak references; the objects themselves are held by the module until they are
    // released.
    std::vector<DnnActivationArgsRef> made;
    for (size_t i = 0; i < std::size(factories); ++i) {
        made.push_back(factories[i]());
        // The strong pointer ends with each pass of the loop. One kept longer would stop the
        // expired check on made[2] below from holding.
        const auto args = std::static_pointer_cast<ActivationArgs>(made.back().lock());
        ASSERT_TRUE(args) << i;
        EXPECT_EQ(args->getActivationType(), static_cast<int>(i + 1));
    }
    // The cast is unchecked, so the index must really be that of the SELU factory.
    const auto selu = std::static_pointer_cast<SeluArgs>(made[9].lock());
    EXPECT_EQ(selu->first, 1.67f);
    EXPECT_EQ(selu->second, 1.05f);
    // Weak memories: the arguments do not keep the slope alive.
    const auto clip = std::static_pointer_cast<ClipArgs>(made[6].lock());
    // min was given as an empty reference, which stands for an absent bound, while max refers to
    // the same memory object as slope.
    EXPECT_TRUE(clip->min.expired());
    EXPECT_EQ(clip->max.lock(), slope.lock());
    // This must follow the clip check, which still needs the memory alive.
    module->destroyMemory(slope);
    EXPECT_TRUE(std::static_pointer_cast<ParameterizedReluArgs>(made[4].lock())->slope.expired());
    // Equal arguments are not shared; a release removes exactly one object.
    const DnnActivationArgsRef another = module->createTanHArgs();
    EXPECT_NE(another.lock(), made[2].lock());
    // The 18 objects from the table plus the second TanH.
    EXPECT_EQ(module->activationArgsCount(), 19u);
    module->releaseActivationArgs(made[2]);
    // Release by identity: the other TanH object, equal in content, has to survive.
    EXPECT_TRUE(made[2].expired());
    EXPECT_FALSE(another.expired());
    EXPECT_EQ(module->activationArgsCount(), 18u);
    // The reference has expired by now and the one after it is empty, so neither call finds an
    // object and the count stays at 18.
    module->releaseActivationArgs(made[2]);  // twice: nothing to do
    module->releaseActivationArgs({});
    EXPECT_EQ(module->activationArgsCount(), 18u);
}
#else
TEST(VulkanShaderCache, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_shader_test
