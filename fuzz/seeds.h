// The image descriptions every codec and layout is seeded from, in the input
// format of write_roundtrip.h: every codec (none, LZW with and without the
// predictor, PackBits, Group 3 1-D and 2-D, Group 4), strips (written whole
// and by scanline, and in one strip) and tiles (by number and by position),
// contiguous and separate planes, 1 to 16 bits, grey, palette, RGB, CMYK and
// alpha, with and without the optional fields, one to three images per file.
// fuzz/make_seeds.cpp saves them and the files the library writes for them;
// tests/test_fuzz_regress.cpp runs every target over them.
#pragma once

#include "write_roundtrip.h"

#include <string>
#include <utility>

namespace quelva_fuzz {

namespace seed_detail {

// Indexes into write_roundtrip.h's tables.
enum Codec : uint8_t { None = 0, LZW = 1, PackBits = 2, G3 = 3, G3_2D = 4, G4 = 5 };
enum Bits : uint8_t { B1 = 0, B2 = 1, B4 = 2, B8 = 3, B16 = 4 };

struct Layout {
    const char* name;
    Bits bits;
    uint8_t spp;
    bool separate;
    uint8_t variant; // photometric variant: 0 grey/RGB, 1 white-is-zero, 2 palette, 3 CMYK
};

inline constexpr Layout kLayouts[] = {
    {"grey8", B8, 1, false, 0},        {"grey4-miniswhite", B4, 1, false, 1}, {"palette2", B2, 1, false, 2},
    {"palette8", B8, 1, false, 2},     {"grey16-alpha", B16, 2, false, 0},   {"rgb8", B8, 3, false, 0},
    {"rgb8-separate", B8, 3, true, 0}, {"rgb16", B16, 3, false, 0},          {"rgba8-separate", B8, 4, true, 0},
    {"cmyk8", B8, 4, false, 3},
};

inline constexpr Layout kBilevel[] = {
    {"bilevel", B1, 1, false, 0},
    {"bilevel-miniswhite", B1, 1, false, 1},
};

struct Access {
    const char* name;
    bool tiled;
    uint8_t way; // bit 0 write, bit 1 read: scanlines (strips) or by position (tiles)
    uint8_t shape; // rows per strip - 1, or the tile size bits
};

inline constexpr Access kAccess[] = {
    {"strips", false, 0, 4},
    {"scanlines", false, 3, 6},
    {"onestrip", false, 0, 19}, // the images are 20 rows long
    {"tiles", true, 0, 0},
    {"tiles-by-position", true, 3, 5},
};

class Description {
public:
    Description(Codec codec, bool predictor, bool lsb, const Access& a, const Layout& l, uint8_t width, uint8_t length) {
        bytes_.push_back(static_cast<uint8_t>(codec | (predictor ? 8 : 0) | (lsb ? 16 : 0) | (a.tiled ? 32 : 0) |
                                              (a.way << 6)));
        bytes_.push_back(static_cast<uint8_t>(l.bits | ((l.spp - 1) << 3) | (l.separate ? 32 : 0) | (l.variant << 6)));
        bytes_.push_back(static_cast<uint8_t>(width - 1));
        bytes_.push_back(static_cast<uint8_t>(length - 1));
        bytes_.push_back(a.shape);
    }
    // Every optional field, or none; a palette's colour map follows them.
    Description& fields(bool all, bool palette, uint32_t bits) {
        if (!all) {
            bytes_.push_back(0);
        } else {
            bytes_.push_back(0x3F);
            const std::string texts[] = {"doc", "a seed image", "QUELVA", "fuzz", "page 1", "make_seeds",
                                         "2024:01:02 03:04:05", "nobody", "localhost"};
            for (const std::string& t : texts) {
                bytes_.push_back(1);
                if (t.size() != 19) // DateTime has its fixed length
                    bytes_.push_back(static_cast<uint8_t>(t.size()));
                bytes_.insert(bytes_.end(), t.begin(), t.end());
            }
            for (uint8_t b : {0x2C, 0x01, 0x2C, 0x01, 0x01}) // 3 dpi x 3 dpi, inch
                bytes_.push_back(b);
            bytes_.push_back(0); // orientation top-left
            for (uint8_t b : {1, 0, 3, 0}) // page 1 of 3
                bytes_.push_back(b);
            bytes_.push_back(FILETYPE_PAGE);
            for (uint8_t b : {0, 0, 0xFF, 0}) // sample range 0 .. 255
                bytes_.push_back(b);
        }
        if (palette)
            for (uint32_t i = 0; i < (3u << bits); ++i)
                bytes_.push_back(static_cast<uint8_t>(i * 37));
        return *this;
    }
    // A 64-byte pattern: a ramp with steps (compresses, and has edges), or
    // bilevel text-like runs.
    Description& pixels(bool bilevel) {
        bytes_.push_back(16);
        for (uint32_t i = 0; i < 64; ++i)
            bytes_.push_back(bilevel ? static_cast<uint8_t>((i % 7 < 4) ? 0xFF : 0x0F << (i % 3))
                                     : static_cast<uint8_t>(i * 4 + (i / 8) * 9));
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    void append(const Description& next) { bytes_.insert(bytes_.end(), next.bytes_.begin(), next.bytes_.end()); }

private:
    std::vector<uint8_t> bytes_;
};

struct CodecChoice {
    const char* name;
    Codec codec;
    bool predictor;
};

} // namespace seed_detail

struct Seed {
    std::string name;
    std::vector<uint8_t> description;
};

inline std::vector<Seed> seedDescriptions() {
    using namespace seed_detail;
    constexpr CodecChoice kGeneral[] = {
        {"none", None, false}, {"lzw", LZW, false}, {"lzw-predictor", LZW, true}, {"packbits", PackBits, false}};
    constexpr CodecChoice kCCITT[] = {{"g3", G3, false}, {"g3-2d", G3_2D, false}, {"g4", G4, false}};
    std::vector<Seed> seeds;
    auto one = [&](const CodecChoice& c, const Layout& l, const Access& a, bool lsb, bool fields) {
        Description d(c.codec, c.predictor, lsb, a, l, 24, 20);
        d.fields(fields, l.variant == 2, l.bits == B2 ? 2 : l.bits == B8 ? 8 : 1).pixels(l.bits == B1);
        seeds.push_back({std::string(c.name) + "-" + l.name + "-" + a.name + (lsb ? "-lsb" : "") +
                             (fields ? "-fields" : ""),
                         d.bytes()});
    };
    for (const CodecChoice& c : kGeneral)
        for (const Layout& l : kLayouts)
            for (const Access& a : kAccess)
                if (!c.predictor || l.bits == B8 || l.bits == B16)
                    one(c, l, a, false, a.way == 0);
    for (const CodecChoice& c : kCCITT)
        for (const Layout& l : kBilevel)
            for (const Access& a : kAccess)
                for (bool lsb : {false, true})
                    one(c, l, a, lsb, lsb);
    // A file of several images: codecs and layouts one after another.
    Description many(LZW, true, false, kAccess[0], kLayouts[5], 24, 20);
    many.fields(true, false, 0).pixels(false);
    Description second(G4, false, true, kAccess[3], kBilevel[0], 40, 33);
    second.fields(false, false, 0).pixels(true);
    Description third(PackBits, false, false, kAccess[1], kLayouts[3], 17, 5);
    third.fields(true, true, 8).pixels(false);
    many.append(second);
    many.append(third);
    seeds.push_back({"three-images", many.bytes()});
    return seeds;
}

} // namespace quelva_fuzz
