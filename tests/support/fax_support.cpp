/*
 * Builds bilevel test pictures and moves them through the CCITT codecs in memory. A picture from
 * makeBilevel goes out through writeFax, which hands back the file's bytes, and readFax decodes
 * those bytes into a picture that can be compared with the first. faxFile takes the other way in:
 * it wraps code bytes given by the caller in a file without using the library's encoder, and
 * decodeHostileStrips feeds it truncated and random strips. Pixels and code bits share one
 * convention throughout, the first one in the most significant bit.
 */
#include "fax_support.h"

#include "client_stream.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quelva_test::fax {

// Ones are set pixel by pixel instead of filling the bytes with 0xFF, so that the unused bits at
// the end of a row stay 0. With width 13 a row has two bytes and the last three bits must be 0,
// since operator== compares whole bytes.
Bilevel::Bilevel(uint32_t w, uint32_t h, bool ones) : width(w), height(h), rows(size_t{(w + 7) / 8} * h, 0) {
    if (ones)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                set(x, y);
}

bool Bilevel::get(uint32_t x, uint32_t y) const {
    // Pixel 10 is in byte 1 of its row, shifted right by 5. Neither get nor set checks its
    // coordinates, so callers have to stay inside the image.
    return (rows[size_t{y} * rowBytes() + x / 8] >> (7 - x % 8)) & 1;
}

void Bilevel::set(uint32_t x, uint32_t y, bool v) {
    uint8_t& b = rows[size_t{y} * rowBytes() + x / 8];
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (x % 8));
    b = v ? (b | mask) : (b & ~mask);
}

const char* patternName(Pattern p) {
    switch (p) {
    case Pattern::Text: return "text";
    case Pattern::Noise: return "noise";
    case Pattern::White: return "white";
    case Pattern::Black: return "black";
    case Pattern::Lines: return "lines";
    case Pattern::Checker: return "checker";
    }
    return "?";
}

// Gives names like text_1728x64, made of letters, digits and underscores, which googletest accepts
// in parameterized test names.
std::string pictureName(const Picture& p) {
    return std::string(patternName(p.pattern)) + "_" + std::to_string(p.width) + "x" + std::to_string(p.height);
}

// The same arguments give the same picture on every platform: std::mt19937 has a specified
// sequence, and its numbers are reduced with % and & instead of the standard distributions, whose
// results may differ between libraries. Adding or reordering an rng() call changes the Noise or
// Text pictures.
Bilevel makeBilevel(Pattern p, uint32_t width, uint32_t height, uint32_t seed) {
    Bilevel img(width, height, p == Pattern::Black);
    std::mt19937 rng(seed);
    switch (p) {
    case Pattern::White:
    case Pattern::Black:
        break;
    case Pattern::Noise:
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                img.set(x, y, rng() & 1);
        break;
    case Pattern::Checker:
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                img.set(x, y, (x + y) % 2 == 1);
        break;
    case Pattern::Lines:
        // The x + 1 == width term makes the last pixel of every row 1, so each row ends in a run
        // of ones right at the edge.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (x % 7 == 3 || y % 5 == 1 || (x + y) % 11 == 0 || x + 1 == width)
                    img.set(x, y);
        break;
    case Pattern::Text:
        // Lines of "glyphs": clusters of short strokes, with margins and gaps.
        for (uint32_t line = 4; line + 12 < height; line += 16) {
            // Glyphs start 8 to 11 pixels apart, each made of four strokes of 2 to 10 pixels that
            // may overlap.
            for (uint32_t x = 8; x + 10 < width; x += 8 + rng() % 4) {
                if (rng() % 9 == 0)
                    x += 10; // a word gap
                for (int stroke = 0; stroke < 4; ++stroke) {
                    const bool horizontal = rng() & 1;
                    const uint32_t len = 2 + rng() % 9;
                    const uint32_t sx = x + rng() % 6, sy = line + rng() % 10;
                    for (uint32_t i = 0; i < len; ++i) {
                        const uint32_t xx = horizontal ? sx + i : sx, yy = horizontal ? sy : sy + i;
                        // The loop conditions do not keep strokes inside the image: a start offset
                        // of 5 and a length of 10 reach x + 14, and a word gap adds 10 more, while
                        // the loop only ensures x + 10 < width. Vertically a stroke can reach line
                        // + 18.
                        if (xx < width && yy < height)
                            img.set(xx, yy);
                    }
                }
            }
        }
        break;
    }
    return img;
}

Bytes bitBytes(std::string_view bits) {
    Bytes out;
    size_t n = 0;
    for (char c : bits) {
        if (c == ' ')
            continue;
        // A new byte begins at every eighth bit, so the padding of the last one is already 0. The
        // 13 bits "0000 0000 0001 1" become 0x00 0x18.
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= static_cast<uint8_t>(0x80u >> (n % 8));
        // Any character other than a space takes up a bit, and only '1' sets it.
        ++n;
    }
    return out;
}

std::string bitString(const Bytes& bytes, size_t nbits) {
    std::string s;
    // Stops at the end of the bytes, so the result is shorter than nbits when there are too few of
    // them.
    for (size_t i = 0; i < nbits && i / 8 < bytes.size(); ++i)
        s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

// The chunks are stored as given and not checked against the layout, so a caller can supply broken
// code data on purpose. Their number should match the strips or tiles that the dimensions imply.
Bytes faxFile(const FaxLayout& layout, uint32_t width, uint32_t height, const std::vector<Bytes>& chunks) {
    TiffBuilder b(ByteOrder::Little);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {height});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {layout.bitsPerSample});
    d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {layout.compression});
    d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {layout.photometric});
    d.add(TIFFTAG_FILLORDER, TIFF_SHORT, {layout.fillOrder});
    if (layout.group3Options != 0)
        d.add(TIFFTAG_GROUP3OPTIONS, TIFF_LONG, {layout.group3Options});
    if (layout.tiled()) {
        d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {layout.tileWidth}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {layout.tileLength});
    } else {
        d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {layout.rowsPerStrip ? layout.rowsPerStrip : height});
    }
    b.addStrips(d, chunks, TIFF_LONG, layout.tiled());
    return b.build();
}

namespace {

uint32_t rowsPerStrip(const FaxLayout& layout, const Bilevel& image) {
    // An image without rows still gets 1, so the RowsPerStrip tag is never written as 0.
    return layout.rowsPerStrip ? layout.rowsPerStrip : std::max<uint32_t>(image.height, 1);
}

// The tile of `image` at (x0, y0), pixels beyond the image 0.
Bytes tileOf(const Bilevel& image, const FaxLayout& layout, uint32_t x0, uint32_t y0) {
    // The tile starts out all 0 and only pixels inside the image are copied. For a 40-pixel-wide
    // image and 32-pixel tiles, the second tile gets 8 columns and keeps 24 columns of 0.
    Bilevel tile(layout.tileWidth, layout.tileLength);
    for (uint32_t y = 0; y < layout.tileLength && y0 + y < image.height; ++y)
        for (uint32_t x = 0; x < layout.tileWidth && x0 + x < image.width; ++x)
            tile.set(x, y, image.get(x0 + x, y0 + y));
    return tile.rows;
}

bool writeData(TIFF* t, const FaxLayout& layout, const Bilevel& image, Access access) {
    const uint32_t rb = image.rowBytes();
    switch (access) {
    case Access::Scanlines:
        for (uint32_t y = 0; y < image.height; ++y) {
            // The library gets a copy of the row, so the const image cannot be altered through the
            // pointer.
            Bytes row(image.rows.begin() + size_t{y} * rb, image.rows.begin() + size_t{y + 1} * rb);
            if (TIFFWriteScanline(t, row.data(), y, 0) != 1)
                return false;
        }
        return true;
    case Access::Strips: {
        const uint32_t rps = rowsPerStrip(layout, image);
        for (uint32_t s = 0, y = 0; y < image.height; ++s, y += rps) {
            // The last strip may be shorter: 57 rows at 16 per strip are written as 16, 16, 16 and
            // 9.
            const uint32_t rows = std::min(rps, image.height - y);
            Bytes strip(image.rows.begin() + size_t{y} * rb, image.rows.begin() + size_t{y + rows} * rb);
            if (TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<int32_t>(strip.size())) !=
                static_cast<int32_t>(strip.size()))
                return false;
        }
        return true;
    }
    case Access::Tiles:
        for (uint32_t y = 0; y < image.height; y += layout.tileLength)
            for (uint32_t x = 0; x < image.width; x += layout.tileWidth) {
                Bytes tile = tileOf(image, layout, x, y);
                if (TIFFWriteTile(t, tile.data(), x, y, 0, 0) <= 0)
                    return false;
            }
        return true;
    }
    return false;
}

} // namespace

// The caller has to close the returned handle, and s must outlive it, because the library keeps
// reading and writing through that stream.
TIFF* openFaxWriter(ClientStream& s, uint32_t width, uint32_t height, uint16_t compression, uint32_t group3Options) {
    TIFF* t = s.open("fax-out.tif", "w");
    if (!t)
        return nullptr;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // As in libtiff, Group3Options is a tag of the codec, so the compression has to be chosen
    // before it is set.
    TIFFSetField(t, TIFFTAG_COMPRESSION, int{compression});
    if (group3Options != 0)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, group3Options);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    return t;
}

std::optional<Bytes> writeFax(const FaxLayout& layout, const Bilevel& image, Access access) {
    ClientStream s;
    TIFF* t = s.open("fax-out.tif", "w");
    if (!t)
        return std::nullopt;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, int(layout.bitsPerSample));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, int(layout.photometric));
    TIFFSetField(t, TIFFTAG_FILLORDER, int(layout.fillOrder));
    TIFFSetField(t, TIFFTAG_COMPRESSION, int(layout.compression));
    if (layout.group3Options != 0)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, layout.group3Options);
    if (layout.yResolution != 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, double(layout.yResolution));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, double(layout.yResolution));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, int(layout.resolutionUnit));
    }
    if (layout.tiled()) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tileLength);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(layout, image));
    }
    const bool ok = writeData(t, layout, image, access);
    // The directory is written on closing, so s.data is a complete file only after this call. It
    // comes before the check of ok so that a failed write releases the handle too.
    TIFFClose(t);
    if (!ok)
        return std::nullopt;
    return s.data;
}

std::optional<Bilevel> readFax(const Bytes& file, Access access) {
    MemoryTiff m(file);
    TIFF* t = m.get();
    if (!t)
        return std::nullopt;
    uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    Bilevel image(width, height);
    const uint32_t rb = image.rowBytes();
    switch (access) {
    case Access::Scanlines:
        for (uint32_t y = 0; y < height; ++y)
            if (TIFFReadScanline(t, image.rows.data() + size_t{y} * rb, y, 0) != 1)
                return std::nullopt;
        break;
    case Access::Strips: {
        const uint32_t strips = TIFFNumberOfStrips(t);
        const uint32_t stripSize = TIFFStripSize(t);
        // Room for every strip at full size, although the last may decode to less. For 203x57
        // pixels in strips of 16 rows this is 4 * 416 = 1664 bytes, of which 3 * 416 + 234 = 1482
        // get filled, exactly the image's 57 rows of 26 bytes.
        Bytes all(size_t{strips} * stripSize);
        size_t got = 0;
        for (uint32_t s = 0; s < strips; ++s) {
            // A size of -1 asks for the whole strip. Each strip lands directly behind the previous
            // one, which keeps the rows contiguous.
            const int32_t n = TIFFReadEncodedStrip(t, s, all.data() + got, -1);
            if (n < 0)
                return std::nullopt;
            got += static_cast<size_t>(n);
        }
        // Missing rows count as a failure; otherwise they would come back as zeros and could pass
        // for white.
        if (got < image.rows.size())
            return std::nullopt;
        std::copy_n(all.begin(), image.rows.size(), image.rows.begin());
        break;
    }
    case Access::Tiles: {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        Bilevel tile(tw, tl);
        for (uint32_t y0 = 0; y0 < height; y0 += tl)
            for (uint32_t x0 = 0; x0 < width; x0 += tw) {
                if (TIFFReadTile(t, tile.rows.data(), x0, y0, 0, 0) != static_cast<int32_t>(tile.rows.size()))
                    return std::nullopt;
                // Edge tiles reach beyond the image, so their surplus rows and columns are left
                // out. This also keeps the unused bits at the end of the image's rows 0.
                for (uint32_t y = 0; y < tl && y0 + y < height; ++y)
                    for (uint32_t x = 0; x < tw && x0 + x < width; ++x)
                        image.set(x0 + x, y0 + y, tile.get(x, y));
            }
        break;
    }
    }
    return image;
}

Bytes rawChunk(const Bytes& file, uint32_t index) {
    MemoryTiff m(file);
    TIFF* t = m.get();
    if (!t)
        return {};
    // A stored chunk cannot be longer than the file that holds it, so the file's size is enough. A
    // failed read returns an empty vector.
    Bytes out(file.size());
    const int32_t n = TIFFIsTiled(t) ? TIFFReadRawTile(t, index, out.data(), static_cast<int32_t>(out.size()))
                                     : TIFFReadRawStrip(t, index, out.data(), static_cast<int32_t>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The layout must describe a single strip, not tiles: rowsPerStrip is 0 or at least height, since
// each file gets just one chunk.
int decodeHostileStrips(const FaxLayout& layout, uint32_t width, uint32_t height, const Bytes& strip, int garbage) {
    std::vector<Bytes> inputs;
    // The bound is inclusive, giving strip.size() + 1 inputs from the empty prefix to the whole
    // strip.
    for (size_t cut = 0; cut <= strip.size(); ++cut)
        inputs.emplace_back(strip.begin(), strip.begin() + static_cast<ptrdiff_t>(cut));
    // Seeding from the dimensions makes a failing input number reproducible in the next run.
    std::mt19937 rng(width * 31 + height);
    for (int i = 0; i < garbage; ++i) {
        Bytes junk(1 + rng() % 64);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng()); // zeros make EOLs and fill likely
        inputs.push_back(junk);
    }
    int whole = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        MemoryTiff m(faxFile(layout, width, height, {inputs[i]}), false, "fax.tif");
        if (!m) {
            ADD_FAILURE() << "cannot open input " << i;
            continue;
        }
        const int32_t size = static_cast<int32_t>(TIFFStripSize(m.get()));
        Bytes buf(static_cast<size_t>(size));
        const int32_t n = TIFFReadEncodedStrip(m.get(), 0, buf.data(), -1);
        // A partial count is not accepted: damaged data must give either a full strip or -1.
        EXPECT_TRUE(n == size || n == -1) << "input " << i << ": " << n;
        // The prefixes come first in inputs, so the index tells them from garbage. For a strip of
        // 5 bytes, inputs 0 to 5 may count and input 6 onwards is random.
        whole += n == size && i < strip.size() + 1;
        Bytes row(size_t{(width + 7) / 8});
        // The same handle is read again from row 0, so the row path meets the same data after the
        // strip path has already run. The first failing row ends the pass.
        for (uint32_t y = 0; y < height; ++y) {
            const int r = TIFFReadScanline(m.get(), row.data(), y, 0);
            EXPECT_TRUE(r == 1 || r == -1);
            if (r != 1)
                break;
        }
    }
    return whole;
}

} // namespace quelva_test::fax
