// Reading image data: scanlines, decoded strips and tiles, and strips and
// tiles as stored.
//
// A strip (or tile) is loaded into the raw buffer - read through the read
// procedure, or taken in place from a mapped file when no bit reversal is
// needed - then its bits are reversed when FillOrder is not the machine's and
// the codec leaves bit order to us, and the codec is started on it. The raw
// buffer is reused from strip to strip and grows, in steps of 1024 bytes, only
// when a strip does not fit; a buffer the caller supplied is never replaced by
// a larger one (only a strip taken in place from a mapped file supersedes it).
//
// Scanlines: tif_row is the row the codec produces next. Reading on in order
// just decodes; a later row of the loaded strip is reached by the codec's
// seek; an earlier one restarts the strip (pre-decode again) and seeks forward
// from its first row, as does any row of a strip just read whole.
//
// Bounds: a strip's bytes are read only when they lie wholly inside the file
// (checked before anything is allocated for them), the raw buffer is never
// filled past its size, and every size handed to a codec fits its 32-bit
// signed count.
//
// Rows, strips and tiles are 32-bit numbers; the handle keeps the current ones
// in signed fields where -1 (all bits set) means none. Read as unsigned, that
// value is above every valid row, strip and tile.
#include "tiffiop.h"

#include <algorithm>
#include <functional>

namespace {

constexpr uint32_t kRawBufferStep = 1024;

uint32_t asUnsigned(int32_t v) { return static_cast<uint32_t>(v); }
int32_t asCurrent(uint32_t v) { return static_cast<int32_t>(v); }

uint32_t currentRow(const TIFF* tif) { return asUnsigned(tif->tif_row); }

bool checkReadable(TIFF* tif, bool tiles) {
    if (isTiled(tif) && !tiles) {
        TIFFError(tif->tif_name, "Can not read scanlines from a tiled image");
        return false;
    }
    if (!isTiled(tif) && tiles) {
        TIFFError(tif->tif_name, "Can not read tiles from a stripped image");
        return false;
    }
    return true;
}

// The strip or tile exists in the directory's offset and byte count arrays.
bool blockExists(TIFF* tif, bool tile, uint32_t index) {
    const TIFFDirectory& td = tif->tif_dir;
    if (index < td.td_nstrips && td.td_stripoffset && td.td_stripbytecount)
        return true;
    if (tile)
        TIFFError(tif->tif_name, "%d: Tile out of range, max %d", index, td.td_nstrips);
    else
        TIFFError(tif->tif_name, "%d: Strip out of range, max %d", index, td.td_nstrips);
    return false;
}

bool needsBitReversal(const TIFF* tif) {
    return tif->tif_fillorder != tif->tif_dir.td_fillorder && !(tif->tif_flags & TIFF_NOBITREV);
}

void forgetCurrent(TIFF* tif, bool tile) { (tile ? tif->tif_curtile : tif->tif_curstrip) = -1; }

void reportSeekError(TIFF* tif, bool tile, uint32_t index, const char* module) {
    if (tile)
        TIFFError(module, "%s: Seek error at row %d, col %d, tile %d", tif->tif_name, tif->tif_row, tif->tif_col,
                  index);
    else
        TIFFError(module, "%s: Seek error at scanline %d, strip %d", tif->tif_name, tif->tif_row, index);
}

void reportReadError(TIFF* tif, bool tile, const char* module) {
    if (tile)
        TIFFError(module, "%s: Read error at row %d, col %d", tif->tif_name, tif->tif_row, tif->tif_col);
    else
        TIFFError(module, "%s: Read error at scanline %d", tif->tif_name, tif->tif_row);
}

uint64_t blockEnd(const TIFF* tif, uint32_t index, uint32_t count) {
    return static_cast<uint64_t>(tif->tif_dir.td_stripoffset[index]) + count;
}

// The `count` stored bytes of the block lie inside the file (the mapped image
// or what the size procedure reports) and fit one read; reported as the
// transfer would have failed otherwise.
bool blockInFile(TIFF* tif, bool tile, uint32_t index, uint32_t count, const char* module) {
    if (tif->tif_flags & TIFF_MAPPED) {
        if (blockEnd(tif, index, count) <= static_cast<uint64_t>(std::max(tif->tif_size, 0)))
            return true;
        reportSeekError(tif, tile, index, module);
        return false;
    }
    // An empty block needs no bytes of the file, wherever it is said to start.
    if (count == 0 || (count <= static_cast<uint32_t>(INT32_MAX) && blockEnd(tif, index, count) <= TIFFGetFileSize(tif)))
        return true;
    reportReadError(tif, tile, module);
    return false;
}

// Copies the block's first `count` stored bytes into buf; blockInFile has
// passed for them.
bool transferBlock(TIFF* tif, bool tile, uint32_t index, uint8_t* buf, uint32_t count, const char* module) {
    const uint32_t off = tif->tif_dir.td_stripoffset[index];
    if (tif->tif_flags & TIFF_MAPPED) {
        if (count != 0)
            std::memcpy(buf, tif->tif_base + off, count);
        return true;
    }
    if (!SeekOK(tif, off)) {
        reportSeekError(tif, tile, index, module);
        return false;
    }
    if (!ReadOK(tif, buf, static_cast<int32_t>(count))) {
        reportReadError(tif, tile, module);
        return false;
    }
    return true;
}

// TIFFReadRawStripData / TIFFReadRawTileData: the stored bytes, as they are.
int32_t readRawBlock(TIFF* tif, bool tile, uint32_t index, uint8_t* buf, uint32_t count, const char* module) {
    if (!blockInFile(tif, tile, index, count, module) || !transferBlock(tif, tile, index, buf, count, module))
        return -1;
    return static_cast<int32_t>(count);
}

// A size argument: -1 (or any negative value) and anything above `whole` ask
// for all of it.
uint32_t requested(int32_t size, uint32_t whole) {
    return size < 0 ? whole : std::min(static_cast<uint32_t>(size), whole);
}

int32_t readRaw(TIFF* tif, bool tile, uint32_t index, void* buf, int32_t size) {
    if (!checkReadable(tif, tile) || !blockExists(tif, tile, index))
        return -1;
    const uint32_t count = requested(size, tif->tif_dir.td_stripbytecount[index]);
    return readRawBlock(tif, tile, index, static_cast<uint8_t*>(buf), count,
                        tile ? "TIFFReadRawTile" : "TIFFReadRawStrip");
}

// The raw buffer points into the mapped file image (a strip taken in place).
bool rawBufferInMap(const TIFF* tif) {
    if (!(tif->tif_flags & TIFF_MAPPED) || !tif->tif_rawdata || !tif->tif_base)
        return false;
    const std::less_equal<const uint8_t*> le;
    return le(tif->tif_base, tif->tif_rawdata) && le(tif->tif_rawdata, tif->tif_base + tif->tif_size);
}

int runPreDecode(TIFF* tif) { return tif->tif_predecode ? tif->tif_predecode(tif) : 1; }

// TIFFBeginStrip: the codec starts on the strip's first row.
int beginStrip(TIFF* tif, uint32_t strip) {
    const TIFFDirectory& td = tif->tif_dir;
    tif->tif_curstrip = asCurrent(strip);
    tif->tif_flags &= ~TIFF_STRIPSPENT;
    const uint32_t inPlane = td.td_stripsperimage ? strip % td.td_stripsperimage : 0;
    const uint64_t firstRow = static_cast<uint64_t>(inPlane) * td.td_rowsperstrip;
    tif->tif_row = asCurrent(static_cast<uint32_t>(std::min<uint64_t>(firstRow, UINT32_MAX)));
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_rawleft = static_cast<int32_t>(td.td_stripbytecount[strip]);
    return runPreDecode(tif);
}

// TIFFBeginTile: the codec starts on the tile's first row and column.
int beginTile(TIFF* tif, uint32_t tile) {
    const TIFFDirectory& td = tif->tif_dir;
    tif->tif_curtile = asCurrent(tile);
    uint32_t row = 0, col = 0;
    TIFFTileOrigin(tif, tile, row, col);
    tif->tif_row = asCurrent(row);
    tif->tif_col = asCurrent(col);
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_rawleft = static_cast<int32_t>(td.td_stripbytecount[tile]);
    return runPreDecode(tif);
}

// A handle that writes lends its raw buffer to reads only between strips:
// while the scanlines of a strip are being written, the buffer holds rows
// that are not in the file yet. Once lent, the buffer holds no strip or tile
// that was read, and what the reads leave in it is not output (the writer
// sets the buffer up afresh).
bool lendRawBufferToRead(TIFF* tif) {
    if (!rawBufferHoldsOutput(tif))
        return true; // not writing, or lent already
    if ((tif->tif_flags & TIFF_POSTENCODE) || holdsPendingOutput(tif)) {
        TIFFError(tif->tif_name, "Can not read image data while strip %d is being written", tif->tif_curstrip);
        return false;
    }
    tif->tif_flags = (tif->tif_flags & ~TIFF_BUFFERSETUP) | TIFF_BUFFERLENT;
    tif->tif_curstrip = -1;
    tif->tif_curtile = -1;
    return true;
}

// TIFFFillStrip / TIFFFillTile: loads the block's stored bytes and starts the
// codec on them. Every failure leaves no current strip (or tile), so the next
// request loads it again.
int fillBlock(TIFF* tif, bool tile, uint32_t index) {
    const char* module = tile ? "TIFFFillTile" : "TIFFFillStrip";
    if (!lendRawBufferToRead(tif))
        return 0; // the strip being written stays the current one
    if (!blockExists(tif, tile, index)) {
        forgetCurrent(tif, tile);
        return 0;
    }
    const uint32_t count = tif->tif_dir.td_stripbytecount[index];
    const bool reverse = needsBitReversal(tif);
    if ((tif->tif_flags & TIFF_MAPPED) && !reverse) {
        if (tif->tif_flags & TIFF_MYBUFFER)
            _TIFFfree(tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_flags &= ~TIFF_MYBUFFER;
        if (blockEnd(tif, index, count) > static_cast<uint64_t>(std::max(tif->tif_size, 0))) {
            if (tile)
                TIFFError(module, "%s: Read error on tile %d", tif->tif_name, index);
            else
                TIFFError(module, "%s: Read error on strip %d", tif->tif_name, index);
            forgetCurrent(tif, tile);
            return 0;
        }
        tif->tif_rawdatasize = static_cast<int32_t>(count);
        tif->tif_rawdata = tif->tif_base + tif->tif_dir.td_stripoffset[index];
    } else {
        // Bytes that need reversing are never read into the mapped image.
        const bool inMap = rawBufferInMap(tif);
        const bool needsBuffer = inMap || count > asUnsigned(std::max(tif->tif_rawdatasize, 0));
        if (needsBuffer && !inMap && !(tif->tif_flags & TIFF_MYBUFFER) && tif->tif_rawdata) {
            forgetCurrent(tif, tile);
            if (tile)
                TIFFError(module, "%s: Data buffer too small to hold tile %d", tif->tif_name, index);
            else
                TIFFError(module, "%s: Data buffer too small to hold strip %d", tif->tif_name, index);
            return 0;
        }
        // Checked before the buffer grows, so a byte count far beyond the end
        // of the file never becomes an allocation.
        if (!blockInFile(tif, tile, index, count, module)) {
            forgetCurrent(tif, tile);
            return 0;
        }
        if (needsBuffer) {
            forgetCurrent(tif, tile);
            if (inMap) {
                tif->tif_rawdata = nullptr;
                tif->tif_rawdatasize = 0;
            }
            if (!TIFFReadBufferSetup(tif, nullptr, count))
                return 0;
        }
        if (!transferBlock(tif, tile, index, tif->tif_rawdata, count, module)) {
            forgetCurrent(tif, tile);
            return 0;
        }
        if (reverse)
            TIFFReverseBits(tif->tif_rawdata, count);
    }
    const int started = tile ? beginTile(tif, index) : beginStrip(tif, index);
    if (!started)
        forgetCurrent(tif, tile);
    return started;
}

// Positions the codec of the strip holding `row` on that row.
bool seekScanline(TIFF* tif, uint32_t row, uint16_t sample) {
    const TIFFDirectory& td = tif->tif_dir;
    if (!lendRawBufferToRead(tif))
        return false;
    if (row >= td.td_imagelength) {
        TIFFError(tif->tif_name, "%d: Row out of range, max %d", row, td.td_imagelength);
        return false;
    }
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && sample >= td.td_samplesperpixel) {
        TIFFError(tif->tif_name, "%d: Sample out of range, max %d", sample, td.td_samplesperpixel);
        return false;
    }
    const uint32_t strip = TIFFComputeStrip(tif, row, sample);
    if (strip != asUnsigned(tif->tif_curstrip)) {
        if (!TIFFFillStrip(tif, strip))
            return false;
    } else if (row < currentRow(tif) || (tif->tif_flags & TIFF_STRIPSPENT)) {
        // An earlier row, or a strip that a strip read decoded whole, leaves
        // the codec nothing to go on with: it starts the strip again.
        if (!beginStrip(tif, strip)) {
            tif->tif_curstrip = -1;
            return false;
        }
    }
    if (row == currentRow(tif))
        return true;
    if (!tif->tif_seek) {
        TIFFError(tif->tif_name, "Compression algorithm does not support random access");
        return false;
    }
    const uint32_t skip = row - currentRow(tif);
    if (skip > static_cast<uint32_t>(INT32_MAX)) {
        TIFFError(tif->tif_name, "%d: Row out of range, max %d", row, td.td_imagelength);
        return false;
    }
    if (!tif->tif_seek(tif, static_cast<int32_t>(skip)))
        return false;
    tif->tif_row = asCurrent(row);
    return true;
}

// The size of a decoded block as the codec's 32-bit signed count.
bool fitsCount(TIFF* tif, uint32_t size, const char* where) {
    if (size <= static_cast<uint32_t>(INT32_MAX))
        return true;
    TIFFError(tif->tif_name, "Integer overflow in %s", where);
    return false;
}

// Decodes strip or tile `index`, whose whole holds `whole` bytes, into buf: all
// of it or the first `size` bytes (see requested). The count decoded, or -1.
int32_t readEncoded(TIFF* tif, bool tile, uint32_t index, void* buf, int32_t size, uint32_t whole) {
    const uint32_t perPlane = tif->tif_dir.td_stripsperimage;
    const int32_t n = static_cast<int32_t>(requested(size, whole));
    const uint16_t plane = static_cast<uint16_t>(perPlane ? index / perPlane : 0);
    if (!fillBlock(tif, tile, index))
        return -1;
    const TIFFCodeMethod decode = tile ? tif->tif_decodetile : tif->tif_decodestrip;
    return decode(tif, static_cast<uint8_t*>(buf), n, plane) > 0 ? n : -1;
}

} // namespace

int TIFFFillStrip(TIFF* tif, uint32_t strip) { return fillBlock(tif, false, strip); }

int TIFFFillTile(TIFF* tif, uint32_t tile) { return fillBlock(tif, true, tile); }

extern "C" {

int TIFFReadScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
    if (!checkReadable(tif, false) || !fitsCount(tif, tif->tif_scanlinesize, "TIFFReadScanline") ||
        !seekScanline(tif, row, sample))
        return -1;
    const int e = tif->tif_decoderow(tif, static_cast<uint8_t*>(buf), static_cast<int32_t>(tif->tif_scanlinesize),
                                     sample);
    tif->tif_row = asCurrent(currentRow(tif) + 1);
    return e > 0 ? 1 : -1;
}

int32_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size) {
    const TIFFDirectory& td = tif->tif_dir;
    if (!checkReadable(tif, false) || !blockExists(tif, false, strip))
        return -1;
    // The last strip of each plane holds what remains of the image. RowsPerStrip
    // is never 0: the field setter refuses it.
    const uint32_t rps = td.td_rowsperstrip;
    uint32_t rows = rps;
    if (td.td_stripsperimage != 0 && strip % td.td_stripsperimage == td.td_stripsperimage - 1 &&
        td.td_imagelength % rps != 0)
        rows = td.td_imagelength % rps;
    uint32_t stripsize = 0;
    if (!TIFFVStripSizeChecked(tif, rows, stripsize) || !fitsCount(tif, stripsize, "TIFFReadEncodedStrip"))
        return -1;
    const int32_t decoded = readEncoded(tif, false, strip, buf, size, stripsize);
    tif->tif_flags |= TIFF_STRIPSPENT;
    return decoded;
}

int32_t TIFFReadRawStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size) {
    return readRaw(tif, false, strip, buf, size);
}

int32_t TIFFReadTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    if (!checkReadable(tif, true) || !TIFFCheckTile(tif, x, y, z, sample))
        return -1;
    const uint32_t tile = TIFFComputeTile(tif, x, y, z, sample);
    if (!blockExists(tif, true, tile) || !fitsCount(tif, asUnsigned(tif->tif_tilesize), "TIFFReadTile"))
        return -1;
    if (TIFFFillTile(tif, tile) &&
        tif->tif_decodetile(tif, static_cast<uint8_t*>(buf), tif->tif_tilesize, sample) > 0)
        return tif->tif_tilesize;
    return -1;
}

int32_t TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, int32_t size) {
    if (!checkReadable(tif, true) || !blockExists(tif, true, tile) ||
        !fitsCount(tif, asUnsigned(tif->tif_tilesize), "TIFFReadEncodedTile"))
        return -1;
    return readEncoded(tif, true, tile, buf, size, asUnsigned(tif->tif_tilesize));
}

int32_t TIFFReadRawTile(TIFF* tif, uint32_t tile, void* buf, int32_t size) {
    return readRaw(tif, true, tile, buf, size);
}

int TIFFReadBufferSetup(TIFF* tif, void* buf, uint32_t size) {
    if (!lendRawBufferToRead(tif))
        return 0;
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_MYBUFFER))
        _TIFFfree(tif->tif_rawdata);
    tif->tif_rawdata = nullptr;
    // What was loaded lived in the old buffer: the next read loads afresh.
    tif->tif_curstrip = -1;
    tif->tif_curtile = -1;
    tif->tif_rawleft = 0;
    if (buf) {
        tif->tif_rawdatasize = static_cast<int32_t>(std::min(size, static_cast<uint32_t>(INT32_MAX)));
        tif->tif_rawdata = static_cast<uint8_t*>(buf);
        tif->tif_flags &= ~TIFF_MYBUFFER;
    } else {
        const uint64_t rounded = (static_cast<uint64_t>(size) + kRawBufferStep - 1) / kRawBufferStep * kRawBufferStep;
        if (rounded <= static_cast<uint64_t>(INT32_MAX)) {
            tif->tif_rawdatasize = static_cast<int32_t>(rounded);
            tif->tif_rawdata = static_cast<uint8_t*>(_TIFFmalloc(static_cast<uint32_t>(rounded)));
        }
        tif->tif_flags |= TIFF_MYBUFFER;
    }
    tif->tif_rawpos = tif->tif_rawdata;
    if (!tif->tif_rawdata) {
        TIFFError("TIFFReadBufferSetup", "%s: No space for data buffer at scanline %d", tif->tif_name, tif->tif_row);
        tif->tif_rawdatasize = 0;
        return 0;
    }
    return 1;
}

} // extern "C"
