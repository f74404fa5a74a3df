/*
 * Packs and unpacks LZW codes for tests. CodeWriter appends codes bit by bit, and DecoderWidth
 * says how wide the next one must be. lzwEncode and lzwPack both write a code at the current width
 * and only then report it to DecoderWidth; the reverse order would widen codes one step early.
 * lzwDecode keeps its own width count by the same new-style rule.
 */
#include "lzw_reference.h"

#include <cstddef>
#include <map>
#include <utility>

namespace quelva_test {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEnd = 257;
constexpr uint32_t kFirst = 258;
} // namespace

namespace {

// Follows the code width a decoder reads at: it defines one entry per code
// except the first after a clear, and widens once its next free entry passes
// 2^width - 2 (new style) or 2^width - 1 (old style).
class DecoderWidth {
public:
    explicit DecoderWidth(bool oldStyle) : oldStyle_(oldStyle) {}
    uint32_t bits() const { return bits_; }
    // In new style at 9 bits, the first code after a clear adds no entry, the next 253 raise free_
    // from 258 to 511, which is above 510, and the code after that is 10 bits wide. Old style
    // waits for 512.
    void after(uint32_t code) {
        if (code == kClear) {
            free_ = kFirst;
            bits_ = 9;
            afterClear_ = true;
        } else if (afterClear_) {
            afterClear_ = false;
        } else if (++free_ > (1u << bits_) - (oldStyle_ ? 1u : 2u) && bits_ < 12) {
            ++bits_;
        }
    }

private:
    bool oldStyle_;
    uint32_t free_ = kFirst, bits_ = 9;
    bool afterClear_ = true;
};

} // namespace

Bytes lzwPack(const std::vector<uint32_t>& codes, bool oldStyle) {
    CodeWriter out(!oldStyle);
    DecoderWidth width(oldStyle);
    for (uint32_t code : codes) {
        out.put(code, width.bits());
        width.after(code);
    }
    return out.finish();
}

void CodeWriter::put(uint32_t code, uint32_t nbits) {
    for (uint32_t i = 0; i < nbits; ++i) {
        const uint32_t bit = msbFirst_ ? (code >> (nbits - 1 - i)) & 1 : (code >> i) & 1;
        // A byte is added as zero when its first bit arrives, so padding needs no further step.
        // Code 256 at 9 bits gives 80 00 hex with the most significant bit first, 00 01 the other
        // way.
        if (bitpos_ % 8 == 0)
            out_.push_back(0);
        if (bit)
            out_.back() |= static_cast<uint8_t>(msbFirst_ ? 0x80 >> (bitpos_ % 8) : 1 << (bitpos_ % 8));
        ++bitpos_;
    }
}

Bytes CodeWriter::finish() { return out_; }

Bytes lzwEncode(const Bytes& data, const LzwOptions& options) {
    CodeWriter out(!options.oldStyle);
    DecoderWidth width(options.oldStyle); // the widths are the decoder's
    int64_t outcount = 0;
    auto emit = [&](uint32_t code) {
        out.put(code, width.bits());
        outcount += width.bits();
        width.after(code);
    };

    std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
    uint32_t next = kFirst, maxcode = 511; // the encoder's own width rule, for the order of the checks
    int64_t incount = 0, checkpoint = 10000, ratio = 0;
    auto reset = [&] {
        table.clear();
        ratio = 0;
        incount = 0;
        // Zeroed before the clear code goes out, so its bits count toward the new table.
        outcount = 0;
        next = kFirst;
        maxcode = 511;
        emit(kClear);
    };

    if (!data.empty()) {
        if (options.leadingClear)
            emit(kClear);
        uint32_t ent = data[0];
        incount = 1;
        for (std::size_t i = 1; i < data.size(); ++i) {
            const uint8_t c = data[i];
            ++incount;
            auto it = table.find({ent, c});
            if (it != table.end()) {
                ent = it->second;
                continue;
            }
            emit(ent);
            table[{ent, c}] = next++;
            ent = c;
            // The checks exclude each other: a full table or a width step puts off a due ratio
            // check until a later code is written.
            if (next == 4094) {
                reset();
            } else if (next > maxcode) {
                maxcode = maxcode * 2 + 1;
            } else if (options.ratioCheck && incount >= checkpoint) {
                checkpoint = incount + 10000;
                int64_t r;
                if (incount > 0x7FFFFF) {
                    const int64_t q = outcount >> 8;
                    r = q == 0 ? 0x7FFFFFFF : incount / q;
                } else {
                    // Input bytes per output bit, scaled by 256: 10000 bytes in 40000 bits give
                    // 64. A check that does not beat the last ratio starts a new table.
                    r = (incount << 8) / outcount;
                }
                if (r <= ratio)
                    reset();
                else
                    ratio = r;
            }
        }
        emit(ent);
    }
    if (options.endCode)
        emit(kEnd);
    return out.finish();
}

Bytes lzwDecode(const Bytes& strip) {
    std::vector<Bytes> table(4096);
    for (uint32_t i = 0; i < 256; ++i)
        table[i] = {static_cast<uint8_t>(i)};
    Bytes out;
    uint32_t bitpos = 0, nbits = 9, next = kFirst;
    int64_t old = -1;
    const uint64_t totalBits = uint64_t{strip.size()} * 8;
    while (bitpos + nbits <= totalBits) {
        uint32_t code = 0;
        for (uint32_t i = 0; i < nbits; ++i, ++bitpos)
            code = (code << 1) | ((strip[bitpos / 8] >> (7 - bitpos % 8)) & 1);
        if (code == kEnd)
            break;
        if (code == kClear) {
            next = kFirst;
            nbits = 9;
            old = -1;
            continue;
        }
        Bytes s;
        if (old < 0) {
            s = table[code];
        } else {
            // In a valid stream a code not yet in the table is the entry about to be made: the
            // previous string plus its own first byte. For codes 65, 258 the second gives AA, so
            // the output is AAA.
            s = code < next ? table[code] : table[old];
            if (code >= next)
                s.push_back(table[old][0]);
            if (next < 4096) {
                table[next] = table[old];
                table[next].push_back(s[0]);
            }
            ++next;
            if (next > (1u << nbits) - 2 && nbits < 12)
                ++nbits;
        }
        out.insert(out.end(), s.begin(), s.end());
        old = code;
    }
    return out;
}

} // namespace quelva_test
