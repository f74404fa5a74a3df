// quelva info: every directory through the library's printer.
// quelva dump: the raw structure read straight from the bytes, so that a file
// the library refuses still shows how far it is sound.
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace cli {

namespace {

// Two commands share this code but not their way of reading. runInfo lets the library open, parse
// and print each file. runDump opens the file with stdio, works out the byte order from the header
// and follows the chain of directory links itself, with dumpDirectory listing one directory and
// handing back the offset of the next. Every raw access goes through RawFile, which checks it
// against the file size, so damage ends the listing with a message at the point reached.
const char* const kInfoHelp =
    "usage: quelva info [--strips] [--colormap] [--transfer] [--jpeg] FILE...\n"
    "Prints every directory of each FILE.\n"
    "  --strips    list every strip's or tile's offset and byte count\n"
    "  --colormap  print the colour map in full\n"
    "  --transfer  print the transfer function in full\n"
    "  --jpeg      print the JPEG quantisation and Huffman tables in full\n";

const char* const kDumpHelp =
    "usage: quelva dump FILE\n"
    "Lists the raw structure of FILE: the header, each directory's offset and\n"
    "entries (tag, name, type, count, value or offset, the first values) and its link.\n";

} // namespace

int runInfo(const std::vector<std::string>& args) {
    if (helpShown(args, kInfoHelp))
        return kOk;
    // Flags and names are gathered before a file is opened, so options apply to all files wherever
    // they stand, and an unknown one stops the command before any output.
    long flags = 0;
    std::vector<std::string> files;
    for (const std::string& a : args) {
        // A lone "-" fails the length test below and is taken as a file name.
        if (a == "--strips")
            flags |= TIFFPRINT_STRIPS;
        else if (a == "--colormap")
            flags |= TIFFPRINT_COLORMAP;
        else if (a == "--transfer")
            flags |= TIFFPRINT_TRANSFER;
        else if (a == "--jpeg")
            flags |= TIFFPRINT_JPEGQTABLES | TIFFPRINT_JPEGHTABLES;
        else if (a.size() > 1 && a[0] == '-')
            return report("info: unknown option \"%s\"", a.c_str()), usage(kInfoHelp);
        else
            files.push_back(a);
    }
    if (files.empty())
        return usage(kInfoHelp);
    int status = kOk;
    for (const std::string& file : files) {
        // A file that won't open marks the whole run as bad, but the remaining files are still
        // printed. A later good file never resets the status.
        TIFF* tif = TIFFOpen(file.c_str(), "r");
        if (!tif) {
            status = kBadFile;
            continue;
        }
        if (files.size() > 1)
            std::printf("%s:\n", file.c_str());
        do {
            TIFFPrintDirectory(tif, stdout, flags);
        } while (TIFFReadDirectory(tif));
        // TIFFReadDirectory returns 0 both at the end of the chain and on an error, so this call
        // is needed to tell the two apart.
        if (!TIFFLastDirectory(tif))
            status = kBadFile; // a directory after the last one printed could not be read
        TIFFClose(tif);
    }
    return status;
}

namespace {

// Reads the file's bytes through stdio with the file's byte order.
class RawFile {
public:
    explicit RawFile(FILE* f) : f_(f) {
        // The size is measured once, here. If ftell fails it becomes 0, and every read of one byte
        // or more is then refused.
        std::fseek(f_, 0, SEEK_END);
        const long end = std::ftell(f_);
        size_ = end < 0 ? 0 : uint64_t(end);
    }
    uint64_t size() const { return size_; }
    // Must be set from the header before value, read16 or read32 is used, since they all decode by
    // it.
    bool bigEndian = false;

    bool read(uint64_t at, void* buf, size_t n) {
        // Subtracting after the first test avoids the wraparound that at + n could suffer. With a
        // size of 100, 8 bytes at 96 are refused because only 4 remain.
        if (at > size_ || n > size_ - at)
            return false;
        return std::fseek(f_, long(at), SEEK_SET) == 0 && std::fread(buf, 1, n, f_) == n;
    }
    // Builds the number from its most significant byte down, for widths up to 4. Little-endian
    // bytes 2A 00 give b[1] << 8 | b[0] = 42; in big-endian order the same bytes give 0x2A00.
    uint32_t value(const uint8_t* b, int width) const {
        uint32_t v = 0;
        for (int i = 0; i < width; i++)
            v |= uint32_t(b[bigEndian ? i : width - 1 - i]) << (8 * (width - 1 - i));
        return v;
    }
    bool read16(uint64_t at, uint32_t& v) {
        uint8_t b[2];
        if (!read(at, b, 2))
            return false;
        v = value(b, 2);
        return true;
    }
    bool read32(uint64_t at, uint32_t& v) {
        uint8_t b[4];
        if (!read(at, b, 4))
            return false;
        v = value(b, 4);
        return true;
    }

private:
    FILE* f_;
    uint64_t size_ = 0;
};

// Indexed by the entry's type code, in step with kTypeWidths. Codes above TIFF_DOUBLE (12) must be
// turned away before either table is used.
constexpr const char* kTypeNames[] = {"NOTYPE", "BYTE",  "ASCII", "SHORT", "LONG",  "RATIONAL", "SBYTE",
                                      "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
constexpr int kTypeWidths[] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

const char* tagName(uint32_t tag) {
    const TIFFFieldInfo* fi = TIFFFindFieldInfo(uint16_t(tag), TIFF_ANY);
    return fi ? fi->field_name : "(unknown tag)";
}

// Prints up to eight of the entry's values, read from `bytes`.
void printValues(RawFile& file, uint32_t type, uint32_t count, const uint8_t* bytes, size_t available) {
    const int width = kTypeWidths[type];
    if (type == TIFF_ASCII) {
        std::string text;
        // Text ends at the first NUL or after 64 bytes. Bytes outside printable ASCII become '?',
        // so control characters in the file don't reach the terminal.
        for (size_t i = 0; i < available && i < 64 && bytes[i]; i++)
            text.push_back(bytes[i] >= 32 && bytes[i] < 127 ? char(bytes[i]) : '?');
        std::printf(" \"%s%s\"", text.c_str(), available > 64 ? "..." : "");
        return;
    }
    const uint32_t shown = count < 8 ? count : 8;
    std::printf(" [");
    // The second condition stops at the last value that lies whole within the available bytes.
    for (uint32_t i = 0; i < shown && size_t(i + 1) * width <= available; i++) {
        const uint8_t* b = bytes + size_t(i) * width;
        if (i)
            std::printf(" ");
        switch (type) {
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            std::printf("%u/%u", file.value(b, 4), file.value(b + 4, 4));
            break;
        case TIFF_SBYTE:
            // The cast through the signed type of the same width restores the sign: 0xFF prints as
            // -1, not 255.
            std::printf("%d", int(int8_t(b[0])));
            break;
        case TIFF_SSHORT:
            std::printf("%d", int(int16_t(file.value(b, 2))));
            break;
        case TIFF_SLONG:
            std::printf("%d", int32_t(file.value(b, 4)));
            break;
        case TIFF_FLOAT: {
            const uint32_t bits = file.value(b, 4);
            float f;
            std::memcpy(&f, &bits, 4);
            std::printf("%g", double(f));
            break;
        }
        case TIFF_DOUBLE: {
            // value handles 4 bytes at most, so a double is read as two halves. In a little-endian
            // file the low half comes first and the halves are swapped: 1.0 reads as
            // 0x000000003FF00000 and becomes 0x3FF0000000000000.
            const uint64_t bits = uint64_t(file.value(b, 4)) << 32 | file.value(b + 4, 4);
            uint64_t ordered = file.bigEndian ? bits : (bits >> 32 | bits << 32);
            double d;
            std::memcpy(&d, &ordered, 8);
            std::printf("%g", d);
            break;
        }
        default:
            std::printf("%u", file.value(b, width));
        }
    }
    std::printf("%s]", count > shown ? " ..." : "");
}

// Returns false as soon as the entry count, an entry or the link can't be read. `next` is set only
// on success.
bool dumpDirectory(RawFile& file, uint32_t index, uint32_t offset, uint32_t& next) {
    uint32_t count = 0;
    std::printf("Directory %u at offset %u (0x%x)", index, offset, offset);
    if (!file.read16(offset, count)) {
        std::printf(": entry count beyond the end of the file\n");
        return false;
    }
    std::printf(": %u entries\n", count);
    for (uint32_t i = 0; i < count; i++) {
        // Computed in 64 bits, as an offset near 4 GiB would wrap in 32. For a directory at 8,
        // entry 2 lies at 8 + 2 + 24 = 34.
        const uint64_t at = uint64_t(offset) + 2 + uint64_t(i) * 12;
        uint8_t e[12];
        if (!file.read(at, e, 12)) {
            std::printf("  entry %u: beyond the end of the file\n", i);
            return false;
        }
        const uint32_t tag = file.value(e, 2), type = file.value(e + 2, 2), n = file.value(e + 4, 4);
        const uint32_t field = file.value(e + 8, 4);
        std::printf("  %5u %-28s", tag, tagName(tag));
        // Without a known width the values can't be located, but entries are a fixed 12 bytes, so
        // the next one is still found.
        if (type > TIFF_DOUBLE) {
            std::printf(" type %u (unknown) count %u value/offset %u\n", type, n, field);
            continue;
        }
        const uint64_t bytes = uint64_t(n) * kTypeWidths[type];
        std::printf(" %-9s count %-6u", kTypeNames[type], n);
        // Values of up to 4 bytes sit in the entry itself: two SHORTs fit, three (6 bytes) need an
        // offset. The raw bytes at e + 8 are passed, not `field`, because several small values may
        // be packed there.
        if (bytes <= 4) {
            std::printf(" value");
            printValues(file, type, n, e + 8, size_t(bytes));
        } else {
            std::printf(" offset %u", field);
            // Room for eight values of the widest type, 8 bytes each, which is as many as
            // printValues shows.
            uint8_t values[64];
            const size_t want = bytes < sizeof values ? size_t(bytes) : sizeof values;
            if (file.read(field, values, want))
                printValues(file, type, n, values, want);
            else
                std::printf(" (values beyond the end of the file)");
        }
        std::printf("\n");
    }
    // The link follows the last entry: with 10 entries at offset 8 it is at 8 + 2 + 120 = 130.
    if (!file.read32(uint64_t(offset) + 2 + uint64_t(count) * 12, next)) {
        std::printf("  next directory: link beyond the end of the file\n");
        return false;
    }
    std::printf("  next directory at offset %u (0x%x)\n", next, next);
    return true;
}

} // namespace

int runDump(const std::vector<std::string>& args) {
    if (helpShown(args, kDumpHelp))
        return kOk;
    if (args.size() != 1)
        return usage(kDumpHelp);
    FILE* f = std::fopen(args[0].c_str(), "rb");
    if (!f) {
        report("%s: Cannot open", args[0].c_str());
        return kBadFile;
    }
    RawFile file(f);
    int status = kOk;
    uint8_t header[8];
    std::printf("%s: %llu bytes\n", args[0].c_str(), static_cast<unsigned long long>(file.size()));
    if (!file.read(0, header, 8)) {
        std::printf("Header: shorter than 8 bytes\n");
        status = kBadFile;
    } else if (!((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M'))) {
        std::printf("Header: bad byte order mark 0x%02x%02x\n", header[0], header[1]);
        status = kBadFile;
    } else {
        // Has to come before the next line, which already decodes by it.
        file.bigEndian = header[0] == 'M';
        const uint32_t version = file.value(header + 2, 2), first = file.value(header + 4, 4);
        std::printf("Header: \"%c%c\" (%s-endian), version %u%s, first directory at offset %u (0x%x)\n", header[0],
                    header[1], file.bigEndian ? "big" : "little", version, version == 42 ? "" : " (not 42)", first,
                    first);
        // A wrong version marks the file bad, yet the directories are still walked.
        if (version != 42)
            status = kBadFile;
        std::set<uint32_t> seen;
        uint32_t offset = first;
        for (uint32_t index = 0; offset != 0; index++) {
            // A repeated offset means a cycle, such as 8, 200, 8, which would otherwise be
            // followed forever. A link of 0 ends the chain normally.
            if (!seen.insert(offset).second) {
                std::printf("Directory chain loops back to offset %u\n", offset);
                status = kBadFile;
                break;
            }
            uint32_t next = 0;
            if (!dumpDirectory(file, index, offset, next)) {
                status = kBadFile;
                break;
            }
            offset = next;
        }
    }
    // RawFile only borrows the handle, so it is closed here, after the last read.
    std::fclose(f);
    return status;
}

} // namespace cli
