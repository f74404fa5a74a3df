// Test-only LZW coder, written independently of the library's: a plain map
// from (prefix code, byte) to code, codes packed one bit at a time. It makes
// fixtures the library's writer cannot (old-style codes, broken streams) and
// is the oracle for the library's encoder output.
#pragma once

#include <cstdint>
#include <vector>

namespace quelva_test {

using Bytes = std::vector<uint8_t>;

// Collects codes of any width, most or least significant bit first.
class CodeWriter {
public:
    explicit CodeWriter(bool msbFirst) : msbFirst_(msbFirst) {}
    void put(uint32_t code, uint32_t nbits);
    Bytes finish(); // pads the last byte with zero bits
private:
    bool msbFirst_;
    Bytes out_;
    uint32_t bitpos_ = 0;
};

struct LzwOptions {
    bool oldStyle = false;     // least significant bit first, width grows one code later
    bool ratioCheck = true;    // restart the table when the ratio stops improving
    bool leadingClear = true;  // begin with a clear code
    bool endCode = true;       // end with the end-of-information code
};

// Encodes one strip with the same choices as the library's encoder: a clear
// code at 4094 codes, a ratio check every 10000 input bytes.
Bytes lzwEncode(const Bytes& data, const LzwOptions& options = {});

// Packs a list of codes at the widths a decoder of that style reads them:
// for hand-made streams, broken ones included.
Bytes lzwPack(const std::vector<uint32_t>& codes, bool oldStyle = false);

// Decodes a new-style strip; stops at the end code or the end of the data.
Bytes lzwDecode(const Bytes& strip);

} // namespace quelva_test
