// CCITT Group 3 facsimile codec (Compression 3), and the row coders that the
// Group 4, CCITT RLE and RLE/W codecs reuse.
//
// Wire format. Rows of one bit per pixel are coded as runs of alternating
// colour, starting with a white run (of length 0 when the row starts black).
// A run is zero or more make-up codes (multiples of 64) and one terminating
// code (0 to 63). In Group 3 every row is preceded by an EOL (eleven 0 bits
// and a 1; any number of extra 0 fill bits may come first) and, with 2-D
// coding, by a tag bit: 1 for a row coded 1-D, 0 for a row coded against the
// previous row with the pass, horizontal and vertical mode codes.
//
// Bits are taken most significant first, after each raw byte has gone through
// fs_revtab (the bit reversal for FillOrder 2). Worked example: a 1-D row of
// 1728 white pixels is EOL 000000000001, make-up 1728 010011011, terminating 0
// 00110101: the bytes 0x00 0x14 0xD9 0xA8 (the last one padded with 0 bits).
// The decoder reads 0x00 and 0x14 in the run tables' white start state: 0x00
// leads to the eight-zero state, 0x14 (0001 0100) completes the EOL after its
// fourth bit, and the white code starts at bit 4: 0100 1101 1 is make-up 1728,
// 0011 0101 terminating 0.
//
// Decoding never walks a code bit by bit: each lookup in the state tables of
// tif_fax3tables.h consumes the rest of a byte. A row is decoded into a padded
// buffer, where a run is set with one 64-bit read-modify-write (or bytes, for
// long runs). A 2-D row is decoded against the list of the changing elements
// of its reference line, along which b1 and b2 are found by stepping; the
// decoder collects that list for the next row as it goes, and takes it from
// the pixels, 64 at a time, only after odd data. The encoder takes the changing elements of the
// row (and of its reference line) the same way, then codes from the lists
// alone: a run is the distance between two elements, and a1, a2, b1 and b2
// are found by stepping along them.
//
// Positions are 32-bit; rows of up to Fax3MaxRowPixels pixels are accepted.
#include "tif_fax3.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kSetupModule = "Fax3SetupState";
constexpr const char* kDecode1DModule = "Fax3Decode1D";
constexpr const char* kDecode2DModule = "Fax3Decode2D";

// fs_bit doubles as a row of the mode and uncompressed tables, both 20 rows
// high. The tables never lead outside them; a reader taking over a state
// outside them (which only a corrupted record could hold) starts at bit 0.
static_assert(Fax3ModeStates == Fax3UncompStates, "fs_bit indexes both tables");
constexpr unsigned kStateLimit = Fax3ModeStates;

// Run length of each run-table action (0 for the actions that end no run).
constexpr std::array<int16_t, 256> actionRunLengths() {
    std::array<int16_t, 256> runs{};
    for (int i = 0; i < Fax3EOLIndex; ++i) {
        runs[FAXACT_WHITE0 + i] = Fax3WhiteCodes[i].runlen;
        runs[FAXACT_BLACK0 + i] = Fax3BlackCodes[i].runlen;
    }
    return runs;
}
constexpr std::array<int16_t, 256> kActionRun = actionRunLengths();

// A run decoder never returns more than this: a longer run is clipped to its
// row anyway, and the cap keeps the sum of endless make-up codes from overflowing.
constexpr int32_t kRunCap = static_cast<int32_t>(Fax3MaxRowPixels);

// First start state of a colour in the run tables.
constexpr unsigned kWhiteStates = 0;
constexpr unsigned kBlackStates = 8;

bool twoDimensional(const TIFF* tif) {
    return (tif->tif_dir.td_group3options & GROUP3OPT_2DENCODING) != 0 ||
           tif->tif_dir.td_compression == COMPRESSION_CCITTFAX4;
}

uint8_t whiteByte(const Fax3CodecState* sp) { return sp->fs_white ? 0xFF : 0x00; }

// Converts 64 pixels between the order of memory (the first pixel in the most
// significant bit of the first byte) and a word whose most significant bit is
// the first pixel; the conversion is its own inverse.
inline uint64_t memoryOrder(uint64_t w) {
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap64(w);
    return w;
}

// Sets pixels start .. start + count - 1 of a padded row (Fax3RowPadding bytes
// after it) to 1 when `colour` is 1; nothing when it is 0 or count < 1. The
// start is 0 to the row width. A run within one 64-bit word is one
// read-modify-write, with the colour as a mask rather than a branch.
inline void fillRun(uint8_t* row, int32_t start, int32_t count, unsigned colour = 1) {
    uint8_t* p = row + (start >> 3);
    const int n = start & 7;
    count = std::max(count, 0);
    if (n + count <= 64) {
        const uint64_t after = n + count < 64 ? ~uint64_t{0} >> (n + count) : 0;
        const uint64_t bits = ((~uint64_t{0} >> n) ^ after) & (uint64_t{0} - colour);
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        w |= memoryOrder(bits);
        std::memcpy(p, &w, sizeof w);
        return;
    }
    if (colour == 0)
        return;
    *p++ |= static_cast<uint8_t>(0xFFu >> n);
    count -= 8 - n;
    std::memset(p, 0xFF, static_cast<size_t>(count >> 3));
    p += count >> 3;
    if (count & 7)
        *p |= static_cast<uint8_t>(0xFF00u >> (count & 7));
}

// Makes room in `list` for `need` changing elements of a line of `width`
// pixels, at most a change at every pixel and the three sentinels; false after
// reporting.
bool reserveChanges(TIFF* tif, Fax3ChangeList& list, uint32_t need, int32_t width) {
    if (need <= list.fc_cap)
        return true;
    // Doubling from 256, up to what the line can need.
    const uint32_t most = static_cast<uint32_t>(width) + 3;
    need = std::min(need, most);
    uint32_t cap = std::max<uint32_t>(list.fc_cap, 256);
    while (cap < need)
        cap = cap > most / 2 ? most : cap * 2;
    uint32_t bytes = 0;
    auto* grown = quelva::checkedMul(cap, sizeof(int32_t), bytes)
                      ? static_cast<int32_t*>(_TIFFrealloc(list.fc_data, bytes))
                      : nullptr;
    if (!grown) {
        TIFFError(kSetupModule, "%s: No space for Fax3 state block", tif->tif_name);
        return false;
    }
    list.fc_data = grown;
    list.fc_cap = cap;
    return true;
}

// 64 pixels of a line of `lineBytes` bytes from byte `at` on, the first in
// the most significant bit; pixels past the line read as 0.
inline uint64_t pixelWord(const uint8_t* line, size_t lineBytes, size_t at) {
    uint64_t w = 0;
    if (lineBytes - at >= sizeof w) {
        std::memcpy(&w, line + at, sizeof w);
        return memoryOrder(w);
    }
    for (size_t k = at; k < lineBytes; ++k)
        w |= uint64_t{line[k]} << (56 - 8 * (k - at));
    return w;
}

// Fills `list` with the changing elements of `line` (`width` pixels), 64
// pixels at a time: a word XORed with itself shifted by one pixel has a 1
// wherever a pixel differs from the one before it, and each 1 is found with
// one count of leading zeros. Only the bytes of the line are read.
bool takeChanges(TIFF* tif, const Fax3CodecState* sp, const uint8_t* line, int32_t width, Fax3ChangeList& list) {
    const size_t lineBytes = (static_cast<size_t>(width) + 7) / 8;
    uint32_t n = 0;
    uint64_t before = sp->fs_white; // the pixel in front of the word
    for (int32_t x = 0; x < width; x += 64) {
        // Room for a change at each pixel of this word and the sentinels.
        if (!reserveChanges(tif, list, n + static_cast<uint32_t>(std::min(width - x, 64)) + 3, width))
            return false;
        const uint64_t w = pixelWord(line, lineBytes, static_cast<size_t>(x / 8));
        uint64_t d = w ^ ((w >> 1) | (before << 63));
        before = w & 1;
        if (width - x < 64)
            d &= ~(~uint64_t{0} >> (width - x)); // only the pixels of the row
        int32_t* out = list.fc_data;
        while (d != 0) {
            const int z = std::countl_zero(d);
            out[n++] = x + z;
            d &= ~(uint64_t{1} << (63 - z));
        }
    }
    if (!reserveChanges(tif, list, n + 3, width))
        return false;
    std::fill_n(list.fc_data + n, 3, width);
    return true;
}

// The changing elements of the reference line in sp->fs_refchanges, taken
// again only when the line has changed since.
bool takeReferenceChanges(TIFF* tif, Fax3CodecState* sp, int32_t width) {
    if (!sp->fs_refknown)
        sp->fs_refknown = takeChanges(tif, sp, sp->fs_refline, width, sp->fs_refchanges);
    return sp->fs_refknown;
}

// ---- Reading the code stream -------------------------------------------------

// The read position of a handle's code stream: the raw buffer position and the
// current translated byte with its bit position. Row decoders work on a copy
// held in locals and store it back when they finish.
class BitReader {
public:
    BitReader(TIFF* tif, Fax3CodecState* sp)
        : tif_(tif), sp_(sp), pos_(tif->tif_rawpos), left_(tif->tif_rawleft), rev_(sp->fs_revtab),
          reversed_(sp->fs_revtab[1] != 1), data_(sp->fs_data & 0xFFu),
          bit_(sp->fs_bit < kStateLimit ? sp->fs_bit : 0) {}
    ~BitReader() {
        tif_->tif_rawpos = pos_;
        tif_->tif_rawleft = left_;
        sp_->fs_data = static_cast<uint16_t>(data_);
        sp_->fs_bit = static_cast<uint16_t>(bit_);
    }
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // One run starting at the start states `base` of the run tables: make-up
    // codes and a terminating code. Its length, or FAXRUN_EOF, FAXRUN_EOL (the
    // position is then just past the EOL) or FAXRUN_INVALID (position unchanged).
    int32_t run(unsigned base) {
        if (bit_ > 7) // a continuation state of another table: the byte is used up
            bit_ = 0;
        int32_t sum = 0;
        for (;;) {
            unsigned state = bit_ + base;
            if (bit_ == 0 && !fetch())
                return FAXRUN_EOF;
            unsigned action;
            for (;;) {
                action = Fax3RunAction[state][data_];
                state = Fax3RunNextState[state][data_];
                if (action != FAXACT_MORE)
                    break;
                if (!fetch())
                    return FAXRUN_EOF;
            }
            if (action == FAXACT_INVALID)
                return FAXRUN_INVALID;
            bit_ = state;
            if (action == FAXACT_EOL)
                return FAXRUN_EOL;
            const int32_t length = kActionRun[action];
            sum = std::min(sum + length, kRunCap);
            if (length < 64)
                return sum;
        }
    }

    // The next two-dimensional mode action, or -1 when the data runs out.
    int mode() {
        for (;;) {
            if ((bit_ == 0 || bit_ > 7) && !fetch())
                return -1;
            const unsigned action = Fax3ModeAction[bit_][data_];
            bit_ = Fax3ModeNextState[bit_][data_];
            if (action != FAXMODE_MORE)
                return static_cast<int>(action);
        }
    }

    // The next uncompressed-mode action, or UNCOMP_EOF.
    int uncompressed() {
        for (;;) {
            if ((bit_ == 0 || bit_ > 7) && !fetch())
                return UNCOMP_EOF;
            const unsigned action = Fax3UncompAction[bit_][data_];
            bit_ = Fax3UncompNextState[bit_][data_];
            if (action != UNCOMP_MORE)
                return static_cast<int>(action);
        }
    }

    // One bit; with the data exhausted it comes from the byte held.
    unsigned nextBit() {
        if (bit_ > 7)
            bit_ = 0;
        if (bit_ == 0)
            fetch();
        const unsigned b = data_ & (0x80u >> bit_);
        bit_ = (bit_ + 1) & 7;
        return b;
    }

    // Consumes everything up to and including the next EOL (eleven or more 0
    // bits and a 1), `zeros` 0 bits having been consumed already, so fill bits
    // and damaged data before it are skipped. If the data runs out first, the
    // bit position is left as it was.
    void skipToEOL(int zeros) {
        const unsigned entryData = data_;
        const unsigned entryBit = bit_;
        unsigned pos = (bit_ == 0 || bit_ > 7) ? 8 : bit_;
        int count = zeros; // 0 bits in a row so far; only "at least 11" matters
        for (;;) {
            if (pos == 8) {
                if (!fetch()) {
                    data_ = entryData;
                    bit_ = entryBit;
                    return;
                }
                pos = 0;
            }
            const unsigned rest = (data_ << pos) & 0xFFu;
            if (rest == 0) {
                count = std::min(count + static_cast<int>(8 - pos), 11);
                pos = 8;
                continue;
            }
            const unsigned z = Fax3ZeroRuns[rest];
            count += static_cast<int>(z);
            pos += z + 1;
            if (count >= 11) {
                bit_ = pos & 7;
                return;
            }
            // A 1 bit too early; the 1 bits after it cannot start an EOL either.
            pos += Fax3OneRuns[(data_ << pos) & 0xFFu];
            count = 0;
        }
    }

    // End of a 1-D row: the alignment CCITT RLE and RLE/W ask for.
    void alignRow(uint8_t options) {
        if ((options & (FAXOPT_ALIGNBYTE | FAXOPT_ALIGNWORD)) == 0)
            return;
        bit_ = 0;
        if ((options & FAXOPT_ALIGNWORD) != 0 && ((pos_ - tif_->tif_rawdata) & 1) != 0 && left_ > 0) {
            ++pos_;
            --left_;
        }
    }

private:
    bool fetch() {
        if (left_ <= 0)
            return false;
        --left_;
        // The identity translation is skipped: one load less between bytes.
        data_ = reversed_ ? rev_[*pos_] : *pos_;
        ++pos_;
        return true;
    }

    TIFF* tif_;
    Fax3CodecState* sp_;
    uint8_t* pos_;
    int32_t left_;
    const uint8_t* rev_;
    bool reversed_;
    unsigned data_;
    unsigned bit_;
};

// ---- Row decoders ------------------------------------------------------------

// Collects the changing elements of the row being decoded in
// sp->fs_rowchanges, in the form takeChanges gives, so that the row needs not
// be scanned for them when it becomes the reference line. Each colour change
// of the decoder is a `flip` at its position; two at one position cancel out.
// A code that moves left (only bad data does; the pixels it would repaint
// keep their first colour), uncompressed mode (which sets pixels one by one)
// or a row that ends early leaves the changes unknown, and the reference line
// is then scanned as before.
class ChangeRecorder {
public:
    // The list gets room for a change at every pixel and the sentinels at
    // once, so a flip never checks for room: the elements left of the end
    // increase strictly, and the code that reaches the end adds at most one.
    ChangeRecorder(TIFF* tif, Fax3CodecState* sp, int32_t width, bool wanted)
        : sp_(sp), width_(width),
          last_(wanted && reserveChanges(tif, sp->fs_rowchanges, static_cast<uint32_t>(width) + 3, width)
                    ? -1
                    : kUnknown),
          data_(sp->fs_rowchanges.fc_data) {
        sp->fs_rowknown = false;
    }
    ChangeRecorder(const ChangeRecorder&) = delete;
    ChangeRecorder& operator=(const ChangeRecorder&) = delete;

    // A change at or past the end of the row is kept here and dropped by
    // finish().
    void flip(int32_t x) {
        if (x > last_) {
            data_[n_++] = x;
            last_ = x;
        } else if (x == last_ && n_ > 0) {
            --n_;
            last_ = n_ > 0 ? data_[n_ - 1] : -1;
        } else {
            last_ = kUnknown;
        }
    }

    void forget() { last_ = kUnknown; }

    // The row has been decoded up to its end: its changes are known.
    void finish() {
        if (last_ == kUnknown)
            return;
        while (n_ > 0 && data_[n_ - 1] >= width_)
            --n_;
        std::fill_n(data_ + n_, 3, width_);
        sp_->fs_rowknown = true;
    }

private:
    // In last_: the changes are unknown; no flip is right of it.
    static constexpr int32_t kUnknown = INT32_MAX;

    Fax3CodecState* sp_;
    int32_t width_;
    int32_t last_; // the last element, -1 before the first (a change at pixel 0 is one), or kUnknown
    int32_t* data_;
    uint32_t n_ = 0;
};

// Decodes one 1-D row of `width` pixels into `buf` (cleared by the caller).
// Only a row that can become a reference line needs its changes recorded
// (kRecord); the schemes without 2-D rows pay nothing for them.
template <bool kRecord>
int decode1D(TIFF* tif, Fax3CodecState* sp, uint8_t* buf, int32_t width) {
    BitReader reader(tif, sp);
    ChangeRecorder changes(tif, sp, width, kRecord);
    const unsigned white = sp->fs_white;
    unsigned colour = white;
    int32_t x = 0;
    for (;;) {
        int32_t run = reader.run(colour == white ? kWhiteStates : kBlackStates);
        if (run == FAXRUN_EOF) {
            TIFFWarning(kDecode1DModule, "%s: Premature EOF at scanline %d (x %d)", tif->tif_name, tif->tif_row, x);
            return FAXRUN_EOF;
        }
        if (run == FAXRUN_EOL) {
            // The row ends here; the next one follows this EOL.
            TIFFWarning(kDecode1DModule, "%s: Premature EOL at scanline %d (x %d)", tif->tif_name, tif->tif_row, x);
            return 1;
        }
        if (run == FAXRUN_INVALID) {
            TIFFError(kDecode1DModule, "%s: Bad code word at scanline %d (x %d)", tif->tif_name, tif->tif_row, x);
            break;
        }
        run = std::min(run, width - x);
        if (run > 0) {
            fillRun(buf, x, run, colour);
            x += run;
            if (x >= width)
                break;
        }
        if constexpr (kRecord)
            changes.flip(x);
        colour ^= 1u;
    }
    if ((tif->tif_options & FAXOPT_NOEOL) == 0)
        reader.skipToEOL(0);
    reader.alignRow(tif->tif_options);
    if (x != width)
        return FAXRUN_EOL;
    changes.finish();
    return 1;
}

// Pixels of an uncompressed-mode code: `whites` white pixels from a0 and, when
// `black` is set, one black pixel after them, clipped to the row. Only the
// pixels whose value is 1 are written (the row starts cleared).
void putUncompressed(uint8_t* buf, int32_t a0, int32_t whites, bool black, unsigned white, int32_t width) {
    fillRun(buf, a0, std::min(whites, width - a0), white);
    if (black && a0 + whites < width)
        fillRun(buf, a0 + whites, 1, white ^ 1u);
}

// Decodes one 2-D row of `width` pixels against sp->fs_refline.
int decode2D(TIFF* tif, Fax3CodecState* sp, uint8_t* buf, int32_t width) {
    if (!takeReferenceChanges(tif, sp, width))
        return FAXRUN_EOL; // no memory: the row cannot be decoded
    BitReader reader(tif, sp);
    ChangeRecorder changes(tif, sp, width, true);
    const int32_t* ref = sp->fs_refchanges.fc_data;
    const unsigned white = sp->fs_white;
    const bool noEOL = (tif->tif_options & FAXOPT_NOEOL) != 0;
    // a0 starts on the imaginary white pixel before the row; invalid vertical
    // codes can move it left, a few pixels below 0 at most.
    int32_t a0 = -1;
    unsigned colour = white;
    // Index in ref of b1, the first changing element right of a0 whose colour
    // is the opposite of a0's; b2 follows it. Each code leaves `i` at, or a
    // few elements before, the first element right of a0 (every element
    // before `i` is at or left of a0): the pass and vertical codes know
    // about where that is, the others only move a0 right. A row thus costs
    // one pass over the list (a0 < width here, and the list ends with width;
    // its elements increase strictly before that). A code passes zero to
    // two elements as a rule: two steps without a branch, whose outcome
    // would be a guess on irregular pages, then a loop.
    size_t i = 0;
    const auto b1Index = [&] {
        i += ref[i] <= a0;
        i += ref[i] <= a0;
        while (ref[i] <= a0)
            ++i;
        // Pixel a0 of the reference line is white after an even number of
        // changes; b1 is the next element when that is not a0's colour.
        return i + ((i ^ colour ^ white) & 1);
    };
    // Pixels from a0 up to p take a0's colour.
    const auto fillTo = [&](int32_t p) {
        const int32_t from = std::max(a0, 0);
        fillRun(buf, from, std::min(p, width) - from, colour);
    };
    bool rowEnd = false;
    while (a0 < width && !rowEnd) {
        const int mode = reader.mode();
        // The vertical codes, most of the codes of any page, are tested for
        // first: one well-predicted branch instead of a jump through the
        // switch's table, whose target is a guess on irregular pages.
        if (mode >= FAXMODE_VL3 && mode <= FAXMODE_VR3) {
            const size_t b1 = b1Index();
            const int32_t offset = mode - FAXMODE_V0;
            const int32_t a1 = ref[b1] + offset;
            fillTo(a1);
            if (a1 < a0)
                changes.forget();
            changes.flip(a1);
            // b1 is left of the next a0 unless the code goes left; then a1
            // may even be left of the element before b1.
            i = b1 + (offset >= 0 ? 1 : 0);
            while (i > 0 && ref[i - 1] > a1)
                --i;
            a0 = a1;
            colour ^= 1u;
            continue;
        }
        if (mode < 0) {
            TIFFError(kDecode2DModule, "%s: Premature EOF at scanline %d", tif->tif_name, tif->tif_row);
            return FAXRUN_EOF;
        }
        switch (mode) {
        case FAXMODE_PASS: {
            const size_t b1 = b1Index();
            const int32_t b2 = ref[b1 + 1];
            fillTo(b2);
            a0 = b2;
            i = b1 + 2;
            break;
        }
        case FAXMODE_HORIZ: {
            const int32_t first = reader.run(colour == white ? kWhiteStates : kBlackStates);
            const int32_t second = reader.run(colour == white ? kBlackStates : kWhiteStates);
            if (first < 0 || second < 0)
                break; // an invalid pair draws nothing
            a0 = std::max(a0, 0);
            const int32_t n1 = std::min(first, width - a0);
            fillRun(buf, a0, n1, colour);
            a0 += n1;
            changes.flip(a0);
            const int32_t n2 = std::min(second, width - a0);
            fillRun(buf, a0, n2, colour ^ 1u);
            a0 += n2;
            changes.flip(a0);
            break;
        }
        case FAXMODE_BAD:
            TIFFError(kDecode2DModule, "%s: Bad 2D code word at scanline %d", tif->tif_name, tif->tif_row);
            rowEnd = true;
            break;
        case FAXMODE_UNCOMP:
            changes.forget();
            a0 = std::max(a0, 0);
            for (;;) {
                const int code = reader.uncompressed();
                if (code >= UNCOMP_ONES && code < UNCOMP_FIVE) {
                    const int32_t whites = code - UNCOMP_ONES;
                    putUncompressed(buf, a0, whites, true, white, width);
                    a0 = std::min(a0 + whites + 1, width);
                } else if (code == UNCOMP_FIVE) {
                    putUncompressed(buf, a0, 5, false, white, width);
                    a0 = std::min(a0 + 5, width);
                } else if (code >= UNCOMP_EXIT && code < UNCOMP_EOF) {
                    const int32_t whites = code - UNCOMP_EXIT;
                    putUncompressed(buf, a0, whites, false, white, width);
                    a0 = std::min(a0 + whites, width);
                    colour = reader.nextBit() ? white ^ 1u : white;
                    break;
                } else if (code == UNCOMP_EOF) {
                    TIFFError(kDecode2DModule, "%s: Premature EOF at scanline %d", tif->tif_name, tif->tif_row);
                    return FAXRUN_EOF;
                } else {
                    TIFFError(kDecode2DModule, "%s: Bad uncompressed code word at scanline %d", tif->tif_name,
                              tif->tif_row);
                    rowEnd = true;
                    break;
                }
            }
            break;
        case FAXMODE_EOL:
            if (noEOL) { // no EOL may come here: a bad code
                TIFFError(kDecode2DModule, "%s: Bad 2D code word at scanline %d", tif->tif_name, tif->tif_row);
                rowEnd = true;
                break;
            }
            TIFFWarning(kDecode2DModule, "%s: Premature EOL at scanline %d (x %d)", tif->tif_name, tif->tif_row, a0);
            reader.skipToEOL(7);
            return 1;
        default:
            TIFFError(kDecode2DModule, "%s: Panic, bad decoding state at scanline %d", tif->tif_name, tif->tif_row);
            return 0;
        }
    }
    if (!noEOL)
        reader.skipToEOL(0);
    if (a0 < width)
        return FAXRUN_EOL;
    changes.finish();
    return 1;
}

// A Group 3 row: 1-D or 2-D as the last tag bit said, then the tag bit of the
// next row, which makes this row its reference line when it is 2-D.
int decodeGroup3Row(TIFF* tif, Fax3CodecState* sp, uint8_t* row) {
    const int32_t width = static_cast<int32_t>(sp->fs_rowpixels);
    const int result = sp->fs_is2d      ? decode2D(tif, sp, row, width)
                       : sp->fs_refline ? decode1D<true>(tif, sp, row, width)
                                        : decode1D<false>(tif, sp, row, width);
    if (result < 0)
        return result;
    if ((tif->tif_dir.td_group3options & GROUP3OPT_2DENCODING) != 0 && sp->fs_refline) {
        sp->fs_is2d = BitReader(tif, sp).nextBit() == 0;
        if (sp->fs_is2d)
            Fax3KeepReference(sp, row);
    }
    return result;
}

// ---- Writing the code stream -------------------------------------------------

// Where the next byte of the code stream goes: the raw buffer position and
// the number of bytes it holds.
struct RawSpot {
    uint8_t* pos;
    int32_t held;
};

// Stores one byte at `at`, first handing a full raw buffer to TIFFFlushData1;
// returns the spot after it. Once a flush has failed nothing more is stored.
RawSpot emitByte(TIFF* tif, Fax3CodecState* sp, RawSpot at, uint8_t byte) {
    if (at.held >= tif->tif_rawdatasize) {
        if (sp->fs_flushfailed)
            return at;
        tif->tif_rawpos = at.pos;
        tif->tif_rawleft = at.held;
        const bool flushed = TIFFFlushData1(tif) != 0;
        at = {tif->tif_rawpos, tif->tif_rawleft};
        if (!flushed || at.held >= tif->tif_rawdatasize) {
            // The strip has lost bytes (or writing on would run past the
            // buffer): stop, and fail the write.
            sp->fs_flushfailed = true;
            return at;
        }
    }
    *at.pos = sp->fs_revtab[byte];
    return {at.pos + 1, at.held + 1};
}

// The write position of a handle's code stream. Between uses the unfinished
// byte lives in fs_data (left-aligned) with fs_bit free bits; whole bytes go
// through fs_revtab into the raw buffer, which is handed to TIFFFlushData1
// when full.
//
// Fast path: codes collect left-aligned in a 64-bit accumulator, and every
// put stores all eight of its bytes at the write position, then advances the
// position by the whole bytes it holds. No branch depends on the code, which
// keeps the processor's predictions right on data as irregular as noise. The
// bytes stored past the position are rewritten by the next puts and are never
// counted as held. Within eight bytes of the end of the raw buffer the bytes
// go out one at a time, flushing the buffer when it is full. The writer is a
// local of the row coder and its address is never passed on (the slow path
// takes and returns its spot by value), so its fields stay in registers even
// though every store into the raw buffer could alias anything else.
class BitWriter {
public:
    BitWriter(TIFF* tif, Fax3CodecState* sp)
        : tif_(tif), sp_(sp), at_{tif->tif_rawpos, tif->tif_rawleft}, reversed_(sp->fs_revtab[1] != 1),
          fastLimit_(tif->tif_rawdatasize - static_cast<int32_t>(sizeof acc_)) {
        const unsigned freeBits = sp->fs_bit >= 1 && sp->fs_bit <= 8 ? sp->fs_bit : 8;
        pending_ = 8 - freeBits;
        acc_ = uint64_t{sp->fs_data & (0xFF00u >> pending_) & 0xFFu} << 56;
    }
    ~BitWriter() {
        tif_->tif_rawpos = at_.pos;
        tif_->tif_rawleft = at_.held;
        sp_->fs_bit = static_cast<uint16_t>(8 - pending_);
        sp_->fs_data = static_cast<uint16_t>(acc_ >> 56);
    }
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // Appends the low `length` bits of `bits` (length 0 to 16), first bit first.
    void put(unsigned bits, unsigned length) {
        if (length != 0)
            putCode(bits & ((1u << length) - 1), length);
    }
    // A table code: 1 to 13 bits, nothing above them.
    [[gnu::always_inline]] void put(const Fax3CodeEntry& e) { putCode(e.code, e.codelen); }
    // Two table codes, `first` first, of at most 8 + 13 bits together.
    [[gnu::always_inline]] void put(const Fax3CodeEntry& first, const Fax3CodeEntry& second) {
        putCode((unsigned{first.code} << second.codelen) | second.code, unsigned{first.codelen} + second.codelen);
    }

    unsigned freeBits() const { return 8 - pending_; }

    // Writes the unfinished byte, padded with 0 bits.
    void flushPartial() {
        if (pending_ != 0) {
            at_ = emitByte(tif_, sp_, at_, static_cast<uint8_t>(acc_ >> 56));
            pending_ = 0;
            acc_ = 0;
        }
    }

private:
    // Appends `length` bits (1 to 21), the bits above them 0.
    [[gnu::always_inline]] void putCode(unsigned bits, unsigned length) {
        acc_ |= uint64_t{bits} << (64 - pending_ - length);
        pending_ += length;
        if (at_.held <= fastLimit_)
            storeWholeBytes();
        else
            emitWholeBytes();
    }

    // The fast path: all eight bytes of the accumulator stored, its whole
    // bytes kept; at most 7 + 21 bits are pending, so at most three bytes.
    [[gnu::always_inline]] void storeWholeBytes() {
        uint64_t word = memoryOrder(acc_);
        if (reversed_)
            word = reverseBitsOfBytes(word);
        std::memcpy(at_.pos, &word, sizeof word);
        const unsigned whole = pending_ >> 3;
        at_.pos += whole;
        at_.held += static_cast<int32_t>(whole);
        acc_ <<= 8 * whole;
        pending_ &= 7;
    }

    void emitWholeBytes() {
        for (; pending_ >= 8; pending_ -= 8) {
            at_ = emitByte(tif_, sp_, at_, static_cast<uint8_t>(acc_ >> 56));
            acc_ <<= 8;
        }
    }

    // The bits of every byte in reverse order, as fs_revtab reverses them.
    static uint64_t reverseBitsOfBytes(uint64_t w) {
        w = ((w >> 1) & 0x5555555555555555u) | ((w & 0x5555555555555555u) << 1);
        w = ((w >> 2) & 0x3333333333333333u) | ((w & 0x3333333333333333u) << 2);
        return ((w >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((w & 0x0F0F0F0F0F0F0F0Fu) << 4);
    }

    TIFF* tif_;
    Fax3CodecState* sp_;
    RawSpot at_;
    bool reversed_;
    // The most bytes held with which all eight bytes of the accumulator still
    // fit in the raw buffer (its size does not change while encoding).
    int32_t fastLimit_;
    uint64_t acc_;     // pending bits, left-aligned; the bits after them are 0
    unsigned pending_; // bits in acc_ not yet written, 0 to 7 between calls
};

// One run: make-up 2560 while more than 2623 remain, one make-up code, one
// terminating code.
// Most runs are short: one test leads them to their terminating code.
[[gnu::always_inline]] inline void putRun(BitWriter& w, int32_t span, const std::array<Fax3CodeEntry, Fax3CodeCount>& codes) {
    if (span >= 64) {
        for (; span >= Fax3LongestMakeUp + 64; span -= Fax3LongestMakeUp)
            w.put(codes[Fax3MakeUpLast]);
        // fax3RunLengthsConsistent() guarantees this entry codes 64 * (span / 64).
        const Fax3CodeEntry& e = codes[static_cast<size_t>(63 + span / 64)];
        w.put(e);
        span -= e.runlen;
    }
    w.put(codes[static_cast<size_t>(span)]);
}

void putEOL(BitWriter& w, const TIFF* tif, const Fax3CodecState* sp) {
    const uint32_t options = tif->tif_dir.td_group3options;
    if ((options & GROUP3OPT_FILLBITS) != 0 && w.freeBits() != 4) {
        // Pad so that the EOL ends on a byte boundary.
        const unsigned freeBits = w.freeBits();
        w.put(0, freeBits < 4 ? freeBits + 4 : freeBits - 4);
    }
    w.put(1, 12);
    if ((options & GROUP3OPT_2DENCODING) != 0)
        w.put(sp->fs_is2d ? 0 : 1, 1);
}

// Codes a row from its changing elements `row` (see takeChanges): the runs
// between them, white first. A white and a black run both below 64, the
// usual pair on a busy page, go out as one put of their two terminating
// codes (at most 8 + 13 bits).
[[gnu::always_inline]] inline void encode1D(BitWriter& w, const int32_t* row, int32_t width) {
    int32_t x = 0;
    for (size_t i = 0;; i += 2) {
        const int32_t white = row[i] - x;
        const int32_t black = row[i + 1] - row[i];
        if (white < 64 && black < 64 && row[i] < width) {
            w.put(Fax3WhiteCodes[static_cast<size_t>(white)], Fax3BlackCodes[static_cast<size_t>(black)]);
        } else {
            putRun(w, white, Fax3WhiteCodes);
            if (row[i] >= width)
                return;
            putRun(w, black, Fax3BlackCodes);
        }
        x = row[i + 1];
        if (x >= width)
            return;
    }
}

// Codes a row against its reference line with the pass, vertical and
// horizontal modes, from the changing elements of both (see takeChanges).
// Changing element k of a line is where it turns black when k is even and
// white when k is odd, so a colour is the parity of an index. a0 only moves
// right, so one pass over each list finds every a1, a2, b1 and b2.
[[gnu::always_inline]] inline void encode2D(BitWriter& w, const int32_t* row, const int32_t* ref, int32_t width) {
    int32_t a0 = 0;  // on the imaginary white pixel before the row until the first code
    size_t j = 0;    // index of a1 in row: the first change right of a0 (a0 is white when j is even)
    size_t r = 0;    // index of the first change of ref right of a0
    size_t k = 0;    // index of b1 in ref: the first change right of a0 to the colour opposite to a0's
    for (;;) {
        const int32_t a1 = row[j];
        const int32_t b1 = ref[k];
        const int32_t b2 = ref[k + 1];
        if (b2 < a1) {
            w.put(Fax3PassCode);
            a0 = b2;
        } else if (const int32_t d = b1 - a1; d >= -3 && d <= 3) {
            w.put(Fax3VertCodes[static_cast<size_t>(d + 3)]);
            a0 = a1;
            j += 1;
        } else {
            const int32_t a2 = row[j + 1];
            w.put(Fax3HorizCode);
            if (j % 2 == 0) {
                putRun(w, a1 - a0, Fax3WhiteCodes);
                putRun(w, a2 - a1, Fax3BlackCodes);
            } else {
                putRun(w, a1 - a0, Fax3BlackCodes);
                putRun(w, a2 - a1, Fax3WhiteCodes);
            }
            a0 = a2;
            j += 2;
        }
        if (a0 >= width)
            return;
        // The lists end with width, which is right of a0. A code passes
        // zero to two elements of ref as a rule: two steps without a branch,
        // whose outcome would be a guess on irregular pages, then a loop.
        r += ref[r] <= a0;
        r += ref[r] <= a0;
        while (ref[r] <= a0)
            ++r;
        k = r + ((r ^ j) & 1);
    }
}

// Makes the row just coded, whose changing elements are in fs_rowchanges, the
// reference line of the next one, with those elements.
void keepCodedReference(Fax3CodecState* sp, const uint8_t* row) {
    std::memcpy(sp->fs_refline, row, sp->fs_rowbytes);
    std::swap(sp->fs_refchanges, sp->fs_rowchanges);
    sp->fs_refknown = true;
}

// A Group 3 row: its EOL (with tag bit), then 1-D or 2-D coding following the
// K rule, keeping the row as the next reference line while 2-D rows follow.
int encodeGroup3Row(TIFF* tif, Fax3CodecState* sp, uint8_t* row) {
    const int32_t width = static_cast<int32_t>(sp->fs_rowpixels);
    if (!takeChanges(tif, sp, row, width, sp->fs_rowchanges))
        return 0;
    BitWriter w(tif, sp);
    putEOL(w, tif, sp);
    if ((tif->tif_dir.td_group3options & GROUP3OPT_2DENCODING) == 0 || !sp->fs_refline) {
        encode1D(w, sp->fs_rowchanges.fc_data, width);
        return 1;
    }
    if (sp->fs_is2d) {
        if (!takeReferenceChanges(tif, sp, width))
            return 0;
        encode2D(w, sp->fs_rowchanges.fc_data, sp->fs_refchanges.fc_data, width);
        --sp->fs_k;
    } else {
        encode1D(w, sp->fs_rowchanges.fc_data, width);
        sp->fs_is2d = 1;
    }
    if (sp->fs_k == 0) {
        sp->fs_is2d = 0;
        sp->fs_k = sp->fs_maxk - 1;
    } else {
        keepCodedReference(sp, row);
    }
    return 1;
}

// ---- State -------------------------------------------------------------------

// Makes the state for the directory as it is now, or refreshes the existing
// one: a state built for other row dimensions, or without the reference line
// that 2-D coding needs, is built again.
Fax3CodecState* Fax3SetupState(TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    if (td.td_bitspersample != 1) {
        TIFFError(tif->tif_name, "Bits/sample must be 1 for Group 3/4 encoding/decoding");
        return nullptr;
    }
    const bool tiled = isTiled(tif);
    const uint32_t rowbytes = tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    const uint32_t rowpixels = tiled ? td.td_tilewidth : td.td_imagewidth;
    if (rowpixels > Fax3MaxRowPixels) {
        TIFFError(kSetupModule, "%s: Rows of %u pixels are too wide for CCITT coding (at most %u)", tif->tif_name,
                  rowpixels, Fax3MaxRowPixels);
        return nullptr;
    }
    if (rowbytes < (rowpixels + 7) / 8) {
        TIFFError(kSetupModule, "%s: Row size of %u bytes cannot hold %u pixels", tif->tif_name, rowbytes, rowpixels);
        return nullptr;
    }
    const bool needRefline = twoDimensional(tif);

    Fax3CodecState* sp = Fax3GetState(tif);
    if (sp && (sp->fs_rowbytes != rowbytes || sp->fs_rowpixels != rowpixels || (sp->fs_refline != nullptr) != needRefline)) {
        Fax3FreeState(tif);
        sp = nullptr;
    }
    if (!sp) {
        // The record, the reference line and the row buffer, each row padded.
        uint32_t padded = 0, lines = 0, size = 0;
        const bool fits = quelva::checkedAdd(rowbytes, Fax3RowPadding, padded) &&
                          quelva::checkedMul(padded, needRefline ? 2 : 1, lines) &&
                          quelva::checkedAdd(lines, sizeof(Fax3CodecState), size);
        void* block = fits ? _TIFFmalloc(size) : nullptr;
        if (!block) {
            TIFFError(kSetupModule, "%s: No space for Fax3 state block", tif->tif_name);
            return nullptr;
        }
        std::memset(block, 0, size);
        sp = new (block) Fax3CodecState{};
        sp->fs_rowbytes = rowbytes;
        sp->fs_rowpixels = rowpixels;
        sp->fs_row = static_cast<uint8_t*>(block) + sizeof(Fax3CodecState);
        if (needRefline)
            sp->fs_refline = sp->fs_row + padded;
        tif->tif_data = sp;
    }
    sp->fs_white = td.td_photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    sp->fs_revtab = TIFFGetBitRevTable(tif->tif_fillorder != td.td_fillorder);
    return sp;
}

} // namespace

// ---- Shared operations ---------------------------------------------------------

Fax3CodecState* Fax3GetState(TIFF* tif) {
    // Every CCITT scheme keeps Fax3FreeState as its cleanup, so the slot tells
    // whether tif_data holds this record.
    return tif->tif_cleanup == Fax3FreeState ? static_cast<Fax3CodecState*>(tif->tif_data) : nullptr;
}

void Fax3FreeState(TIFF* tif) {
    if (auto* sp = static_cast<Fax3CodecState*>(tif->tif_data)) {
        _TIFFfree(sp->fs_refchanges.fc_data);
        _TIFFfree(sp->fs_rowchanges.fc_data);
        sp->~Fax3CodecState();
        _TIFFfree(sp);
    }
    tif->tif_data = nullptr;
}

int Fax3DecodeRowLoop(TIFF* tif, uint8_t* buf, int32_t cc, Fax3RowDecoder decodeRow) {
    Fax3CodecState* sp = Fax3GetState(tif);
    if (!sp) {
        TIFFError(tif->tif_name, "CCITT decoding was not started");
        return 0;
    }
    if (cc <= 0)
        return 1;
    const uint32_t total = static_cast<uint32_t>(cc);
    const uint32_t rowbytes = sp->fs_rowbytes;
    if (rowbytes == 0) {
        std::memset(buf, 0, total);
        return 1;
    }
    for (uint32_t done = 0; done < total;) {
        const uint32_t want = std::min(rowbytes, total - done);
        std::memset(sp->fs_row, 0, rowbytes);
        const int result = decodeRow(tif, sp, sp->fs_row);
        std::memcpy(buf + done, sp->fs_row, want);
        done += want;
        if (result < 0) {
            std::memset(buf + done, 0, total - done);
            return result == FAXRUN_EOF ? 1 : 0; // a premature end of the data is no failure
        }
        if (done < total)
            ++tif->tif_row;
    }
    return 1;
}

int Fax3EncodeRowLoop(TIFF* tif, uint8_t* buf, int32_t cc, Fax3RowEncoder encodeRow) {
    Fax3CodecState* sp = Fax3GetState(tif);
    if (!sp) {
        TIFFError(tif->tif_name, "CCITT encoding was not started");
        return 0;
    }
    if (cc <= 0 || sp->fs_rowbytes == 0)
        return 1;
    const uint32_t total = static_cast<uint32_t>(cc);
    const uint32_t rowbytes = sp->fs_rowbytes;
    for (uint32_t done = 0; done < total;) {
        const uint32_t want = std::min(rowbytes, total - done);
        uint8_t* row = buf + done;
        if (want < rowbytes) {
            row = sp->fs_row;
            std::memset(row, whiteByte(sp), rowbytes);
            std::memcpy(row, buf + done, want);
        }
        if (!encodeRow(tif, sp, row) || sp->fs_flushfailed)
            return 0;
        done += want;
        if (done < total)
            ++tif->tif_row;
    }
    return 1;
}

int Fax3BeginDecode(TIFF* tif) {
    Fax3CodecState* sp = Fax3SetupState(tif);
    if (!sp)
        return 0;
    sp->fs_bit = 0;
    sp->fs_data = 0;
    sp->fs_is2d = 0;
    // The first row of every strip or tile is coded against an all-white line.
    if (sp->fs_refline)
        std::memset(sp->fs_refline, whiteByte(sp), sp->fs_rowbytes);
    sp->fs_refknown = false;
    sp->fs_rowknown = false;
    if ((tif->tif_options & FAXOPT_NOEOL) == 0) {
        BitReader reader(tif, sp);
        reader.skipToEOL(0);
        if ((tif->tif_dir.td_group3options & GROUP3OPT_2DENCODING) != 0)
            sp->fs_is2d = reader.nextBit() == 0;
    }
    return 1;
}

int Fax3DecodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    return Fax3DecodeRowLoop(tif, buf, cc, decodeGroup3Row);
}

int Fax3BeginEncode(TIFF* tif) {
    Fax3CodecState* sp = Fax3SetupState(tif);
    if (!sp)
        return 0;
    const TIFFDirectory& td = tif->tif_dir;
    sp->fs_bit = 8;
    sp->fs_data = 0;
    sp->fs_is2d = 0;
    sp->fs_flushfailed = false;
    if (sp->fs_refline)
        std::memset(sp->fs_refline, whiteByte(sp), sp->fs_rowbytes);
    sp->fs_refknown = false;
    sp->fs_rowknown = false;
    if ((td.td_group3options & GROUP3OPT_2DENCODING) != 0) {
        // K = 4 at high vertical resolution (above 150 lines per inch), else 2.
        float res = td.td_yresolution;
        if (td.td_resolutionunit == RESUNIT_CENTIMETER)
            res *= 2.54f;
        sp->fs_maxk = res > 150 ? 4 : 2;
        sp->fs_k = sp->fs_maxk - 1;
    } else {
        sp->fs_k = sp->fs_maxk = 0;
    }
    return 1;
}

int Fax3EncodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    return Fax3EncodeRowLoop(tif, buf, cc, encodeGroup3Row);
}

int Fax3FlushBits(TIFF* tif) {
    Fax3CodecState* sp = Fax3GetState(tif);
    if (!sp)
        return 1;
    BitWriter(tif, sp).flushPartial();
    return sp->fs_flushfailed ? 0 : 1;
}

void Fax3WriteRTC(TIFF* tif) {
    Fax3CodecState* sp = Fax3GetState(tif);
    if ((tif->tif_options & FAXOPT_NORTC) != 0 || !sp)
        return;
    BitWriter w(tif, sp);
    for (int i = 0; i < 6; ++i) {
        w.put(1, 12);
        if ((tif->tif_dir.td_group3options & GROUP3OPT_2DENCODING) != 0)
            w.put(1, 1);
    }
    w.flushPartial();
}

// ---- Exported routines -----------------------------------------------------------

int TIFFInitCCITTFax3(TIFF* tif) {
    tif->tif_predecode = Fax3BeginDecode;
    tif->tif_decoderow = Fax3DecodeRows;
    tif->tif_decodestrip = Fax3DecodeRows;
    tif->tif_decodetile = Fax3DecodeRows;
    tif->tif_preencode = Fax3BeginEncode;
    tif->tif_postencode = Fax3FlushBits;
    tif->tif_encoderow = Fax3EncodeRows;
    tif->tif_encodestrip = Fax3EncodeRows;
    tif->tif_encodetile = Fax3EncodeRows;
    tif->tif_close = Fax3WriteRTC;
    tif->tif_cleanup = Fax3FreeState;
    tif->tif_options |= FAXOPT_NORTC;
    tif->tif_flags |= TIFF_NOBITREV;
    return 1;
}

int Fax3DecodeRow2D(TIFF* tif, Fax3CodecState* sp, uint8_t* row) {
    return decode2D(tif, sp, row, static_cast<int32_t>(sp->fs_rowpixels));
}

int Fax3Decode2DRow(TIFF* tif, unsigned char* buf, int width) {
    // While the handle writes, the raw buffer holds output, not code to read.
    Fax3CodecState* sp = (tif->tif_flags & TIFF_BEENWRITING) == 0 ? Fax3GetState(tif) : nullptr;
    if (!sp || !sp->fs_refline || width < 0 || static_cast<uint32_t>(width) > sp->fs_rowpixels) {
        TIFFError(kDecode2DModule, "%s: Cannot decode a 2D row of %d pixels here", tif->tif_name, width);
        return 0;
    }
    // The changes kept for the reference line end at fs_rowpixels; a narrower
    // row takes its own, which end at its width, and keeps none of them.
    const bool narrower = static_cast<uint32_t>(width) != sp->fs_rowpixels;
    if (narrower)
        sp->fs_refknown = false;
    // Decoded in the padded row buffer; its 1 pixels are set in the caller's row.
    std::memset(sp->fs_row, 0, sp->fs_rowbytes);
    const int result = decode2D(tif, sp, sp->fs_row, width);
    if (narrower) {
        sp->fs_refknown = false;
        sp->fs_rowknown = false;
    }
    const uint32_t bytes = (static_cast<uint32_t>(width) + 7) / 8;
    for (uint32_t k = 0; k < bytes; ++k)
        buf[k] |= sp->fs_row[k];
    return result;
}

namespace {

// The state for the exported writers, or none when the handle is not writing:
// while it reads, the raw buffer holds the data still to be decoded.
Fax3CodecState* writingState(TIFF* tif) {
    return (tif->tif_flags & TIFF_BEENWRITING) != 0 ? Fax3GetState(tif) : nullptr;
}

} // namespace

void Fax3PutBits(TIFF* tif, unsigned int bits, unsigned int length) {
    Fax3CodecState* sp = writingState(tif);
    if (!sp)
        return;
    BitWriter w(tif, sp);
    // Longer than 16 bits: the leading bits first, 16 at a time (0 beyond bit 31).
    for (; length > 16; length -= 16)
        w.put(length - 16 >= 32 ? 0 : (bits >> (length - 16)) & 0xFFFFu, 16);
    w.put(bits, length);
}

void Fax3PutEOL(TIFF* tif) {
    Fax3CodecState* sp = writingState(tif);
    if (!sp)
        return;
    BitWriter w(tif, sp);
    putEOL(w, tif, sp);
}

int Fax3Encode2DRow(TIFF* tif, unsigned char* row, unsigned char* refrow, int width) {
    Fax3CodecState* sp = writingState(tif);
    if (!sp || width < 0 || static_cast<uint32_t>(width) > Fax3MaxRowPixels)
        return 0;
    sp->fs_refknown = false; // fs_refchanges is taken from refrow, which need not be fs_refline
    if (!takeChanges(tif, sp, row, width, sp->fs_rowchanges) ||
        !takeChanges(tif, sp, refrow, width, sp->fs_refchanges))
        return 0;
    BitWriter w(tif, sp);
    encode2D(w, sp->fs_rowchanges.fc_data, sp->fs_refchanges.fc_data, width);
    return 1;
}

void Fax3KeepReference(Fax3CodecState* sp, const uint8_t* row) {
    std::memcpy(sp->fs_refline, row, sp->fs_rowbytes);
    // The row decoder collected the row's changes unless the row was odd.
    sp->fs_refknown = sp->fs_rowknown;
    if (sp->fs_rowknown)
        std::swap(sp->fs_refchanges, sp->fs_rowchanges);
    sp->fs_rowknown = false;
}

int Fax3EncodeRow2D(TIFF* tif, Fax3CodecState* sp, uint8_t* row) {
    const int32_t width = static_cast<int32_t>(sp->fs_rowpixels);
    if (!takeChanges(tif, sp, row, width, sp->fs_rowchanges) || !takeReferenceChanges(tif, sp, width))
        return 0;
    {
        BitWriter w(tif, sp);
        encode2D(w, sp->fs_rowchanges.fc_data, sp->fs_refchanges.fc_data, width);
    }
    keepCodedReference(sp, row);
    return 1;
}
