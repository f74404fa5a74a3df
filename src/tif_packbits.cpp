// PackBits run-length coding (scheme 32773) in both directions.
//
// A row is a sequence of packets, each led by a header byte n taken as signed:
// 0..127 copies the next n + 1 bytes, -1..-127 repeats the next byte -n + 1
// times, -128 does nothing. A B B C D D D, for example, is written as
// 03 A B B C  FE D: the two B's stay inside the literal, since a run of two
// between literal bytes costs as much as the bytes themselves.
//
// Each row is coded on its own: the encoder is handed one row at a time (strips
// and tiles are cut into rows by PackBitsEncodeChunk) and no packet crosses the
// end of a row, so the decoder can be asked for one row or for a whole strip.
// The decoder writes no byte past the request and reads none past the strip's
// bytes (tif_rawleft); a packet that reaches past either fails the request.
//
// In a file of the other byte order 16- and 32-bit samples are swapped
// between the caller's buffer and the packets, so callers always see samples
// in the machine's order.
#include "tiffiop.h"

#include <algorithm>
#include <bit>

namespace {

// Head of the state, so that a state of another codec is never taken for it.
constexpr uint32_t PACKBITS_TAG = 0x42504B; // "KPB"

struct PackBitsState {
    uint32_t tag;
    uint32_t rowsize;     // bytes per row of the strip or tile being written
    uint8_t* scratch;     // swapped copy of a row, for files of the other byte order
    uint32_t scratchsize;
};

PackBitsState* packBitsState(TIFF* tif) {
    auto* sp = static_cast<PackBitsState*>(tif->tif_data);
    return sp && sp->tag == PACKBITS_TAG ? sp : nullptr;
}

// The largest piece of output the encoder may move when the buffer fills (an
// open literal of 128 bytes with its header and the run packet after it),
// plus the two bytes one step writes.
constexpr int32_t MIN_OUTPUT_BUFFER = 1 + 128 + 2 + 2;

int PackBitsPreEncode(TIFF* tif) {
    if (tif->tif_data && !packBitsState(tif)) {
        TIFFError(tif->tif_name, "PackBitsPreEncode: Codec state of another scheme is still in place");
        return 0;
    }
    if (!tif->tif_rawdata || tif->tif_rawdatasize < MIN_OUTPUT_BUFFER) {
        TIFFError(tif->tif_name, "PackBitsPreEncode: Output buffer too small");
        return 0;
    }
    PackBitsState* sp = packBitsState(tif);
    if (!sp) {
        sp = static_cast<PackBitsState*>(_TIFFmalloc(sizeof(PackBitsState)));
        if (!sp) {
            TIFFError("PackBitsPreEncode", "No space for PackBits state block");
            return 0;
        }
        *sp = PackBitsState{PACKBITS_TAG, 0, nullptr, 0};
        tif->tif_data = sp;
    }
    sp->rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    return 1;
}

enum class EncState { Base, Literal, Run, LiteralRun };

// Scanning eight bytes per step instead of one: a word is read in memory
// order as a little-endian number, so the lowest set bit points at the first
// byte of interest whatever the machine's byte order.
inline uint64_t loadLE64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

constexpr uint64_t ONES = 0x0101010101010101;

// High bit of every zero byte of x, exact up to and including the first zero
// byte (bits above it may be wrong, which the callers never look at).
constexpr uint64_t zeroBytes(uint64_t x) { return (x - ONES) & ~x & (ONES << 7); }

constexpr uint32_t lowestByte(uint64_t bits) { return static_cast<uint32_t>(std::countr_zero(bits)) / 8; }

// Bytes from bp on that equal b, counting bp itself (which does).
uint32_t runLength(const uint8_t* bp, const uint8_t* end, uint8_t b) {
    const uint64_t pattern = ONES * b;
    const uint8_t* p = bp + 1;
    for (; end - p >= 8; p += 8)
        if (const uint64_t diff = loadLE64(p) ^ pattern)
            return static_cast<uint32_t>(p - bp) + lowestByte(diff);
    while (p < end && *p == b)
        ++p;
    return static_cast<uint32_t>(p - bp);
}

// How many of the next bytes, at most `limit`, are runs of one byte: each
// differs from the byte after it (the last byte of the row always counts).
uint32_t singlesAhead(const uint8_t* bp, const uint8_t* end, uint32_t limit) {
    const auto avail = static_cast<uint32_t>(end - bp);
    uint32_t i = 0;
    for (; i < limit && avail - i >= 9; i += 8)
        if (const uint64_t same = zeroBytes(loadLE64(bp + i) ^ loadLE64(bp + i + 1)))
            return std::min(limit, i + lowestByte(same));
    for (; i < limit && i < avail; ++i)
        if (i + 1 < avail && bp[i] == bp[i + 1])
            break;
    return std::min(limit, i);
}

// Encodes one row of cc bytes; 1, or -1 when a full buffer cannot be written out.
//
// The packets follow from the row's runs (a run of one byte included) taken
// one by one through the four states. Its common case, single bytes extending
// an open literal, takes a whole stretch of them at once: found eight bytes
// per step and copied in one piece, while the output has room for all of them.
int encodeRow(TIFF* tif, const uint8_t* bp, uint32_t cc) {
    uint8_t* op = tif->tif_rawpos;
    uint8_t* const end = tif->tif_rawdata + tif->tif_rawdatasize;
    uint8_t* lastliteral = nullptr;
    EncState state = EncState::Base;
    const uint8_t* const inEnd = bp + cc;

    while (bp < inEnd) {
        if (state == EncState::Literal && end - op > 2) {
            // Byte by byte, each would be checked for room, appended and counted.
            const auto room = static_cast<uint32_t>(end - op - 2);
            const uint32_t m = singlesAhead(bp, inEnd, std::min<uint32_t>(127 - *lastliteral, room));
            if (m > 0) {
                std::memcpy(op, bp, m);
                op += m;
                bp += m;
                *lastliteral = static_cast<uint8_t>(*lastliteral + m);
                if (*lastliteral == 127)
                    state = EncState::Base;
                continue;
            }
        }
        const uint8_t b = *bp;
        uint32_t n = runLength(bp, inEnd, b);
        bp += n;

        for (;;) {
            if (op + 2 >= end) { // write the buffer out, keeping an open literal editable
                const bool keepLiteral = state == EncState::Literal || state == EncState::LiteralRun;
                uint8_t* const keepFrom = keepLiteral ? lastliteral : op;
                tif->tif_rawleft += static_cast<int32_t>(keepFrom - tif->tif_rawpos);
                if (!TIFFFlushData1(tif))
                    return -1;
                const auto kept = static_cast<size_t>(op - keepFrom);
                std::memmove(tif->tif_rawdata, keepFrom, kept);
                op = tif->tif_rawdata + kept;
                if (keepLiteral)
                    lastliteral = tif->tif_rawdata;
            }
            if (state == EncState::LiteralRun) {
                // A two-byte run after an open literal, followed by a single
                // byte, folds into the literal when it has room.
                if (n == 1 && op[-2] == 0xFF && *lastliteral < 126) {
                    *lastliteral = static_cast<uint8_t>(*lastliteral + 2);
                    state = *lastliteral == 127 ? EncState::Base : EncState::Literal;
                    op[-2] = op[-1];
                } else {
                    state = EncState::Run;
                }
                continue; // the same byte again, in the new state
            }
            if (n > 1) { // a run, in pieces of at most 128
                state = state == EncState::Literal ? EncState::LiteralRun : EncState::Run;
                if (n > 128) {
                    *op++ = 0x81;
                    *op++ = b;
                    n -= 128;
                    continue;
                }
                *op++ = static_cast<uint8_t>(1 - static_cast<int>(n));
                *op++ = b;
                break;
            }
            if (state == EncState::Literal) { // one more literal byte
                *op++ = b;
                if (++*lastliteral == 127)
                    state = EncState::Base;
                break;
            }
            lastliteral = op; // a new literal
            *op++ = 0;
            *op++ = b;
            state = EncState::Literal;
            break;
        }
    }
    tif->tif_rawleft += static_cast<int32_t>(op - tif->tif_rawpos);
    tif->tif_rawpos = op;
    return 1;
}

// Source of the bytes to encode: the caller's own, or a swapped copy when the
// file's byte order needs it. Null after reporting a failed allocation.
const uint8_t* encodeSource(TIFF* tif, PackBitsState* sp, const uint8_t* buf, uint32_t cc) {
    const int width = TIFFSampleSwabWidth(tif);
    if (!width)
        return buf;
    uint8_t* copy = TIFFCodecScratch(tif, &sp->scratch, &sp->scratchsize, cc, "PackBitsEncode");
    if (!copy)
        return nullptr;
    std::memcpy(copy, buf, cc);
    TIFFSwabSamples(copy, cc, width);
    return copy;
}

// The state made by pre-encode; null after reporting when there is none.
PackBitsState* encodingState(TIFF* tif) {
    PackBitsState* sp = packBitsState(tif);
    if (!sp)
        TIFFError(tif->tif_name, "PackBitsEncode: Encoding was not prepared");
    return sp;
}

int PackBitsEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    PackBitsState* sp = encodingState(tif);
    if (!sp || cc < 0)
        return -1;
    const auto n = static_cast<uint32_t>(cc);
    const uint8_t* src = encodeSource(tif, sp, buf, n);
    return src ? encodeRow(tif, src, n) : -1;
}

// Encodes a strip or tile row by row; a short last row is encoded as it is.
int PackBitsEncodeChunk(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    PackBitsState* sp = encodingState(tif);
    if (!sp || cc < 0)
        return -1;
    const auto n = static_cast<uint32_t>(cc);
    const uint8_t* src = encodeSource(tif, sp, buf, n);
    if (!src)
        return -1;
    const uint32_t rowsize = sp->rowsize ? sp->rowsize : n;
    for (uint32_t off = 0; off < n; off += rowsize)
        if (encodeRow(tif, src + off, std::min(rowsize, n - off)) < 0)
            return -1;
    return 1;
}

// Packets are at most 128 bytes: they are copied or filled in 16-byte pieces,
// which may run up to 15 bytes past the packet when the request (and, for a
// literal, the strip) has room for them; later packets overwrite those bytes.
constexpr uint32_t roundUp16(uint32_t n) { return (n + 15) & ~15u; }

inline void copy16s(uint8_t* dst, const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16)
        std::memcpy(dst + i, src + i, 16);
}

inline void fill16s(uint8_t* dst, uint8_t b, uint32_t n) {
    uint8_t v[16];
    std::memset(v, b, sizeof v);
    for (uint32_t i = 0; i < n; i += 16)
        std::memcpy(dst + i, v, 16);
}

// Decodes exactly cc bytes; 1, or 0 after reporting when the strip's bytes run
// out or a packet reaches past the request (the bytes that fit are kept).
int PackBitsDecode(TIFF* tif, uint8_t* op, int32_t cc, uint16_t) {
    const uint8_t* bp = tif->tif_rawpos;
    uint32_t left = tif->tif_rawleft > 0 ? static_cast<uint32_t>(tif->tif_rawleft) : 0;
    uint32_t count = cc > 0 ? static_cast<uint32_t>(cc) : 0;
    uint8_t* const start = op;
    bool overrun = false;

    while (left > 0 && count > 0) {
        const auto n = static_cast<int8_t>(*bp++);
        --left;
        if (n >= 0) { // literal of n + 1 bytes
            const uint32_t len = static_cast<uint32_t>(n) + 1;
            if (roundUp16(len) <= std::min(count, left)) {
                copy16s(op, bp, len); // the bytes past len are overwritten later
            } else {
                const uint32_t take = std::min({len, left, count});
                std::memcpy(op, bp, take);
                if (take < len) { // cut short by the request or by the data
                    overrun = len > count;
                    const uint32_t skip = std::min(len, left);
                    bp += skip;
                    left -= skip;
                    op += take;
                    count -= take;
                    break;
                }
            }
            bp += len;
            left -= len;
            op += len;
            count -= len;
        } else if (n != -128) { // run of -n + 1 copies of the next byte
            if (left == 0)
                break;
            const uint32_t len = static_cast<uint32_t>(1 - n);
            const uint8_t b = *bp++;
            --left;
            if (len > count) {
                std::memset(op, b, count);
                op += count;
                count = 0;
                overrun = true;
                break;
            }
            if (roundUp16(len) <= count)
                fill16s(op, b, len);
            else
                std::memset(op, b, len);
            op += len;
            count -= len;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(bp);
    tif->tif_rawleft = static_cast<int32_t>(left);
    if (count > 0 || overrun) {
        TIFFError(tif->tif_name, "PackBitsDecode: Not enough data for scanline %d", tif->tif_row);
        return 0;
    }
    if (const int width = TIFFSampleSwabWidth(tif))
        TIFFSwabSamples(start, static_cast<uint32_t>(op - start), width);
    return 1;
}

void PackBitsCleanup(TIFF* tif) {
    if (PackBitsState* sp = packBitsState(tif)) {
        _TIFFfree(sp->scratch);
        _TIFFfree(sp);
        tif->tif_data = nullptr;
    }
}

} // namespace

int TIFFInitPackBits(TIFF* tif) {
    tif->tif_decoderow = PackBitsDecode;
    tif->tif_decodestrip = PackBitsDecode;
    tif->tif_decodetile = PackBitsDecode;
    tif->tif_preencode = PackBitsPreEncode;
    tif->tif_encoderow = PackBitsEncode;
    tif->tif_encodestrip = PackBitsEncodeChunk;
    tif->tif_encodetile = PackBitsEncodeChunk;
    tif->tif_cleanup = PackBitsCleanup;
    return 1;
}
