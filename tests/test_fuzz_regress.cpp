// Replays inputs through the fuzz targets in the normal suite: every file of
// tests/data/regress (each input that once made a target fail, kept after
// the fix) and the seeds of fuzz/seeds.h and fuzz/field_seeds.h, through every target whose input
// format they may be in. A target's own checks (a failure without a message,
// a round trip that changes an image ...) become test failures here; the
// sanitizer builds add what the fuzz builds catch.
#include "../fuzz/ccitt_input.h"
#include "../fuzz/field_seeds.h"
#include "../fuzz/open_walk.h"
#include "../fuzz/print.h"
#include "../fuzz/read_data.h"
#include "../fuzz/rgba_input.h"
#include "../fuzz/seeds.h"
#include "../fuzz/strip_input.h"
#include "../fuzz/write_roundtrip.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Target {
    const char* name;
    void (*run)(const uint8_t* data, size_t size);
};

// The entry points of fuzz/fuzz_*.cpp.
const std::array<Target, 10> kTargets = {{
    {"open_walk", [](const uint8_t* d, size_t n) { quelva_fuzz::openAndWalk(d, n, quelva_fuzz::optionByte(d, n)); }},
    {"read_data", [](const uint8_t* d, size_t n) { quelva_fuzz::readAllData(d, n, quelva_fuzz::optionByte(d, n)); }},
    {"print",
     [](const uint8_t* d, size_t n) { quelva_fuzz::printEveryDirectory(d, n, quelva_fuzz::optionByte(d, n)); }},
    {"rgba", quelva_fuzz::convertEveryDirectory},
    {"write_roundtrip", quelva_fuzz::writeAndReadBack},
    {"lzw_decode", [](const uint8_t* d, size_t n) { quelva_fuzz::decodeStrips(COMPRESSION_LZW, d, n); }},
    {"packbits_decode", [](const uint8_t* d, size_t n) { quelva_fuzz::decodeStrips(COMPRESSION_PACKBITS, d, n); }},
    {"fax3_decode", [](const uint8_t* d, size_t n) { quelva_fuzz::decodeCcitt(COMPRESSION_CCITTFAX3, d, n); }},
    {"fax4_decode", [](const uint8_t* d, size_t n) { quelva_fuzz::decodeCcitt(COMPRESSION_CCITTFAX4, d, n); }},
    {"ccittrle_decode", [](const uint8_t* d, size_t n) { quelva_fuzz::decodeCcitt(COMPRESSION_CCITTRLE, d, n); }},
}};

std::vector<std::string>& findings() {
    static std::vector<std::string> list;
    return list;
}

// Runs one target on one input; the findings it made, or none.
std::vector<std::string> findingsOf(const Target& t, const Bytes& input) {
    quelva_fuzz::findingHandler() = [](const char* message) { findings().emplace_back(message); };
    findings().clear();
    t.run(input.data(), input.size());
    return findings();
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

const fs::path kRegressDir = fs::path(QUELVA_TEST_DATA_DIR) / "regress";

std::vector<fs::path> regressionInputs() {
    std::vector<fs::path> inputs;
    if (fs::is_directory(kRegressDir))
        for (const fs::directory_entry& e : fs::directory_iterator(kRegressDir))
            if (e.is_regular_file() && e.path().extension() != ".txt")
                inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(FuzzRegress, EveryRegressionInputRunsCleanThroughEveryTarget) {
    const std::vector<fs::path> inputs = regressionInputs();
    ASSERT_FALSE(inputs.empty()) << "no regression inputs in " << kRegressDir;
    for (const fs::path& p : inputs) {
        const Bytes input = readFile(p);
        for (const Target& t : kTargets)
            for (const std::string& f : findingsOf(t, input))
                ADD_FAILURE() << p.filename() << " through " << t.name << ": " << f;
    }
}

// Each input is named by what it showed and described in a text beside it.
TEST(FuzzRegress, EveryRegressionInputIsNamedByItsClassAndDescribed) {
    constexpr std::array<const char*, 6> kClasses = {"oob-", "hang-", "oom-", "leak-", "ubsan-", "check-"};
    for (const fs::path& p : regressionInputs()) {
        const std::string name = p.filename().string();
        EXPECT_TRUE(std::any_of(kClasses.begin(), kClasses.end(), [&](const char* c) { return name.starts_with(c); }))
            << name << " does not begin with oob-, hang-, oom-, leak-, ubsan- or check-";
        fs::path text = p;
        text += ".txt";
        EXPECT_TRUE(fs::is_regular_file(text)) << name << " has no " << text.filename();
        EXPECT_FALSE(readFile(text).empty()) << text.filename() << " is empty";
    }
}

// The whole-file targets with their options given: every option bit of the
// file readers, rather than what the file's last byte says.
struct OptionTarget {
    const char* name;
    void (*run)(const uint8_t* data, size_t size, uint8_t options);
    uint8_t optionCount;
};

const std::array<OptionTarget, 3> kOptionTargets = {{
    {"open_walk", quelva_fuzz::openAndWalk, 4},
    {"read_data", quelva_fuzz::readAllData, 16},
    {"print", quelva_fuzz::printEveryDirectory, 8},
}};

void runWholeFileTargets(const std::string& name, const Bytes& tiff) {
    for (const std::string& f : findingsOf(kTargets[3], tiff))
        ADD_FAILURE() << name << " through rgba: " << f;
    for (const OptionTarget& t : kOptionTargets)
        for (uint8_t options = 0; options < t.optionCount; ++options) {
            findings().clear();
            t.run(tiff.data(), tiff.size(), options);
            for (const std::string& f : findings())
                ADD_FAILURE() << name << " through " << t.name << " (options " << int{options} << "): " << f;
        }
}

// The image descriptions of the write target's seeds round-trip, and the
// files written for them read cleanly through every whole-file target.
TEST(FuzzRegress, EverySeedRunsCleanThroughEveryTarget) {
    quelva_fuzz::findingHandler() = [](const char* message) { findings().emplace_back(message); };
    for (const quelva_fuzz::Seed& seed : quelva_fuzz::seedDescriptions()) {
        for (const std::string& f : findingsOf(kTargets[4], seed.description))
            ADD_FAILURE() << seed.name << " through write_roundtrip: " << f;
        quelva_fuzz::MemoryFile file;
        const Bytes& d = seed.description;
        ASSERT_TRUE(quelva_fuzz::writeImages(quelva_fuzz::describedImages(d.data(), d.size()), file)) << seed.name;
        runWholeFileTargets(seed.name, file.bytes());
    }
}

// The files written for the fields, YCbCr layouts and schemes the
// descriptions cannot express.
TEST(FuzzRegress, EveryFieldSeedIsWrittenAndRunsCleanThroughEveryTarget) {
    const std::vector<quelva_fuzz::FieldSeedFile> files = quelva_fuzz::fieldSeedFiles();
    ASSERT_FALSE(files.empty());
    for (const quelva_fuzz::FieldSeedFile& f : files) {
        ASSERT_FALSE(f.bytes.empty()) << f.name << " was not written";
        runWholeFileTargets(f.name, f.bytes);
    }
}

} // namespace
