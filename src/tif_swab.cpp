// Byte swapping of 16- and 32-bit values, and bit reversal within bytes.
//
// A file of the other byte order is read and written by swapping every
// multi-byte value in place (TIFF_SWAB). Strip data stored with the other bit
// order (FillOrder 2) is reversed byte by byte: 0x01 <-> 0x80, 0x0F <-> 0xF0.
#include "tiffiop.h"

#include <array>

namespace {

using ByteTable = std::array<unsigned char, 256>;

constexpr ByteTable makeBitReversalTable() {
    ByteTable t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit))
                r |= 0x80u >> bit;
        t[i] = static_cast<unsigned char>(r);
    }
    return t;
}

constexpr ByteTable makeIdentityTable() {
    ByteTable t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = static_cast<unsigned char>(i);
    return t;
}

constexpr ByteTable kBitReversal = makeBitReversalTable();
constexpr ByteTable kIdentity = makeIdentityTable();

static_assert(kBitReversal[0x01] == 0x80 && kBitReversal[0x0F] == 0xF0 && kBitReversal[0xFF] == 0xFF);

constexpr uint16_t swapped16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

constexpr uint32_t swapped32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

} // namespace

extern "C" {

void TIFFSwabShort(uint16_t* wp) { *wp = swapped16(*wp); }

void TIFFSwabLong(uint32_t* lp) { *lp = swapped32(*lp); }

void TIFFSwabArrayOfShort(uint16_t* wp, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        wp[i] = swapped16(wp[i]);
}

void TIFFSwabArrayOfLong(uint32_t* lp, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        lp[i] = swapped32(lp[i]);
}

const unsigned char* TIFFGetBitRevTable(int reversed) {
    return reversed ? kBitReversal.data() : kIdentity.data();
}

void TIFFReverseBits(unsigned char* cp, uint32_t n) {
    // Eight bytes per step while more than eight remain, so the common case
    // runs without a branch per byte; the tail goes one byte at a time.
    for (; n > 8; n -= 8, cp += 8) {
        cp[0] = kBitReversal[cp[0]];
        cp[1] = kBitReversal[cp[1]];
        cp[2] = kBitReversal[cp[2]];
        cp[3] = kBitReversal[cp[3]];
        cp[4] = kBitReversal[cp[4]];
        cp[5] = kBitReversal[cp[5]];
        cp[6] = kBitReversal[cp[6]];
        cp[7] = kBitReversal[cp[7]];
    }
    for (; n > 0; --n, ++cp)
        *cp = kBitReversal[*cp];
}

} // extern "C"
