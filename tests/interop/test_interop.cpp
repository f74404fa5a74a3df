// Interoperability with an independent implementation: Java's javax.imageio
// TIFF plugin writes files that this library must read sample for sample, and
// reads files this library writes, agreeing on every sample and field.
#include "interop_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace interop;
namespace fs = std::filesystem;

namespace {

// Decides from the first page alone, so the pages of one file must be all tiled or all stripped;
// readPage refuses a mode that doesn't fit.
std::vector<ReadMode> modesFor(const Page& first) {
    if (first.tiled)
        return {ReadMode::Tiles, ReadMode::EncodedTiles};
    return {ReadMode::Scanlines, ReadMode::Strips};
}

// The parameter is a set name from kMatrixSets, which is passed on to the peer's command line.
class JavaWritesQuelvaReads : public testing::TestWithParam<const char*> {};

// The peer writes each image together with the samples it holds, and the library's reading is
// checked against those in both modes that suit the file.
TEST_P(JavaWritesQuelvaReads, EverySampleOfEveryPage) {
    const std::string set = GetParam();
    const fs::path dir = freshDir("java-" + set);
    const auto names = peerWritesMatrix(set, dir);
    // An empty list means that the peer failed or listed nothing. Without this check the loop
    // would run zero times and the test would pass.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto want = loadSamples(dir / (name + ".samples"));
        ASSERT_FALSE(want.empty());
        for (ReadMode mode : modesFor(want.front())) {
            SCOPED_TRACE(modeName(mode));
            std::vector<Page> got;
            std::string why;
            ASSERT_TRUE(readWithLibrary(dir / (name + ".tif"), mode, got, &why)) << why;
            EXPECT_EQ(compareSamples(want, got), "");
            // Bounded by both sizes because a failed EXPECT_EQ on the page count does not stop the
            // test.
            for (size_t i = 0; i < want.size() && i < got.size(); i++) {
                EXPECT_EQ(got[i].photometric, want[i].photometric);
                EXPECT_EQ(got[i].compression, want[i].compression);
                EXPECT_EQ(got[i].tiled, want[i].tiled);
            }
        }
    }
    // A failed ASSERT returns before this point, so the files then stay on disk.
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sets, JavaWritesQuelvaReads, testing::ValuesIn(kMatrixSets),
                         [](const auto& info) { return testNameOf(info.param); });

// ---- This library writes, Java reads ---------------------------------------------

Page makePage(uint32_t w, uint32_t h, uint32_t spp, uint32_t bits, uint32_t photometric, uint32_t seed) {
    // The content depends only on the arguments, so a failing page can be produced again from its
    // seed.
    Page p;
    p.width = w;
    p.height = h;
    p.spp = spp;
    p.bits = bits;
    p.photometric = photometric;
    std::mt19937 rng(seed);
    // Largest sample value, 255 for 8 bits. At 16 bits max + 1 is 65536, which still fits in 32
    // bits.
    const uint32_t max = (1u << bits) - 1;
    p.samples.resize(size_t(w) * h * spp);
    for (size_t k = 0; k < p.samples.size(); k++) {
        const size_t pixel = k / spp;
        const uint32_t x = uint32_t(pixel % w), y = uint32_t(pixel / w);
        // About one sample in four is random and the rest follow a slow gradient, which gives runs
        // of equal values broken by noise. With 8 bits, x 10 and y 5 give 65 * 255 / 300 = 55. At
        // x 44, y 32 the quotient is 268, and the modulo brings it back into range as 12.
        p.samples[k] = uint16_t(rng() % 4 == 0 ? rng() % (max + 1) : (uint64_t(x * 5 + y * 3) * max / 300) % (max + 1));
    }
    // Each colour is scaled by the pixel's own alpha, the fourth sample, which is left as it is:
    // colour 200 with alpha 128 becomes 200 * 128 / 255 = 100.
    if (spp == 4) // associated alpha: colour never above alpha
        for (size_t k = 0; k < p.samples.size(); k += 4)
            for (int c = 0; c < 3; c++)
                p.samples[k + c] = uint16_t(uint64_t(p.samples[k + c]) * p.samples[k + 3] / max);
    return p;
}

// One file to write. The name serves as the file stem in the test directory and must be unique
// within a set.
struct WriteCase {
    std::string name;
    uint32_t spp, bits, photometric;
    WriteOptions options;
    uint32_t pages;
};

// Combines every pixel kind that the codec and predictor allow with every layout, except separate
// planes for one-sample kinds. That makes 5 cases for fax, 17 with the predictor and 63 otherwise.
std::vector<WriteCase> writeCases(uint16_t compression, uint16_t predictor) {
    std::vector<WriteCase> cases;
    struct Kind {
        const char* name;
        uint32_t spp, bits, photometric;
    };
    std::vector<Kind> kinds;
    // The fax codecs encode only 1-bit images.
    if (compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4) {
        kinds = {{"bilevel-miniswhite", 1, 1, PHOTOMETRIC_MINISWHITE}};
    } else if (predictor == PREDICTOR_HORIZONTAL) {
        // The peer reads the predictor with 8-bit samples only.
        kinds = {{"gray8", 1, 8, 1}, {"rgb8", 3, 8, 2}, {"rgba8", 4, 8, 2}};
    } else {
        // The last number is the photometric tag value: 1 for min-is-black, 2 for RGB, 3 for
        // palette.
        kinds = {{"gray1", 1, 1, 1}, {"gray2", 1, 2, 1}, {"gray4", 1, 4, 1}, {"gray8", 1, 8, 1},
                 {"gray16", 1, 16, 1}, {"pal1", 1, 1, 3}, {"pal2", 1, 2, 3}, {"pal4", 1, 4, 3},
                 {"pal8", 1, 8, 3}, {"rgb8", 3, 8, 2}, {"rgb16", 3, 16, 2}, {"rgba8", 4, 8, 2}};
    }
    struct LayoutCase {
        const char* name;
        uint32_t rps, tw, tl;
        uint16_t planar;
        uint32_t pages;
    };
    // Zeros mean not set, as in WriteOptions. The strip heights 5, 7 and 9 do not divide the page
    // heights used by the test, and the tiles overhang its pages, so short strips and padded tiles
    // are exercised.
    const LayoutCase layouts[] = {{"strip", 0, 0, 0, PLANARCONFIG_CONTIG, 1}, {"rps5", 5, 0, 0, PLANARCONFIG_CONTIG, 1},
                                  {"tile16", 0, 16, 16, PLANARCONFIG_CONTIG, 1},
                                  {"tile32x48", 0, 32, 48, PLANARCONFIG_CONTIG, 1},
                                  {"separate", 7, 0, 0, PLANARCONFIG_SEPARATE, 1},
                                  {"pages3", 9, 0, 0, PLANARCONFIG_CONTIG, 3}};
    for (const Kind& k : kinds)
        for (const LayoutCase& l : layouts) {
            // With one sample per pixel there is a single plane either way, so this case would add
            // nothing.
            if (l.planar == PLANARCONFIG_SEPARATE && k.spp == 1)
                continue;
            WriteCase c{std::string(k.name) + "-" + l.name, k.spp, k.bits, k.photometric, {}, l.pages};
            c.options.compression = compression;
            c.options.predictor = predictor;
            c.options.rowsPerStrip = l.rps;
            c.options.tileWidth = l.tw;
            c.options.tileLength = l.tl;
            c.options.planar = l.planar;
            cases.push_back(c);
        }
    return cases;
}

// The name becomes part of a directory and a test name, so it uses only letters, digits and
// underscores.
struct WriteSet {
    const char* name;
    uint16_t compression, predictor;
    uint32_t group3Options;
};

class QuelvaWritesJavaReads : public testing::TestWithParam<WriteSet> {};

TEST_P(QuelvaWritesJavaReads, JavaSeesTheSameSamplesAndFields) {
    const WriteSet set = GetParam();
    const fs::path dir = freshDir(std::string("quelva-") + set.name);
    // Incremented for every page, so that pages differ in content but are the same in each run.
    uint32_t seed = 7;
    // Write every file first, then let one run of the peer read them all.
    struct Written {
        // Keeps the pages that were written, since the comparison happens only after the peer has
        // read all the files.
        WriteCase c;
        std::vector<Page> pages;
    };
    std::vector<Written> written;
    std::string dumpArgs;
    for (WriteCase c : writeCases(set.compression, set.predictor)) {
        SCOPED_TRACE(c.name);
        c.options.group3Options = set.group3Options;
        const bool fax = set.compression == COMPRESSION_CCITTFAX3 || set.compression == COMPRESSION_CCITTFAX4;
        std::vector<Page> pages;
        // Each page of a file has its own size: 45x33, 51x37 and 57x41, or widths 203, 240 and 277
        // for fax. Pages returned in the wrong order therefore fail on size.
        for (uint32_t i = 0; i < c.pages; i++)
            pages.push_back(makePage(fax ? 203 + 37 * i : 45 + 6 * i, 33 + 4 * i, c.spp, c.bits, c.photometric, seed++));
        if (fax) // text-like: mostly white (0 in a min-is-white page) with short black strokes
            for (Page& p : pages)
                for (auto& v : p.samples)
                    v = (v * 7919u) % 11 == 0 ? 1 : 0;
        const fs::path file = dir / (c.name + ".tif");
        std::string why;
        ASSERT_TRUE(writeWithLibrary(file, pages, c.options, &why)) << why;
        // Adds an input and output pair for the peer, quoted because runPeer hands the text to a
        // shell.
        dumpArgs += " \"" + file.string() + "\" \"" + (dir / (c.name + ".samples")).string() + "\"";
        written.push_back({c, std::move(pages)});
    }
    ASSERT_EQ(runPeer("dump" + dumpArgs), 0);
    for (const Written& w : written) {
        SCOPED_TRACE(w.c.name);
        const auto got = loadSamples(dir / (w.c.name + ".samples"));
        // A missing or unreadable samples file loads as no pages and fails here on the page count,
        // even though the loop below would then check nothing.
        EXPECT_EQ(compareSamples(w.pages, got), "");
        for (size_t i = 0; i < got.size() && i < w.pages.size(); i++) {
            EXPECT_EQ(got[i].photometric, w.pages[i].photometric);
            EXPECT_EQ(got[i].compression, set.compression);
            EXPECT_EQ(got[i].tiled, w.c.options.tileWidth ? 1u : 0u);
            // Tile sizes are compared only for tiled files; the options hold 0 for stripped ones.
            if (w.c.options.tileWidth) {
                EXPECT_EQ(got[i].tileWidth, w.c.options.tileWidth);
                EXPECT_EQ(got[i].tileLength, w.c.options.tileLength);
            }
        }
    }
    fs::remove_all(dir);
}

// The sets g3 and g3_2d share a codec and differ only in the Group 3 options. A 0 for the
// predictor or the options leaves that tag unset.
INSTANTIATE_TEST_SUITE_P(Sets, QuelvaWritesJavaReads,
                         testing::Values(WriteSet{"none", COMPRESSION_NONE, 0, 0},
                                         WriteSet{"lzw", COMPRESSION_LZW, 0, 0},
                                         WriteSet{"lzw_predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0},
                                         WriteSet{"packbits", COMPRESSION_PACKBITS, 0, 0},
                                         WriteSet{"g3", COMPRESSION_CCITTFAX3, 0, 0},
                                         WriteSet{"g3_2d", COMPRESSION_CCITTFAX3, 0, GROUP3OPT_2DENCODING},
                                         WriteSet{"g4", COMPRESSION_CCITTFAX4, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
