// The uncompressed codec (Compression 1): bytes pass between the caller's
// buffer and the raw buffer unchanged, except that 16- and 32-bit samples are
// swapped when the file's byte order is not the machine's. With 16-bit samples
// the stored bytes 12 34 56 78 decode as 34 12 78 56, with 32-bit samples as
// 78 56 34 12; a trailing partial value is left as it is. Any other sample
// size is never swapped.
//
// It is the only codec that can seek, so scanlines of an uncompressed strip
// can be read in any order. A seek on the read side never leaves the strip's
// bytes: skipping past their end stops there, and the next decode reports the
// shortage. On the write side the raw buffer holds output that has not reached
// the file yet, so skipping or rewriting rows there is refused.
#include "tiffiop.h"

#include <algorithm>

namespace {

int DumpModeDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    // A negative count asks for more than any strip holds; a negative
    // remainder (nothing loaded yet) holds nothing.
    const uint32_t n = static_cast<uint32_t>(cc);
    if (tif->tif_rawleft < 0 || static_cast<uint32_t>(tif->tif_rawleft) < n) {
        TIFFError(tif->tif_name, "DumpModeDecode: Not enough data for scanline %d", tif->tif_row);
        return 0;
    }
    if (n == 0)
        return 1;
    // Decoding into the raw buffer at the current position needs no copy.
    if (buf != tif->tif_rawpos)
        std::memmove(buf, tif->tif_rawpos, n);
    TIFFSwabSamples(buf, n, TIFFSampleSwabWidth(tif));
    tif->tif_rawpos += n;
    tif->tif_rawleft -= cc;
    return 1;
}

// Free room in the output buffer behind the current position.
uint32_t outputRoom(const TIFF* tif) {
    const int64_t used = tif->tif_rawpos - tif->tif_rawdata;
    return static_cast<uint32_t>(std::max<int64_t>(0, tif->tif_rawdatasize - used));
}

// With the output buffer empty, the whole buffers' worth at the front of
// `buf` would be copied in and flushed straight out again, one buffer at a
// time: they go to the file as they stand instead, saving a pass over memory
// (whole strips and tiles take this path), and the file is the same. Advances
// buf and left past what it sent; 1 when it sent some, 0 when none, -1 when
// the write failed.
int sendWholeBuffers(TIFF* tif, uint8_t*& buf, uint32_t& left) {
    const auto size = static_cast<uint32_t>(std::max<int32_t>(tif->tif_rawdatasize, 0));
    if (size == 0 || left < size)
        return 0;
    const uint32_t whole = left - left % size;
    const int sent = TIFFWriteThrough(tif, buf, static_cast<int32_t>(whole));
    if (sent < 0)
        return 0; // the bytes must go through the buffer
    if (sent == 0)
        return -1; // reported
    buf += whole;
    left -= whole;
    return 1;
}

int DumpModeEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    // A row straddles a flush only when it is larger than the whole buffer.
    if (static_cast<int64_t>(tif->tif_rawleft) + cc > tif->tif_rawdatasize && !TIFFFlushData1(tif))
        return -1;
    const int width = TIFFSampleSwabWidth(tif);
    uint32_t left = cc > 0 ? static_cast<uint32_t>(cc) : 0;
    while (left > 0) {
        if (width == 0 && sendWholeBuffers(tif, buf, left) < 0)
            return -1;
        if (left == 0)
            break;
        uint32_t n = std::min(left, outputRoom(tif));
        if (width != 0 && n < left)
            n -= n % static_cast<uint32_t>(width); // a value is never split between two flushes
        if (n == 0) {
            if (tif->tif_rawleft == 0) {
                TIFFError(tif->tif_name, "DumpModeEncode: Output buffer too small");
                return -1;
            }
            if (!TIFFFlushData1(tif))
                return -1;
            continue;
        }
        std::memcpy(tif->tif_rawpos, buf, n);
        TIFFSwabSamples(tif->tif_rawpos, n, width); // in the raw buffer, never in the caller's
        tif->tif_rawpos += n;
        tif->tif_rawleft += static_cast<int32_t>(n);
        buf += n;
        left -= n;
        if (tif->tif_rawleft >= tif->tif_rawdatasize && !TIFFFlushData1(tif))
            return -1;
    }
    return 1;
}

int DumpModeSeek(TIFF* tif, int32_t nrows) {
    if (rawBufferHoldsOutput(tif)) {
        // The writer may have moved the position back to the strip's start;
        // put it behind the held bytes again so that none is overwritten.
        tif->tif_rawpos = tif->tif_rawdata + tif->tif_rawleft;
        TIFFError(tif->tif_name, "DumpModeSeek: Scanlines must be written in order");
        return 0;
    }
    if (nrows < 0) {
        TIFFError(tif->tif_name, "DumpModeSeek: Can not seek backwards");
        return 0;
    }
    const uint64_t wanted = static_cast<uint64_t>(nrows) * tif->tif_scanlinesize;
    const uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max(tif->tif_rawleft, 0)));
    tif->tif_rawpos += skip;
    tif->tif_rawleft -= static_cast<int32_t>(skip);
    return 1;
}

} // namespace

extern "C" int TIFFInitDumpMode(TIFF* tif) {
    tif->tif_decoderow = DumpModeDecode;
    tif->tif_decodestrip = DumpModeDecode;
    tif->tif_decodetile = DumpModeDecode;
    tif->tif_encoderow = DumpModeEncode;
    tif->tif_encodestrip = DumpModeEncode;
    tif->tif_encodetile = DumpModeEncode;
    tif->tif_seek = DumpModeSeek;
    return 1;
}
