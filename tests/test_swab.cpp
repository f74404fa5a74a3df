// Byte swapping and bit reversal.
#include "quelva.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// The values go in and out through memcpy, so the checks compare bytes in memory order and hold on
// a host of either byte order. The second swap must restore the input.
TEST(Swab, ShortAndLongReverseTheirBytesInPlace) {
    const uint8_t shortBytes[2] = {0x12, 0x34};
    uint16_t s;
    std::memcpy(&s, shortBytes, 2);
    TIFFSwabShort(&s);
    uint8_t out[4];
    std::memcpy(out, &s, 2);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    TIFFSwabShort(&s);
    EXPECT_EQ(std::memcmp(&s, shortBytes, 2), 0);

    const uint8_t longBytes[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t l;
    std::memcpy(&l, longBytes, 4);
    TIFFSwabLong(&l);
    std::memcpy(out, &l, 4);
    EXPECT_EQ((std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]}), (std::array<uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
    TIFFSwabLong(&l);
    EXPECT_EQ(std::memcmp(&l, longBytes, 4), 0);
}

// Arrays swap exactly `n` values: the value behind them is a sentinel.
TEST(Swab, ArraysSwapExactlyTheirCount) {
    // With n = 0 the arrays still hold one element, the sentinel, so a call that swaps anything at
    // all shows up.
    for (uint32_t n : {0u, 1u, 3u, 9u}) {
        std::vector<uint16_t> shorts(n + 1), shortsWant(n + 1);
        std::vector<uint32_t> longs(n + 1), longsWant(n + 1);
        for (uint32_t i = 0; i <= n; ++i) {
            shorts[i] = static_cast<uint16_t>(0x0102 + 0x0202 * i);
            // The operands promote to int, so the cast is needed to drop the bits shifted above
            // 16: 0x0102 gives 0x010201, then 0x0201.
            shortsWant[i] = i < n ? static_cast<uint16_t>((shorts[i] >> 8) | (shorts[i] << 8)) : shorts[i];
            longs[i] = 0x01020304u + 0x04040404u * i;
            longsWant[i] = i < n ? __builtin_bswap32(longs[i]) : longs[i];
        }
        TIFFSwabArrayOfShort(shorts.data(), n);
        TIFFSwabArrayOfLong(longs.data(), n);
        EXPECT_EQ(shorts, shortsWant) << "n=" << n;
        EXPECT_EQ(longs, longsWant) << "n=" << n;
    }
}

TEST(BitRevTable, ReversedTableMirrorsEveryByteAndIdentityKeepsIt) {
    const unsigned char* rev = TIFFGetBitRevTable(1);
    const unsigned char* same = TIFFGetBitRevTable(0);
    EXPECT_EQ(rev[0x01], 0x80);
    EXPECT_EQ(rev[0x02], 0x40);
    EXPECT_EQ(rev[0x0F], 0xF0);
    EXPECT_EQ(rev[0xFF], 0xFF);
    EXPECT_EQ(rev[0xB1], 0x8D); // 1011 0001 -> 1000 1101
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(same[i], i);
        // Reversing twice must give the index back, but an identity table would pass this and the
        // bit count too; the single-bit loop below pins where each bit goes.
        EXPECT_EQ(rev[rev[i]], i) << i;
        EXPECT_EQ(__builtin_popcount(rev[i]), __builtin_popcount(i)) << i;
    }
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(rev[1 << bit], 0x80 >> bit);
}

// Runs on both sides of the 8-byte blocks; the byte behind the run is a
// sentinel that must survive.
TEST(ReverseBits, ReversesEveryByteOfTheRunAndNothingBeyond) {
    const unsigned char* rev = TIFFGetBitRevTable(1);
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 33u}) {
        std::vector<unsigned char> bytes(n + 1), want(n + 1);
        for (uint32_t i = 0; i <= n; ++i) {
            // The cast wraps modulo 256: i = 7 gives 260, stored as 4. For each n used here the
            // sentinel differs from its own reversal (4 would become 0x20), so an overrun by one
            // byte is seen.
            bytes[i] = static_cast<unsigned char>(i * 37 + 1);
            want[i] = i < n ? rev[bytes[i]] : bytes[i];
        }
        TIFFReverseBits(bytes.data(), n);
        EXPECT_EQ(bytes, want) << "n=" << n;
    }
    // `want` is built from the library's own table; these literals check the reversal without it.
    unsigned char two[2] = {0x01, 0x0F};
    TIFFReverseBits(two, 2);
    EXPECT_EQ(two[0], 0x80);
    EXPECT_EQ(two[1], 0xF0);
}

} // namespace
