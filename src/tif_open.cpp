// Opening a handle over any eight client procedures: mode parsing, the 8-byte
// file header, byte-order set-up; and the small accessors of an open handle.
//
// The header is "II" or "MM" (the same two bytes in either order, so the
// magic can be tested before the byte order is known), the version 42 and the
// offset of the first directory, e.g. 49 49 2A 00 08 00 00 00 for a
// little-endian file whose first directory follows the header.
#include "tiffiop.h"

#include <fcntl.h>

namespace {

constexpr uint32_t kHeaderSize = 8;
static_assert(sizeof(TIFFHeader) == kHeaderSize);

bool machineIsBigEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// Writes a fresh header in the machine's byte order at offset 0 of the stream.
// `consumed` bytes of a partial header were read before: the stream is moved
// back over them so the new header replaces them instead of following them.
bool writeNewHeader(TIFF* tif, int bigendian, int32_t consumed) {
    tif->tif_header.tiff_magic = bigendian ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN;
    tif->tif_header.tiff_version = TIFF_VERSION;
    tif->tif_header.tiff_diroff = 0;
    if (consumed > 0 && !SeekOK(tif, 0))
        return false;
    return WriteOK(tif, &tif->tif_header, kHeaderSize);
}

// Reads and checks an existing header; reports and returns false when it is
// not one of this format.
bool readExistingHeader(TIFF* tif, int bigendian) {
    TIFFHeader& h = tif->tif_header;
    if (h.tiff_magic != TIFF_BIGENDIAN && h.tiff_magic != TIFF_LITTLEENDIAN) {
        TIFFError(tif->tif_name, "Not a TIFF file, bad magic number %d (0x%x)", h.tiff_magic, h.tiff_magic);
        return false;
    }
    TIFFInitOrder(tif, h.tiff_magic, bigendian);
    if (tif->tif_flags & TIFF_SWAB) {
        TIFFSwabShort(&h.tiff_version);
        TIFFSwabLong(&h.tiff_diroff);
    }
    if (h.tiff_version != TIFF_VERSION) {
        TIFFError(tif->tif_name, "Not a TIFF file, bad version number %d (0x%x)", h.tiff_version, h.tiff_version);
        return false;
    }
    return true;
}

// Sets up an existing file for reading or appending; false on failure (the
// reason reported, except for "w", which must find an empty stream).
bool startExistingFile(TIFF* tif, char first) {
    tif->tif_flags |= TIFF_MYBUFFER;
    tif->tif_rawdata = nullptr;
    tif->tif_rawpos = nullptr;
    tif->tif_rawdatasize = 0;
    switch (first) {
    case 'r': {
        tif->tif_nextdiroff = tif->tif_header.tiff_diroff;
        void* base = nullptr;
        int32_t size = 0;
        if (tif->tif_mapproc && tif->tif_mapproc(tif->tif_clientdata, &base, &size)) {
            tif->tif_base = static_cast<uint8_t*>(base);
            tif->tif_size = size;
            tif->tif_flags |= TIFF_MAPPED;
        }
        // Reading past the last directory is silent, but a file without a
        // first one cannot be opened, and the caller is told why.
        if (tif->tif_nextdiroff == 0) {
            TIFFError(tif->tif_name, "TIFF file has no directory");
            return false;
        }
        if (!TIFFReadDirectory(tif))
            return false;
        tif->tif_rawleft = -1;
        tif->tif_flags |= TIFF_BUFFERSETUP;
        return true;
    }
    case 'a':
        if (tif->tif_flags & TIFF_SWAB) {
            TIFFError(tif->tif_name, "Cannot append to file that has opposite byte ordering");
            return false;
        }
        return TIFFDefaultDirectory(tif) != 0;
    default: // "w" on a stream that already holds a header
        return false;
    }
}

} // namespace

TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t clientdata, TIFFReadWriteProc readproc,
                     TIFFReadWriteProc writeproc, TIFFSeekProc seekproc, TIFFCloseProc closeproc,
                     TIFFSizeProc sizeproc, TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc) {
    static const char module[] = "TIFFClientOpen";
    if (!name)
        name = "";
    const int flags = _TIFFgetMode(mode, module);
    if (flags == -1) {
        closeproc(clientdata);
        return nullptr;
    }
    const size_t nameLength = std::strlen(name);
    uint32_t blockSize = 0;
    TIFF* tif = nullptr;
    if (nameLength < std::numeric_limits<uint32_t>::max() &&
        quelva::checkedAdd(static_cast<uint32_t>(sizeof(TIFF)), static_cast<uint32_t>(nameLength) + 1, blockSize))
        tif = static_cast<TIFF*>(_TIFFmalloc(blockSize));
    if (!tif) {
        TIFFError(module, "%s: Out of memory (TIFF structure)", name);
        closeproc(clientdata);
        return nullptr;
    }
    std::memset(static_cast<void*>(tif), 0, sizeof(TIFF));
    tif->tif_name = reinterpret_cast<char*>(tif) + sizeof(TIFF);
    std::memcpy(tif->tif_name, name, nameLength + 1);
    tif->tif_mode = flags & ~(O_CREAT | O_TRUNC);
    tif->tif_curdir = -1;
    tif->tif_curoff = 0;
    tif->tif_curstrip = -1;
    tif->tif_row = -1;
    tif->tif_clientdata = clientdata;
    tif->tif_readproc = readproc;
    tif->tif_writeproc = writeproc;
    tif->tif_seekproc = seekproc;
    tif->tif_closeproc = closeproc;
    tif->tif_sizeproc = sizeproc;
    tif->tif_mapproc = mapproc;
    tif->tif_unmapproc = unmapproc;

    const int bigendian = machineIsBigEndian();
    const int32_t got = tif->tif_readproc(tif->tif_clientdata, &tif->tif_header, kHeaderSize);
    if (got != static_cast<int32_t>(kHeaderSize)) {
        // Fewer than 8 bytes: a new (or truncated) file, unless it may only be read.
        if (tif->tif_mode == O_RDONLY) {
            TIFFError(tif->tif_name, "Cannot read TIFF header");
        } else if (!writeNewHeader(tif, bigendian, got)) {
            TIFFError(tif->tif_name, "Error writing TIFF header");
        } else {
            TIFFInitOrder(tif, tif->tif_header.tiff_magic, bigendian);
            if (TIFFDefaultDirectory(tif)) {
                tif->tif_diroff = 0;
                tif->tif_chainend = TIFFGetFileSize(tif);
                return tif;
            }
        }
    } else if (readExistingHeader(tif, bigendian) && startExistingFile(tif, mode[0])) {
        tif->tif_chainend = TIFFGetFileSize(tif);
        return tif;
    }
    // Closing must not write anything into a file that failed to open.
    tif->tif_mode = O_RDONLY;
    TIFFClose(tif);
    return nullptr;
}

void TIFFInitOrder(TIFF* tif, int magic, int bigendian) {
    tif->tif_fillorder = FILLORDER_MSB2LSB;
    tif->tif_typemask = tiffTypeMask;
    if (magic == TIFF_BIGENDIAN) {
        tif->tif_typeshift = tiffBigEndianShift;
        if (!bigendian)
            tif->tif_flags |= TIFF_SWAB;
    } else {
        tif->tif_typeshift = tiffLittleEndianShift;
        if (bigendian)
            tif->tif_flags |= TIFF_SWAB;
    }
}

extern "C" {

int _TIFFgetMode(const char* mode, const char* module) {
    switch (mode ? mode[0] : '\0') {
    case 'r':
        return mode[1] == '+' ? O_RDWR : O_RDONLY;
    case 'w':
        return O_RDWR | O_CREAT | O_TRUNC;
    case 'a':
        return O_RDWR | O_CREAT;
    default:
        TIFFError(module, "\"%s\": Bad mode", mode ? mode : "");
        return -1;
    }
}

uint32_t TIFFScanlineSize(TIFF* tif) {
    static const char where[] = "TIFFScanlineSize";
    const TIFFDirectory& td = tif->tif_dir;
    uint32_t bits = quelva::multiply32(tif, td.td_bitspersample, td.td_imagewidth, where);
    if (td.td_planarconfig == PLANARCONFIG_CONTIG)
        bits = quelva::multiply32(tif, bits, td.td_samplesperpixel, where);
    return bits / 8 + (bits % 8 != 0);
}

const char* TIFFFileName(TIFF* tif) { return tif->tif_name; }

int TIFFFileno(TIFF* tif) { return tif->tif_fd; }

int TIFFGetMode(TIFF* tif) { return tif->tif_mode; }

int TIFFIsTiled(TIFF* tif) { return isTiled(tif) ? 1 : 0; }

int32_t TIFFCurrentRow(TIFF* tif) { return tif->tif_row; }

int TIFFCurrentDirectory(TIFF* tif) { return tif->tif_curdir; }

int32_t TIFFCurrentStrip(TIFF* tif) { return tif->tif_curstrip; }

int32_t TIFFCurrentTile(TIFF* tif) { return tif->tif_curtile; }

} // extern "C"
