// LZW compression (scheme 5) in both directions, with the horizontal
// differencing predictor.
//
// Code stream. Codes of 9 to 12 bits follow one another with no filler bits.
// Code 256 clears the table, 257 ends the strip, 0..255 stand for themselves
// and every later code for a string made of the previous code's string plus
// the first byte of the next one. Two packings exist:
//   - new-style codes, most significant bit first, the width growing once entry
//     2^width - 2 is defined (one entry early, as every writer does). A strip
//     starts with a 9-bit clear code, so its first byte is 0x80. The single
//     byte 'A' (0x41) is written as clear, 0x041, end: the bits
//     100000000 001000001 100000001 and 5 zero pad bits, that is 80 10 60 20.
//   - old-style codes, least significant bit first, the width growing once
//     entry 2^width - 1 is defined. The 9-bit clear code then makes the first
//     byte 0x00 and sets the lowest bit of the second, which is how such strips
//     are recognised.
//
// Decoder. Each table entry keeps the string's length, first byte, its last
// one to eight bytes (`tail`) and the code of the string without them, whose
// own tail is then a full eight bytes. A string is written back to front in
// eight-byte steps, so a string of n bytes costs n / 8 table visits. Entries
// refer only to entries defined before them, so a chain always ends; codes
// that name undefined entries are refused. A string that does not fit in the
// caller's request is decoded whole into `pending` and handed out from there
// on the next call, so a strip can be decoded row by row with any row size.
// The decoder never reads beyond the strip's own bytes (tif_rawleft at
// pre-decode), whatever else the raw buffer holds.
//
// Encoder. Strings are found through an open-addressed hash table of 9001
// packed entries (string key in the high 20 bits, its code in the low 12); the
// table is restarted when it holds 4094 codes or when the compression ratio,
// checked every 10000 input bytes, stops improving.
//
// Predictor. With Predictor 2 the samples of each row are stored as
// differences from the sample one pixel to the left (8- or 16-bit samples).
// Reading decodes, puts 16-bit words in the machine's order, then accumulates;
// writing differences in the machine's order into the encoder's own copy of
// the rows (the caller's samples stay as they were), swaps to the file's
// order, then encodes. Without the predictor the swap alone is applied.
#include "tiffiop.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t BITS_MIN = 9;
constexpr uint32_t BITS_MAX = 12;
constexpr uint32_t CODE_CLEAR = 256;
constexpr uint32_t CODE_EOI = 257;
constexpr uint32_t CODE_FIRST = 258;
constexpr uint32_t CODE_MAX = (1u << BITS_MAX) - 1; // 4095, the largest code
// Entries a strip may define without a clear code. Codes beyond 4095 cannot be
// named, but a writer may run a little past the end before it clears; a strip
// that runs on to this count is corrupt.
constexpr uint32_t CSIZE = CODE_MAX + 1024;
constexpr uint32_t MAX_STRING = CODE_MAX + 1; // longer strings cannot be built
// Bytes of the caller's buffer kept as they were ahead of the decoding loops,
// and how close to the end of that stretch the loops come before it is moved.
constexpr uint32_t SAVE_SPAN = 2048;
constexpr uint32_t SAVE_RENEW = 64;
constexpr uint32_t HSIZE = 9001;
constexpr uint32_t HSHIFT = 5;
constexpr int64_t CHECK_GAP = 10000;
constexpr uint32_t HASH_EMPTY = 0xFFFFFFFF; // key 0xFFFFF needs prefix code 4095, never assigned

// Tags at the head of every state, so that a state is used only in the
// direction it was made for.
constexpr uint32_t DECODER_TAG = 0x445A4C; // "LZD"
constexpr uint32_t ENCODER_TAG = 0x455A4C; // "LZE"

// The predictor's routines: accumulation works in place on decoded rows;
// differencing writes the differences of the caller's rows into the
// encoder's own copy, so the caller's samples stay as they were.
using HorAccProc = void (*)(uint8_t* buf, uint32_t cc, uint32_t stride);
using HorDiffProc = void (*)(const uint8_t* src, uint8_t* dst, uint32_t cc, uint32_t stride);

// Part shared by both directions: the tag, the predictor and the byte order.
template <class Proc>
struct LZWCommon {
    uint32_t tag;
    Proc lzw_hordiff; // null when no predictor is used
    uint32_t lzw_rowsize;    // bytes per row: the tile row or the scanline
    uint32_t lzw_stride;     // predictor stride in samples
    int lzw_swabwidth;       // TIFFSampleSwabWidth of the directory
};

// ---- Predictor ----------------------------------------------------------------

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// sample[i] += sample[i - S] for i >= start (start >= S), walking forward.
// The sums of the S channels stay in registers, so no step waits on the
// store of the one before.
template <class T, uint32_t S>
void accumulateFixed(uint8_t* p, uint32_t n, uint32_t start) {
    std::array<T, S> sum;
    for (uint32_t k = 0; k < S; ++k)
        sum[k] = load<T>(p + (start - S + k) * sizeof(T));
    uint32_t i = start;
    for (; i + S <= n; i += S)
        for (uint32_t k = 0; k < S; ++k) {
            sum[k] = static_cast<T>(sum[k] + load<T>(p + (i + k) * sizeof(T)));
            store<T>(p + (i + k) * sizeof(T), sum[k]);
        }
    for (uint32_t k = 0; i < n; ++i, ++k)
        store<T>(p + i * sizeof(T), static_cast<T>(sum[k] + load<T>(p + i * sizeof(T))));
}

#if defined(__SSE2__)
// The same running sums sixteen bytes at a time; returns the samples done,
// a whole number of vectors from the start. Within a vector, adding it
// shifted up by S, 2S, 4S ... lanes leaves every lane the sum of itself and
// of the earlier lanes of its channel; the last pixel of the vector before,
// repeated over the lanes in channel order (sixteen bytes being no whole
// number of pixels, lane i takes that pixel's sample i mod S), then adds
// everything before the vector. The loop's chain from one vector to the next
// is that spreading and one addition, where the scalar loop waits on one
// addition per pixel.
template <class T, uint32_t Lanes>
__m128i shiftUp(__m128i v) {
    return _mm_slli_si128(v, Lanes * sizeof(T));
}

template <class T>
__m128i addLanes(__m128i a, __m128i b) {
    if constexpr (sizeof(T) == 1)
        return _mm_add_epi8(a, b);
    else
        return _mm_add_epi16(a, b);
}

template <class T, uint32_t S>
uint32_t accumulateVectors(uint8_t* p, uint32_t n) {
    constexpr uint32_t L = 16 / sizeof(T); // lanes per vector
    __m128i before = _mm_setzero_si128();  // the vector before, accumulated
    uint32_t i = 0;
    for (; i + L <= n; i += L) {
        auto* at = reinterpret_cast<__m128i*>(p + i * sizeof(T));
        __m128i v = _mm_loadu_si128(at);
        __m128i carry = _mm_srli_si128(before, (L - S) * sizeof(T));
        v = addLanes<T>(v, shiftUp<T, S>(v));
        carry = _mm_or_si128(carry, shiftUp<T, S>(carry));
        if constexpr (2 * S < L) {
            v = addLanes<T>(v, shiftUp<T, 2 * S>(v));
            carry = _mm_or_si128(carry, shiftUp<T, 2 * S>(carry));
        }
        if constexpr (4 * S < L) {
            v = addLanes<T>(v, shiftUp<T, 4 * S>(v));
            carry = _mm_or_si128(carry, shiftUp<T, 4 * S>(carry));
        }
        if constexpr (8 * S < L) {
            v = addLanes<T>(v, shiftUp<T, 8 * S>(v));
            carry = _mm_or_si128(carry, shiftUp<T, 8 * S>(carry));
        }
        before = addLanes<T>(v, carry);
        _mm_storeu_si128(at, before);
    }
    return i;
}
#endif

template <class T, uint32_t S>
void accumulateStride(uint8_t* p, uint32_t n) {
    uint32_t done = 0;
#if defined(__SSE2__)
    done = accumulateVectors<T, S>(p, n);
#endif
    accumulateFixed<T, S>(p, n, std::max(done, S));
}

template <class T>
void accumulate(uint8_t* buf, uint32_t cc, uint32_t stride) {
    const uint32_t n = cc / sizeof(T);
    if (n <= stride)
        return;
    switch (stride) {
    case 1: accumulateStride<T, 1>(buf, n); return;
    case 2: accumulateStride<T, 2>(buf, n); return;
    case 3: accumulateStride<T, 3>(buf, n); return;
    case 4: accumulateStride<T, 4>(buf, n); return;
    default:
        for (uint32_t i = stride; i < n; ++i)
            store<T>(buf + i * sizeof(T),
                     static_cast<T>(load<T>(buf + i * sizeof(T)) + load<T>(buf + (i - stride) * sizeof(T))));
    }
}

// dst[i] = src[i] - src[i - stride] for i >= stride, the first pixel copied.
// Every difference reads only the unchanged source, so the loop has no
// dependence from one sample to the next: written over plain pointers and a
// count, the compiler handles a whole vector of samples per step. Bytes past
// the last whole sample are copied.
template <class T>
void difference(const uint8_t* __restrict src, uint8_t* __restrict dst, uint32_t cc, uint32_t stride) {
    const size_t n = cc / sizeof(T);
    const size_t head = std::min<size_t>(n, stride);
    std::memcpy(dst, src, head * sizeof(T));
    const uint8_t* __restrict cur = src + head * sizeof(T);
    const uint8_t* __restrict left = src;
    uint8_t* __restrict out = dst + head * sizeof(T);
    for (size_t i = 0; i < n - head; ++i)
        store<T>(out + i * sizeof(T), static_cast<T>(load<T>(cur + i * sizeof(T)) - load<T>(left + i * sizeof(T))));
    std::memcpy(dst + n * sizeof(T), src + n * sizeof(T), cc - n * sizeof(T));
}

void hor_acc8(uint8_t* buf, uint32_t cc, uint32_t stride) { accumulate<uint8_t>(buf, cc, stride); }
void hor_acc16(uint8_t* buf, uint32_t cc, uint32_t stride) { accumulate<uint16_t>(buf, cc, stride); }
void hor_diff8(const uint8_t* src, uint8_t* dst, uint32_t cc, uint32_t stride) {
    difference<uint8_t>(src, dst, cc, stride);
}
void hor_diff16(const uint8_t* src, uint8_t* dst, uint32_t cc, uint32_t stride) {
    difference<uint16_t>(src, dst, cc, stride);
}

// Chooses the predictor routine, stride and row size from the directory;
// 0 after reporting settings that are not supported.
template <class Proc>
int LZWCheckPredictor(TIFF* tif, LZWCommon<Proc>& sp, Proc routine8, Proc routine16) {
    const TIFFDirectory& td = tif->tif_dir;
    sp.lzw_hordiff = nullptr;
    sp.lzw_rowsize = 0;
    sp.lzw_stride = 0;
    sp.lzw_swabwidth = TIFFSampleSwabWidth(tif);
    switch (td.td_predictor) {
    case PREDICTOR_NONE:
        return 1;
    case PREDICTOR_HORIZONTAL:
        sp.lzw_stride = td.td_planarconfig == PLANARCONFIG_CONTIG ? td.td_samplesperpixel : 1;
        if (td.td_bitspersample == 8) {
            sp.lzw_hordiff = routine8;
        } else if (td.td_bitspersample == 16) {
            sp.lzw_hordiff = routine16;
        } else {
            TIFFError(tif->tif_name, "Horizontal differencing \"Predictor\" not supported with %d-bit samples",
                      td.td_bitspersample);
            return 0;
        }
        sp.lzw_rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
        return 1;
    default:
        TIFFError(tif->tif_name, "\"Predictor\" value %d not supported", td.td_predictor);
        return 0;
    }
}

// The predictor works on successive rows (a request holds one row, a strip or
// a tile, always from the start of a row), never beyond cc bytes.
void accumulateRows(const LZWCommon<HorAccProc>& sp, uint8_t* buf, uint32_t cc) {
    const uint32_t rowsize = sp.lzw_rowsize ? sp.lzw_rowsize : cc;
    for (uint32_t off = 0; off < cc; off += rowsize)
        sp.lzw_hordiff(buf + off, std::min(rowsize, cc - off), sp.lzw_stride);
}

void differenceRows(const LZWCommon<HorDiffProc>& sp, const uint8_t* src, uint8_t* dst, uint32_t cc) {
    const uint32_t rowsize = sp.lzw_rowsize ? sp.lzw_rowsize : cc;
    for (uint32_t off = 0; off < cc; off += rowsize)
        sp.lzw_hordiff(src + off, dst + off, std::min(rowsize, cc - off), sp.lzw_stride);
}

// ---- Decoder ----------------------------------------------------------------

constexpr uint32_t tailLength(uint32_t length) { return ((length - 1) & 7) + 1; }

// Where the decoder stands in its strip.
enum class Phase : uint8_t {
    Unprepared, // no strip has been prepared, or the state was just made
    Decoding,   // codes may follow (also after an end code, or when the data
                // ran out: the next request reads on, or warns again)
    Corrupt,    // a fault in the codes was reported: nothing more to decode
};

// Marks for `oldcode` when there is no previous string.
constexpr uint32_t OLD_START = 0x10000;      // strip start: a clear code must come first
constexpr uint32_t OLD_AFTERCLEAR = 0x10001; // after a clear code: a literal must follow
// The next free entry while there is no previous string (with the marks
// above). Every code is at or above it, so the one test that admits the common
// code (below the next free entry) sends these codes to the careful path.
constexpr uint32_t FREE_NONE = 0;

// One code table entry as two words. A string of n bytes is its last
// tailLength(n) bytes (`tail`, in memory order, the bytes past them zero)
// after the string of its prefix code, whose own tail is a full eight bytes.
// `meta` packs the length (0 for the clear and end codes, which have no
// string), the prefix code and the first byte, so that one addition extends
// the length and keeps the rest.
struct Entry {
    uint64_t tail;
    uint64_t meta;
};

// The table keeps the two words of its entries in two arrays: an entry is
// then found by its code times eight, which the machine's addressing does
// by itself, where 16-byte entries need a shift and an addition at each of
// the three accesses of a code.
struct CodeTable {
    uint64_t tail[CSIZE + 1];
    uint64_t meta[CSIZE + 1];

    Entry operator[](uint32_t code) const { return {tail[code], meta[code]}; }
    void define(uint32_t code, Entry e) {
        tail[code] = e.tail;
        meta[code] = e.meta;
    }
};

constexpr uint64_t makeMeta(uint32_t length, uint32_t prefix, uint32_t firstchar) {
    return length | static_cast<uint64_t>(prefix) << 16 | static_cast<uint64_t>(firstchar) << 32;
}
constexpr uint32_t lengthOf(uint64_t meta) { return static_cast<uint32_t>(meta & 0xFFFF); }
constexpr uint32_t prefixOf(uint64_t meta) { return static_cast<uint32_t>(meta >> 16) & 0xFFFF; }
constexpr uint32_t firstcharOf(uint64_t meta) { return static_cast<uint32_t>(meta >> 32) & 0xFF; }

struct LZWDecoderState {
    LZWCommon<HorAccProc> common;
    Phase phase;
    bool compat;          // the current strip has old-style codes
    bool announcedCompat; // the old-style warning has been given for this state
    uint32_t nbits;       // current code width
    uint32_t freeEnt;     // next entry to be defined, FREE_NONE when none may be
    uint32_t maxFree;     // the width grows when freeEnt passes this entry
    uint32_t oldcode;     // code of the previous string, or an OLD_ mark
    uint64_t bitbuf;      // bits read ahead (see BitReader)
    uint32_t bitcount;
    uint32_t rawleft;     // bytes of the strip not yet taken into bitbuf
    uint32_t pendpos;     // bytes of `pending` already handed out
    uint32_t pendlen;     // bytes in `pending`
    // Entries past CODE_MAX cannot be named but are defined as a strip runs
    // on; defining entry CSIZE finds the table full.
    CodeTable table;
    uint8_t pending[MAX_STRING];
    uint8_t saved[SAVE_SPAN]; // the caller's bytes ahead of the output (see decodeCodes)
};

LZWDecoderState* decoderState(TIFF* tif) {
    auto* sp = static_cast<LZWDecoderState*>(tif->tif_data);
    return sp && sp->common.tag == DECODER_TAG ? sp : nullptr;
}

// Reads codes from the strip's bytes. The read-ahead buffer holds `count` valid
// bits; bits beyond them are either zero or the true bits that follow, so
// loading the same bytes again (OR) does no harm. With eight bytes at hand
// the buffer is topped up with one unaligned load.
template <bool MsbFirst>
struct BitReader {
    uint64_t buf;
    uint32_t count;
    const uint8_t* p;
    const uint8_t* end;

    bool eightAhead() const { return end - p >= 8; }
    // Tops the buffer up to at least 56 bits with one unaligned load; needs
    // eightAhead().
    void refillFromWord() {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (MsbFirst)
                w = __builtin_bswap64(w);
        } else if constexpr (!MsbFirst) {
            w = __builtin_bswap64(w);
        }
        if constexpr (MsbFirst)
            buf |= w >> count;
        else
            buf |= w << count;
        p += (63 - count) >> 3;
        count |= 56;
    }
    void refill() {
        if (eightAhead()) {
            refillFromWord();
            return;
        }
        for (; count <= 56 && p < end; count += 8, ++p) {
            if constexpr (MsbFirst)
                buf |= static_cast<uint64_t>(*p) << (56 - count);
            else
                buf |= static_cast<uint64_t>(*p) << count;
        }
    }
    uint32_t peek(uint32_t nbits) const {
        if constexpr (MsbFirst)
            return static_cast<uint32_t>(buf >> (64 - nbits));
        else
            return static_cast<uint32_t>(buf) & ((1u << nbits) - 1);
    }
    void skip(uint32_t nbits) {
        if constexpr (MsbFirst)
            buf <<= nbits;
        else
            buf >>= nbits;
        count -= nbits;
    }
    uint32_t take(uint32_t nbits) {
        const uint32_t code = peek(nbits);
        skip(nbits);
        return code;
    }
};

// Writes the whole string of entry e to dst, back to front, eight bytes per
// entry visited. With `slack` the last step may write up to 7 bytes beyond the
// string's end (the caller has room for them); without it exactly the
// string's bytes are written.
template <bool Slack>
inline void writeString(const CodeTable& table, Entry e, uint8_t* dst) {
    const uint32_t length = lengthOf(e.meta);
    uint32_t pos = length - tailLength(length);
    if constexpr (Slack)
        std::memcpy(dst + pos, &e.tail, 8);
    else
        std::memcpy(dst + pos, &e.tail, tailLength(length));
    for (uint32_t code = prefixOf(e.meta); pos > 0; code = prefixOf(table.meta[code])) {
        pos -= 8;
        std::memcpy(dst + pos, &table.tail[code], 8);
    }
}

// Tail bytes as a number whose bytes lie in memory order.
inline uint64_t tailByteAt(uint32_t ch, uint32_t index) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<uint64_t>(ch) << (8 * index);
    else
        return static_cast<uint64_t>(ch) << (56 - 8 * index);
}

// The entry for the string of `prev` (code `prevcode`) followed by the byte
// ch: the byte joins the tail of `prev` when that has room, else starts a
// tail of its own after it.
inline Entry extend(Entry prev, uint32_t prevcode, uint32_t ch) {
    const uint32_t used = lengthOf(prev.meta) & 7; // bytes in the tail; 0 when it is full
    if (used)
        return {prev.tail | tailByteAt(ch, used), prev.meta + 1};
    return {tailByteAt(ch, 0), makeMeta(lengthOf(prev.meta) + 1, prevcode, firstcharOf(prev.meta))};
}

// The decoding loop for one style; `Compat` selects old-style codes.
template <bool Compat>
struct Style {
    static constexpr const char* name = Compat ? "LZWDecodeCompat" : "LZWDecode";
    // The width grows once the next free entry passes 2^width - 2 (new style)
    // or 2^width - 1 (old style).
    static constexpr uint32_t growthLimit(uint32_t nbits) { return (1u << nbits) - (Compat ? 1 : 2); }
};

// Where decoding stands within a call; the fast and the careful loop of
// decodeCodes hand it to one another.
template <bool Compat>
struct Cursor {
    BitReader<!Compat> in;
    uint8_t* op;
    uint32_t nbits;   // current code width
    uint32_t freeEnt; // next entry to be defined, FREE_NONE when none may be
    uint32_t maxFree; // the width grows when freeEnt passes this entry
    uint32_t oldcode; // code of the previous string, or an OLD_ mark
};

// The common case of decoding, in a function of its own so that its few
// values stay in registers for the whole loop (inside the careful loop they
// went to the stack and back at every code). A code is taken here only when
// it names a defined string that fits in the output with seven bytes to
// spare, so every string goes out in whole eight-byte stores, and only while
// eight raw bytes are ahead, so the bit buffer is topped up with one
// unaligned load. Any other code (clear, end, the entry being defined, an
// undefined one, a string near the end of the request) is left unread for the
// careful loop, and so is everything once the table is nearly full. Per code
// this costs the code's bits, one entry loaded, one entry stored and the
// string's stores.
template <bool Compat>
[[gnu::noinline]] void decodeCommonCodes(CodeTable& table, Cursor<Compat>& cur, uint8_t* const opEnd) {
    using S = Style<Compat>;
    // At 12 bits the width no longer grows; the loop then stops short of the
    // table's end, which the careful loop checks.
    auto limitOf = [](uint32_t nbits, uint32_t maxFree) { return nbits < BITS_MAX ? maxFree : CSIZE - 1; };
    uint32_t limit = limitOf(cur.nbits, cur.maxFree);
    if (opEnd - cur.op < 8 || !cur.in.eightAhead() || cur.freeEnt > limit)
        return;
    BitReader<!Compat> in = cur.in;
    uint8_t* op = cur.op;
    uint8_t* const opLast = opEnd - 8; // the last position with room for one eight-byte store
    uint32_t nbits = cur.nbits;
    uint32_t freeEnt = cur.freeEnt;
    uint32_t maxFree = cur.maxFree;
    uint32_t oldcode = cur.oldcode;

    while (op <= opLast) {
        if (in.count < nbits) {
            if (!in.eightAhead())
                break;
            in.refillFromWord();
        }
        const uint32_t code = in.peek(nbits);
        if (code >= freeEnt)
            break;
        const Entry e = table[code];
        const uint32_t len = lengthOf(e.meta);
        if (len - 1 < 8) [[likely]] { // the string is its tail
            std::memcpy(op, &e.tail, 8);
        } else {
            if (len == 0 || len + 7 > static_cast<uint32_t>(opEnd - op))
                break; // the clear or end code, or a long string near the end
            writeString<true>(table, e, op);
        }
        in.skip(nbits);
        // The previous string's entry is read again rather than kept: it was
        // read for the last code, and two fewer values to keep leave the
        // loop's others in registers.
        table.define(freeEnt, extend(table[oldcode], oldcode, firstcharOf(e.meta)));
        op += len;
        oldcode = code;
        if (++freeEnt > limit) [[unlikely]] {
            if (nbits == BITS_MAX)
                break;
            ++nbits;
            maxFree = S::growthLimit(nbits);
            limit = limitOf(nbits, maxFree);
        }
    }

    cur.in = in;
    cur.op = op;
    cur.nbits = nbits;
    cur.freeEnt = freeEnt;
    cur.maxFree = maxFree;
    cur.oldcode = oldcode;
}

// Decodes codes into start until `request` bytes are written or decoding
// stops; returns the bytes still missing. Works on a cursor of locals and
// stores it back once.
//
// The stores of whole eight-byte tails run past the string into bytes that
// the next string overwrites; when decoding stops short those bytes must
// still be the caller's. So the loops store past a string only inside a
// stretch ahead of the output whose old bytes are kept in `saved`, and a stop
// puts them back. The stretch moves on in steps of SAVE_SPAN bytes.
//
// The common codes go through decodeCommonCodes; this loop takes one code
// at a time whenever that one stops. Here the common code costs one test
// before its entry is defined: it names an entry below the next free one.
// The clear and end codes pass that test too and define an entry like any
// other; their zero length then turns them aside where the string would be
// written, and the entry they defined is dropped (the clear restarts the
// table, the end stops decoding). Whenever an entry may be defined (the next
// free entry is not FREE_NONE) the previous code names a defined entry, which
// stays as it is until the next clear.
template <bool Compat>
uint32_t decodeCodes(TIFF* tif, LZWDecoderState& sp, uint8_t* const start, uint32_t request) {
    using S = Style<Compat>;
    CodeTable& table = sp.table;
    uint8_t* const opEnd = start + request;
    Cursor<Compat> c{{sp.bitbuf, sp.bitcount, tif->tif_rawpos, tif->tif_rawpos + sp.rawleft},
                     start,
                     sp.nbits,
                     sp.freeEnt,
                     sp.maxFree,
                     sp.oldcode};
    Phase phase = Phase::Decoding;
    // The caller's bytes of [savedFrom, savedTo) are in sp.saved; no byte
    // at or past the output position differs from the caller's outside it.
    uint8_t* savedFrom = start;
    uint8_t* savedTo = start;

    while (c.op < opEnd) {
        if (savedTo - c.op < static_cast<ptrdiff_t>(SAVE_RENEW) && savedTo < opEnd) {
            const auto keep = static_cast<size_t>(std::max<ptrdiff_t>(savedTo - c.op, 0));
            if (keep > 0)
                std::memmove(sp.saved, sp.saved + (c.op - savedFrom), keep);
            uint8_t* const to = c.op + std::min<ptrdiff_t>(SAVE_SPAN, opEnd - c.op);
            std::memcpy(sp.saved + keep, c.op + keep, static_cast<size_t>(to - c.op) - keep);
            savedFrom = c.op;
            savedTo = to;
        }
        decodeCommonCodes(table, c, savedTo);
        const auto left = static_cast<uint32_t>(opEnd - c.op);
        if (left == 0)
            break;
        const auto room = static_cast<uint32_t>(std::max<ptrdiff_t>(savedTo - c.op, 0)); // for stores past the string
        if (c.in.count < c.nbits) {
            c.in.refill();
            if (c.in.count < c.nbits) {
                TIFFWarning(tif->tif_name, "LZWDecode: Strip %d not terminated with EOI code", tif->tif_curstrip);
                break;
            }
        }
        const uint32_t code = c.in.take(c.nbits);
        Entry e;
        if (code < c.freeEnt) [[likely]] {
            e = table[code];
            table.define(c.freeEnt, extend(table[c.oldcode], c.oldcode, firstcharOf(e.meta)));
        } else if (c.freeEnt != FREE_NONE) {
            if (code > c.freeEnt) {
                TIFFError(tif->tif_name, "%s: Code %u names an undefined table entry at scanline %d", S::name, code,
                          tif->tif_row);
                phase = Phase::Corrupt;
                break;
            }
            // The code names the very entry being defined: the previous
            // string followed by its own first byte.
            const Entry prev = table[c.oldcode];
            e = extend(prev, c.oldcode, firstcharOf(prev.meta));
            table.define(c.freeEnt, e);
        } else {
            // No previous string: only a clear code, the end code or, after a
            // clear, a literal may come; the literal defines no entry.
            if (code == CODE_CLEAR) {
                c.nbits = BITS_MIN;
                c.maxFree = S::growthLimit(BITS_MIN);
                c.oldcode = OLD_AFTERCLEAR;
                continue;
            }
            if (code == CODE_EOI)
                break;
            if (c.oldcode == OLD_START) {
                TIFFError(tif->tif_name, "%s: Strip %d does not begin with a clear code", S::name, tif->tif_curstrip);
                phase = Phase::Corrupt;
                break;
            }
            if (code >= CODE_CLEAR) {
                TIFFError(tif->tif_name, "%s: Code %u names an undefined table entry at scanline %d", S::name, code,
                          tif->tif_row);
                phase = Phase::Corrupt;
                break;
            }
            *c.op++ = static_cast<uint8_t>(code);
            c.oldcode = code;
            c.freeEnt = CODE_FIRST;
            continue;
        }
        const uint32_t len = lengthOf(e.meta);
        if (++c.freeEnt > c.maxFree) [[unlikely]] {
            if (c.nbits < BITS_MAX) {
                ++c.nbits;
                c.maxFree = S::growthLimit(c.nbits);
            } else if (c.freeEnt > CSIZE && len != 0) {
                TIFFError(tif->tif_name, "%s: Code table full without a clear code at scanline %d", S::name,
                          tif->tif_row);
                phase = Phase::Corrupt;
                break;
            }
        }
        // Strings of one to eight bytes (literals among them) are their tail:
        // one store, its bytes past the string overwritten by what follows.
        if (len - 1 < 8 && room >= 8) [[likely]] {
            std::memcpy(c.op, &e.tail, 8);
        } else if (len == 0) { // the clear or the end code
            if (code == CODE_EOI)
                break;
            c.freeEnt = FREE_NONE;
            c.nbits = BITS_MIN;
            c.maxFree = S::growthLimit(BITS_MIN);
            c.oldcode = OLD_AFTERCLEAR;
            continue;
        } else if (len + 7 <= room) {
            writeString<true>(table, e, c.op);
        } else if (len <= left) {
            writeString<false>(table, e, c.op);
        } else { // the string does not fit: hand out its head now, the rest next call
            writeString<false>(table, e, sp.pending);
            std::memcpy(c.op, sp.pending, left);
            sp.pendpos = left;
            sp.pendlen = len;
            c.oldcode = code;
            c.op = opEnd;
            break;
        }
        c.op += len;
        c.oldcode = code;
    }

    sp.bitbuf = c.in.buf;
    sp.bitcount = c.in.count;
    sp.rawleft = static_cast<uint32_t>(c.in.end - c.in.p);
    tif->tif_rawpos = const_cast<uint8_t*>(c.in.p);
    sp.nbits = c.nbits;
    sp.freeEnt = c.freeEnt;
    sp.maxFree = c.maxFree;
    sp.oldcode = c.oldcode;
    const auto missing = static_cast<uint32_t>(opEnd - c.op);
    if (missing > 0) {
        sp.phase = phase;
        if (savedTo > c.op)
            std::memcpy(c.op, sp.saved + (c.op - savedFrom), static_cast<size_t>(savedTo - c.op));
    }
    return missing;
}

// Fills `cc` bytes of buf from the strip; 1 on success, 0 after reporting.
int decodeRequest(TIFF* tif, uint8_t* buf, int32_t cc) {
    LZWDecoderState* sp = decoderState(tif);
    if (!sp) {
        TIFFError(tif->tif_name, "LZWDecode: No LZW decoding state at scanline %d", tif->tif_row);
        return 0;
    }
    if (cc <= 0)
        return 1;
    uint32_t left = static_cast<uint32_t>(cc);
    if (sp->pendpos < sp->pendlen) {
        const uint32_t n = std::min(left, sp->pendlen - sp->pendpos);
        std::memcpy(buf, sp->pending + sp->pendpos, n);
        sp->pendpos += n;
        buf += n;
        left -= n;
    }
    if (left > 0 && sp->phase == Phase::Decoding) {
        left = sp->compat ? decodeCodes<true>(tif, *sp, buf, left) : decodeCodes<false>(tif, *sp, buf, left);
        if (sp->phase == Phase::Corrupt)
            return 0; // reported where it was found
    }
    if (left > 0) {
        if (sp->phase == Phase::Unprepared)
            TIFFError(tif->tif_name, "LZWDecode: No strip prepared for decoding at scanline %d", tif->tif_row);
        else
            TIFFError(tif->tif_name, "%s: Not enough data at scanline %d (short %u bytes)",
                      sp->compat ? "LZWDecodeCompat" : "LZWDecode", tif->tif_row, left);
        return 0;
    }
    return 1;
}

// The decode operation of every slot: decodes, then puts samples in the
// machine's byte order and undoes the predictor row by row.
int LZWDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    if (!decodeRequest(tif, buf, cc))
        return 0;
    const LZWCommon<HorAccProc>& sp = decoderState(tif)->common;
    if (cc <= 0)
        return 1;
    const auto n = static_cast<uint32_t>(cc);
    if (sp.lzw_swabwidth)
        TIFFSwabSamples(buf, n, sp.lzw_swabwidth);
    if (sp.lzw_hordiff)
        accumulateRows(sp, buf, n);
    return 1;
}

LZWDecoderState* makeDecoderState(TIFF* tif) {
    auto* sp = static_cast<LZWDecoderState*>(_TIFFmalloc(sizeof(LZWDecoderState)));
    if (!sp) {
        TIFFError("LZWPreDecode", "No space for LZW state block");
        return nullptr;
    }
    std::memset(sp, 0, sizeof *sp);
    sp->common.tag = DECODER_TAG;
    if (!LZWCheckPredictor(tif, sp->common, hor_acc8, hor_acc16)) {
        _TIFFfree(sp);
        return nullptr;
    }
    for (uint32_t i = 0; i < 256; ++i)
        sp->table.define(i, {tailByteAt(i, 0), makeMeta(1, 0, i)});
    tif->tif_data = sp;
    return sp;
}

int LZWPreDecode(TIFF* tif) {
    if (tif->tif_data && !decoderState(tif)) {
        TIFFError(tif->tif_name, "LZWPreDecode: Cannot decode while the LZW state is in use for encoding");
        return 0;
    }
    LZWDecoderState* sp = tif->tif_data ? decoderState(tif) : makeDecoderState(tif);
    if (!sp)
        return 0;
    // The strip's bytes, never more than the buffer holds.
    uint32_t avail = 0;
    if (tif->tif_rawdata && tif->tif_rawpos >= tif->tif_rawdata && tif->tif_rawleft > 0) {
        const auto inBuffer = static_cast<uint32_t>(tif->tif_rawdata + tif->tif_rawdatasize - tif->tif_rawpos);
        avail = std::min(static_cast<uint32_t>(tif->tif_rawleft), inBuffer);
    }
    const uint8_t* bp = tif->tif_rawpos;
    sp->compat = avail >= 2 && bp[0] == 0 && (bp[1] & 1) != 0;
    if (sp->compat && !sp->announcedCompat) {
        TIFFWarning(tif->tif_name, "Old-style LZW codes, convert file");
        sp->announcedCompat = true;
    }
    sp->phase = Phase::Decoding;
    sp->nbits = BITS_MIN;
    sp->freeEnt = FREE_NONE;
    sp->maxFree = sp->compat ? Style<true>::growthLimit(BITS_MIN) : Style<false>::growthLimit(BITS_MIN);
    sp->oldcode = OLD_START;
    sp->bitbuf = 0;
    sp->bitcount = 0;
    sp->rawleft = avail;
    sp->pendpos = 0;
    sp->pendlen = 0;
    return 1;
}

// ---- Encoder ----------------------------------------------------------------

struct LZWEncoderState {
    LZWCommon<HorDiffProc> common;
    uint32_t nbits;   // current code width
    uint32_t maxcode; // largest code at this width
    uint32_t freeEnt; // next code to assign
    uint32_t nextdata;
    uint32_t nextbits; // bits held in nextdata, fewer than 8 between codes
    int32_t oldcode;   // code of the string matched so far, -1 at the start of a strip
    int64_t checkpoint;
    int64_t ratio;
    int64_t incount;  // input bytes since the last reset
    int64_t outcount; // output bits since the last reset
    uint8_t* scratch; // the input differenced or swapped for the file
    uint32_t scratchsize;
    uint32_t hashtab[HSIZE]; // (key << 12) | code, or HASH_EMPTY
};

LZWEncoderState* encoderState(TIFF* tif) {
    auto* sp = static_cast<LZWEncoderState*>(tif->tif_data);
    return sp && sp->common.tag == ENCODER_TAG ? sp : nullptr;
}

// Appends codes to the raw buffer most significant bit first; between codes
// fewer than eight bits are held. Each code goes out with one four-byte store
// of the held bits, of which the completed bytes are kept and the rest is
// written again by the next code: no test of how many bytes a code completes.
struct BitWriter {
    uint8_t* op;
    uint32_t nextdata;
    uint32_t nextbits;
    int64_t outcount;
    bool flushFailed; // a full buffer could not be written out: output was lost

    void put(uint32_t code, uint32_t nbits) {
        nextdata = (nextdata << nbits) | code;
        nextbits += nbits; // at most 7 + 12 bits, in the low bits of nextdata
        uint32_t word = nextdata << (32 - nextbits);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap32(word);
        std::memcpy(op, &word, 4);
        op += nextbits >> 3;
        nextbits &= 7;
        outcount += nbits;
    }
};

// Room left after a check: two codes (the string's and a clear code), each
// advancing at most two bytes and storing four, or in post-encode two codes
// and the last partial byte.
constexpr int32_t ROOM_MARGIN = 6;

// Writes the buffer out when the write position has passed `limit`, the
// buffer's end less ROOM_MARGIN.
inline void makeRoom(TIFF* tif, BitWriter& out, const uint8_t* limit) {
    if (out.op > limit) {
        tif->tif_rawleft = static_cast<int32_t>(out.op - tif->tif_rawdata);
        if (!TIFFFlushData1(tif))
            out.flushFailed = true;
        out.op = tif->tif_rawdata;
    }
}

inline const uint8_t* roomLimit(const TIFF* tif) { return tif->tif_rawdata + tif->tif_rawdatasize - ROOM_MARGIN; }

void clearHash(LZWEncoderState& sp) { std::fill(std::begin(sp.hashtab), std::end(sp.hashtab), HASH_EMPTY); }

// Encodes cc bytes from bp, continuing the current strip; 0 when output was
// lost because a full buffer could not be written out (reported there).
//
// The loop's common step finds the pending string extended by one byte with
// one probe and goes on; only a new string reaches the code below the probe.
// There the three rare events (table full, wider codes, ratio check) share
// one test: the next free code passing `freeLimit`, the smaller of the
// largest code at this width and the last code before a full table, or the
// input count reaching the checkpoint. The input count is kept as the
// position in the input, so no step counts bytes.
int encodeBytes(TIFF* tif, LZWEncoderState& sp, const uint8_t* bp, uint32_t cc) {
    BitWriter out{tif->tif_rawpos, sp.nextdata, sp.nextbits, sp.outcount, false};
    const uint8_t* limit = roomLimit(tif);
    uint32_t nbits = sp.nbits;
    uint32_t maxcode = sp.maxcode;
    uint32_t freeEnt = sp.freeEnt;
    int64_t checkpoint = sp.checkpoint;
    int64_t ratio = sp.ratio;
    uint32_t* const hashtab = sp.hashtab;
    const uint8_t* const start = bp;
    const uint8_t* const end = bp + cc;
    // Input bytes since the last reset: incountBase + (bp - start).
    int64_t incountBase = sp.incount;
    auto incount = [&] { return incountBase + (bp - start); };
    // The input position at which the ratio is checked next, as a number (it
    // may lie beyond the input).
    auto positionOf = [&](int64_t count) { return reinterpret_cast<uintptr_t>(start) + (count - incountBase); };
    auto freeLimitOf = [](uint32_t maxcode) { return std::min(maxcode, CODE_MAX - 2); };

    uint32_t ent;
    if (sp.oldcode == -1) {
        if (bp == end)
            return 1;
        makeRoom(tif, out, limit);
        limit = roomLimit(tif);
        out.put(CODE_CLEAR, nbits);
        ent = *bp++;
    } else {
        ent = static_cast<uint32_t>(sp.oldcode);
    }
    uint32_t freeLimit = freeLimitOf(maxcode);
    uintptr_t checkAt = positionOf(checkpoint);

    auto resetTable = [&] {
        clearHash(sp);
        ratio = 0;
        incountBase = -(bp - start);
        checkAt = positionOf(checkpoint);
        out.outcount = 0;
        freeEnt = CODE_FIRST;
        out.put(CODE_CLEAR, nbits);
        nbits = BITS_MIN;
        maxcode = (1u << BITS_MIN) - 1;
        freeLimit = freeLimitOf(maxcode);
    };

    while (bp < end) {
        const uint32_t c = *bp++;
        const uint32_t key = (c << BITS_MAX) + ent;
        uint32_t h = (c << HSHIFT) ^ ent;
        uint32_t e = hashtab[h];
        if ((e >> BITS_MAX) == key) {
            ent = e & CODE_MAX;
            continue;
        }
        if (e != HASH_EMPTY) {
            const uint32_t disp = h == 0 ? 1 : HSIZE - h;
            bool found = false;
            for (;;) {
                h = h >= disp ? h - disp : h + HSIZE - disp;
                e = hashtab[h];
                if ((e >> BITS_MAX) == key) {
                    found = true;
                    break;
                }
                if (e == HASH_EMPTY)
                    break;
            }
            if (found) {
                ent = e & CODE_MAX;
                continue;
            }
        }
        // A new string: emit the one matched so far and record the extension.
        if (out.op > limit) [[unlikely]] {
            makeRoom(tif, out, limit);
            limit = roomLimit(tif);
        }
        out.put(ent, nbits);
        ent = c;
        hashtab[h] = (key << BITS_MAX) | freeEnt;
        ++freeEnt;
        if (freeEnt <= freeLimit && reinterpret_cast<uintptr_t>(bp) < checkAt) [[likely]]
            continue;
        if (freeEnt == CODE_MAX - 1) {
            resetTable();
        } else if (freeEnt > maxcode) {
            ++nbits;
            maxcode = (1u << nbits) - 1;
            freeLimit = freeLimitOf(maxcode);
        } else {
            checkpoint = incount() + CHECK_GAP;
            checkAt = positionOf(checkpoint);
            int64_t r;
            if (incount() > 0x7FFFFF) {
                const int64_t q = out.outcount >> 8;
                r = q == 0 ? 0x7FFFFFFF : incount() / q;
            } else {
                r = (incount() << 8) / out.outcount;
            }
            if (r <= ratio)
                resetTable();
            else
                ratio = r;
        }
    }

    sp.nextdata = out.nextdata;
    sp.nextbits = out.nextbits;
    sp.outcount = out.outcount;
    sp.nbits = nbits;
    sp.maxcode = maxcode;
    sp.freeEnt = freeEnt;
    sp.incount = incount();
    sp.checkpoint = checkpoint;
    sp.ratio = ratio;
    sp.oldcode = static_cast<int32_t>(ent);
    tif->tif_rawpos = out.op;
    tif->tif_rawleft = static_cast<int32_t>(out.op - tif->tif_rawdata);
    return out.flushFailed ? 0 : 1;
}

// The encode operation of every slot. With the predictor the differences of
// the rows go into the encoder's copy; samples to be swapped to the file's
// byte order are swapped there too. The caller's buffer is only read.
int LZWEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    LZWEncoderState* sp = encoderState(tif);
    if (!sp)
        return 0;
    if (cc <= 0)
        return 1;
    const auto n = static_cast<uint32_t>(cc);
    const LZWCommon<HorDiffProc>& common = sp->common;
    if (!common.lzw_hordiff && !common.lzw_swabwidth)
        return encodeBytes(tif, *sp, buf, n);
    uint8_t* copy = TIFFCodecScratch(tif, &sp->scratch, &sp->scratchsize, n, "LZWEncode");
    if (!copy)
        return 0;
    if (common.lzw_hordiff)
        differenceRows(common, buf, copy, n);
    else
        std::memcpy(copy, buf, n);
    if (common.lzw_swabwidth)
        TIFFSwabSamples(copy, n, common.lzw_swabwidth);
    return encodeBytes(tif, *sp, copy, n);
}

LZWEncoderState* makeEncoderState(TIFF* tif) {
    auto* sp = static_cast<LZWEncoderState*>(_TIFFmalloc(sizeof(LZWEncoderState)));
    if (!sp) {
        TIFFError("LZWPreEncode", "No space for LZW state block");
        return nullptr;
    }
    std::memset(sp, 0, sizeof *sp);
    sp->common.tag = ENCODER_TAG;
    if (!LZWCheckPredictor(tif, sp->common, hor_diff8, hor_diff16)) {
        _TIFFfree(sp);
        return nullptr;
    }
    tif->tif_data = sp;
    return sp;
}

int LZWPreEncode(TIFF* tif) {
    if (tif->tif_data && !encoderState(tif)) {
        TIFFError(tif->tif_name, "LZWPreEncode: Cannot encode while the LZW state is in use for decoding");
        return 0;
    }
    // The room margin needs a buffer that holds more than one round of codes.
    if (!tif->tif_rawdata || tif->tif_rawdatasize < 16) {
        TIFFError(tif->tif_name, "LZWPreEncode: Output buffer too small");
        return 0;
    }
    LZWEncoderState* sp = tif->tif_data ? encoderState(tif) : makeEncoderState(tif);
    if (!sp)
        return 0;
    sp->nbits = BITS_MIN;
    sp->maxcode = (1u << BITS_MIN) - 1;
    sp->freeEnt = CODE_FIRST;
    sp->nextbits = 0;
    sp->nextdata = 0;
    sp->checkpoint = CHECK_GAP;
    sp->ratio = 0;
    sp->incount = 0;
    sp->outcount = 0;
    clearHash(*sp);
    sp->oldcode = -1;
    return 1;
}

// Ends the strip: the pending string's code, the end code and the last
// partial byte padded with zero bits.
int LZWPostEncode(TIFF* tif) {
    LZWEncoderState* sp = encoderState(tif);
    if (!sp)
        return 0;
    BitWriter out{tif->tif_rawpos, sp->nextdata, sp->nextbits, sp->outcount, false};
    makeRoom(tif, out, roomLimit(tif));
    if (sp->oldcode != -1) {
        out.put(static_cast<uint32_t>(sp->oldcode), sp->nbits);
        sp->oldcode = -1;
    }
    out.put(CODE_EOI, sp->nbits);
    if (out.nextbits > 0)
        *out.op++ = static_cast<uint8_t>(out.nextdata << (8 - out.nextbits));
    sp->nextdata = 0;
    sp->nextbits = 0;
    sp->outcount = out.outcount;
    tif->tif_rawpos = out.op;
    tif->tif_rawleft = static_cast<int32_t>(out.op - tif->tif_rawdata);
    return out.flushFailed ? 0 : 1;
}

void LZWCleanup(TIFF* tif) {
    if (LZWEncoderState* enc = encoderState(tif))
        _TIFFfree(enc->scratch);
    _TIFFfree(tif->tif_data);
    tif->tif_data = nullptr;
}

} // namespace

int TIFFSampleSwabWidth(const TIFF* tif) {
    if (!(tif->tif_flags & TIFF_SWAB))
        return 0;
    switch (tif->tif_dir.td_bitspersample) {
    case 16: return 2;
    case 32: return 4;
    default: return 0;
    }
}

void TIFFSwabSamples(uint8_t* buf, uint32_t cc, int width) {
    if (width == 2) {
        for (uint32_t i = 0; i + 2 <= cc; i += 2)
            std::swap(buf[i], buf[i + 1]);
    } else if (width == 4) {
        for (uint32_t i = 0; i + 4 <= cc; i += 4) {
            std::swap(buf[i], buf[i + 3]);
            std::swap(buf[i + 1], buf[i + 2]);
        }
    }
}

uint8_t* TIFFCodecScratch(TIFF* tif, uint8_t** scratch, uint32_t* size, uint32_t need, const char* module) {
    if (*scratch && *size >= need)
        return *scratch;
    auto* p = static_cast<uint8_t*>(_TIFFrealloc(*scratch, need));
    if (!p) {
        TIFFError(tif->tif_name, "%s: No space for scratch buffer", module);
        return nullptr;
    }
    *scratch = p;
    *size = need;
    return p;
}

int TIFFInitLZW(TIFF* tif) {
    tif->tif_predecode = LZWPreDecode;
    tif->tif_decoderow = LZWDecode;
    tif->tif_decodestrip = LZWDecode;
    tif->tif_decodetile = LZWDecode;
    tif->tif_preencode = LZWPreEncode;
    tif->tif_postencode = LZWPostEncode;
    tif->tif_encoderow = LZWEncode;
    tif->tif_encodestrip = LZWEncode;
    tif->tif_encodetile = LZWEncode;
    tif->tif_cleanup = LZWCleanup;
    return 1;
}
