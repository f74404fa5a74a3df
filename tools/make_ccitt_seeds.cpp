// Writes seed inputs for the CCITT decoder fuzz targets, in the input format
// of fuzz/ccitt_input.h (five option bytes, then the coded data):
//   quelva_ccitt_seeds OUTDIR
// makes OUTDIR/fax3, OUTDIR/fax4 and OUTDIR/ccittrle. Group 3 and Group 4
// data is written by the library itself (text-like pages, noise, lines, all
// black, a change at every pixel, rows wider than 32767 pixels; 1-D and 2-D;
// both photometrics; both bit orders; strips, tiles and scanline access);
// CCITT RLE and RLE/W data, which the library cannot write, comes from the
// run codes of src/tif_fax3tables.h. A few hand-made streams reach
// uncompressed mode and damaged data.
#include "fuzz_support.h"
#include "tif_fax3tables.h"

#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
    uint32_t width, height;
    Bytes rows; // rows of (width + 7) / 8 bytes, pixel value 1 in the most significant bit first
    uint32_t rowBytes() const { return (width + 7) / 8; }
    bool get(uint32_t x, uint32_t y) const { return (rows[size_t{y} * rowBytes() + x / 8] >> (7 - x % 8)) & 1; }
    void set(uint32_t x, uint32_t y) { rows[size_t{y} * rowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
};

Image makeImage(const std::string& kind, uint32_t width, uint32_t height) {
    Image img{width, height, Bytes(size_t{(width + 7) / 8} * height)};
    std::mt19937 rng(width * 7 + height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            bool ink = false;
            if (kind == "noise")
                ink = rng() & 1;
            else if (kind == "black")
                ink = true;
            else if (kind == "checker") // a change at every pixel
                ink = (x + y) % 2 == 1;
            else if (kind == "lines")
                ink = x % 7 == 3 || y % 5 == 1 || (x + y) % 11 == 0;
            else // text: strokes in bands
                ink = y % 12 > 2 && y % 12 < 9 && x % 9 < 5 && rng() % 3 == 0;
            if (ink)
                img.set(x, y);
        }
    return img;
}

struct Layout {
    uint16_t compression;
    bool twoD, minIsBlack, fillOrder2, tiled;
    uint32_t rowsPerStrip; // strips: 0 for one strip
};

// The image written by the library; its stored strips or tiles, each padded
// with 0 bytes to the longest, so that the target's even split finds them.
Bytes storedData(const Image& img, const Layout& l, uint32_t& chunks) {
    quelva_fuzz::MemoryFile file;
    TIFF* tif = file.open("seed.tif", "w");
    if (!tif)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.minIsBlack ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, l.fillOrder2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, int(l.compression));
    if (l.twoD)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, uint32_t{GROUP3OPT_2DENCODING});
    bool ok = true;
    if (l.tiled) {
        // One tile holding the whole image (at most 128 x 32).
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, (img.width + 15) / 16 * 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, (img.height + 15) / 16 * 16);
        Bytes tile(TIFFTileSize(tif));
        const uint32_t tileRow = TIFFTileRowSize(tif);
        for (uint32_t y = 0; y < img.height; ++y)
            std::copy_n(img.rows.begin() + static_cast<ptrdiff_t>(size_t{y} * img.rowBytes()), img.rowBytes(),
                        tile.begin() + static_cast<ptrdiff_t>(size_t{y} * tileRow));
        ok = TIFFWriteTile(tif, tile.data(), 0, 0, 0, 0) > 0;
    } else {
        const uint32_t rps = l.rowsPerStrip ? l.rowsPerStrip : img.height;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
        Bytes rows = img.rows;
        for (uint32_t s = 0; s * rps < img.height && ok; ++s) {
            const uint32_t n = std::min(rps, img.height - s * rps) * img.rowBytes();
            ok = TIFFWriteEncodedStrip(tif, s, rows.data() + size_t{s} * rps * img.rowBytes(), static_cast<int32_t>(n)) > 0;
        }
    }
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    if (!ok)
        return {};
    quelva_fuzz::MemoryFile written(file.bytes().data(), file.bytes().size(), false);
    tif = written.open("seed.tif", "r");
    if (!tif)
        return {};
    chunks = l.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::vector<Bytes> stored;
    size_t longest = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        Bytes raw(file.bytes().size());
        const int32_t n = l.tiled ? TIFFReadRawTile(tif, i, raw.data(), static_cast<int32_t>(raw.size()))
                                  : TIFFReadRawStrip(tif, i, raw.data(), static_cast<int32_t>(raw.size()));
        raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
        longest = std::max(longest, raw.size());
        stored.push_back(raw);
    }
    TIFFClose(tif);
    Bytes out;
    for (Bytes& raw : stored) {
        raw.resize(longest, 0);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// Modified Huffman rows padded to `align` bytes, as CCITT RLE (1) and RLE/W (2) store them.
Bytes modifiedHuffman(const Image& img, size_t align) {
    Bytes out;
    uint32_t acc = 0, nbits = 0;
    const auto put = [&](const Fax3CodeEntry& e) {
        acc = (acc << e.codelen) | e.code;
        nbits += e.codelen;
        while (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> nbits));
        }
        acc &= (1u << nbits) - 1;
    };
    for (uint32_t y = 0; y < img.height; ++y) {
        bool black = false;
        for (uint32_t x = 0;;) {
            uint32_t run = 0;
            while (x + run < img.width && img.get(x + run, y) == black)
                ++run;
            const auto& codes = black ? Fax3BlackCodes : Fax3WhiteCodes;
            uint32_t left = run;
            for (; left >= Fax3LongestMakeUp + 64; left -= Fax3LongestMakeUp)
                put(codes[Fax3MakeUpLast]);
            if (left >= 64)
                put(codes[63 + left / 64]);
            put(codes[left % 64]);
            x += run;
            black = !black;
            if (x >= img.width)
                break;
        }
        if (nbits)
            out.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
        acc = nbits = 0;
        while (out.size() % align)
            out.push_back(0);
    }
    return out;
}

Bytes optionBytes(uint32_t width, uint32_t height, uint8_t flags, uint8_t shape) {
    return {static_cast<uint8_t>((width - 1) & 0xFF), static_cast<uint8_t>((width - 1) >> 8),
            static_cast<uint8_t>(height - 1), flags, shape};
}

// Bits of a hand-made code stream ("0" and "1", spaces ignored), padded with 0.
Bytes bits(const std::string& s) {
    Bytes out;
    size_t n = 0;
    for (char c : s) {
        if (c == ' ')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

bool writeSeed(const std::string& dir, const std::string& name, const Bytes& options, const Bytes& data) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(options.data(), 1, options.size(), f) == options.size() &&
                    std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quelva_ccitt_seeds OUTDIR\n");
        return 2;
    }
    const std::string out = argv[1];
    for (const char* sub : {"", "/fax3", "/fax4", "/ccittrle"})
        ::mkdir((out + sub).c_str(), 0777);
    int written = 0, failed = 0;
    const auto count = [&](bool ok) { ++(ok ? written : failed); };

    struct Picture {
        const char* kind;
        uint32_t width, height;
    };
    const Picture pictures[] = {{"text", 203, 30}, {"lines", 1728, 8}, {"noise", 61, 10}, {"black", 2592, 2},
                                {"text", 40000, 3}, {"lines", 100, 24},
                                {"checker", 300, 4}};
    // flags: bit 0 2-D, 1 MinIsBlack, 2 FillOrder 2, 3 mapped, 5-6 access, 7 tiled (see ccitt_input.h)
    struct Variant {
        const char* name;
        uint8_t flags;
        uint8_t shape;
    };
    const Variant variants[] = {{"", 0x00, 0}, {"-miniblack-mapped", 0x0A, 0}, {"-fill2-rows", 0x24, 0},
                                {"-strips4", 0x40, 2}};
    for (const Picture& p : pictures) {
        const Image img = makeImage(p.kind, p.width, p.height);
        const std::string base = std::string(p.kind) + "-" + std::to_string(p.width) + "x" + std::to_string(p.height);
        for (const Variant& v : variants) {
            for (uint16_t compression : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4})
                for (bool twoD : {false, true}) {
                    if (compression == COMPRESSION_CCITTFAX4 && twoD)
                        continue;
                    const uint8_t flags = static_cast<uint8_t>(v.flags | (twoD ? 1 : 0));
                    const Layout l{compression, twoD, (flags & 2) != 0, (flags & 4) != 0, false,
                                   std::max<uint32_t>(1, p.height >> (v.shape & 7))};
                    uint32_t chunks = 0;
                    const Bytes data = storedData(img, l, chunks);
                    const std::string dir = out + (compression == COMPRESSION_CCITTFAX4 ? "/fax4" : "/fax3");
                    count(!data.empty() && writeSeed(dir, base + (twoD ? "-2d" : "") + v.name,
                                                     optionBytes(p.width, p.height, flags, v.shape), data));
                }
            for (bool word : {false, true}) {
                // One strip of MinIsWhite rows, in the bit order the flags ask for.
                const uint8_t flags = static_cast<uint8_t>((v.flags & ~0x02) | (word ? 1 : 0));
                Bytes data = modifiedHuffman(img, word ? 2 : 1);
                if (flags & 4)
                    TIFFReverseBits(data.data(), static_cast<uint32_t>(data.size()));
                count(writeSeed(out + "/ccittrle", base + (word ? "-rlew" : "-rle") + v.name,
                                optionBytes(p.width, p.height, flags, 0), data));
            }
        }
        if (p.width <= 128 && p.height <= 32) // one tile holds the image
            for (uint16_t compression : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
                const uint8_t shape = static_cast<uint8_t>(((p.width + 15) / 16 - 1) | ((p.height > 16 ? 1 : 0) << 3));
                const Layout l{compression, false, false, false, true, 0};
                uint32_t chunks = 0;
                const Bytes data = storedData(img, l, chunks);
                const std::string dir = out + (compression == COMPRESSION_CCITTFAX4 ? "/fax4" : "/fax3");
                count(!data.empty() && writeSeed(dir, base + "-tile", optionBytes(p.width, p.height, 0x80, shape), data));
            }
    }
    // Hand-made 2-D rows of 16 pixels against "black 4..7": uncompressed mode
    // (valid, bad code, data ending inside it), a bad 2-D code, an EOL inside a row.
    const std::string eol = "000000000001", ref = "1" "1011" "011" "10011";
    // Each is the second row and what follows it; the third row is white.
    const std::string white = eol + "1" "101010";
    const std::pair<const char*, std::string> hand[] = {
        {"uncompressed", "0000001111" "01" "1" "000001" "00000001" "0" "1" + white},
        {"uncompressed-bad", "0000001111" "01" "00000000000" "111" + white},
        {"uncompressed-end", "0000001111" "01"},
        {"bad-2d-code", "011" "00000010" "1111" + white},
        {"eol-in-row", "011" + eol + "1" "101010" + white},
    };
    for (const auto& [name, rest] : hand)
        count(writeSeed(out + "/fax3", std::string("hand-") + name, optionBytes(16, 3, 0x01, 0),
                        bits(eol + ref + eol + "0" + rest)));
    // Group 4: an uncompressed-mode row (black 0, black 4, then black on to
    // the end), then the same row again: V0 for each change and the end.
    count(writeSeed(out + "/fax4", "hand-uncompressed", optionBytes(16, 2, 0x00, 0),
                    bits("0000001111" "1" "0001" "0000001" "1" "1" "1111")));
    std::printf("%d seeds in %s/{fax3,fax4,ccittrle}%s\n", written, out.c_str(), failed ? " (some failed)" : "");
    return failed ? 1 : 0;
}
