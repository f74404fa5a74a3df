// Whole-image RGBA reading against an independent implementation: for every
// file of the peer's matrices, the RGB of each pixel of TIFFReadRGBAImage
// equals what Java's BufferedImage.getRGB gives.
//
// Where this library's conversion rules differ from Java's, the pixels are
// checked against this library's own formulas computed from the stored
// samples instead:
//   - 8-bit grey: Java treats grey as linear light and converts it to sRGB;
//     here a min-is-black sample s is the pixel s, s, s.
//   - 16-bit RGB: Java rounds s * 255 / 65535; here it is truncated.
//   - RGB with associated alpha: Java divides the colour by alpha; here the
//     stored colour samples are taken as they are and alpha is dropped.
//   - 16-bit grey has no conversion here at all: the call is refused.
#include "interop_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

using namespace interop;
namespace fs = std::filesystem;

namespace {

struct JavaPage {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> argb; // rows from the top
};

std::vector<JavaPage> loadRGB(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto get = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    std::vector<JavaPage> pages;
    if (b.size() < 4)
        return pages;
    size_t at = 4;
    for (uint32_t n = get(0); n > 0 && at + 8 <= b.size(); n--) {
        JavaPage p{get(at), get(at + 4), {}};
        at += 8;
        if (at + size_t(p.width) * p.height * 4 > b.size())
            break;
        for (size_t i = 0; i < size_t(p.width) * p.height; i++, at += 4)
            p.argb.push_back(get(at));
        pages.push_back(std::move(p));
    }
    return pages;
}

// Java's 0xAARRGGBB as this library's packed pixel: red in the low byte.
uint32_t packed(uint32_t argb) { return (argb >> 16 & 0xFF) | (argb & 0xFF00) | (argb & 0xFF) << 16; }

std::string lastError;

void keepLastError(const char*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    lastError = buf;
}

enum class Rule { Java, GreyFormula, RGB16Formula, StoredColour, Refused };

Rule ruleFor(const Page& p) {
    if (p.photometric == PHOTOMETRIC_MINISBLACK && p.bits == 8)
        return Rule::GreyFormula;
    if ((p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE) && p.bits == 16)
        return Rule::Refused;
    if (p.photometric == PHOTOMETRIC_RGB && p.bits == 16)
        return Rule::RGB16Formula;
    if (p.photometric == PHOTOMETRIC_RGB && p.spp == 4)
        return Rule::StoredColour;
    return Rule::Java;
}

uint32_t formulaPixel(const Page& p, Rule rule, size_t pixel) {
    const uint16_t* s = &p.samples[pixel * p.spp];
    switch (rule) {
    case Rule::GreyFormula: return uint32_t(s[0]) * 0x010101u;
    case Rule::RGB16Formula:
        return (s[0] * 255u / 65535u) | (s[1] * 255u / 65535u) << 8 | (s[2] * 255u / 65535u) << 16;
    default: return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16;
    }
}

class RGBAAgainstJava : public testing::TestWithParam<const char*> {};

TEST_P(RGBAAgainstJava, EveryPixelOfEveryPage) {
    const std::string set = GetParam();
    const fs::path dir = freshDir("rgba-" + set);
    const auto names = peerWritesMatrix(set, dir);
    ASSERT_FALSE(names.empty());
    std::string args;
    for (const std::string& name : names)
        args += " \"" + (dir / (name + ".tif")).string() + "\" \"" + (dir / (name + ".rgb")).string() + "\"";
    ASSERT_EQ(runPeer("rgb" + args), 0);
    size_t checkedWithJava = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto stored = loadSamples(dir / (name + ".samples"));
        const auto java = loadRGB(dir / (name + ".rgb"));
        ASSERT_EQ(java.size(), stored.size());
        TIFF* tif = TIFFOpen((dir / (name + ".tif")).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        for (size_t i = 0; i < stored.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i));
            const Page& p = stored[i];
            const uint32_t w = p.width, h = p.height;
            std::vector<uint32_t> raster(size_t(w) * h, 0xDEADBEEF);
            const Rule rule = ruleFor(p);
            lastError.clear();
            const TIFFErrorHandler previous = TIFFSetErrorHandler(keepLastError);
            const int ok = TIFFReadRGBAImage(tif, w, h, raster.data(), 1);
            TIFFSetErrorHandler(previous);
            if (rule == Rule::Refused) {
                EXPECT_EQ(ok, 0);
                EXPECT_EQ(lastError, "Can not handle format");
            } else {
                EXPECT_EQ(lastError, "");
                ASSERT_EQ(ok, 1);
                size_t wrong = 0;
                for (uint32_t y = 0; y < h; y++)
                    for (uint32_t x = 0; x < w; x++) {
                        const size_t top = size_t(y) * w + x;
                        const uint32_t want =
                            rule == Rule::Java ? packed(java[i].argb[top]) : formulaPixel(p, rule, top);
                        const uint32_t got = raster[size_t(h - 1 - y) * w + x]; // raster row 0 is the bottom
                        if (got != want && wrong++ == 0) {
                            ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << std::hex << got << ", expected "
                                          << want;
                        }
                    }
                EXPECT_EQ(wrong, 0u);
                checkedWithJava += rule == Rule::Java;
            }
            if (i + 1 < stored.size()) {
                ASSERT_TRUE(TIFFReadDirectory(tif));
            }
        }
        TIFFClose(tif);
    }
    EXPECT_GT(checkedWithJava, 0u);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sets, RGBAAgainstJava, testing::ValuesIn(kMatrixSets),
                         [](const auto& info) { return testNameOf(info.param); });

} // namespace
