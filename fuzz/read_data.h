// Fuzz target: read the image data of every directory - every strip or tile
// decoded and as stored, and every scanline - and check that each failed read
// reported why.
//
// Options (the fuzz target takes the input's last byte): bit 0 a mapped file; bit 1 the raw
// data goes through a small buffer of the caller's (TIFFReadBufferSetup);
// bit 2 strips and tiles are asked for in part (a third of their size);
// bit 3 scanlines are read from the last row up rather than in order.
#pragma once

#include "fuzz_support.h"

#include <array>
#include <memory>

namespace quelva_fuzz {

namespace read_detail {

inline volatile uint8_t sink;

// A buffer of exactly the size handed to the library, fresh for every call,
// so that a write or read past it is caught by the sanitizer. It is not
// cleared: a corrupt image may declare strips of megabytes that are never
// filled, and clearing them costs more than the rest of the input's reading.
// The first and last bytes the library says it produced are branched on, so
// that memcheck reports them when they were never written.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(uint32_t n) { assign(n); }
    void assign(uint32_t n) {
        bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
        size_ = n;
    }
    uint8_t* data() const { return bytes_.get(); }
    uint32_t size() const { return size_; }
    uint8_t operator[](uint32_t i) const { return bytes_[i]; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t size_ = 0;
};

inline void consume(const Buffer& buf, int32_t n) {
    if (n > 0 && static_cast<uint32_t>(n) <= buf.size() && ((buf[static_cast<uint32_t>(n) - 1] ^ buf[0]) & 1))
        sink = sink + 1;
}

struct Reader {
    TIFF* tif;
    uint8_t options;
    uint32_t fileSize;

    bool mapped() const { return options & 1; }
    bool inPart() const { return options & 4; }
    bool backwards() const { return options & 8; }

    // A request of at most kMaxDecodeBuffer bytes for a block of `whole`
    // decoded bytes, and a buffer of that size: -1 (all of it) when it fits,
    // else the part that does.
    int32_t requestFor(uint32_t whole, Buffer& buf) const {
        uint32_t want = inPart() ? whole / 3 + 1 : whole;
        want = std::min({want, whole, kMaxDecodeBuffer});
        buf.assign(std::max<uint32_t>(want, 1));
        return want == whole && whole != 0 ? -1 : static_cast<int32_t>(want);
    }

    void readStored(uint32_t index, bool tile) const {
        const uint32_t* counts = tif->tif_dir.td_stripbytecount;
        // The library checks the byte count against the file; the harness
        // hands it a buffer no larger than the file, and says so.
        const uint32_t n = std::min(counts ? counts[index] : fileSize, fileSize);
        Buffer raw(std::max<uint32_t>(n, 1));
        const FailureReport report;
        const int32_t got = tile ? TIFFReadRawTile(tif, index, raw.data(), static_cast<int32_t>(n))
                                 : TIFFReadRawStrip(tif, index, raw.data(), static_cast<int32_t>(n));
        report.check(got < 0, tile ? "TIFFReadRawTile" : "TIFFReadRawStrip");
        if (got > static_cast<int32_t>(n))
            finding("raw read of %u bytes returned %d", n, got);
        consume(raw, got);
    }

    void readStrips() const {
        const uint32_t nstrips = tif->tif_dir.td_nstrips;
        const uint32_t stripSize = TIFFStripSize(tif);
        // One strip past the end, to see it refused.
        const uint32_t last = std::min(nstrips, kMaxCallsPerDirectory);
        for (uint32_t s = 0; s <= last; ++s) {
            Buffer buf;
            const int32_t want = requestFor(stripSize, buf);
            const FailureReport report;
            const int32_t got = TIFFReadEncodedStrip(tif, s, buf.data(), want);
            report.check(got < 0, "TIFFReadEncodedStrip");
            if (want >= 0 && got > want)
                finding("TIFFReadEncodedStrip asked for %d bytes returned %d", want, got);
            consume(buf, got);
            if (s < nstrips)
                readStored(s, false);
        }
    }

    void readScanlines() const {
        const TIFFDirectory& td = tif->tif_dir;
        const uint32_t lineSize = TIFFScanlineSize(tif);
        if (lineSize > kMaxDecodeBuffer)
            return;
        Buffer buf(std::max<uint32_t>(lineSize, 1));
        const uint32_t planes = td.td_planarconfig == PLANARCONFIG_SEPARATE ? td.td_samplesperpixel : 1;
        const uint32_t rows = std::min(td.td_imagelength, kMaxCallsPerDirectory / planes);
        for (uint32_t p = 0; p < planes; ++p) {
            for (uint32_t i = 0; i < rows; ++i) {
                const uint32_t row = backwards() ? rows - 1 - i : i;
                const FailureReport report;
                const int r = TIFFReadScanline(tif, buf.data(), row, static_cast<uint16_t>(p));
                report.check(r < 0, "TIFFReadScanline");
                if (r > 0)
                    consume(buf, static_cast<int32_t>(lineSize));
            }
        }
        // A row past the end, to see it refused.
        const FailureReport report;
        report.check(TIFFReadScanline(tif, buf.data(), td.td_imagelength, 0) < 0, "TIFFReadScanline");
    }

    void readTiles() const {
        const TIFFDirectory& td = tif->tif_dir;
        const uint32_t ntiles = td.td_nstrips;
        const uint32_t tileSize = TIFFTileSize(tif);
        const uint32_t last = std::min(ntiles, kMaxCallsPerDirectory);
        for (uint32_t t = 0; t <= last; ++t) {
            Buffer buf;
            const int32_t want = requestFor(tileSize, buf);
            const FailureReport report;
            const int32_t got = TIFFReadEncodedTile(tif, t, buf.data(), want);
            report.check(got < 0, "TIFFReadEncodedTile");
            if (want >= 0 && got > want)
                finding("TIFFReadEncodedTile asked for %d bytes returned %d", want, got);
            consume(buf, got);
            if (t < ntiles)
                readStored(t, true);
        }
        // Whole tiles by pixel position: the first tile of each plane, and
        // the tile holding the last pixel.
        if (tileSize > kMaxDecodeBuffer)
            return;
        Buffer buf(std::max<uint32_t>(tileSize, 1));
        const uint32_t planes = td.td_planarconfig == PLANARCONFIG_SEPARATE ? td.td_samplesperpixel : 1;
        for (uint32_t p = 0; p < planes; ++p) {
            const uint32_t x = td.td_imagewidth ? td.td_imagewidth - 1 : 0;
            const uint32_t y = td.td_imagelength ? td.td_imagelength - 1 : 0;
            const uint32_t z = td.td_imagedepth ? td.td_imagedepth - 1 : 0;
            for (const auto& [px, py, pz] : {std::array<uint32_t, 3>{0, 0, 0}, std::array<uint32_t, 3>{x, y, z}}) {
                const FailureReport report;
                const int32_t got = TIFFReadTile(tif, buf.data(), px, py, pz, static_cast<uint16_t>(p));
                report.check(got < 0, "TIFFReadTile");
                consume(buf, got);
            }
        }
    }

    void readDirectory() const {
        if (TIFFIsTiled(tif)) {
            readTiles();
            return;
        }
        readStrips();
        readScanlines();
    }
};

} // namespace read_detail

inline void readAllData(const uint8_t* data, size_t size, uint8_t options) {
    if (size > kMaxInput)
        return;
    // The caller's raw buffer: smaller than most strips, so that the ones
    // that do not fit are refused and the others read through it. It
    // outlives the handle.
    std::vector<uint8_t> callerRaw(512);
    OpenedInput in(data, size, options & 1);
    if (!in.tif)
        return;
    const read_detail::Reader reader{in.tif, options, static_cast<uint32_t>(size)};
    if (options & 2)
        TIFFReadBufferSetup(in.tif, callerRaw.data(), static_cast<uint32_t>(callerRaw.size()));
    int seen = 0;
    do
        reader.readDirectory();
    while (++seen < kMaxDirectories && TIFFReadDirectory(in.tif));
}

} // namespace quelva_fuzz
