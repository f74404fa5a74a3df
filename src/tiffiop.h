// Internal interface of the library: the handle record, the directory record,
// the codec operation slots, and the helpers every module shares.
//
// The handle and the directory are plain records: the handle is allocated
// with _TIFFmalloc and zeroed, the directory is zeroed by TIFFDefaultDirectory,
// so neither may hold members with constructors or destructors.
#ifndef QUELVA_TIFFIOP_H
#define QUELVA_TIFFIOP_H

#include "quelva.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

// ---- Client procedures ------------------------------------------------------

// The client value handed to every procedure: an opaque word, wide enough for
// a descriptor or a pointer to an in-memory file.
using thandle_t = void*;

using TIFFReadWriteProc = int32_t (*)(thandle_t, void*, int32_t);
using TIFFSeekProc = uint32_t (*)(thandle_t, uint32_t, int);
using TIFFCloseProc = int (*)(thandle_t);
using TIFFSizeProc = uint32_t (*)(thandle_t);
using TIFFMapFileProc = int (*)(thandle_t, void** base, int32_t* size);
using TIFFUnmapFileProc = void (*)(thandle_t, void* base, int32_t size);

// Seek origins of TIFFSeekProc.
inline constexpr int TIFF_SEEK_SET = 0;
inline constexpr int TIFF_SEEK_CUR = 1;
inline constexpr int TIFF_SEEK_END = 2;

// ---- Codec operations -------------------------------------------------------

using TIFFPreMethod = int (*)(TIFF*);
using TIFFCodeMethod = int (*)(TIFF*, uint8_t* buf, int32_t cc, uint16_t sample);
using TIFFSeekMethod = int (*)(TIFF*, int32_t nrows);
using TIFFVoidMethod = void (*)(TIFF*);

// ---- Directory record -------------------------------------------------------

// JPEG table block: SamplesPerPixel pointers followed by the tables.
using JPEGTableBlock = unsigned char**;

struct TIFFDirectory {
    uint32_t td_fieldsset[2];
    uint32_t td_imagewidth, td_imagelength, td_imagedepth;
    uint32_t td_tilewidth, td_tilelength, td_tiledepth;
    uint16_t td_subfiletype;
    uint16_t td_bitspersample;
    uint16_t td_sampleformat;
    uint16_t td_compression;
    uint16_t td_photometric;
    uint16_t td_threshholding;
    uint16_t td_fillorder;
    uint16_t td_orientation;
    uint16_t td_samplesperpixel;
    uint16_t td_predictor;
    uint32_t td_rowsperstrip;
    uint32_t td_minsamplevalue, td_maxsamplevalue;
    float td_xresolution, td_yresolution;
    uint16_t td_resolutionunit;
    uint16_t td_planarconfig;
    float td_xposition, td_yposition;
    uint32_t td_group3options;
    uint32_t td_group4options;
    uint16_t td_pagenumber[2];
    uint16_t td_matteing;
    uint16_t td_cleanfaxdata;
    uint16_t td_badfaxrun;
    uint32_t td_badfaxlines;
    uint16_t* td_colormap[3];
    uint16_t td_halftonehints[2];
    char* td_documentname;
    char* td_artist;
    char* td_datetime;
    char* td_hostcomputer;
    char* td_imagedescription;
    char* td_make;
    char* td_model;
    char* td_software;
    char* td_pagename;
    uint32_t td_stripsperimage;
    uint32_t td_nstrips;
    uint32_t* td_stripoffset;
    uint32_t* td_stripbytecount;
    // Entries both strip arrays have room for, when the writer has grown them
    // beyond td_nstrips; 0 means exactly td_nstrips.
    uint32_t td_stripsallocated;
    float* td_ycbcrcoeffs;
    uint16_t td_ycbcrsubsampling[2];
    uint16_t td_ycbcrpositioning;
    uint16_t td_jpegproc;
    uint16_t td_jpegrestartinterval;
    JPEGTableBlock td_qmatrix;
    JPEGTableBlock td_dctab;
    JPEGTableBlock td_actab;
    float* td_whitepoint;
    float* td_primarychromas;
    float* td_refblackwhite;
    uint16_t* td_transferfunction[3];
    uint16_t td_inkset;
    uint16_t td_dotrange[2];
    char* td_inknames;
    char* td_targetprinter;
    // Extents of the tables as they were stored, recorded by the code that
    // stores them, so that no reader (printer, writer, RGBA) goes past a table
    // when BitsPerSample, SamplesPerPixel or Matteing change after it was set
    // (a file may even list ColorMap before BitsPerSample). 0 while absent.
    uint32_t td_colormapsize;  // entries in each of the three td_colormap arrays
    uint32_t td_transfersize;  // entries in each stored td_transferfunction array
    uint16_t td_transfercount; // td_transferfunction arrays stored: 1 or 3
    uint32_t td_inknameslen;   // bytes in td_inknames, every name with its zero;
                               // 0: the one text stored by TIFFDirSetString
};

inline bool TIFFFieldSet(const TIFFDirectory& td, int bit) {
    return (td.td_fieldsset[bit / 32] & (1u << (bit % 32))) != 0;
}
inline void TIFFSetFieldBit(TIFFDirectory& td, int bit) {
    td.td_fieldsset[bit / 32] |= 1u << (bit % 32);
}
inline void TIFFClrFieldBit(TIFFDirectory& td, int bit) {
    td.td_fieldsset[bit / 32] &= ~(1u << (bit % 32));
}

// ---- Handle record ----------------------------------------------------------

// Flag bits of tif_flags.
inline constexpr uint32_t TIFF_DIRTYDIRECT = 0x0002;
inline constexpr uint32_t TIFF_BUFFERSETUP = 0x0004;
inline constexpr uint32_t TIFF_BEENWRITING = 0x0008;
inline constexpr uint32_t TIFF_SWAB = 0x0010;
inline constexpr uint32_t TIFF_NOBITREV = 0x0020;
inline constexpr uint32_t TIFF_MYBUFFER = 0x0040;
inline constexpr uint32_t TIFF_ISTILED = 0x0080;
inline constexpr uint32_t TIFF_MAPPED = 0x0100;
inline constexpr uint32_t TIFF_POSTENCODE = 0x0200;
inline constexpr uint32_t TIFF_BUFFERLENT = 0x0400; // a read has taken the writer's raw buffer
inline constexpr uint32_t TIFF_STRIPSPENT = 0x0800; // the current strip was decoded whole

struct tiff {
    char* tif_name;
    int tif_fd;
    int tif_mode;            // O_RDONLY or O_RDWR
    uint8_t tif_fillorder;   // the machine's bit order: always FILLORDER_MSB2LSB
    uint8_t tif_options;     // option bits private to the current codec
    uint32_t tif_flags;
    uint32_t tif_diroff;     // offset of the current directory, 0 if not in the file
    uint32_t tif_nextdiroff; // offset of the next directory, 0 if none
    // The end of the file when it was opened or a directory was last written:
    // every directory of the chain lies before it, and bytes written since
    // (the current image's data, a directory not yet linked) are none.
    uint32_t tif_chainend;
    TIFFDirectory tif_dir;
    TIFFHeader tif_header;
    const int* tif_typeshift;
    const uint32_t* tif_typemask;
    int32_t tif_row;     // current row, -1 after opening
    int tif_curdir;      // current directory index, -1 until one is read
    int32_t tif_curstrip; // current strip, -1 after opening
    uint32_t tif_curoff; // where the next strip data is appended when writing
    uint32_t tif_dataoff; // where directory writing places out-of-line values
    int32_t tif_col;     // current column (tiled images)
    int32_t tif_curtile; // current tile
    int32_t tif_tilesize;
    // Codec operations, in the order of the codec interface.
    TIFFPreMethod tif_predecode;
    TIFFPreMethod tif_preencode;
    TIFFPreMethod tif_postencode;
    TIFFCodeMethod tif_decoderow;
    TIFFCodeMethod tif_encoderow;
    TIFFCodeMethod tif_decodestrip;
    TIFFCodeMethod tif_encodestrip;
    TIFFCodeMethod tif_decodetile;
    TIFFCodeMethod tif_encodetile;
    TIFFVoidMethod tif_close;
    TIFFSeekMethod tif_seek;
    TIFFVoidMethod tif_cleanup;
    void* tif_data;             // codec private state
    uint32_t tif_scanlinesize;  // bytes per scanline of the current directory
    uint8_t* tif_rawdata;       // raw (encoded) strip or tile data
    int32_t tif_rawdatasize;
    uint8_t* tif_rawpos;        // current position in the raw buffer
    int32_t tif_rawleft;        // bytes left to decode / bytes held when writing
    uint8_t* tif_base;          // the file image when mapped
    int32_t tif_size;
    TIFFMapFileProc tif_mapproc;
    TIFFUnmapFileProc tif_unmapproc;
    thandle_t tif_clientdata;
    TIFFReadWriteProc tif_readproc;
    TIFFReadWriteProc tif_writeproc;
    TIFFSeekProc tif_seekproc;
    TIFFCloseProc tif_closeproc;
    TIFFSizeProc tif_sizeproc;
    // Offsets of the directories visited while walking the chain, so that a
    // chain that loops back on itself is detected instead of followed for ever.
    uint32_t* tif_dirlist;
    uint32_t tif_dirlistcount;
    uint32_t tif_dirlistcap;
};

// tif_write: sends bytes an encoder has ready in the caller's buffer straight to
// the current strip or tile, when the output buffer holds nothing and the
// bytes need no bit reversal, saving their copy through the output buffer.
// 1 done, 0 failed (reported), -1 not possible here.
int TIFFWriteThrough(TIFF* tif, const uint8_t* data, int32_t cc);

// The field-bit test on the handle's current directory.
inline bool TIFFFieldSet(const TIFF* tif, int bit) { return TIFFFieldSet(tif->tif_dir, bit); }

inline bool isTiled(const TIFF* tif) { return (tif->tif_flags & TIFF_ISTILED) != 0; }

// While a handle writes, its raw buffer holds encoded output not yet in the
// file. A read may take the buffer over between strips (TIFF_BUFFERLENT);
// what the buffer holds is then the read's, and the next write sets the
// buffer up afresh.
inline bool rawBufferHoldsOutput(const TIFF* tif) {
    return (tif->tif_flags & (TIFF_BEENWRITING | TIFF_BUFFERLENT)) == TIFF_BEENWRITING;
}
inline bool holdsPendingOutput(const TIFF* tif) { return rawBufferHoldsOutput(tif) && tif->tif_rawleft > 0; }

inline bool isFillOrder(const TIFF* tif, uint16_t o) { return tif->tif_dir.td_fillorder == o; }

// File access through the handle's procedures.
inline bool ReadOK(TIFF* tif, void* buf, int32_t size) {
    return tif->tif_readproc(tif->tif_clientdata, buf, size) == size;
}
inline bool WriteOK(TIFF* tif, const void* buf, int32_t size) {
    return tif->tif_writeproc(tif->tif_clientdata, const_cast<void*>(buf), size) == size;
}
// Every seek leaves the position where the last strip bytes were appended,
// so the next append looks again for the end of its strip.
inline uint32_t TIFFSeekFile(TIFF* tif, uint32_t off, int whence) {
    tif->tif_curoff = 0;
    return tif->tif_seekproc(tif->tif_clientdata, off, whence);
}
inline bool SeekOK(TIFF* tif, uint32_t off) { return TIFFSeekFile(tif, off, TIFF_SEEK_SET) == off; }
inline uint32_t TIFFGetFileSize(TIFF* tif) { return tif->tif_sizeproc(tif->tif_clientdata); }

// ---- Internal routines of the modules ----------------------------------------

// tif_open
TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t clientdata, TIFFReadWriteProc readproc,
                     TIFFReadWriteProc writeproc, TIFFSeekProc seekproc, TIFFCloseProc closeproc,
                     TIFFSizeProc sizeproc, TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc);
void TIFFInitOrder(TIFF* tif, int magic, int bigendian);

// tif_close
const char* TIFFVersionBanner();

// tif_dirinfo: per-type width, mask and shift tables, indexed by type code 0..12.
inline constexpr int TIFF_NTYPES = 13;
extern const int tiffDataWidth[TIFF_NTYPES];
extern const uint32_t tiffTypeMask[TIFF_NTYPES];
extern const int tiffBigEndianShift[TIFF_NTYPES];
extern const int tiffLittleEndianShift[TIFF_NTYPES];
extern const TIFFFieldInfo tiffFieldInfo[];
// TIFFFindFieldInfo and TIFFFieldWithTag for the 32-bit tags of the field
// calls: a tag above 16 bits has no row (it is never cut down to one that has).
const TIFFFieldInfo* TIFFFindFieldInfo32(uint32_t tag, TIFFDataType type);
const TIFFFieldInfo* TIFFFieldWithTag32(uint32_t tag);

// tif_dir: storage of owned copies in the directory. Each replaces (and
// releases) what the field held; a null source leaves the field null. 1 on
// success; 0 when the copy could not be allocated or its size does not fit in
// 32 bits, and the field then keeps what it held.
int TIFFDirSetString(char** field, const char* text);
int TIFFDirSetShortArray(uint16_t** field, const uint16_t* array, uint32_t count);
int TIFFDirSetFloatArray(float** field, const float* array, uint32_t count);
int TIFFDirSetQTables(JPEGTableBlock* field, unsigned char** tables, uint16_t count);
int TIFFDirSetHuffTables(JPEGTableBlock* field, unsigned char** tables, uint16_t count);

// tif_dir: the entries of one ColorMap or TransferFunction table, 2^BitsPerSample,
// into `n`; false (reported under the file name) when BitsPerSample is above 16.
bool TIFFTableEntries(TIFF* tif, const char* fieldName, uint32_t& n);
// tif_dir: the getter of one tag without the fields-set check (the va_list form
// of _TIFFgetfield, for the defaulted queries); 0 when the tag has no value to
// hand back (reported).
int TIFFVGetFieldValues(TIFFDirectory* td, uint32_t tag, va_list ap);

// tif_dir: the map from directory index to file offset of the chain walked so
// far. Records that directory `index` lives at `diroff`; when that offset
// already belongs to another index the chain loops: the error is reported under
// `module` and 0 returned. TIFFFreeDirList releases the map (at close).
int TIFFRecordDirOffset(TIFF* tif, uint32_t index, uint32_t diroff, const char* module);
void TIFFFreeDirList(TIFF* tif);

// tif_strip, tif_tile: the byte sizes of TIFFVStripSize and TIFFVTileSize, and
// the YCbCr block size behind both. Each reports an overflow (or a YCbCr
// subsampling factor of 0) under the file name and returns false instead of a
// wrapped size; the exported functions return 0 then.
bool TIFFVStripSizeChecked(TIFF* tif, uint32_t nrows, uint32_t& size);
bool TIFFVTileSizeChecked(TIFF* tif, uint32_t nrows, uint32_t& size);
bool TIFFYCbCrDataSize(TIFF* tif, uint32_t width, uint32_t nrows, uint32_t& size, const char* where);
// tif_tile: the first row and column of a tile, in the numbering of
// TIFFComputeTile (across, then down); both 0 when the image has no tiles.
void TIFFTileOrigin(const TIFF* tif, uint32_t tile, uint32_t& row, uint32_t& col);

// tif_read
int TIFFFillStrip(TIFF* tif, uint32_t strip);
int TIFFFillTile(TIFF* tif, uint32_t tile);

// tif_write: whether the handle may write data of this kind (tiles or not)
// into the current directory, reported under `module` (the first successful
// check of a directory sizes its strip arrays and starts a fresh output
// buffer, so a buffer set up before it is replaced); the strip (or tile)
// arrays of the current directory; the output buffer: `bp` of `size` bytes
// from the caller, or with `bp` null one the library owns, of `size` bytes
// or, with size -1, one scanline or tile and at least 8192 bytes. 1 or 0.
int TIFFWriteCheck(TIFF* tif, int tiles, const char* module);
int TIFFSetupStrips(TIFF* tif);
int TIFFWriteBufferSetup(TIFF* tif, void* bp, int32_t size);

// tif_dirwrite: links the directory written at tif_diroff at the end of the
// chain (the header's first-directory offset for the first one), following
// the chain through the chain map, so that a chain that loops is reported
// instead of followed. 1 or 0.
int TIFFLinkDirectory(TIFF* tif);

// tif_lzw: sample byte order for codecs that see image data as a byte stream.
// Every codec hands back and takes samples in the machine's byte order, as the
// uncompressed codec does: in a file of the other byte order 16- and 32-bit
// samples are swapped between the caller's buffer and the code stream.
// TIFFSampleSwabWidth is that sample width in bytes (2 or 4), or 0 when nothing
// is swapped; TIFFSwabSamples swaps the whole samples of that width in the cc
// bytes at buf (any alignment), leaving a trailing partial sample as it is.
int TIFFSampleSwabWidth(const TIFF* tif);
void TIFFSwabSamples(uint8_t* buf, uint32_t cc, int width);
// A codec's scratch buffer, grown to at least `need` bytes and never shrunk;
// null after reporting "<module>: No space for scratch buffer" under the file name.
uint8_t* TIFFCodecScratch(TIFF* tif, uint8_t** scratch, uint32_t* size, uint32_t need, const char* module);

// tif_next, tif_thunder: the output of one decoded row of `Bits`-bit pixels
// (2 or 4), the first of a byte in its most significant bits. Pixels are
// counted up to any number but stored only while fewer than `storable` came
// before (the row's width and the bytes granted to it); the first pixel of a
// byte clears the rest of that byte.
namespace quelva {
template <unsigned Bits>
struct PackedRowWriter {
    static constexpr uint32_t kPerByte = 8 / Bits;
    static constexpr unsigned kFill = 0xFF / ((1u << Bits) - 1); // a pixel times this fills a byte

    uint8_t* row;
    uint32_t storable;
    uint32_t npixels = 0;

    void put(unsigned pixel) {
        if (npixels < storable) {
            const uint32_t slot = npixels % kPerByte;
            const unsigned shift = 8 - Bits * (slot + 1);
            uint8_t& b = row[npixels / kPerByte];
            b = slot ? static_cast<uint8_t>(b | (pixel << shift)) : static_cast<uint8_t>(pixel << shift);
        }
        ++npixels;
    }
    // n copies of pixel, whole bytes at a time where they can be stored.
    void run(unsigned pixel, uint32_t n) {
        for (; n && npixels % kPerByte; --n)
            put(pixel);
        const uint32_t room = npixels < storable ? (storable - npixels) / kPerByte : 0;
        const uint32_t bytes = n / kPerByte < room ? n / kPerByte : room;
        std::memset(row + npixels / kPerByte, static_cast<uint8_t>(pixel * kFill), bytes);
        npixels += kPerByte * bytes;
        n -= kPerByte * bytes;
        while (n--)
            put(pixel);
    }
};
} // namespace quelva

// tif_error: the default handlers' output, "module: " (when there is a module),
// the label, the expanded message and ".\n", on the standard error stream.
namespace quelva {
void printMessage(const char* label, const char* module, const char* fmt, va_list ap);

// tif_error, tif_warning: where one kind of message goes. The handler is held
// atomically, so that a thread replacing it never races with one reporting.
class MessageChannel {
public:
    explicit constexpr MessageChannel(TIFFErrorHandler handler) : handler_(handler) {}
    TIFFErrorHandler replace(TIFFErrorHandler handler) { return handler_.exchange(handler); }
    // Hands the message to the handler; a null handler drops it.
    void deliver(const char* module, const char* fmt, va_list ap) const {
        if (const TIFFErrorHandler handler = handler_.load())
            handler(module, fmt, ap);
    }

private:
    std::atomic<TIFFErrorHandler> handler_;
};
} // namespace quelva

// ---- Checked size arithmetic --------------------------------------------------

// Every size computed from file or caller values goes through these, so that a
// product or sum that does not fit in 32 bits is caught instead of wrapping.
namespace quelva {

constexpr bool checkedMul(uint32_t a, uint32_t b, uint32_t& out) {
    const uint64_t r = static_cast<uint64_t>(a) * b;
    if (r > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(r);
    return true;
}

constexpr bool checkedAdd(uint32_t a, uint32_t b, uint32_t& out) {
    const uint64_t r = static_cast<uint64_t>(a) + b;
    if (r > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(r);
    return true;
}

// a * b, or 0 after reporting "Integer overflow in <where>" under the file name.
uint32_t multiply32(TIFF* tif, uint32_t a, uint32_t b, const char* where);
// a + b, or 0 after reporting "Integer overflow in <where>" under the file name.
uint32_t add32(TIFF* tif, uint32_t a, uint32_t b, const char* where);

// Ceiling of a / b (b > 0) without the wrap of (a + b - 1) / b near 2^32.
constexpr uint32_t howMany(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A chain of checked products and sums for one size: the first overflow is
// reported once (through multiply32/add32), later steps yield 0, and ok()
// tells the caller that the result is not to be used.
class CheckedSize {
public:
    CheckedSize(TIFF* tif, const char* where) : tif_(tif), where_(where) {}
    uint32_t mul(uint32_t a, uint32_t b) {
        uint32_t r = 0;
        if (ok_ && !checkedMul(a, b, r)) {
            ok_ = false;
            multiply32(tif_, a, b, where_);
        }
        return ok_ ? r : 0;
    }
    uint32_t add(uint32_t a, uint32_t b) {
        uint32_t r = 0;
        if (ok_ && !checkedAdd(a, b, r)) {
            ok_ = false;
            add32(tif_, a, b, where_);
        }
        return ok_ ? r : 0;
    }
    bool ok() const { return ok_; }

private:
    TIFF* tif_;
    const char* where_;
    bool ok_ = true;
};

// Allocator that routes standard containers through the library's memory
// routines, so that every allocation of the library goes through one door.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U>
    constexpr Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<uint32_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* p = _TIFFmalloc(static_cast<uint32_t>(n * sizeof(T)));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { _TIFFfree(p); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
};

// Owning pointer to a block from _TIFFmalloc.
struct FreeDeleter {
    void operator()(void* p) const noexcept { _TIFFfree(p); }
};

// tif_msdos: calls of _TIFFmalloc and _TIFFrealloc since the process
// started, successful or not, in every build: a test compares two readings
// to see that a loop allocated nothing in between.
uint64_t allocationCalls();

#ifdef QUELVA_FUZZ_ALLOC_LIMIT
// tif_msdos, fuzzing builds only: the bytes of the blocks the memory routines
// have handed out and not taken back, and the most held at once since the
// last resetAllocationPeak (which sets it to what is held now).
struct AllocationCount {
    uint64_t held = 0;
    uint64_t peak = 0;
};
AllocationCount allocationCount();
void resetAllocationPeak();
#endif

} // namespace quelva

#endif // QUELVA_TIFFIOP_H
