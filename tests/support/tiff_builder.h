// Test-only builder that lays out a TIFF file byte by byte, so that reading
// can be tested independently of the library's writer, including files that
// no writer would produce.
//
// A file is a header, blobs (strip or tile data, or any bytes) and a list of
// directories. Layout, done by build():
//   - the header (8 bytes) at offset 0, in the builder's byte order;
//   - blobs added with addBlob() follow the header one after another, each
//     starting on an even offset; their offset is known as soon as they are
//     added, so it can go into a StripOffsets entry right away; addBlobAt()
//     puts a blob at a chosen offset instead;
//   - directories follow all blobs, in the order they were added (unless one
//     was given a fixed offset with Dir::at()); each directory is its entry
//     count, its 12-byte entries, its 4-byte link, then its out-of-line
//     values (each on an even offset);
//   - the header points at the first directory and each link at the next one
//     (0 after the last), unless overridden with firstDirectory() or
//     Dir::link();
//   - finally the patches of writeAt() are applied, extending the file with
//     zeros where they reach beyond its end.
// Entries are written in ascending tag order (stable for equal tags) unless
// Dir::keepOrder() asks for the order in which they were added.
// Values whose bytes fit in 4 are stored inline, left-justified; larger ones
// out of line. All numbers are encoded in the builder's byte order.
//
// Example: a 2 x 2 8-bit grey image in a big-endian file.
//     TiffBuilder b(ByteOrder::Big);
//     auto& d = b.addDirectory();
//     d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2});
//     d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
//     b.addStrips(d, {{1, 2, 3, 4}});
//     std::vector<uint8_t> file = b.build();
#pragma once

#include "quelva.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelva_test {

enum class ByteOrder { Little, Big }; // "II" and "MM"

using Bytes = std::vector<uint8_t>;

// Encodes numbers in one byte order.
class Encoder {
public:
    explicit Encoder(ByteOrder order) : order_(order) {}
    ByteOrder order() const { return order_; }
    void put16(Bytes& out, uint16_t v) const;
    void put32(Bytes& out, uint32_t v) const;
    void put16At(Bytes& out, uint32_t offset, uint16_t v) const; // grows `out` as needed
    void put32At(Bytes& out, uint32_t offset, uint32_t v) const;
    // Values of an integer or rational type, each cut to the type's width
    // (BYTE, SBYTE, UNDEFINED, ASCII: 1 byte; SHORT, SSHORT: 2; LONG, SLONG: 4;
    // RATIONAL, SRATIONAL: give numerator, denominator pairs, 4 bytes each).
    Bytes encode(uint16_t type, const std::vector<uint32_t>& values) const;
    Bytes encodeFloats(const std::vector<float>& values) const;
    Bytes encodeDoubles(const std::vector<double>& values) const;

private:
    ByteOrder order_;
};

class TiffBuilder {
public:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        Bytes value;                        // value bytes in file order
        std::optional<uint32_t> valueField; // when set: written as the value field, `value` unused
    };

    class Dir {
    public:
        // Integer or rational values (see Encoder::encode); the count is the
        // number of values (half of them for RATIONAL and SRATIONAL).
        Dir& add(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
        // ASCII text with its terminating zero (count = size + 1).
        Dir& addAscii(uint16_t tag, std::string_view text);
        Dir& addFloats(uint16_t tag, const std::vector<float>& values);
        Dir& addDoubles(uint16_t tag, const std::vector<double>& values);
        // Any count with any value bytes (in file order): inline when at most
        // 4 bytes are given, out of line otherwise. The count need not match.
        Dir& addRaw(uint16_t tag, uint16_t type, uint32_t count, const Bytes& value);
        // The value field written as given (a 32-bit number in the file's byte
        // order), whatever the type and count: for offsets beyond the file,
        // counts larger than the file, values placed with writeAt().
        Dir& addField(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);

        Dir& at(uint32_t offset);            // place the directory at this offset
        Dir& link(uint32_t nextOffset);      // write this link instead of the next directory's offset
        Dir& entryCount(uint16_t count);     // write this entry count instead of the real one
        Dir& keepOrder();                    // write entries in the order they were added
        Dir& remove(uint16_t tag);           // drop every entry with this tag

        const std::vector<Entry>& entries() const { return entries_; }

    private:
        friend class TiffBuilder;
        explicit Dir(Encoder enc) : enc_(enc) {}
        std::vector<Entry> ordered() const;

        Encoder enc_;
        std::vector<Entry> entries_;
        std::optional<uint32_t> at_;
        std::optional<uint32_t> link_;
        std::optional<uint16_t> entryCount_;
        bool keepOrder_ = false;
    };

    // Where build() put things: offsets of each directory, and of each entry
    // and its value (the value field itself when inline) in written order.
    struct Layout {
        struct EntryPos {
            uint16_t tag;
            uint32_t entryOffset; // the 12-byte entry
            uint32_t valueOffset; // its values: inline in the entry, or out of line
        };
        struct DirPos {
            uint32_t offset;
            uint32_t end; // first byte after its link and values
            std::vector<EntryPos> entries;
            const EntryPos& entry(uint16_t tag) const; // first entry with this tag
        };
        std::vector<DirPos> dirs;
        uint32_t size = 0;
    };

    explicit TiffBuilder(ByteOrder order = ByteOrder::Little);

    const Encoder& encoder() const { return enc_; }
    ByteOrder order() const { return enc_.order(); }

    Dir& addDirectory();
    Dir& dir(size_t i) { return dirs_.at(i); }

    // Header overrides.
    TiffBuilder& magic(uint16_t m);
    TiffBuilder& version(uint16_t v);
    TiffBuilder& firstDirectory(uint32_t offset);

    // Bytes placed after the header (next even offset); returns their offset.
    uint32_t addBlob(const Bytes& data);
    // Bytes placed at a chosen offset; returns it.
    uint32_t addBlobAt(uint32_t offset, const Bytes& data);
    // One blob per strip, and StripOffsets/StripByteCounts entries (or
    // TileOffsets/TileByteCounts when `tiles`) of the given type listing them
    // (a SHORT type cuts offsets and counts to 16 bits).
    void addStrips(Dir& d, const std::vector<Bytes>& strips, uint16_t type = TIFF_LONG, bool tiles = false);

    // Raw bytes written over the laid-out file (after everything else).
    TiffBuilder& writeAt(uint32_t offset, const Bytes& data);

    Bytes build() const;
    Layout layout() const;

private:
    Layout lay(Bytes* out) const;

    Encoder enc_;
    std::deque<Dir> dirs_; // deque: references handed out stay valid
    uint16_t magic_;
    uint16_t version_ = 42;
    std::optional<uint32_t> firstDir_;
    struct Blob {
        uint32_t offset;
        Bytes data;
    };
    std::vector<Blob> blobs_;
    std::vector<Blob> patches_;
    uint32_t nextBlob_ = 8;
};

// An in-memory file opened through TIFFClientOpen, optionally mapped (so the
// TIFF_MAPPED paths are taken). Owns the handle and closes it on destruction.
class MemoryTiff {
public:
    explicit MemoryTiff(Bytes bytes, bool mapped = false, const char* name = "mem.tif", const char* mode = "r");
    ~MemoryTiff();
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;

    TIFF* get() const { return tif_; }
    explicit operator bool() const { return tif_ != nullptr; }
    const Bytes& bytes() const { return data_; }

    // Client procedures over data_ (public for the C callbacks).
    Bytes data_;
    uint32_t pos_ = 0;
    bool mapped_;

private:
    TIFF* tif_ = nullptr;
};

// Writes bytes to a fresh file under the system's temporary directory and
// returns its path; the file is removed when the returned object dies.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, std::string_view suffix = ".tif");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

// The smallest readable file: one 1 x 1 8-bit image in one strip.
Bytes oneByteImage(ByteOrder order = ByteOrder::Little);

} // namespace quelva_test
