// Test-only reader of the raw bytes of a TIFF file: header, directory chain,
// entries and their values, independent of the library's reading path, so
// that tests of the writer can check the exact bytes it produced.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quelva_test {

struct RawEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t field = 0;    // the value field read as a 32-bit number in the file's order
    uint32_t position = 0; // file offset of the 12-byte entry
};

struct RawDir {
    uint32_t offset = 0;
    std::vector<RawEntry> entries;
    uint32_t link = 0;
    const RawEntry* find(uint16_t tag) const {
        for (const RawEntry& e : entries)
            if (e.tag == tag)
                return &e;
        return nullptr;
    }
};

class RawFile {
public:
    explicit RawFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < 8)
            return;
        big_ = bytes_[0] == 'M';
        first_ = u32(4);
        // At most 1000 directories: a chain that loops shows up as that many.
        for (uint32_t off = first_; off != 0 && dirs_.size() < 1000 && off + 2 <= bytes_.size();) {
            RawDir d;
            d.offset = off;
            const uint16_t n = u16(off);
            if (off + 2 + 12u * n + 4 > bytes_.size())
                break;
            for (uint16_t i = 0; i < n; ++i) {
                const uint32_t p = off + 2 + 12u * i;
                d.entries.push_back(RawEntry{u16(p), u16(p + 2), u32(p + 4), u32(p + 8), p});
            }
            d.link = u32(off + 2 + 12u * n);
            dirs_.push_back(d);
            off = d.link;
        }
    }
    static RawFile fromPath(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return RawFile(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }

    bool big() const { return big_; }
    uint32_t firstDirectory() const { return first_; }
    const std::vector<RawDir>& dirs() const { return dirs_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    uint16_t u16(uint32_t off) const {
        const uint16_t a = at(off), b = at(off + 1);
        return static_cast<uint16_t>(big_ ? a << 8 | b : b << 8 | a);
    }
    uint32_t u32(uint32_t off) const {
        const uint32_t hi = u16(off), lo = u16(off + 2);
        return big_ ? hi << 16 | lo : lo << 16 | hi;
    }

    // The values of an entry as numbers (BYTE, ASCII, SHORT, LONG; a RATIONAL
    // gives numerator, denominator pairs), taken from the value field when
    // they fit in 4 bytes and from the offset it holds otherwise.
    std::vector<uint32_t> values(const RawEntry& e) const {
        const uint32_t width = e.type == 3 || e.type == 8 ? 2 : e.type == 4 || e.type == 9 || e.type == 11 ? 4
                               : e.type == 5 || e.type == 10                                     ? 8
                                                                                                 : 1;
        const uint32_t base = width * e.count <= 4 ? e.position + 8 : e.field;
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < e.count; ++i) {
            if (width == 1)
                out.push_back(at(base + i));
            else if (width == 2)
                out.push_back(u16(base + 2 * i));
            else if (width == 4)
                out.push_back(u32(base + 4 * i));
            else {
                out.push_back(u32(base + 8 * i));
                out.push_back(u32(base + 8 * i + 4));
            }
        }
        return out;
    }
    std::string text(const RawEntry& e) const {
        std::string s;
        for (uint32_t v : values(e))
            s.push_back(static_cast<char>(v));
        return s;
    }

private:
    uint8_t at(uint32_t off) const { return off < bytes_.size() ? bytes_[off] : 0; }

    std::vector<uint8_t> bytes_;
    bool big_ = false;
    uint32_t first_ = 0;
    std::vector<RawDir> dirs_;
};

} // namespace quelva_test
