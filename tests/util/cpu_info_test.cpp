/*
 * Checks CPU feature detection in two ways: the process-wide record under chosen environment
 * switches, and flags derived from hand-made identification words. For the first, this binary
 * starts itself again, a static initializer in the child prints the flags to a pipe, and the
 * parent parses them back into a map. The second needs no child, since a derived class hands the
 * words straight to the constructor.
 */
#include "util/cpu_info.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace cpu_info_test {

using nodra::util::CPUInfo;

namespace {

using Flags = std::map<std::string, bool>;

// The names are both the keys printed by the child and those the tests look up. A flag added here
// also changes the count of 13 that childFlags expects.
Flags flagsOf(const CPUInfo& info) {
    return {{"NEON", info.NEON},         {"SVE", info.SVE},           {"NEON_FP16", info.NEON_FP16},
            {"SSE2", info.SSE2},         {"AVX", info.AVX},           {"AVX2", info.AVX2},
            {"FMA", info.FMA},           {"F16C", info.F16C},         {"AVX512", info.AVX512},
            {"AES", info.AES},           {"AVX512VL", info.AVX512VL}, {"AVX512DQ", info.AVX512DQ},
            {"AVX512BW", info.AVX512BW}};
}

// The record is built once per process, so each environment is tried in a fresh
// process: the test binary runs itself with this variable set, and the hook below
// prints the record and exits before any test starts.
constexpr char kChildVar[] = "NODRA_TEST_CPUINFO_CHILD";

// As a namespace-scope initializer this runs before main. In a normal run the variable is unset,
// and it returns without touching the record.
[[maybe_unused]] const bool childHook = [] {
    if (std::getenv(kChildVar) == nullptr) return false;
    std::string line = "FLAGS";
    for (const auto& [name, value] : flagsOf(CPUInfo::getInstance()))
        line += " " + name + "=" + (value ? "1" : "0");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::exit(0);
}();

// Runs this test binary with the NODRA_DISABLE_* switches of the current environment
// removed and `extra` (NAME=value entries) added; returns the record it reports.
Flags childFlags(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // The runner's own switches are dropped so that they cannot skew a result; only those in
        // `extra`, appended below, reach the child.
        if (entry.rfind("NODRA_DISABLE_", 0) == 0 || entry.rfind(kChildVar, 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back(std::string(kChildVar) + "=1");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    // These pointers refer into the strings of `env`, so they are taken only after its last
    // insertion: growing the vector could move the strings.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    // The filter excludes every test. Should the hook ever fail to exit, the child would run
    // nothing instead of starting children of its own.
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order added, so the write end becomes its standard
    // output before both pipe descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading, or the read loop would
    // never see the end of the pipe.
    close(fds[1]);
    std::string output;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    Flags flags;
    // Checked only after the read loop, which ends at once when no child exists, since nobody then
    // holds the write end.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << std::strerror(rc);
        return flags;
    }
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
    // pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Other output on the child's standard output is skipped; only the tagged line is parsed.
        if (line.rfind("FLAGS ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            // For "AVX2=1" the sign is at index 4, giving the key AVX2 and the value true.
            auto eq = word.find('=');
            flags[word.substr(0, eq)] = word.substr(eq + 1) == "1";
        }
    }
    // Catches a missing or partial record here, before a caller's at() throws on an absent name.
    EXPECT_EQ(flags.size(), 13u) << output;
    return flags;
}

// Takes the first processor's flags line only. The set is empty when no line starts with "flags",
// as on Arm kernels, which write "Features" instead.
std::set<std::string> procCpuFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        std::string word;
        while (words >> word) flags.insert(word);
        return flags;
    }
    return {};
}

TEST(CpuInfo, AgreesWithKernelFlags) {
    const std::set<std::string> proc = procCpuFlags();
    if (proc.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const Flags f = childFlags({});
    auto has = [&](const char* name) { return proc.count(name) != 0; };
    EXPECT_EQ(f.at("SSE2"), has("sse2"));
    EXPECT_EQ(f.at("AES"), has("aes"));
    EXPECT_EQ(f.at("AVX"), has("avx"));
    EXPECT_EQ(f.at("AVX2"), has("avx2"));
    // FMA is reported only together with AVX2, so the kernel's fma flag alone is not enough.
    EXPECT_EQ(f.at("FMA"), has("fma") && has("avx2"));
    EXPECT_EQ(f.at("F16C"), has("f16c"));
    EXPECT_EQ(f.at("AVX512"), has("avx512f"));
    EXPECT_EQ(f.at("AVX512VL"), has("avx512vl"));
    EXPECT_EQ(f.at("AVX512DQ"), has("avx512dq"));
    EXPECT_EQ(f.at("AVX512BW"), has("avx512bw"));
    EXPECT_FALSE(f.at("NEON"));
    EXPECT_FALSE(f.at("SVE"));
    EXPECT_FALSE(f.at("NEON_FP16"));
}

TEST(CpuInfo, SwitchClearsOnlyItsOwnFeature) {
    const Flags detected = childFlags({});
    struct Case {
        const char* variable;
        std::vector<std::string> cleared;
    };
    // Only the AVX512 switch clears more than one flag. Disabling AVX2 leaves FMA as detected,
    // although detection itself ties FMA to AVX2, so a switch does not pass through that
    // dependency.
    const Case cases[] = {
        {"NODRA_DISABLE_NEON", {"NEON"}},
        {"NODRA_DISABLE_SVE", {"SVE"}},
        {"NODRA_DISABLE_NEON_FP16", {"NEON_FP16"}},
        {"NODRA_DISABLE_SSE2", {"SSE2"}},
        {"NODRA_DISABLE_AVX", {"AVX"}},
        {"NODRA_DISABLE_AVX2", {"AVX2"}},
        {"NODRA_DISABLE_FMA", {"FMA"}},
        {"NODRA_DISABLE_F16C", {"F16C"}},
        {"NODRA_DISABLE_AVX512", {"AVX512", "AVX512VL", "AVX512DQ", "AVX512BW"}},
        {"NODRA_DISABLE_AES", {"AES"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        Flags expected = detected;
        for (const auto& name : c.cleared) expected[name] = false;
        // Comparing whole maps also fails a switch that clears too much. Where the machine lacks
        // the feature, a case shows only that nothing else changes.
        EXPECT_EQ(childFlags({std::string(c.variable) + "=1"}), expected);
    }
}

TEST(CpuInfo, SwitchValuesOtherThanOneChangeNothing) {
    const Flags detected = childFlags({});
    // Only the exact text "1" counts. "11" would get past a prefix comparison, and the values with
    // a space past a numeric parse.
    for (const char* value : {"0", "true", "11", "", " 1", "1 "}) {
        SCOPED_TRACE(std::string("value \"") + value + "\"");
        EXPECT_EQ(childFlags({std::string("NODRA_DISABLE_AVX2=") + value}), detected);
    }
}

TEST(CpuInfo, AllSwitchesTogether) {
    const Flags f = childFlags({"NODRA_DISABLE_SSE2=1", "NODRA_DISABLE_AVX=1",
                                "NODRA_DISABLE_AVX2=1", "NODRA_DISABLE_FMA=1",
                                "NODRA_DISABLE_F16C=1", "NODRA_DISABLE_AVX512=1",
                                "NODRA_DISABLE_AES=1"});
    // The AVX512 switch takes its three subsets along, so seven switches cover all ten x86 flags.
    for (const auto& [name, value] : f) EXPECT_FALSE(value) << name;
}

TEST(CpuInfo, ConcurrentFirstCallsShareOneInstance) {
    // No earlier test in this file touches the record in this process, since they all use
    // children, so these threads can really race for its construction.
    const CPUInfo* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CPUInfo::getInstance(); });
    for (auto& t : threads) t.join();
    for (const CPUInfo* p : seen) EXPECT_EQ(p, &CPUInfo::getInstance());
}

// Detection from given identification words, without the environment.
class WordsCPUInfo : public CPUInfo {
public:
    explicit WordsCPUInfo(const CpuidWords& words) : CPUInfo(words) {}
};

// CPUID leaf 1 ECX bits: 12 FMA, 25 AES, 27 OSXSAVE, 28 AVX, 29 F16C.
constexpr uint32_t kLeaf1All = (1u << 12) | (1u << 25) | (1u << 27) | (1u << 28) | (1u << 29);
// CPUID leaf 7 EBX bits: 5 AVX2, 16 AVX512F, 17 AVX512DQ, 30 AVX512BW, 31 AVX512VL.
constexpr uint32_t kLeaf7All = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);

TEST(CpuInfo, DerivesFlagsFromIdentificationWords) {
    struct Case {
        const char* name;
        CPUInfo::CpuidWords words;
        // SSE2 AES AVX AVX2 FMA F16C AVX512 VL DQ BW
        const char* expected;
    };
    // The third word is XCR0, the register state the OS saves: bit 1 for XMM, bit 2 for YMM, bits
    // 5 to 7 for ZMM. So 0xE7 has them all, 0x67 lacks bit 7 and loses all AVX-512 flags, and 0xE4
    // lacks bit 1 and loses only SSE2 and AES. SSE2 is assumed without any CPUID bit, which is why
    // all-zero words still give it.
    const Case cases[] = {
        {"everything enabled", {kLeaf1All, kLeaf7All, 0xE7}, "1111111111"},
        {"OS without ZMM state", {kLeaf1All, kLeaf7All, 0x07}, "1111110000"},
        {"OS with two of three ZMM bits", {kLeaf1All, kLeaf7All, 0x67}, "1111110000"},
        {"OS without YMM state", {kLeaf1All, kLeaf7All, 0x03}, "1100000000"},
        {"OS without XMM state", {kLeaf1All, kLeaf7All, 0xE4}, "0011111111"},
        {"no OSXSAVE: XCR0 ignored", {kLeaf1All & ~(1u << 27), kLeaf7All, 0xE7}, "1100000000"},
        {"FMA needs AVX2", {kLeaf1All, kLeaf7All & ~(1u << 5), 0xE7}, "1110011111"},
        {"AVX2 without AVX bit", {kLeaf1All & ~(1u << 28), kLeaf7All, 0xE7}, "1101111111"},
        {"only AVX512F", {kLeaf1All, (1u << 5) | (1u << 16), 0xE7}, "1111111000"},
        {"nothing reported", {0, 0, 0}, "1000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordsCPUInfo info(c.words);
        // The order must match the digits of `expected`, as listed in the comment inside Case.
        const bool got[] = {info.SSE2, info.AES,    info.AVX,      info.AVX2,     info.FMA,
                            info.F16C, info.AVX512, info.AVX512VL, info.AVX512DQ, info.AVX512BW};
        std::string text;
        for (bool b : got) text += b ? '1' : '0';
        EXPECT_EQ(text, c.expected);
        EXPECT_FALSE(info.NEON || info.SVE || info.NEON_FP16);
    }
}

TEST(CpuInfo, PrefetchWriteFromTheExtendedLeafAlone) {
    EXPECT_FALSE(WordsCPUInfo({kLeaf1All, kLeaf7All, 0xE7}).PRFCHW);
    // Bit 8 of the fourth word is enough even with the other three at zero, so neither OSXSAVE nor
    // XCR0 matters. The next line sets every other bit and must still give false.
    EXPECT_TRUE(WordsCPUInfo({0, 0, 0, 1u << 8}).PRFCHW);
    EXPECT_FALSE(WordsCPUInfo({kLeaf1All, kLeaf7All, 0xE7, ~(1u << 8)}).PRFCHW);
}

TEST(CpuInfo, KernelLevelsNeedEverySubset) {
    WordsCPUInfo full({kLeaf1All, kLeaf7All, 0xE7});
    EXPECT_TRUE(full.hasAvx512Level());
    EXPECT_TRUE(full.hasAvx2Level());
    EXPECT_TRUE(full.hasSse2Level());
    // Losing any one AVX-512 subset costs the whole AVX-512 level, but the AVX2 level stays
    // available.
    for (unsigned missing : {16u, 17u, 30u, 31u}) {
        WordsCPUInfo info({kLeaf1All, kLeaf7All & ~(1u << missing), 0xE7});
        EXPECT_FALSE(info.hasAvx512Level()) << "leaf 7 EBX bit " << missing;
        EXPECT_TRUE(info.hasAvx2Level());
    }
    // All AVX-512 bits are still set here; the missing FMA alone rules out both levels.
    WordsCPUInfo noFma({kLeaf1All & ~(1u << 12), kLeaf7All, 0xE7});
    EXPECT_FALSE(noFma.hasAvx2Level());
    EXPECT_FALSE(noFma.hasAvx512Level());
}

}  // namespace
}  // namespace cpu_info_test
