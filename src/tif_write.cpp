// Writing image data: scanlines, strips and tiles through the codec, or bytes
// that are already encoded, appended to the file strip by strip.
//
// Every strip (or tile) lies in one piece in the file. Its bytes are placed at
// the end of the file when the first of them go out; later bytes of the same
// strip follow at tif_curoff as long as nothing else has been written in
// between. Bytes that would not continue their strip in one piece are taken
// only while the strip still ends the file, and refused otherwise, so that no
// strip is split and nothing written after it is overwritten.
//
// Scanlines are written in order within a strip: rows cannot be skipped or
// written again, and a strip that already holds data gets no further rows, so
// rows already written are never lost or misplaced.
#include "tiffiop.h"

#include <algorithm>
#include <fcntl.h>

namespace {

constexpr int32_t kMinWriteBuffer = 8192;
constexpr uint32_t kSeekFailed = 0xFFFFFFFF;
// Most entries a strip array may have: its size in bytes fits 32 bits.
constexpr uint32_t kMaxStripEntries = 0xFFFFFFFF / 4;

const char* unitName(const TIFF* tif) { return isTiled(tif) ? "tile" : "strip"; }

// Whether the sizes of a row (or tile) are legitimately zero, as opposed to a
// zero that reports an overflow.
bool emptyUnit(const TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    if (td.td_bitspersample == 0)
        return true;
    if (isTiled(tif))
        return td.td_tilewidth == 0 || td.td_tilelength == 0 || td.td_tiledepth == 0;
    return td.td_imagewidth == 0;
}

// The output buffer: `bp` of `size` bytes from the caller, or, with no `bp`,
// one of `size` bytes (a negative size: one scanline or tile) owned by the
// library. Encoders flush it whenever it is full, so it must hold a useful
// amount: an owned one has at least 8192 bytes, a smaller one from the
// caller is refused. Records the scanline or tile size the encoders use.
int setupWriteBuffer(TIFF* tif, void* bp, int32_t size, const char* module) {
    const uint32_t unit = isTiled(tif) ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    if (unit == 0 && !emptyUnit(tif))
        return 0; // the size function has reported the overflow
    if (unit > static_cast<uint32_t>(INT32_MAX)) {
        TIFFError(module, "%s: No space for output buffer", tif->tif_name);
        return 0;
    }
    if (isTiled(tif))
        tif->tif_tilesize = static_cast<int32_t>(unit);
    else
        tif->tif_scanlinesize = unit;
    if (size < 0)
        size = static_cast<int32_t>(unit);
    if (size < kMinWriteBuffer) {
        if (bp) {
            TIFFError(module, "%s: Output buffer of %d bytes is too small", tif->tif_name, static_cast<int>(size));
            return 0;
        }
        size = kMinWriteBuffer;
    }
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_MYBUFFER))
        _TIFFfree(tif->tif_rawdata);
    tif->tif_rawdata = nullptr;
    tif->tif_rawdatasize = 0;
    tif->tif_flags &= ~TIFF_MYBUFFER;
    if (bp) {
        tif->tif_rawdata = static_cast<uint8_t*>(bp);
    } else {
        tif->tif_rawdata = static_cast<uint8_t*>(_TIFFmalloc(static_cast<uint32_t>(size)));
        if (!tif->tif_rawdata) {
            TIFFError(module, "%s: No space for output buffer", tif->tif_name);
            tif->tif_rawpos = nullptr;
            tif->tif_rawleft = 0;
            tif->tif_flags &= ~TIFF_BUFFERSETUP;
            return 0;
        }
        tif->tif_flags |= TIFF_MYBUFFER;
    }
    tif->tif_rawdatasize = size;
    tif->tif_rawleft = 0;
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_flags = (tif->tif_flags & ~TIFF_BUFFERLENT) | TIFF_BUFFERSETUP;
    return 1;
}

int ensureWriteBuffer(TIFF* tif, const char* module) {
    return (tif->tif_flags & TIFF_BUFFERSETUP) || setupWriteBuffer(tif, nullptr, -1, module);
}

// Output of the current strip that is still pending (a post-encode owed, or
// bytes held) goes to that strip before another one is written, and the
// strip's scanlines end there.
int flushPendingOutput(TIFF* tif) {
    if (!(tif->tif_flags & TIFF_POSTENCODE) && !holdsPendingOutput(tif))
        return 1;
    const int flushed = TIFFFlushData(tif);
    tif->tif_flags &= ~TIFF_POSTENCODE;
    return flushed;
}

// Held bytes of an encode that failed would otherwise be appended to whatever
// strip is written next.
void discardHeldBytes(TIFF* tif) {
    tif->tif_rawleft = 0;
    tif->tif_rawpos = tif->tif_rawdata;
}

// Grows both strip arrays by `delta` zero entries. Room is made for twice as
// many as are in use, so that an image that grows row by row reallocates its
// arrays a number of times logarithmic in its strips, not once per strip. On
// failure the arrays and td_nstrips stay as they were (a resized array is
// only larger), so the strips already written keep their offsets.
int TIFFExtendStripArrays(TIFF* tif, uint32_t delta, const char* module) {
    TIFFDirectory& td = tif->tif_dir;
    uint32_t count = 0;
    if (!quelva::checkedAdd(td.td_nstrips, delta, count) || count > kMaxStripEntries) {
        TIFFError(module, "%s: No space to expand strip arrays", tif->tif_name);
        return 0;
    }
    const uint32_t room = std::max(td.td_stripsallocated, td.td_nstrips);
    if (count > room) {
        const auto doubled = static_cast<uint32_t>(std::min<uint64_t>(2ull * room, kMaxStripEntries));
        const uint32_t wanted = std::max(count, doubled);
        auto grow = [&](uint32_t*& array) {
            void* p = _TIFFrealloc(array, wanted * 4u);
            if (p)
                array = static_cast<uint32_t*>(p);
            return p != nullptr;
        };
        if (!grow(td.td_stripoffset) || !grow(td.td_stripbytecount)) {
            TIFFError(module, "%s: No space to expand strip arrays", tif->tif_name);
            return 0;
        }
        td.td_stripsallocated = wanted;
    }
    std::memset(td.td_stripoffset + td.td_nstrips, 0, 4u * delta);
    std::memset(td.td_stripbytecount + td.td_nstrips, 0, 4u * delta);
    td.td_nstrips = count;
    return 1;
}

int seekError(TIFF* tif, const char* module) {
    TIFFError(module, "%s: Seek error at scanline %d", tif->tif_name, static_cast<int>(tif->tif_row));
    return 0;
}

// Appends cc bytes to strip (or tile) `strip`, keeping its bytes in one piece.
int TIFFAppendToStrip(TIFF* tif, uint32_t strip, const uint8_t* data, int32_t cc) {
    static const char module[] = "TIFFAppendToStrip";
    TIFFDirectory& td = tif->tif_dir;
    if (strip >= td.td_nstrips) {
        TIFFError(module, "%s: %s %u out of range, max %u", tif->tif_name, isTiled(tif) ? "Tile" : "Strip", strip,
                  td.td_nstrips);
        return 0;
    }
    if (cc < 0) {
        TIFFError(module, "%s: Negative byte count %d", tif->tif_name, static_cast<int>(cc));
        return 0;
    }
    uint32_t& offset = td.td_stripoffset[strip];
    uint32_t& count = td.td_stripbytecount[strip];
    uint32_t end = 0;
    // A strip that holds no bytes has no place yet, even where an empty
    // write recorded one: bytes written since may lie behind it.
    if (offset == 0 || count == 0) {
        const uint32_t eof = TIFFSeekFile(tif, 0, TIFF_SEEK_END);
        if (eof == kSeekFailed)
            return seekError(tif, module);
        offset = eof;
        count = 0;
        tif->tif_curoff = eof;
    } else if (!quelva::checkedAdd(offset, count, end)) {
        TIFFError(module, "%s: %s %u lies beyond 4 GiB", tif->tif_name, isTiled(tif) ? "Tile" : "Strip", strip);
        return 0;
    } else if (tif->tif_curoff == 0 || tif->tif_curoff != end) {
        // The file position is not where this strip's bytes end: more bytes
        // can only go behind them while nothing follows them in the file.
        const uint32_t eof = TIFFSeekFile(tif, 0, TIFF_SEEK_END);
        if (eof == kSeekFailed)
            return seekError(tif, module);
        if (eof != end) {
            TIFFError(module, "%s: %s %u is followed by other data in the file, no bytes can be added to it",
                      tif->tif_name, isTiled(tif) ? "Tile" : "Strip", strip);
            return 0;
        }
        tif->tif_curoff = end;
    }
    // Otherwise the file position is where the previous append of this strip ended.
    uint32_t newEnd = 0;
    if (!quelva::checkedAdd(tif->tif_curoff, static_cast<uint32_t>(cc), newEnd)) {
        TIFFError(module, "%s: %s %u would reach beyond 4 GiB", tif->tif_name, isTiled(tif) ? "Tile" : "Strip",
                  strip);
        return 0;
    }
    if (!WriteOK(tif, data, cc)) {
        TIFFError(module, "%s: Write error at scanline %d", tif->tif_name, static_cast<int>(tif->tif_row));
        // Where the file now ends is unknown: the next append looks again, and
        // a strip that got nothing is placed afresh.
        if (count == 0)
            offset = 0;
        tif->tif_curoff = 0;
        return 0;
    }
    tif->tif_curoff = newEnd;
    count += static_cast<uint32_t>(cc);
    // The strip arrays changed: the directory must be written again.
    tif->tif_flags |= TIFF_DIRTYDIRECT;
    return 1;
}

// The directory's bit order within a byte is not the machine's, and the codec
// leaves bit order to the write path.
bool needsBitReversal(const TIFF* tif) {
    return !isFillOrder(tif, tif->tif_fillorder) && !(tif->tif_flags & TIFF_NOBITREV);
}

// The plane a strip or tile belongs to.
uint16_t planeOf(const TIFF* tif, uint32_t strip) {
    const uint32_t perPlane = tif->tif_dir.td_stripsperimage;
    return static_cast<uint16_t>(perPlane ? strip / perPlane : 0);
}

// The decoded size of strip `strip` (its last rows may lie beyond the image).
bool wholeStripSize(TIFF* tif, uint32_t strip, uint32_t& size) {
    const TIFFDirectory& td = tif->tif_dir;
    const uint32_t perPlane = td.td_stripsperimage ? td.td_stripsperimage : 1;
    const uint64_t first = uint64_t{strip % perPlane} * td.td_rowsperstrip;
    uint32_t rows = td.td_rowsperstrip;
    if (first >= td.td_imagelength)
        rows = 0;
    else if (td.td_imagelength - first < rows)
        rows = static_cast<uint32_t>(td.td_imagelength - first);
    return TIFFVStripSizeChecked(tif, rows, size);
}

// Encodes one whole strip or tile: pre-encode, encode, post-encode, append.
// Returns cc, 0 when the encode operation fails, -1 otherwise.
int32_t encodeUnit(TIFF* tif, TIFFCodeMethod encode, uint8_t* data, int32_t cc, uint32_t unit) {
    tif->tif_flags &= ~TIFF_POSTENCODE;
    if (tif->tif_preencode && !tif->tif_preencode(tif))
        return -1;
    if (encode(tif, data, cc, planeOf(tif, unit)) <= 0) {
        discardHeldBytes(tif);
        return 0;
    }
    if (tif->tif_postencode && !tif->tif_postencode(tif)) {
        discardHeldBytes(tif);
        return -1;
    }
    return TIFFFlushData1(tif) ? cc : -1;
}

// Checks shared by the strip and tile writers: the handle may write this
// kind of image, and the strip or tile exists. False after reporting.
bool checkUnit(TIFF* tif, bool tiles, uint32_t unit, const char* module) {
    if (!TIFFWriteCheck(tif, tiles, module))
        return false;
    if (unit >= tif->tif_dir.td_nstrips) {
        TIFFError(module, tiles ? "%s: Tile %u out of range, max %u" : "%s: Strip %u out of range, max %u",
                  tif->tif_name, unit, tif->tif_dir.td_nstrips);
        return false;
    }
    return true;
}

int32_t writeRaw(TIFF* tif, bool tiles, uint32_t unit, void* data, int32_t cc, const char* module) {
    if (!checkUnit(tif, tiles, unit, module))
        return -1;
    if (cc < 0) {
        TIFFError(module, "%s: Negative byte count %d", tif->tif_name, static_cast<int>(cc));
        return -1;
    }
    if (!flushPendingOutput(tif))
        return -1;
    return TIFFAppendToStrip(tif, unit, static_cast<const uint8_t*>(data), cc) ? cc : -1;
}

} // namespace

int TIFFWriteThrough(TIFF* tif, const uint8_t* data, int32_t cc) {
    if (tif->tif_rawleft != 0 || needsBitReversal(tif))
        return -1;
    const uint32_t unit = static_cast<uint32_t>(isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip);
    return TIFFAppendToStrip(tif, unit, data, cc);
}

int TIFFSetupStrips(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    // An image whose length is not known yet (it grows as rows come), or
    // whose strips or tiles are not cut lengthwise, starts with one of them.
    const uint32_t unitLength = isTiled(tif) ? td.td_tilelength : td.td_rowsperstrip;
    if (td.td_imagelength == 0 || unitLength == 0xFFFFFFFF)
        td.td_stripsperimage = 1;
    else if (isTiled(tif))
        td.td_stripsperimage = TIFFNumberOfTiles(tif);
    else
        td.td_stripsperimage = quelva::howMany(td.td_imagelength, td.td_rowsperstrip);
    uint32_t count = td.td_stripsperimage;
    uint32_t bytes = 0;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && !quelva::checkedMul(count, td.td_samplesperpixel, count))
        return 0;
    if (!quelva::checkedMul(count, 4, bytes))
        return 0;
    _TIFFfree(td.td_stripoffset);
    _TIFFfree(td.td_stripbytecount);
    td.td_stripsallocated = 0;
    // At least one entry, so that an image without strips still has arrays.
    const uint32_t allocated = bytes ? bytes : 4;
    td.td_stripoffset = static_cast<uint32_t*>(_TIFFmalloc(allocated));
    td.td_stripbytecount = static_cast<uint32_t*>(_TIFFmalloc(allocated));
    if (!td.td_stripoffset || !td.td_stripbytecount) {
        _TIFFfree(td.td_stripoffset);
        _TIFFfree(td.td_stripbytecount);
        td.td_stripoffset = nullptr;
        td.td_stripbytecount = nullptr;
        return 0;
    }
    std::memset(td.td_stripoffset, 0, allocated);
    std::memset(td.td_stripbytecount, 0, allocated);
    td.td_nstrips = count;
    TIFFSetFieldBit(td, FIELD_STRIPOFFSETS);
    TIFFSetFieldBit(td, FIELD_STRIPBYTECOUNTS);
    return 1;
}

int TIFFWriteCheck(TIFF* tif, int tiles, const char* module) {
    if (tif->tif_mode == O_RDONLY) {
        TIFFError(module, "%s: File not open for writing", tif->tif_name);
        return 0;
    }
    if ((tiles != 0) != isTiled(tif)) {
        TIFFError(tif->tif_name,
                  tiles ? "Can not write tiles to a stripped image" : "Can not write scanlines to a tiled image");
        return 0;
    }
    if (tif->tif_flags & TIFF_BEENWRITING)
        return 1;
    TIFFDirectory& td = tif->tif_dir;
    if (!TIFFFieldSet(td, FIELD_IMAGEDIMENSIONS)) {
        TIFFError(module, "%s: Must set \"ImageWidth\" before writing data", tif->tif_name);
        return 0;
    }
    if (!TIFFFieldSet(td, FIELD_PLANARCONFIG)) {
        TIFFError(module, "%s: Must set \"PlanarConfiguration\" before writing data", tif->tif_name);
        return 0;
    }
    if ((!td.td_stripoffset || !td.td_stripbytecount) && !TIFFSetupStrips(tif)) {
        td.td_nstrips = 0;
        TIFFError(module, "%s: No space for %s arrays", tif->tif_name, unitName(tif));
        return 0;
    }
    // The first write of this directory: what the raw buffer holds was read
    // (a handle opened with "r+"), none of it is output.
    tif->tif_flags &= ~(TIFF_BUFFERSETUP | TIFF_BUFFERLENT);
    tif->tif_rawleft = 0;
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_flags |= TIFF_BEENWRITING;
    return 1;
}

int TIFFWriteBufferSetup(TIFF* tif, void* bp, int32_t size) {
    return setupWriteBuffer(tif, bp, size, "TIFFWriteBufferSetup");
}

extern "C" {

int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
    static const char module[] = "TIFFWriteScanline";
    if (!TIFFWriteCheck(tif, 0, module) || !ensureWriteBuffer(tif, module))
        return -1;
    TIFFDirectory& td = tif->tif_dir;
    const uint32_t rps = td.td_rowsperstrip;
    const bool separate = td.td_planarconfig == PLANARCONFIG_SEPARATE;
    uint32_t strip = row / rps;
    if (separate) {
        // Strips are numbered plane by plane, so a plane cannot take more strips.
        if (row >= td.td_imagelength || strip >= td.td_stripsperimage) {
            TIFFError(tif->tif_name, "Can not change \"ImageLength\" when using separate planes");
            return -1;
        }
        if (sample >= td.td_samplesperpixel) {
            TIFFError(tif->tif_name, "%d: Sample out of range, max %d", static_cast<int>(sample),
                      static_cast<int>(td.td_samplesperpixel));
            return -1;
        }
        strip += sample * td.td_stripsperimage;
    } else if (row == 0xFFFFFFFF) { // the image cannot grow to take it
        quelva::add32(tif, row, 1, "ImageLength");
        return -1;
    }
    // A strip's scanlines run from its pre-encode until its post-encode: once
    // that is done (or another strip was written whole), its next row
    // begins it again.
    const bool newStrip =
        strip != static_cast<uint32_t>(tif->tif_curstrip) || !(tif->tif_flags & TIFF_POSTENCODE);
    const uint32_t firstRow = row / rps * rps;
    const uint32_t expected = newStrip ? firstRow : static_cast<uint32_t>(tif->tif_row);
    if (row != expected) {
        if (!tif->tif_seek)
            TIFFError(tif->tif_name, "Compression algorithm does not support random access");
        else
            TIFFError(tif->tif_name, "Scanlines must be written in order: row %u given, row %u expected", row,
                      expected);
        return -1;
    }
    if (newStrip && strip < td.td_nstrips && td.td_stripbytecount[strip] != 0) {
        TIFFError(tif->tif_name, "Strip %u already holds data, no scanlines can be added to it", strip);
        return -1;
    }
    if (newStrip && !TIFFFlushData(tif))
        return -1;
    if (!separate && row >= td.td_imagelength)
        td.td_imagelength = row + 1;
    if (strip >= td.td_nstrips && !TIFFExtendStripArrays(tif, strip + 1 - td.td_nstrips, module))
        return -1;
    if (newStrip) {
        tif->tif_curstrip = static_cast<int32_t>(strip);
        if (!separate && strip >= td.td_stripsperimage)
            td.td_stripsperimage = quelva::howMany(td.td_imagelength, rps);
        tif->tif_row = static_cast<int32_t>(firstRow);
        if (tif->tif_preencode && !tif->tif_preencode(tif)) {
            tif->tif_curstrip = -1; // the next row starts the strip again
            return -1;
        }
        tif->tif_flags |= TIFF_POSTENCODE;
    }
    const int status =
        tif->tif_encoderow(tif, static_cast<uint8_t*>(buf), static_cast<int32_t>(tif->tif_scanlinesize), sample);
    tif->tif_row = static_cast<int32_t>(static_cast<uint32_t>(tif->tif_row) + 1);
    return status;
}

int32_t TIFFWriteEncodedStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc) {
    static const char module[] = "TIFFWriteEncodedStrip";
    if (!checkUnit(tif, false, strip, module) || !ensureWriteBuffer(tif, module) || !flushPendingOutput(tif))
        return -1;
    if (cc < 0) {
        uint32_t size = 0;
        if (!wholeStripSize(tif, strip, size))
            return -1;
        if (size > static_cast<uint32_t>(INT32_MAX)) {
            TIFFError(module, "%s: Strip %u is too large", tif->tif_name, strip);
            return -1;
        }
        cc = static_cast<int32_t>(size);
    }
    tif->tif_curstrip = static_cast<int32_t>(strip);
    return encodeUnit(tif, tif->tif_encodestrip, static_cast<uint8_t*>(data), cc, strip);
}

int32_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc) {
    return writeRaw(tif, false, strip, data, cc, "TIFFWriteRawStrip");
}

int32_t TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    static const char module[] = "TIFFWriteEncodedTile";
    if (!TIFFCheckTile(tif, x, y, z, sample) || !TIFFWriteCheck(tif, 1, module))
        return -1;
    // Tiles are numbered from the image's dimensions: once its length has
    // changed, a tile number would name another place than the tiles written.
    if (TIFFNumberOfTiles(tif) != tif->tif_dir.td_stripsperimage) {
        TIFFError(tif->tif_name, "Can not change \"ImageLength\" of a tiled image while writing");
        return -1;
    }
    return TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

int32_t TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, int32_t cc) {
    static const char module[] = "TIFFWriteEncodedTile";
    if (!checkUnit(tif, true, tile, module) || !ensureWriteBuffer(tif, module) || !flushPendingOutput(tif))
        return -1;
    tif->tif_curtile = static_cast<int32_t>(tile);
    uint32_t row = 0, col = 0;
    TIFFTileOrigin(tif, tile, row, col);
    tif->tif_row = static_cast<int32_t>(row);
    tif->tif_col = static_cast<int32_t>(col);
    // A count beyond the tile (or -1) means the whole tile.
    if (static_cast<uint32_t>(cc) > static_cast<uint32_t>(tif->tif_tilesize))
        cc = tif->tif_tilesize;
    return encodeUnit(tif, tif->tif_encodetile, static_cast<uint8_t*>(data), cc, tile);
}

int32_t TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, int32_t cc) {
    return writeRaw(tif, true, tile, data, cc, "TIFFWriteRawTile");
}

int TIFFFlushData1(TIFF* tif) {
    if (!holdsPendingOutput(tif))
        return 1;
    if (needsBitReversal(tif))
        TIFFReverseBits(tif->tif_rawdata, static_cast<uint32_t>(tif->tif_rawleft));
    const uint32_t unit = static_cast<uint32_t>(isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip);
    const int ok = TIFFAppendToStrip(tif, unit, tif->tif_rawdata, tif->tif_rawleft);
    // The buffer is emptied even when the append failed (that has been
    // reported): an encoder that carries on must find room, never overrun it.
    discardHeldBytes(tif);
    return ok;
}

void TIFFSetWriteOffset(TIFF* tif, uint32_t off) { tif->tif_curoff = off; }

} // extern "C"
