// Shared parts of the quelva command-line tool.
#pragma once

#include "quelva.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

inline constexpr int kOk = 0;
inline constexpr int kBadFile = 1;
inline constexpr int kUsage = 2;

// An open handle, closed when it goes out of scope.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Prints a command's help text to standard error and returns kUsage.
int usage(const char* text);

// Reports "quelva: MESSAGE." on standard error, as the library's own handlers do.
void report(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// True for "--help" or "-h" among the arguments, after printing the
// command's help text on standard output.
bool helpShown(const std::vector<std::string>& args, const char* text);

// An output file written under a temporary name in the destination's
// directory and renamed into place by commit(); removed if never committed.
class PendingOutput {
public:
    explicit PendingOutput(std::string destination);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    bool ok() const { return !temp_.empty(); }
    const std::string& path() const { return temp_; }
    // The temporary file opened as a new TIFF file that bears the
    // destination's name, so that messages about it name the file asked for.
    TIFF* openTiff() const;
    bool commit();

private:
    std::string destination_;
    std::string temp_;
    bool committed_ = false;
};

// Progress on standard error for long multi-page work, only when it is a terminal.
class Progress {
public:
    Progress(const char* what, uint32_t total);
    ~Progress();
    void step(uint32_t done);

private:
    const char* what_;
    uint32_t total_;
    bool shown_;
};

// Parses a page list such as "1,3-5" (pages counted from 1) into 0-based
// indices, in the order given; false on a malformed list.
bool parsePageList(const std::string& text, std::vector<uint32_t>& pages);

// Parses a whole unsigned decimal number; false on anything else.
bool parseNumber(const std::string& text, uint32_t& value);

// The subcommands.
int runInfo(const std::vector<std::string>& args);
int runDump(const std::vector<std::string>& args);
int runCopy(const std::vector<std::string>& args);
int runSplit(const std::vector<std::string>& args);
int runToPng(const std::vector<std::string>& args);
int runFromPnm(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);

// ---- Image transfer shared by copy, split, from-pnm and demo ----------------

// How pages are written.
struct Encoding {
    bool compressionGiven = false;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t group3Options = 0;
    bool group3OptionsGiven = false;
    uint16_t predictor = 0;      // 0 = keep the source's
    uint32_t rowsPerStrip = 0;   // 0 = keep or choose
    uint32_t tileWidth = 0, tileLength = 0; // 0 = strips
    uint16_t fillOrder = 0;      // 0 = keep the source's
};

// Parses "--compression NAME" values: none, lzw, packbits, g3, g3-2d, g4.
bool parseCompression(const std::string& name, Encoding& encoding);

// Copies the current directory of `in` (fields and image) to `out` as a new
// directory, re-encoded as `encoding` says. False after reporting.
bool copyPage(TIFF* in, TIFF* out, const Encoding& encoding);

// A decoded page held in memory: one buffer of rows per plane. Subsampled
// YCbCr (contiguous, hs x vs other than 1 x 1) is held as the library stores
// it: rows of blocks, each block covering hs x vs pixels with hs * vs luma
// samples followed by Cb and Cr, so one stored row covers vs image rows.
struct Image {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, spp = 1, planar = PLANARCONFIG_CONTIG;
    uint16_t hs = 1, vs = 1; // YCbCr subsampling; 1 x 1 for every other image
    uint32_t rowBytes = 0; // bytes of one stored row of one plane
    std::vector<std::vector<uint8_t>> planes;
};

// Writes `image` as the current directory of `out` (fields other than the
// image structure must already be set) and writes the directory.
bool writeImage(TIFF* out, const Image& image, const Encoding& encoding);

} // namespace cli
