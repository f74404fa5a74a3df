/*
 * QUELVA: a library for reading and writing TIFF (version 42) image files.
 *
 * This is the whole public interface. It compiles as C99 and as C++.
 * The handle `TIFF` is opaque: callers reach a file only through the
 * functions below. Every failure is reported through the error handler
 * (TIFFSetErrorHandler) and by the function's result; nothing here throws.
 */
#ifndef QUELVA_H
#define QUELVA_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#if defined(QUELVA_BUILDING) && defined(QUELVA_SHARED)
#define QUELVA_API __attribute__((visibility("default")))
#else
#define QUELVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

#define QUELVA_VERSION_MAJOR 3
#define QUELVA_VERSION_MINOR 2
#define QUELVA_VERSION_PATCH 0

/* ---- Handle, header, directory entry, data types ------------------------ */

typedef struct tiff TIFF;
typedef struct TIFFDirectory TIFFDirectory; /* the current directory record */

typedef void (*TIFFErrorHandler)(const char* module, const char* fmt, va_list ap);

#define TIFF_BIGENDIAN 0x4d4d
#define TIFF_LITTLEENDIAN 0x4949
#define TIFF_VERSION 42

/* The 8-byte file header, in machine byte order once read. */
typedef struct {
    uint16_t tiff_magic;
    uint16_t tiff_version;
    uint32_t tiff_diroff;
} TIFFHeader;

/* One 12-byte directory entry, in machine byte order once read. */
typedef struct {
    uint16_t de_tag;
    uint16_t de_type;
    uint32_t de_count;
    uint32_t de_offset;
} TIFFDirEntry;

typedef enum {
    TIFF_NOTYPE = 0,
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12
} TIFFDataType;

#define TIFF_ANY TIFF_NOTYPE
#define TIFF_VARIABLE (-1) /* field_readcount: any number of values */
#define TIFF_SPP (-2)      /* field_readcount: SamplesPerPixel values */

/* One row of the field information table. */
typedef struct {
    uint16_t field_tag;
    int16_t field_readcount;
    int16_t field_writecount;
    TIFFDataType field_type;
    int16_t field_bit;
    uint16_t field_oktochange;
    const char* field_name;
} TIFFFieldInfo;

/* Field bits: which fields of a directory are recorded as set. */
#define FIELD_IGNORE (-1)
#define FIELD_IMAGEDIMENSIONS 0
#define FIELD_TILEDIMENSIONS 1
#define FIELD_RESOLUTION 3
#define FIELD_POSITION 4
#define FIELD_SUBFILETYPE 5
#define FIELD_BITSPERSAMPLE 6
#define FIELD_COMPRESSION 7
#define FIELD_PHOTOMETRIC 8
#define FIELD_THRESHHOLDING 9
#define FIELD_FILLORDER 10
#define FIELD_DOCUMENTNAME 11
#define FIELD_IMAGEDESCRIPTION 12
#define FIELD_MAKE 13
#define FIELD_MODEL 14
#define FIELD_ORIENTATION 15
#define FIELD_SAMPLESPERPIXEL 16
#define FIELD_ROWSPERSTRIP 17
#define FIELD_MINSAMPLEVALUE 18
#define FIELD_MAXSAMPLEVALUE 19
#define FIELD_PLANARCONFIG 20
#define FIELD_PAGENAME 21
#define FIELD_GROUP3OPTIONS 22
#define FIELD_GROUP4OPTIONS 23
#define FIELD_RESOLUTIONUNIT 24
#define FIELD_PAGENUMBER 25
#define FIELD_STRIPBYTECOUNTS 26
#define FIELD_STRIPOFFSETS 27
#define FIELD_COLORMAP 28
#define FIELD_PREDICTOR 29
#define FIELD_ARTIST 30
#define FIELD_DATETIME 31
#define FIELD_HOSTCOMPUTER 32
#define FIELD_SOFTWARE 33
#define FIELD_MATTEING 34
#define FIELD_BADFAXLINES 35
#define FIELD_CLEANFAXDATA 36
#define FIELD_BADFAXRUN 37
#define FIELD_SAMPLEFORMAT 38
#define FIELD_IMAGEDEPTH 41
#define FIELD_TILEDEPTH 42
#define FIELD_HALFTONEHINTS 43
#define FIELD_YCBCRCOEFFICIENTS 44
#define FIELD_YCBCRSUBSAMPLING 45
#define FIELD_YCBCRPOSITIONING 46
#define FIELD_JPEGPROC 47
#define FIELD_JPEGRESTARTINTERVAL 48
#define FIELD_JPEGQTABLES 49
#define FIELD_JPEGDCTABLES 50
#define FIELD_JPEGACTABLES 51
#define FIELD_REFBLACKWHITE 52
#define FIELD_WHITEPOINT 53
#define FIELD_PRIMARYCHROMAS 54
#define FIELD_TRANSFERFUNCTION 55
#define FIELD_INKSET 56
#define FIELD_INKNAMES 57
#define FIELD_DOTRANGE 58
#define FIELD_TARGETPRINTER 59
#define FIELD_LAST FIELD_TARGETPRINTER

/* ---- Tag numbers (TIFFTAG_ + the field name in capitals) ---------------- */

#define TIFFTAG_SUBFILETYPE 254
#define TIFFTAG_OLDSUBFILETYPE 255
#define TIFFTAG_IMAGEWIDTH 256
#define TIFFTAG_IMAGELENGTH 257
#define TIFFTAG_BITSPERSAMPLE 258
#define TIFFTAG_COMPRESSION 259
#define TIFFTAG_PHOTOMETRICINTERPRETATION 262
#define TIFFTAG_THRESHHOLDING 263
#define TIFFTAG_CELLWIDTH 264
#define TIFFTAG_CELLLENGTH 265
#define TIFFTAG_FILLORDER 266
#define TIFFTAG_DOCUMENTNAME 269
#define TIFFTAG_IMAGEDESCRIPTION 270
#define TIFFTAG_MAKE 271
#define TIFFTAG_MODEL 272
#define TIFFTAG_STRIPOFFSETS 273
#define TIFFTAG_ORIENTATION 274
#define TIFFTAG_SAMPLESPERPIXEL 277
#define TIFFTAG_ROWSPERSTRIP 278
#define TIFFTAG_STRIPBYTECOUNTS 279
#define TIFFTAG_MINSAMPLEVALUE 280
#define TIFFTAG_MAXSAMPLEVALUE 281
#define TIFFTAG_XRESOLUTION 282
#define TIFFTAG_YRESOLUTION 283
#define TIFFTAG_PLANARCONFIGURATION 284
#define TIFFTAG_PAGENAME 285
#define TIFFTAG_XPOSITION 286
#define TIFFTAG_YPOSITION 287
#define TIFFTAG_FREEOFFSETS 288
#define TIFFTAG_FREEBYTECOUNTS 289
#define TIFFTAG_GRAYRESPONSEUNIT 290
#define TIFFTAG_GRAYRESPONSECURVE 291
#define TIFFTAG_GROUP3OPTIONS 292
#define TIFFTAG_GROUP4OPTIONS 293
#define TIFFTAG_RESOLUTIONUNIT 296
#define TIFFTAG_PAGENUMBER 297
#define TIFFTAG_COLORRESPONSEUNIT 300
#define TIFFTAG_TRANSFERFUNCTION 301
#define TIFFTAG_SOFTWARE 305
#define TIFFTAG_DATETIME 306
#define TIFFTAG_ARTIST 315
#define TIFFTAG_HOSTCOMPUTER 316
#define TIFFTAG_PREDICTOR 317
#define TIFFTAG_WHITEPOINT 318
#define TIFFTAG_PRIMARYCHROMATICITIES 319
#define TIFFTAG_COLORMAP 320
#define TIFFTAG_HALFTONEHINTS 321
#define TIFFTAG_TILEWIDTH 322
#define TIFFTAG_TILELENGTH 323
#define TIFFTAG_TILEOFFSETS 324
#define TIFFTAG_TILEBYTECOUNTS 325
#define TIFFTAG_BADFAXLINES 326
#define TIFFTAG_CLEANFAXDATA 327
#define TIFFTAG_CONSECUTIVEBADFAXLINES 328
#define TIFFTAG_INKSET 332
#define TIFFTAG_INKNAMES 333
#define TIFFTAG_DOTRANGE 336
#define TIFFTAG_TARGETPRINTER 337
#define TIFFTAG_EXTRASAMPLES 338
#define TIFFTAG_SAMPLEFORMAT 339
#define TIFFTAG_JPEGPROC 512
#define TIFFTAG_JPEGINTERCHANGEFORMAT 513
#define TIFFTAG_JPEGINTERCHANGEFORMATLENGTH 514
#define TIFFTAG_JPEGRESTARTINTERVAL 515
#define TIFFTAG_JPEGQTABLES 519
#define TIFFTAG_JPEGDCTABLES 520
#define TIFFTAG_JPEGACTABLES 521
#define TIFFTAG_YCBCRCOEFFICIENTS 529
#define TIFFTAG_YCBCRSUBSAMPLING 530
#define TIFFTAG_YCBCRPOSITIONING 531
#define TIFFTAG_REFERENCEBLACKWHITE 532
#define TIFFTAG_MATTEING 32995
#define TIFFTAG_DATATYPE 32996
#define TIFFTAG_IMAGEDEPTH 32997
#define TIFFTAG_TILEDEPTH 32998

/* Customary short names for the same tags. */
#define TIFFTAG_OSUBFILETYPE TIFFTAG_OLDSUBFILETYPE
#define TIFFTAG_PHOTOMETRIC TIFFTAG_PHOTOMETRICINTERPRETATION
#define TIFFTAG_PLANARCONFIG TIFFTAG_PLANARCONFIGURATION

/* ---- Tag values ---------------------------------------------------------- */

#define FILETYPE_REDUCEDIMAGE 0x1
#define FILETYPE_PAGE 0x2
#define FILETYPE_MASK 0x4
#define OFILETYPE_IMAGE 1
#define OFILETYPE_REDUCEDIMAGE 2
#define OFILETYPE_PAGE 3

#define COMPRESSION_NONE 1
#define COMPRESSION_CCITTRLE 2
#define COMPRESSION_CCITTFAX3 3
#define COMPRESSION_CCITTFAX4 4
#define COMPRESSION_LZW 5
#define COMPRESSION_JPEG 6
#define COMPRESSION_NEXT 32766
#define COMPRESSION_CCITTRLEW 32771
#define COMPRESSION_PACKBITS 32773
#define COMPRESSION_THUNDERSCAN 32809

#define PHOTOMETRIC_MINISWHITE 0
#define PHOTOMETRIC_MINISBLACK 1
#define PHOTOMETRIC_RGB 2
#define PHOTOMETRIC_PALETTE 3
#define PHOTOMETRIC_MASK 4
#define PHOTOMETRIC_SEPARATED 5
#define PHOTOMETRIC_YCBCR 6
#define PHOTOMETRIC_CIELAB 8

#define THRESHHOLD_BILEVEL 1
#define THRESHHOLD_HALFTONE 2
#define THRESHHOLD_ERRORDIFFUSE 3

#define FILLORDER_MSB2LSB 1
#define FILLORDER_LSB2MSB 2

#define ORIENTATION_TOPLEFT 1
#define ORIENTATION_TOPRIGHT 2
#define ORIENTATION_BOTRIGHT 3
#define ORIENTATION_BOTLEFT 4
#define ORIENTATION_LEFTTOP 5
#define ORIENTATION_RIGHTTOP 6
#define ORIENTATION_RIGHTBOT 7
#define ORIENTATION_LEFTBOT 8

#define PLANARCONFIG_CONTIG 1
#define PLANARCONFIG_SEPARATE 2

#define GROUP3OPT_2DENCODING 0x1
#define GROUP3OPT_UNCOMPRESSED 0x2
#define GROUP3OPT_FILLBITS 0x4
#define GROUP4OPT_UNCOMPRESSED 0x2

#define RESUNIT_NONE 1
#define RESUNIT_INCH 2
#define RESUNIT_CENTIMETER 3

#define CLEANFAXDATA_CLEAN 0
#define CLEANFAXDATA_REGENERATED 1
#define CLEANFAXDATA_UNCLEAN 2

#define PREDICTOR_NONE 1
#define PREDICTOR_HORIZONTAL 2

#define INKSET_CMYK 1

#define EXTRASAMPLE_UNSPECIFIED 0
#define EXTRASAMPLE_ASSOCALPHA 1

#define SAMPLEFORMAT_UINT 1
#define SAMPLEFORMAT_INT 2
#define SAMPLEFORMAT_IEEEFP 3
#define SAMPLEFORMAT_VOID 4

#define JPEGPROC_BASELINE 1
#define JPEGPROC_LOSSLESS 14

#define YCBCRPOSITION_CENTERED 1
#define YCBCRPOSITION_COSITED 2

/* Flags of TIFFPrintDirectory. */
#define TIFFPRINT_NONE 0x0
#define TIFFPRINT_STRIPS 0x1
#define TIFFPRINT_TRANSFER 0x2
#define TIFFPRINT_COLORMAP 0x4
#define TIFFPRINT_JPEGQTABLES 0x100
#define TIFFPRINT_JPEGHTABLES 0x200

/* ---- Opening, closing and queries --------------------------------------- */

QUELVA_API TIFF* TIFFOpen(const char* name, const char* mode);
QUELVA_API TIFF* TIFFFdOpen(int fd, const char* name, const char* mode);
QUELVA_API int _TIFFgetMode(const char* mode, const char* module);
QUELVA_API void TIFFClose(TIFF* tif);
QUELVA_API int TIFFFlush(TIFF* tif);
QUELVA_API int TIFFFlushData(TIFF* tif);
QUELVA_API const char* TIFFFileName(TIFF* tif);
QUELVA_API int TIFFFileno(TIFF* tif);
QUELVA_API int TIFFGetMode(TIFF* tif);
QUELVA_API int TIFFIsTiled(TIFF* tif);
QUELVA_API int32_t TIFFCurrentRow(TIFF* tif);
QUELVA_API int TIFFCurrentDirectory(TIFF* tif);
QUELVA_API int32_t TIFFCurrentStrip(TIFF* tif);
QUELVA_API int32_t TIFFCurrentTile(TIFF* tif);
QUELVA_API uint32_t TIFFScanlineSize(TIFF* tif);
/* The library's version banner; its first line is "QUELVA, Version 3.2 BETA". */
QUELVA_API const char* TIFFGetVersion(void);

/* ---- Memory --------------------------------------------------------------- */

QUELVA_API void* _TIFFmalloc(uint32_t size);
QUELVA_API void _TIFFfree(void* p);
QUELVA_API void* _TIFFrealloc(void* p, uint32_t size);

/* ---- Reporting ------------------------------------------------------------ */

QUELVA_API void TIFFError(const char* module, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
QUELVA_API void TIFFWarning(const char* module, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
QUELVA_API TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler);
QUELVA_API TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler);

/* ---- Byte swapping and bit order ----------------------------------------- */

QUELVA_API void TIFFSwabShort(uint16_t* wp);
QUELVA_API void TIFFSwabLong(uint32_t* lp);
QUELVA_API void TIFFSwabArrayOfShort(uint16_t* wp, uint32_t n);
QUELVA_API void TIFFSwabArrayOfLong(uint32_t* lp, uint32_t n);
QUELVA_API const unsigned char* TIFFGetBitRevTable(int reversed);
QUELVA_API void TIFFReverseBits(unsigned char* cp, uint32_t n);

/* ---- Fields and directories ---------------------------------------------- */

QUELVA_API const TIFFFieldInfo* TIFFFindFieldInfo(uint16_t tag, TIFFDataType type);
QUELVA_API const TIFFFieldInfo* TIFFFieldWithTag(uint16_t tag);
QUELVA_API int TIFFDefaultDirectory(TIFF* tif);
QUELVA_API void TIFFFreeDirectory(TIFF* tif);
QUELVA_API int TIFFSetField(TIFF* tif, uint32_t tag, ...);
QUELVA_API int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap);
QUELVA_API int TIFFGetField(TIFF* tif, uint32_t tag, ...);
QUELVA_API int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap);
QUELVA_API void _TIFFgetfield(TIFFDirectory* td, uint32_t tag, ...);
QUELVA_API int TIFFSetDirectory(TIFF* tif, int dirn);
QUELVA_API int TIFFLastDirectory(TIFF* tif);
QUELVA_API int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...);
QUELVA_API int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap);
QUELVA_API int TIFFReadDirectory(TIFF* tif);
QUELVA_API int TIFFWriteDirectory(TIFF* tif);
QUELVA_API void TIFFPrintDirectory(TIFF* tif, FILE* fd, long flags);

/* ---- Strip and tile geometry --------------------------------------------- */

QUELVA_API uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample);
QUELVA_API uint32_t TIFFNumberOfStrips(TIFF* tif);
QUELVA_API uint32_t TIFFVStripSize(TIFF* tif, uint32_t nrows);
QUELVA_API uint32_t TIFFStripSize(TIFF* tif);
QUELVA_API uint32_t TIFFComputeTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
QUELVA_API int TIFFCheckTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
QUELVA_API uint32_t TIFFNumberOfTiles(TIFF* tif);
QUELVA_API uint32_t TIFFTileRowSize(TIFF* tif);
QUELVA_API uint32_t TIFFVTileSize(TIFF* tif, uint32_t nrows);
QUELVA_API uint32_t TIFFTileSize(TIFF* tif);

/* ---- Reading image data --------------------------------------------------- */

QUELVA_API int TIFFReadScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample);
QUELVA_API int32_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size);
QUELVA_API int32_t TIFFReadRawStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size);
QUELVA_API int32_t TIFFReadTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
QUELVA_API int32_t TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, int32_t size);
QUELVA_API int32_t TIFFReadRawTile(TIFF* tif, uint32_t tile, void* buf, int32_t size);
QUELVA_API int TIFFReadBufferSetup(TIFF* tif, void* buf, uint32_t size);

/* ---- Writing image data --------------------------------------------------- */

QUELVA_API int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample);
QUELVA_API int32_t TIFFWriteEncodedStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc);
QUELVA_API int32_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc);
QUELVA_API int32_t TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
QUELVA_API int32_t TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, int32_t cc);
QUELVA_API int32_t TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, int32_t cc);
QUELVA_API int TIFFFlushData1(TIFF* tif);
QUELVA_API void TIFFSetWriteOffset(TIFF* tif, uint32_t off);

/* ---- Codecs --------------------------------------------------------------- */

QUELVA_API int TIFFSetCompressionScheme(TIFF* tif, uint16_t scheme);
QUELVA_API int TIFFNoRowDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
QUELVA_API int TIFFNoStripDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
QUELVA_API int TIFFNoTileDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
QUELVA_API int TIFFNoRowEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
QUELVA_API int TIFFNoStripEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
QUELVA_API int TIFFNoTileEncode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);

QUELVA_API int TIFFInitDumpMode(TIFF* tif);
QUELVA_API int TIFFInitPackBits(TIFF* tif);
QUELVA_API int TIFFInitLZW(TIFF* tif);
QUELVA_API int TIFFInitCCITTFax3(TIFF* tif);
QUELVA_API int TIFFInitCCITTFax4(TIFF* tif);
QUELVA_API int TIFFInitCCITTRLE(TIFF* tif);
QUELVA_API int TIFFInitCCITTRLEW(TIFF* tif);
QUELVA_API int TIFFInitThunderScan(TIFF* tif);
QUELVA_API int TIFFInitNeXT(TIFF* tif);
QUELVA_API int TIFFInitJPEG(TIFF* tif);

QUELVA_API int Fax3Decode2DRow(TIFF* tif, unsigned char* buf, int width);
QUELVA_API void Fax3PutBits(TIFF* tif, unsigned int bits, unsigned int length);
QUELVA_API void Fax3PutEOL(TIFF* tif);
QUELVA_API int Fax3Encode2DRow(TIFF* tif, unsigned char* row, unsigned char* refrow, int width);

/* ---- In-memory files ------------------------------------------------------ */

/* Opens `size` bytes at `data` as a file for reading, as TIFFOpen does with
   mode "r"; `name` (null: "memory") names the file in messages. The bytes
   stay the caller's: they must stay alive and unchanged until TIFFClose, and
   the library never writes into them. Reads past the end of the bytes come
   back short. Returns null after a message when the bytes are not a readable
   file. */
QUELVA_API TIFF* TIFFMemoryOpen(const char* name, const void* data, uint32_t size);

/* Creates an empty file in memory for writing, as TIFFOpen does with mode "w";
   `name` (null: "memory") names it in messages. The library owns the growing
   buffer while the handle is open and keeps *data and *size describing the
   bytes written so far (the block may move with every write, so read it only
   between calls, e.g. after TIFFWriteDirectory or TIFFFlush, and never write
   into it or release it). TIFFClose leaves the final bytes in *data and *size
   and hands the block to the caller, who releases it with _TIFFfree. A seek
   past the end followed by a write fills the gap with zeros; the file can
   grow to 4 GiB - 1 bytes. Returns null after a message (with *data null and
   *size 0, nothing to release) when the file cannot be created; `data` and
   `size` must stay valid until TIFFClose. */
QUELVA_API TIFF* TIFFMemoryCreate(const char* name, void** data, uint32_t* size);

/* ---- Whole images --------------------------------------------------------- */

/* Packed pixels of a TIFFReadRGBAImage raster: red in bits 0-7, green 8-15,
   blue 16-23, bits 24-31 zero; row 0 of the raster is the bottom row. */
#define TIFFGetR(abgr) ((abgr)&0xff)
#define TIFFGetG(abgr) (((abgr) >> 8) & 0xff)
#define TIFFGetB(abgr) (((abgr) >> 16) & 0xff)

QUELVA_API int TIFFReadRGBAImage(TIFF* tif, uint32_t rwidth, uint32_t rheight, uint32_t* raster, int stop);

#ifdef __cplusplus
}
#endif

#endif /* QUELVA_H */
