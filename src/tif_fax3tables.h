// The constant tables of the CCITT bilevel codecs (Group 3, Group 4, CCITT RLE
// and RLE/W): the run-length code tables of both colours, the two-dimensional
// mode codes, the span tables the EOL search skips zeros and ones with, and the
// declarations of the byte-at-a-time decoder state tables.
//
// The state tables are not written by hand: tools/gen_fax3_states.cpp derives
// them at build time from the code tables below and writes them to
// generated/tif_fax3states.cpp. This header is shared by that generator and by
// the library, so it depends on nothing but the standard library.
//
// A code is stored right-aligned: its first transmitted bit is bit codelen - 1
// of `code`. White run 3, for example, is the 4-bit code 1000, stored as
// {4, 0b1000, 3}; sent after three free bits of a byte it fills 0bxxx1000x.
#ifndef QUELVA_TIF_FAX3TABLES_H
#define QUELVA_TIF_FAX3TABLES_H

#include <array>
#include <cstdint>

struct Fax3CodeEntry {
    uint16_t codelen; // length of the code in bits, 1 to 13
    uint16_t code;    // the code's bits, right-aligned
    int16_t runlen;   // run length in pixels; -3 for EOL, -1 for an invalid code
};

// Run lengths that mark the special entries of the run code tables.
inline constexpr int16_t Fax3RunEOL = -3;
inline constexpr int16_t Fax3RunInvalid = -1;

// Layout of both run code tables.
inline constexpr int Fax3CodeCount = 109;      // entries per colour
inline constexpr int Fax3MakeUpFirst = 64;     // index of make-up 64
inline constexpr int Fax3MakeUpLast = 103;     // index of make-up 2560, the longest
inline constexpr int Fax3EOLIndex = 104;       // EOL; 105 to 108 are invalid codes
inline constexpr int Fax3LongestMakeUp = 2560; // runs above 2623 repeat this code

// Modified Huffman run codes of ITU-T T.4, indexed alike for both colours:
// 0-63 terminating codes, 64-90 make-up codes, 91-103 the extended make-up
// codes shared by both colours, 104 EOL, 105-108 invalid codes (000000001,
// 0000000001, 00000000001, 000000000000) that make each table a complete prefix code.
inline constexpr std::array<Fax3CodeEntry, Fax3CodeCount> Fax3WhiteCodes{{
    // terminating codes, runs 0 to 63
    {8, 0b00110101, 0}, {6, 0b000111, 1}, {4, 0b0111, 2}, {4, 0b1000, 3},
    {4, 0b1011, 4}, {4, 0b1100, 5}, {4, 0b1110, 6}, {4, 0b1111, 7},
    {5, 0b10011, 8}, {5, 0b10100, 9}, {5, 0b00111, 10}, {5, 0b01000, 11},
    {6, 0b001000, 12}, {6, 0b000011, 13}, {6, 0b110100, 14}, {6, 0b110101, 15},
    {6, 0b101010, 16}, {6, 0b101011, 17}, {7, 0b0100111, 18}, {7, 0b0001100, 19},
    {7, 0b0001000, 20}, {7, 0b0010111, 21}, {7, 0b0000011, 22}, {7, 0b0000100, 23},
    {7, 0b0101000, 24}, {7, 0b0101011, 25}, {7, 0b0010011, 26}, {7, 0b0100100, 27},
    {7, 0b0011000, 28}, {8, 0b00000010, 29}, {8, 0b00000011, 30}, {8, 0b00011010, 31},
    {8, 0b00011011, 32}, {8, 0b00010010, 33}, {8, 0b00010011, 34}, {8, 0b00010100, 35},
    {8, 0b00010101, 36}, {8, 0b00010110, 37}, {8, 0b00010111, 38}, {8, 0b00101000, 39},
    {8, 0b00101001, 40}, {8, 0b00101010, 41}, {8, 0b00101011, 42}, {8, 0b00101100, 43},
    {8, 0b00101101, 44}, {8, 0b00000100, 45}, {8, 0b00000101, 46}, {8, 0b00001010, 47},
    {8, 0b00001011, 48}, {8, 0b01010010, 49}, {8, 0b01010011, 50}, {8, 0b01010100, 51},
    {8, 0b01010101, 52}, {8, 0b00100100, 53}, {8, 0b00100101, 54}, {8, 0b01011000, 55},
    {8, 0b01011001, 56}, {8, 0b01011010, 57}, {8, 0b01011011, 58}, {8, 0b01001010, 59},
    {8, 0b01001011, 60}, {8, 0b00110010, 61}, {8, 0b00110011, 62}, {8, 0b00110100, 63},
    // make-up codes, runs 64 to 1728
    {5, 0b11011, 64}, {5, 0b10010, 128}, {6, 0b010111, 192}, {7, 0b0110111, 256},
    {8, 0b00110110, 320}, {8, 0b00110111, 384}, {8, 0b01100100, 448}, {8, 0b01100101, 512},
    {8, 0b01101000, 576}, {8, 0b01100111, 640}, {9, 0b011001100, 704}, {9, 0b011001101, 768},
    {9, 0b011010010, 832}, {9, 0b011010011, 896}, {9, 0b011010100, 960}, {9, 0b011010101, 1024},
    {9, 0b011010110, 1088}, {9, 0b011010111, 1152}, {9, 0b011011000, 1216}, {9, 0b011011001, 1280},
    {9, 0b011011010, 1344}, {9, 0b011011011, 1408}, {9, 0b010011000, 1472}, {9, 0b010011001, 1536},
    {9, 0b010011010, 1600}, {6, 0b011000, 1664}, {9, 0b010011011, 1728},
    // extended make-up codes, runs 1792 to 2560 (both colours)
    {11, 0b00000001000, 1792}, {11, 0b00000001100, 1856}, {11, 0b00000001101, 1920}, {12, 0b000000010010, 1984},
    {12, 0b000000010011, 2048}, {12, 0b000000010100, 2112}, {12, 0b000000010101, 2176}, {12, 0b000000010110, 2240},
    {12, 0b000000010111, 2304}, {12, 0b000000011100, 2368}, {12, 0b000000011101, 2432}, {12, 0b000000011110, 2496},
    {12, 0b000000011111, 2560},
    // EOL, then the four invalid codes that complete the prefix code
    {12, 0b000000000001, -3}, {9, 0b000000001, -1}, {10, 0b0000000001, -1}, {11, 0b00000000001, -1},
    {12, 0b000000000000, -1},
}};

inline constexpr std::array<Fax3CodeEntry, Fax3CodeCount> Fax3BlackCodes{{
    // terminating codes, runs 0 to 63
    {10, 0b0000110111, 0}, {3, 0b010, 1}, {2, 0b11, 2}, {2, 0b10, 3},
    {3, 0b011, 4}, {4, 0b0011, 5}, {4, 0b0010, 6}, {5, 0b00011, 7},
    {6, 0b000101, 8}, {6, 0b000100, 9}, {7, 0b0000100, 10}, {7, 0b0000101, 11},
    {7, 0b0000111, 12}, {8, 0b00000100, 13}, {8, 0b00000111, 14}, {9, 0b000011000, 15},
    {10, 0b0000010111, 16}, {10, 0b0000011000, 17}, {10, 0b0000001000, 18}, {11, 0b00001100111, 19},
    {11, 0b00001101000, 20}, {11, 0b00001101100, 21}, {11, 0b00000110111, 22}, {11, 0b00000101000, 23},
    {11, 0b00000010111, 24}, {11, 0b00000011000, 25}, {12, 0b000011001010, 26}, {12, 0b000011001011, 27},
    {12, 0b000011001100, 28}, {12, 0b000011001101, 29}, {12, 0b000001101000, 30}, {12, 0b000001101001, 31},
    {12, 0b000001101010, 32}, {12, 0b000001101011, 33}, {12, 0b000011010010, 34}, {12, 0b000011010011, 35},
    {12, 0b000011010100, 36}, {12, 0b000011010101, 37}, {12, 0b000011010110, 38}, {12, 0b000011010111, 39},
    {12, 0b000001101100, 40}, {12, 0b000001101101, 41}, {12, 0b000011011010, 42}, {12, 0b000011011011, 43},
    {12, 0b000001010100, 44}, {12, 0b000001010101, 45}, {12, 0b000001010110, 46}, {12, 0b000001010111, 47},
    {12, 0b000001100100, 48}, {12, 0b000001100101, 49}, {12, 0b000001010010, 50}, {12, 0b000001010011, 51},
    {12, 0b000000100100, 52}, {12, 0b000000110111, 53}, {12, 0b000000111000, 54}, {12, 0b000000100111, 55},
    {12, 0b000000101000, 56}, {12, 0b000001011000, 57}, {12, 0b000001011001, 58}, {12, 0b000000101011, 59},
    {12, 0b000000101100, 60}, {12, 0b000001011010, 61}, {12, 0b000001100110, 62}, {12, 0b000001100111, 63},
    // make-up codes, runs 64 to 1728
    {10, 0b0000001111, 64}, {12, 0b000011001000, 128}, {12, 0b000011001001, 192}, {12, 0b000001011011, 256},
    {12, 0b000000110011, 320}, {12, 0b000000110100, 384}, {12, 0b000000110101, 448}, {13, 0b0000001101100, 512},
    {13, 0b0000001101101, 576}, {13, 0b0000001001010, 640}, {13, 0b0000001001011, 704}, {13, 0b0000001001100, 768},
    {13, 0b0000001001101, 832}, {13, 0b0000001110010, 896}, {13, 0b0000001110011, 960}, {13, 0b0000001110100, 1024},
    {13, 0b0000001110101, 1088}, {13, 0b0000001110110, 1152}, {13, 0b0000001110111, 1216}, {13, 0b0000001010010, 1280},
    {13, 0b0000001010011, 1344}, {13, 0b0000001010100, 1408}, {13, 0b0000001010101, 1472}, {13, 0b0000001011010, 1536},
    {13, 0b0000001011011, 1600}, {13, 0b0000001100100, 1664}, {13, 0b0000001100101, 1728},
    // extended make-up codes, runs 1792 to 2560 (both colours)
    {11, 0b00000001000, 1792}, {11, 0b00000001100, 1856}, {11, 0b00000001101, 1920}, {12, 0b000000010010, 1984},
    {12, 0b000000010011, 2048}, {12, 0b000000010100, 2112}, {12, 0b000000010101, 2176}, {12, 0b000000010110, 2240},
    {12, 0b000000010111, 2304}, {12, 0b000000011100, 2368}, {12, 0b000000011101, 2432}, {12, 0b000000011110, 2496},
    {12, 0b000000011111, 2560},
    // EOL, then the four invalid codes that complete the prefix code
    {12, 0b000000000001, -3}, {9, 0b000000001, -1}, {10, 0b0000000001, -1}, {11, 0b00000000001, -1},
    {12, 0b000000000000, -1},
}};

// Changing both tables must keep the property the encoder relies on: the
// make-up entry for 64 <= r <= 2623 sits at index 63 + r / 64 and codes
// 64 * (r / 64), and the two colours share every run length.
constexpr bool fax3RunLengthsConsistent() {
    for (int i = 0; i < Fax3EOLIndex; ++i) {
        const int expected = i < Fax3MakeUpFirst ? i : (i - 63) * 64;
        if (Fax3WhiteCodes[i].runlen != expected || Fax3BlackCodes[i].runlen != expected)
            return false;
    }
    return Fax3WhiteCodes[Fax3MakeUpLast].runlen == Fax3LongestMakeUp;
}
static_assert(fax3RunLengthsConsistent(), "run code tables out of order");

// Two-dimensional mode codes.
inline constexpr Fax3CodeEntry Fax3HorizCode{3, 0b001, 0};
inline constexpr Fax3CodeEntry Fax3PassCode{4, 0b0001, 0};
// Vertical codes indexed by (b1 - a1) + 3: VR3, VR2, VR1, V0, VL1, VL2, VL3.
inline constexpr std::array<Fax3CodeEntry, 7> Fax3VertCodes{{
    {7, 0b0000011, 0}, {6, 0b000011, 0}, {3, 0b011, 0}, {1, 0b1, 0},
    {3, 0b010, 0}, {6, 0b000010, 0}, {7, 0b0000010, 0},
}};

// Span tables: entry b is the number of 0 bits (Fax3ZeroRuns) or 1 bits
// (Fax3OneRuns) at the most significant end of the byte b.
constexpr std::array<uint8_t, 256> fax3LeadingRuns(bool ones) {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int n = 0;
        while (n < 8 && (((b >> (7 - n)) & 1) != 0) == ones)
            ++n;
        table[b] = static_cast<uint8_t>(n);
    }
    return table;
}
inline constexpr std::array<uint8_t, 256> Fax3ZeroRuns = fax3LeadingRuns(false);
inline constexpr std::array<uint8_t, 256> Fax3OneRuns = fax3LeadingRuns(true);

// ---- Decoder state tables ----------------------------------------------------
//
// Each pair is indexed [state][byte]. States 0 to 7 start a code at that bit
// position of the byte (bit 0 is 0x80); in the run tables 8 to 15 do the same
// for a black code. Every higher state is a code prefix that continues at bit 0
// of the next byte. An action of 0 means "fetch the next byte and look up the
// next state"; any other action ends a code, and the next state is then the
// bit position just after it, modulo 8 (0: the byte is used up).

// Actions of the run tables.
inline constexpr int FAXACT_MORE = 0;
inline constexpr int FAXACT_INVALID = 1;
inline constexpr int FAXACT_WHITE0 = 2;   // + code index 0..103
inline constexpr int FAXACT_BLACK0 = 106; // + code index 0..103
inline constexpr int FAXACT_EOL = 210;    // eleven or more 0 bits, then a 1

// Actions of the two-dimensional mode tables.
inline constexpr int FAXMODE_MORE = 0;
inline constexpr int FAXMODE_PASS = 1;
inline constexpr int FAXMODE_HORIZ = 2;
inline constexpr int FAXMODE_VL3 = 3; // FAXMODE_VL3 .. FAXMODE_VR3: a1 = b1 + (mode - FAXMODE_V0)
inline constexpr int FAXMODE_VL2 = 4;
inline constexpr int FAXMODE_VL1 = 5;
inline constexpr int FAXMODE_V0 = 6;
inline constexpr int FAXMODE_VR1 = 7;
inline constexpr int FAXMODE_VR2 = 8;
inline constexpr int FAXMODE_VR3 = 9;
inline constexpr int FAXMODE_UNCOMP = 10; // 0000001111: enter uncompressed mode
inline constexpr int FAXMODE_BAD = 11;    // an extension code with no meaning here
inline constexpr int FAXMODE_EOL = 12;    // seven 0 bits: an EOL begins

// Actions of the uncompressed-mode tables.
inline constexpr int UNCOMP_MORE = 0;
inline constexpr int UNCOMP_ONES = 2; // .. 6: (action - 2) white pixels, then a black one
inline constexpr int UNCOMP_FIVE = 7; // five white pixels
inline constexpr int UNCOMP_EXIT = 8; // .. 12: (action - 8) white pixels, then leave the mode
inline constexpr int UNCOMP_EOF = 13; // never stored: the raw data ran out
inline constexpr int UNCOMP_BAD = 14; // eleven 0 bits

// Table heights. The uncompressed pair uses 18 of its 20 rows.
inline constexpr int Fax3RunStates = 230;
inline constexpr int Fax3ModeStates = 20;
inline constexpr int Fax3UncompStates = 20;

extern const uint8_t Fax3RunAction[Fax3RunStates][256];
extern const uint8_t Fax3RunNextState[Fax3RunStates][256];
extern const uint8_t Fax3ModeAction[Fax3ModeStates][256];
extern const uint8_t Fax3ModeNextState[Fax3ModeStates][256];
extern const uint8_t Fax3UncompAction[Fax3UncompStates][256];
extern const uint8_t Fax3UncompNextState[Fax3UncompStates][256];

#endif // QUELVA_TIF_FAX3TABLES_H
