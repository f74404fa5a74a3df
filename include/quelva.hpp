// QUELVA for C++20: a thin, header-only layer over the C interface of quelva.h.
//
//     quelva::File file = quelva::File::open("in.tif");
//     for (quelva::File& page : file.directories()) {
//         std::vector<std::byte> pixels = page.readImage();
//         ...
//     }
//
// - quelva::File owns one open handle and closes it when destroyed; it can be
//   moved, not copied. It opens a path (File::open), a read-only span of bytes
//   (File::openMemory, the bytes must outlive the File) or a new file in memory
//   (File::createMemory, its bytes are File::bytes()).
// - Fields: typed accessors; std::optional where a directory may lack the field
//   and the library has no default for it.
// - Data: a strip, a tile or the whole image into a caller's span or a returned
//   vector, the RGBA raster, and writeImage() to write a page from a span.
// - Failures throw quelva::Error, carrying the messages that the library
//   reported on the calling thread during the failing call. The layer throws
//   only from its own inline code; nothing is thrown through the library.
//
// Messages. The library's error and warning handlers are process-wide. The
// first File opened installs (once, thread-safely) a pair of handlers that
// record every message into a buffer of the reporting thread, so two threads
// working on two files each see their own messages; nothing is printed. A
// program that installs its own handlers with TIFFSetErrorHandler or
// TIFFSetWarningHandler after that keeps them: the library then reports to
// them alone, and quelva::Error carries only the name of the failed operation.
// Handlers installed before the first File are replaced. Call
// installMessageHandlers() early, before other threads use the C interface
// directly, when the order matters.
//
// Memory. Buffers that the layer sizes from values in a file (strips, tiles,
// whole images, the RGBA raster) are refused above File::memoryLimit()
// (1 GiB by default), so a small hostile file cannot make it allocate without
// bound; setMemoryLimit() changes the limit per File.
#ifndef QUELVA_HPP
#define QUELVA_HPP

#include "quelva.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quelva {

// ---- Messages and errors --------------------------------------------------------

enum class Severity { Error, Warning };

struct Message {
    Severity severity = Severity::Error;
    std::string module; // empty when the library gave none
    std::string text;   // the expanded message, without the default handler's ".\n"

    // "module: text", or the text alone without a module.
    std::string str() const { return module.empty() ? text : module + ": " + text; }
};

// A failed operation of the layer. what() is the failing call's error messages,
// one "module: text" per line, or "<operation> failed" when none was recorded.
class Error : public std::runtime_error {
public:
    Error(std::string operation, std::vector<Message> messages)
        : std::runtime_error(describe(operation, messages)),
          details_(std::make_shared<const Details>(Details{std::move(operation), std::move(messages)})) {}

    // The library function (or layer operation) that failed, e.g. "TIFFOpen".
    const std::string& operation() const noexcept { return details_->operation; }
    // The errors reported on this thread during the failing call, oldest first.
    const std::vector<Message>& messages() const noexcept { return details_->messages; }

private:
    struct Details {
        std::string operation;
        std::vector<Message> messages;
    };
    static std::string describe(const std::string& operation, const std::vector<Message>& messages) {
        std::string s;
        for (const Message& m : messages) {
            if (!s.empty())
                s += '\n';
            s += m.str();
        }
        return s.empty() ? operation + " failed" : s;
    }
    std::shared_ptr<const Details> details_; // shared: copying an exception must not throw
};

namespace detail {

// At most this many messages are kept per call; older ones are dropped, so a
// long run of warnings (or direct C calls that never clear the buffer) cannot
// grow it without bound.
inline constexpr std::size_t kMaxMessages = 16;

inline thread_local std::vector<Message> messageLog;

// Format checks of the va_list routines below (undefined again at the end).
#if defined(__GNUC__)
#define QUELVA_HPP_VPRINTF(n) __attribute__((format(printf, n, 0)))
#else
#define QUELVA_HPP_VPRINTF(n)
#endif

QUELVA_HPP_VPRINTF(3)
inline void record(Severity severity, const char* module, const char* fmt, va_list ap) noexcept {
    try {
        va_list measure;
        va_copy(measure, ap);
        const int length = std::vsnprintf(nullptr, 0, fmt, measure);
        va_end(measure);
        if (length < 0)
            return;
        std::string text(static_cast<std::size_t>(length), '\0');
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
        std::vector<Message>& log = messageLog;
        if (log.size() >= kMaxMessages)
            log.erase(log.begin());
        log.push_back(Message{severity, module ? module : "", std::move(text)});
    } catch (...) {
        // Out of memory while recording: the message is lost, the library goes on.
    }
}

QUELVA_HPP_VPRINTF(2)
inline void errorHandler(const char* module, const char* fmt, va_list ap) noexcept {
    record(Severity::Error, module, fmt, ap);
}
QUELVA_HPP_VPRINTF(2)
inline void warningHandler(const char* module, const char* fmt, va_list ap) noexcept {
    record(Severity::Warning, module, fmt, ap);
}

// Starts one call of the layer: its messages are the ones recorded from here on.
inline void beginCall() noexcept { messageLog.clear(); }

inline std::vector<Message> recordedErrors() {
    std::vector<Message> errors;
    for (const Message& m : messageLog)
        if (m.severity == Severity::Error)
            errors.push_back(m);
    return errors;
}

[[noreturn]] inline void fail(const char* operation) { throw Error(operation, recordedErrors()); }

[[noreturn]] inline void failWith(const char* operation, const std::string& module, std::string text) {
    throw Error(operation, {Message{Severity::Error, module, std::move(text)}});
}

// a * b, false when the product does not fit in std::size_t.
constexpr bool mulSize(std::size_t a, std::size_t b, std::size_t& out) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return false;
    out = a * b;
    return true;
}

inline std::span<std::byte> asWritable(std::vector<std::byte>& v) { return {v.data(), v.size()}; }

} // namespace detail

// Installs the per-thread recording handlers (see "Messages" above). Runs once;
// later calls do nothing. Every File opener calls it.
inline void installMessageHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(&detail::errorHandler);
        TIFFSetWarningHandler(&detail::warningHandler);
    });
}

// Errors and warnings of the most recent call of the layer on this thread,
// oldest first (also after a call that succeeded, e.g. its warnings).
inline std::vector<Message> lastMessages() { return detail::messageLog; }

// ---- Field values ------------------------------------------------------------------

enum class Compression : uint16_t {
    None = COMPRESSION_NONE,
    CCITTRLE = COMPRESSION_CCITTRLE,
    CCITTFax3 = COMPRESSION_CCITTFAX3,
    CCITTFax4 = COMPRESSION_CCITTFAX4,
    LZW = COMPRESSION_LZW,
    JPEG = COMPRESSION_JPEG,
    NeXT = COMPRESSION_NEXT,
    CCITTRLEW = COMPRESSION_CCITTRLEW,
    PackBits = COMPRESSION_PACKBITS,
    ThunderScan = COMPRESSION_THUNDERSCAN,
};

enum class Photometric : uint16_t {
    MinIsWhite = PHOTOMETRIC_MINISWHITE,
    MinIsBlack = PHOTOMETRIC_MINISBLACK,
    RGB = PHOTOMETRIC_RGB,
    Palette = PHOTOMETRIC_PALETTE,
    Mask = PHOTOMETRIC_MASK,
    Separated = PHOTOMETRIC_SEPARATED,
    YCbCr = PHOTOMETRIC_YCBCR,
    CIELab = PHOTOMETRIC_CIELAB,
};

enum class PlanarConfig : uint16_t { Contig = PLANARCONFIG_CONTIG, Separate = PLANARCONFIG_SEPARATE };
enum class FillOrder : uint16_t { MSB2LSB = FILLORDER_MSB2LSB, LSB2MSB = FILLORDER_LSB2MSB };
enum class Predictor : uint16_t { None = PREDICTOR_NONE, Horizontal = PREDICTOR_HORIZONTAL };
enum class ResolutionUnit : uint16_t { None = RESUNIT_NONE, Inch = RESUNIT_INCH, Centimeter = RESUNIT_CENTIMETER };

struct Resolution {
    float x = 0;
    float y = 0;
    ResolutionUnit unit = ResolutionUnit::Inch;
};

struct TileSize {
    uint32_t width = 0;
    uint32_t length = 0;
    uint32_t depth = 1;
};

// The RGBA raster of TIFFReadRGBAImage: pixels packed red in bits 0-7, green
// 8-15, blue 16-23, bits 24-31 zero; `pixels` holds the bottom row first.
struct RGBAImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;

    // Row y (below height) counted from the top of the picture.
    std::span<const uint32_t> row(uint32_t y) const {
        return {pixels.data() + static_cast<std::size_t>(height - 1 - y) * width, width};
    }
    // Three bytes (red, green, blue) per pixel, the top row first.
    std::vector<std::byte> rgb() const {
        std::vector<std::byte> out(pixels.size() * 3);
        std::byte* o = out.data();
        for (uint32_t y = 0; y < height; ++y)
            for (const uint32_t p : row(y)) {
                *o++ = static_cast<std::byte>(TIFFGetR(p));
                *o++ = static_cast<std::byte>(TIFFGetG(p));
                *o++ = static_cast<std::byte>(TIFFGetB(p));
            }
        return out;
    }
};

// The pixels handed to File::writeImage: `height` rows of ceil(width x bits x
// samples / 8) bytes, samples interleaved (Contig), or one such block per
// sample, each of rows of ceil(width x bits / 8) bytes (Separate). 16-bit
// samples are in the machine's byte order. This is also the layout that
// File::readImage returns.
struct ImageLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samplesPerPixel = 1;
    uint16_t bitsPerSample = 8;
    Photometric photometric = Photometric::MinIsBlack;
    PlanarConfig planar = PlanarConfig::Contig;
    // Palette images only: 3 x 2^bitsPerSample entries, the red ones, then the
    // green ones, then the blue ones.
    std::span<const uint16_t> colormap{};
};

struct WriteOptions {
    Compression compression = Compression::None;
    Predictor predictor = Predictor::None; // with LZW
    uint32_t rowsPerStrip = 0;             // 0: strips of about 8 KiB
    uint32_t tileWidth = 0;                // both non-zero (multiples of 16): a tiled image
    uint32_t tileLength = 0;
    FillOrder fillOrder = FillOrder::MSB2LSB;
};

class File;

// Walks the directories of a file: `for (File& page : file.directories())`.
// Starting the walk goes to the first directory; each step reads the next one
// and throws quelva::Error when it cannot be read.
class DirectoryIterator {
public:
    using value_type = File;
    using difference_type = std::ptrdiff_t;
    using reference = File&;

    DirectoryIterator() = default;
    explicit DirectoryIterator(File* file) : file_(file) {}
    File& operator*() const { return *file_; }
    DirectoryIterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return file_ == nullptr; }

private:
    File* file_ = nullptr;
};

class DirectoryRange {
public:
    explicit DirectoryRange(File& file) : file_(&file) {}
    DirectoryIterator begin() const;
    std::default_sentinel_t end() const { return {}; }

private:
    File* file_;
};

// ---- The file ------------------------------------------------------------------------

class File {
public:
    static constexpr std::size_t kDefaultMemoryLimit = std::size_t{1} << 30;

    // Opens a path with a mode of TIFFOpen ("r", "r+", "w", "a").
    static File open(const std::filesystem::path& path, const char* mode = "r") {
        installMessageHandlers();
        detail::beginCall();
        TIFF* tif = TIFFOpen(path.string().c_str(), mode);
        if (!tif)
            detail::fail("TIFFOpen");
        return File(tif, nullptr);
    }

    // Opens bytes for reading; they must stay alive and unchanged while the
    // File is open. `name` names the file in messages.
    static File openMemory(std::span<const std::byte> bytes, const std::string& name = "memory") {
        installMessageHandlers();
        detail::beginCall();
        if (bytes.size() > std::numeric_limits<uint32_t>::max())
            detail::failWith("TIFFMemoryOpen", name, "Memory file of " + std::to_string(bytes.size()) +
                                                         " bytes is larger than 4 GiB - 1");
        TIFF* tif = TIFFMemoryOpen(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (!tif)
            detail::fail("TIFFMemoryOpen");
        return File(tif, nullptr);
    }
    // The bytes must outlive the File: a temporary vector would not.
    static File openMemory(std::vector<std::byte>&&, const std::string& = "memory") = delete;

    // Creates an empty file in memory for writing; bytes() shows what has been
    // written, and after close() the final file.
    static File createMemory(const std::string& name = "memory") {
        installMessageHandlers();
        detail::beginCall();
        auto memory = std::make_unique<MemoryFile>();
        TIFF* tif = TIFFMemoryCreate(name.c_str(), &memory->data, &memory->size);
        if (!tif)
            detail::fail("TIFFMemoryCreate");
        return File(tif, std::move(memory));
    }

    File() = default; // no file: every operation but bytes() throws
    File(File&& other) noexcept
        : tif_(std::exchange(other.tif_, nullptr)), memory_(std::move(other.memory_)), limit_(other.limit_) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            closeHandle();
            tif_ = std::exchange(other.tif_, nullptr);
            memory_ = std::move(other.memory_);
            limit_ = other.limit_;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { closeHandle(); }

    // Writes what is pending (image data, a directory) and closes the handle.
    // Throws when the pending output could not be written; the handle is
    // closed either way. A memory file keeps its bytes (see bytes()). Closing
    // a File that is not open does nothing.
    void close() {
        if (!tif_)
            return;
        detail::beginCall();
        const bool flushed = TIFFFlush(tif_) != 0;
        // TIFFFlush also returns 0 when there was nothing to write: only a
        // failure reports an error.
        std::vector<Message> errors = detail::recordedErrors();
        closeHandle();
        if (!flushed && !errors.empty())
            throw Error("TIFFFlush", std::move(errors));
    }

    bool isOpen() const noexcept { return tif_ != nullptr; }
    explicit operator bool() const noexcept { return isOpen(); }

    // The C handle, for everything the layer does not cover. It stays owned by
    // the File.
    TIFF* handle() const {
        if (!tif_)
            detail::failWith("quelva::File", "", "File is not open");
        return tif_;
    }

    // The bytes of a file made by createMemory: what has been written so far
    // while it is open (valid until the next write), the whole file after
    // close(). Empty for other files.
    std::span<const std::byte> bytes() const noexcept {
        if (!memory_ || !memory_->data)
            return {};
        return {static_cast<const std::byte*>(memory_->data), memory_->size};
    }

    std::size_t memoryLimit() const noexcept { return limit_; }
    void setMemoryLimit(std::size_t bytes) noexcept { limit_ = bytes; }

    const char* name() const { return TIFFFileName(handle()); }

    // ---- Directories ----

    DirectoryRange directories() { return DirectoryRange(*this); }
    // Index of the current directory, from 0; -1 before one is read or written.
    int directoryIndex() const { return TIFFCurrentDirectory(handle()); }
    bool isLastDirectory() const { return TIFFLastDirectory(handle()) != 0; }
    void setDirectory(int index) {
        TIFF* tif = handle();
        detail::beginCall();
        if (!TIFFSetDirectory(tif, index))
            detail::fail("TIFFSetDirectory");
    }
    // Reads the next directory; false (and nothing changes) after the last.
    bool nextDirectory() {
        TIFF* tif = handle();
        if (TIFFLastDirectory(tif))
            return false;
        detail::beginCall();
        if (!TIFFReadDirectory(tif))
            detail::fail("TIFFReadDirectory");
        return true;
    }

    // ---- Fields of the current directory ----

    // 0 while not set (a directory being written).
    uint32_t width() const { return get<uint32_t>(TIFFTAG_IMAGEWIDTH).value_or(0); }
    uint32_t height() const { return get<uint32_t>(TIFFTAG_IMAGELENGTH).value_or(0); }
    uint32_t depth() const { return get<uint32_t>(TIFFTAG_IMAGEDEPTH).value_or(1); }
    uint16_t samplesPerPixel() const { return defaulted<uint16_t>(TIFFTAG_SAMPLESPERPIXEL); }
    uint16_t bitsPerSample() const { return defaulted<uint16_t>(TIFFTAG_BITSPERSAMPLE); }
    Compression compression() const {
        return static_cast<Compression>(get<uint16_t>(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE));
    }
    std::optional<Photometric> photometric() const {
        const std::optional<uint16_t> v = get<uint16_t>(TIFFTAG_PHOTOMETRIC);
        return v ? std::optional<Photometric>(static_cast<Photometric>(*v)) : std::nullopt;
    }
    PlanarConfig planarConfig() const { return static_cast<PlanarConfig>(defaulted<uint16_t>(TIFFTAG_PLANARCONFIG)); }
    FillOrder fillOrder() const { return static_cast<FillOrder>(defaulted<uint16_t>(TIFFTAG_FILLORDER)); }
    Predictor predictor() const { return static_cast<Predictor>(defaulted<uint16_t>(TIFFTAG_PREDICTOR)); }
    // 0xFFFFFFFF (the default): one strip holds the whole image.
    uint32_t rowsPerStrip() const { return defaulted<uint32_t>(TIFFTAG_ROWSPERSTRIP); }
    bool isTiled() const { return TIFFIsTiled(handle()) != 0; }
    std::optional<TileSize> tileSize() const {
        if (!isTiled())
            return std::nullopt;
        return TileSize{get<uint32_t>(TIFFTAG_TILEWIDTH).value_or(0), get<uint32_t>(TIFFTAG_TILELENGTH).value_or(0),
                        get<uint32_t>(TIFFTAG_TILEDEPTH).value_or(1)};
    }
    // Strips (or tiles) of every plane.
    uint32_t stripCount() const { return countOverPlanes(TIFFNumberOfStrips(handle())); }
    uint32_t tileCount() const { return countOverPlanes(TIFFNumberOfTiles(handle())); }
    // Both resolutions are set.
    std::optional<Resolution> resolution() const {
        const std::optional<float> x = get<float>(TIFFTAG_XRESOLUTION);
        const std::optional<float> y = get<float>(TIFFTAG_YRESOLUTION);
        if (!x || !y)
            return std::nullopt;
        return Resolution{*x, *y, static_cast<ResolutionUnit>(defaulted<uint16_t>(TIFFTAG_RESOLUTIONUNIT))};
    }
    std::optional<std::string> imageDescription() const { return text(TIFFTAG_IMAGEDESCRIPTION); }
    std::optional<std::string> documentName() const { return text(TIFFTAG_DOCUMENTNAME); }
    std::optional<std::string> pageName() const { return text(TIFFTAG_PAGENAME); }
    std::optional<std::string> make() const { return text(TIFFTAG_MAKE); }
    std::optional<std::string> model() const { return text(TIFFTAG_MODEL); }
    std::optional<std::string> software() const { return text(TIFFTAG_SOFTWARE); }
    std::optional<std::string> dateTime() const { return text(TIFFTAG_DATETIME); }
    std::optional<std::string> artist() const { return text(TIFFTAG_ARTIST); }
    std::optional<std::string> hostComputer() const { return text(TIFFTAG_HOSTCOMPUTER); }

    // TIFFSetField with the C argument types (int for 16-bit values, uint32_t
    // for 32-bit ones, double for rationals, const char* for texts).
    template <class... Values>
    void setField(uint32_t tag, Values... values) {
        detail::beginCall();
        set(tag, values...);
    }

    // ---- Reading image data ----

    // Decoded bytes of a strip (the last strip of a plane may be shorter).
    std::size_t stripSize(uint32_t strip) const {
        detail::beginCall();
        return stripSizeOf(strip);
    }
    // Decodes a strip into `out`, which must hold stripSize(strip) bytes;
    // returns that count.
    std::size_t readStrip(uint32_t strip, std::span<std::byte> out) {
        detail::beginCall();
        return readStripInto(strip, out);
    }
    std::vector<std::byte> readStrip(uint32_t strip) {
        detail::beginCall();
        std::vector<std::byte> out = allocate(stripSizeOf(strip), "Strip");
        readStripInto(strip, detail::asWritable(out));
        return out;
    }

    // Decoded bytes of every tile (tiles at the edges are padded to full size).
    std::size_t tileBytes() const {
        detail::beginCall();
        return tileBytesOf();
    }
    // The tile holding pixel (x, y, z) of plane `sample`.
    uint32_t tileAt(uint32_t x, uint32_t y, uint32_t z = 0, uint16_t sample = 0) const {
        return TIFFComputeTile(handle(), x, y, z, sample);
    }
    // Decodes a tile into `out`, which must hold tileBytes() bytes;
    // returns that count.
    std::size_t readTile(uint32_t tile, std::span<std::byte> out) {
        detail::beginCall();
        return readTileInto(tile, out);
    }
    std::vector<std::byte> readTile(uint32_t tile) {
        detail::beginCall();
        std::vector<std::byte> out = allocate(tileBytesOf(), "Tile");
        readTileInto(tile, detail::asWritable(out));
        return out;
    }

    // Bytes of readImage, in the layout of ImageLayout (for a stripped image of
    // subsampled YCbCr samples: its strips as decoded, one after another).
    std::size_t imageSize() const {
        detail::beginCall();
        return imageSizeOf();
    }
    // Reads the whole image of the current directory into `out`, which must
    // hold imageSize() bytes.
    void readImage(std::span<std::byte> out) {
        detail::beginCall();
        readImageInto(out);
    }
    std::vector<std::byte> readImage() {
        detail::beginCall();
        std::vector<std::byte> out = allocate(imageSizeOf(), "Image");
        readImageInto(detail::asWritable(out));
        return out;
    }

    // The image as packed RGB pixels (TIFFReadRGBAImage). With stopOnError,
    // a strip or tile that cannot be read fails the call (the library itself
    // returns what it converted up to there); without it, such strips or tiles
    // are skipped and their messages are left in lastMessages().
    RGBAImage readRGBA(bool stopOnError = true) {
        TIFF* tif = handle();
        detail::beginCall();
        RGBAImage image{width(), height(), {}};
        std::size_t pixels = 0;
        std::size_t bytes = 0;
        if (!detail::mulSize(image.width, image.height, pixels) ||
            !detail::mulSize(pixels, sizeof(uint32_t), bytes))
            failTooLarge("RGBA raster");
        if (bytes > limit_)
            failTooLarge("RGBA raster", bytes);
        image.pixels.resize(pixels);
        // The one error the reader reports and goes on after: a missing
        // photometric interpretation, for which it assumes one.
        const std::size_t tolerated = photometric() ? 0 : 1;
        if (pixels != 0 && !TIFFReadRGBAImage(tif, image.width, image.height, image.pixels.data(), stopOnError))
            detail::fail("TIFFReadRGBAImage");
        if (stopOnError && detail::recordedErrors().size() > tolerated)
            detail::fail("TIFFReadRGBAImage");
        return image;
    }

    // ---- Writing ----

    // Bytes of an image in the layout of ImageLayout; throws when they do not
    // fit in memory.
    static std::size_t imageSize(const ImageLayout& layout) {
        const std::size_t planes = layout.planar == PlanarConfig::Separate ? layout.samplesPerPixel : 1;
        std::size_t size = 0;
        if (!detail::mulSize(layoutRowBytes(layout), layout.height, size) || !detail::mulSize(size, planes, size))
            detail::failWith("quelva::File::imageSize", "", "Image too large for memory");
        return size;
    }

    // Writes one image (page) from `pixels` (see ImageLayout) with the given
    // options, and writes its directory; the next call writes the next page.
    // Fields set with setField before the call are written with it. On failure
    // the file holds what was written until then.
    void writeImage(const ImageLayout& layout, std::span<const std::byte> pixels, const WriteOptions& options = {}) {
        TIFF* tif = handle();
        detail::beginCall();
        // Refused before any field of a directory being read is touched.
        if ((TIFFGetMode(tif) & O_ACCMODE) == O_RDONLY)
            detail::failWith("quelva::File::writeImage", name(), "File not open for writing");
        const std::size_t expected = imageSize(layout);
        if (pixels.size() != expected)
            detail::failWith("quelva::File::writeImage", name(),
                             "Pixel data of " + std::to_string(pixels.size()) + " bytes given, the image needs " +
                                 std::to_string(expected));
        setImageFields(layout, options);
        if (options.tileWidth != 0 && options.tileLength != 0)
            writeTiles(layout, pixels);
        else
            writeStrips(layout, pixels);
        if (!TIFFWriteDirectory(tif))
            detail::fail("TIFFWriteDirectory");
    }

private:
    // The buffer of a file made by createMemory. The library keeps `data` and
    // `size` current through their addresses, so they live on the heap and
    // stay put when the File moves; TIFFClose hands the block over.
    struct MemoryFile {
        void* data = nullptr;
        uint32_t size = 0;
        MemoryFile() = default;
        MemoryFile(const MemoryFile&) = delete;
        MemoryFile& operator=(const MemoryFile&) = delete;
        ~MemoryFile() { _TIFFfree(data); }
    };

    File(TIFF* tif, std::unique_ptr<MemoryFile> memory) : tif_(tif), memory_(std::move(memory)) {}

    void closeHandle() noexcept {
        if (tif_)
            TIFFClose(std::exchange(tif_, nullptr));
    }

    template <class T>
    std::optional<T> get(uint32_t tag) const {
        T value{};
        if (TIFFGetField(handle(), tag, &value))
            return value;
        return std::nullopt;
    }
    template <class T>
    T defaulted(uint32_t tag) const {
        T value{};
        TIFFGetFieldDefaulted(handle(), tag, &value);
        return value;
    }
    std::optional<std::string> text(uint32_t tag) const {
        const std::optional<char*> v = get<char*>(tag);
        return v && *v ? std::optional<std::string>(*v) : std::nullopt;
    }

    template <class... Values>
    void set(uint32_t tag, Values... values) {
        if (!TIFFSetField(handle(), tag, values...))
            detail::fail("TIFFSetField");
    }

    // ---- Strips, tiles and whole images, within one call ----

    std::size_t stripSizeOf(uint32_t strip) const {
        TIFF* tif = handle();
        if (isTiled())
            detail::failWith("TIFFReadEncodedStrip", name(), "Can not read strips from a tiled image");
        const uint32_t count = stripCount();
        if (strip >= count)
            detail::failWith("TIFFReadEncodedStrip", name(),
                             "Strip " + std::to_string(strip) + " out of range, max " + std::to_string(count));
        // The last strip of each plane holds what remains of the image.
        const uint32_t perPlane = TIFFNumberOfStrips(tif);
        const uint32_t rps = rowsPerStrip();
        const uint64_t first = uint64_t{strip % perPlane} * rps;
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(rps, height() - first));
        return sizeOrFail(TIFFVStripSize(tif, rows), "TIFFVStripSize");
    }

    std::size_t readStripInto(uint32_t strip, std::span<std::byte> out) {
        const std::size_t n = stripSizeOf(strip);
        requireRoom(out, n, "strip " + std::to_string(strip));
        checkDecoded(TIFFReadEncodedStrip(handle(), strip, out.data(), static_cast<int32_t>(n)), n,
                     "TIFFReadEncodedStrip");
        return n;
    }

    std::size_t tileBytesOf() const {
        if (!isTiled())
            detail::failWith("TIFFReadEncodedTile", name(), "Can not read tiles from a stripped image");
        return sizeOrFail(TIFFTileSize(handle()), "TIFFTileSize");
    }

    std::size_t readTileInto(uint32_t tile, std::span<std::byte> out) {
        const std::size_t n = tileBytesOf();
        requireRoom(out, n, "tile " + std::to_string(tile));
        checkDecoded(TIFFReadEncodedTile(handle(), tile, out.data(), static_cast<int32_t>(n)), n,
                     "TIFFReadEncodedTile");
        return n;
    }

    std::size_t imageSizeOf() const {
        if (isTiled())
            return tiledImageSize();
        const uint32_t perPlane = TIFFNumberOfStrips(handle());
        if (perPlane == 0)
            return 0;
        // Every strip of a plane but the last is full.
        const std::size_t full = stripSizeOf(0);
        const std::size_t last = stripSizeOf(perPlane - 1);
        std::size_t plane = 0;
        if (!detail::mulSize(perPlane - 1, full, plane) || plane > std::numeric_limits<std::size_t>::max() - last)
            failTooLarge("Image");
        return planeMultiple(plane + last);
    }

    void readImageInto(std::span<std::byte> out) {
        requireRoom(out, imageSizeOf(), "the image");
        if (isTiled()) {
            readTiledImage(out);
            return;
        }
        std::size_t at = 0;
        for (uint32_t strip = 0, count = stripCount(); strip < count; ++strip)
            at += readStripInto(strip, out.subspan(at));
    }

    uint32_t planes() const { return planarConfig() == PlanarConfig::Separate ? samplesPerPixel() : 1; }
    uint32_t countOverPlanes(uint32_t perPlane) const {
        const uint64_t all = uint64_t{perPlane} * planes();
        return static_cast<uint32_t>(std::min<uint64_t>(all, std::numeric_limits<uint32_t>::max()));
    }
    std::size_t planeMultiple(std::size_t plane) const {
        std::size_t all = 0;
        if (!detail::mulSize(plane, planes(), all))
            failTooLarge("Image");
        return all;
    }

    // A strip or tile read: -1 is a failure the library reported; any count
    // but the whole block would leave part of the caller's buffer unset.
    void checkDecoded(int32_t got, std::size_t expected, const char* operation) const {
        if (got < 0)
            detail::fail(operation);
        if (static_cast<std::size_t>(got) != expected)
            detail::failWith(operation, name(),
                             "Decoded " + std::to_string(got) + " bytes, expected " + std::to_string(expected));
    }

    // A size the library computed; 0 may also mean an overflow, which it has
    // reported.
    std::size_t sizeOrFail(uint32_t size, const char* operation) const {
        if (size == 0 && !detail::recordedErrors().empty())
            detail::fail(operation);
        return size;
    }

    [[noreturn]] void failTooLarge(const char* what, std::size_t bytes = 0) const {
        std::string text = std::string(what) + " needs ";
        text += bytes ? std::to_string(bytes) + " bytes" : "more bytes than memory can address";
        text += ", above the memory limit of " + std::to_string(limit_) + " bytes";
        detail::failWith("quelva::File", name(), std::move(text));
    }

    std::vector<std::byte> allocate(std::size_t bytes, const char* what) const {
        if (bytes > limit_)
            failTooLarge(what, bytes);
        return std::vector<std::byte>(bytes);
    }

    void requireRoom(std::span<const std::byte> out, std::size_t needed, const std::string& what) const {
        if (out.size() < needed)
            detail::failWith("quelva::File", name(),
                             "Buffer of " + std::to_string(out.size()) + " bytes is too small for " + what + " of " +
                                 std::to_string(needed) + " bytes");
    }

    // ---- Tiled images, assembled into rows ----

    struct TileGeometry {
        uint64_t width, length, depth;   // of a tile, in pixels
        std::size_t rowBytes, tileBytes; // of a tile
        std::size_t imageRowBytes;       // of a row of the image (one plane)
        uint32_t bitsPerPixel;           // in one plane
    };

    TileGeometry tileGeometry(const char* operation) const {
        TIFF* tif = handle();
        const TileSize t = *tileSize();
        auto span = [](uint32_t tileDim, uint32_t imageDim) -> uint64_t {
            return tileDim == 0xFFFFFFFF ? imageDim : tileDim; // a tile may span the image
        };
        TileGeometry g{span(t.width, width()), span(t.length, height()), span(t.depth, depth()), 0, 0, 0, 0};
        if (g.width == 0 || g.length == 0 || g.depth == 0)
            detail::failWith(operation, name(), "Tile size of zero");
        if (photometric() == Photometric::YCbCr && planarConfig() == PlanarConfig::Contig) {
            uint16_t h = 1, v = 1;
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
            if (h != 1 || v != 1)
                detail::failWith(operation, name(), "Subsampled YCbCr tiles cannot be assembled into rows");
        }
        g.bitsPerPixel = uint32_t{bitsPerSample()} * (planarConfig() == PlanarConfig::Contig ? samplesPerPixel() : 1);
        g.rowBytes = sizeOrFail(TIFFTileRowSize(tif), "TIFFTileRowSize");
        g.tileBytes = tileBytesOf();
        g.imageRowBytes = sizeOrFail(TIFFScanlineSize(tif), "TIFFScanlineSize");
        // The rows copied in and out of a tile buffer must lie inside it.
        std::size_t rows = 0;
        if (!detail::mulSize(g.length, g.depth, rows) || !detail::mulSize(rows, g.rowBytes, rows) || rows > g.tileBytes)
            detail::failWith(operation, name(),
                             "Tiles of " + std::to_string(g.tileBytes) + " bytes cannot hold their rows");
        return g;
    }

    std::size_t tiledImageSize() const {
        const TileGeometry g = tileGeometry("quelva::File::imageSize");
        std::size_t plane = 0;
        if (!detail::mulSize(g.imageRowBytes, height(), plane) || !detail::mulSize(plane, depth(), plane))
            failTooLarge("Image");
        return planeMultiple(plane);
    }

    // Column x0 of a row, as a byte offset; tiles start on byte boundaries
    // whenever their width is a multiple of 8 pixels.
    std::size_t columnOffset(uint64_t x0, uint32_t bitsPerPixel, const char* operation) const {
        const uint64_t bits = x0 * bitsPerPixel;
        if (bits % 8 != 0)
            detail::failWith(operation, name(), "Tiles do not start on byte boundaries");
        return static_cast<std::size_t>(bits / 8);
    }

    // Where a tile starts: its plane and its first column, row and slice.
    struct TilePlace {
        uint32_t plane, x, y, z;
    };

    // Calls visit(tile number, place) for every tile, plane by plane.
    template <class Visit>
    void forEachTile(const TileGeometry& g, Visit&& visit) const {
        TIFF* tif = handle();
        const uint32_t w = width(), h = height(), d = depth(), planeCount = planes();
        for (uint32_t plane = 0; plane < planeCount; ++plane)
            for (uint64_t z0 = 0; z0 < d; z0 += g.depth)
                for (uint64_t y0 = 0; y0 < h; y0 += g.length)
                    for (uint64_t x0 = 0; x0 < w; x0 += g.width) {
                        const TilePlace at{plane, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                                           static_cast<uint32_t>(z0)};
                        visit(TIFFComputeTile(tif, at.x, at.y, at.z, static_cast<uint16_t>(plane)), at);
                    }
    }

    // Calls copy(offset in the tile, offset in the image, bytes) for every row of
    // the tile at `at` that lies inside the image; the image holds rows of
    // imageRowBytes, slice after slice, plane after plane.
    template <class Copy>
    void forEachTileRow(const TileGeometry& g, const TilePlace& at, const char* operation, Copy&& copy) const {
        const uint32_t h = height(), d = depth();
        const std::size_t column = columnOffset(at.x, g.bitsPerPixel, operation);
        const std::size_t n = std::min(g.rowBytes, g.imageRowBytes - column);
        const std::size_t planeAt = std::size_t{at.plane} * d * h * g.imageRowBytes;
        for (uint64_t z = at.z; z < std::min<uint64_t>(d, uint64_t{at.z} + g.depth); ++z)
            for (uint64_t y = at.y; y < std::min<uint64_t>(h, uint64_t{at.y} + g.length); ++y)
                copy(((z - at.z) * g.length + (y - at.y)) * g.rowBytes,
                     planeAt + (z * h + y) * g.imageRowBytes + column, n);
    }

    void readTiledImage(std::span<std::byte> out) {
        static const char operation[] = "quelva::File::readImage";
        TIFF* tif = handle();
        const TileGeometry g = tileGeometry(operation);
        std::vector<std::byte> tile = allocate(g.tileBytes, "Tile");
        forEachTile(g, [&](uint32_t number, const TilePlace& at) {
            checkDecoded(TIFFReadEncodedTile(tif, number, tile.data(), static_cast<int32_t>(g.tileBytes)), g.tileBytes,
                         "TIFFReadEncodedTile");
            forEachTileRow(g, at, operation, [&](std::size_t from, std::size_t to, std::size_t n) {
                std::memcpy(out.data() + to, tile.data() + from, n);
            });
        });
    }

    // ---- Writing ----

    static std::size_t layoutRowBytes(const ImageLayout& layout) {
        const std::size_t samples = layout.planar == PlanarConfig::Contig ? layout.samplesPerPixel : 1;
        std::size_t bits = 0;
        if (!detail::mulSize(layout.width, layout.bitsPerSample, bits) || !detail::mulSize(bits, samples, bits))
            detail::failWith("quelva::File::imageSize", "", "Image too large for memory");
        return bits / 8 + (bits % 8 != 0 ? 1 : 0);
    }

    void setImageFields(const ImageLayout& layout, const WriteOptions& options) {
        set(TIFFTAG_IMAGEWIDTH, layout.width);
        set(TIFFTAG_IMAGELENGTH, layout.height);
        set(TIFFTAG_BITSPERSAMPLE, int{layout.bitsPerSample});
        set(TIFFTAG_SAMPLESPERPIXEL, int{layout.samplesPerPixel});
        set(TIFFTAG_PHOTOMETRIC, static_cast<int>(layout.photometric));
        set(TIFFTAG_PLANARCONFIG, static_cast<int>(layout.planar));
        set(TIFFTAG_COMPRESSION, static_cast<int>(options.compression));
        if (options.predictor != Predictor::None)
            set(TIFFTAG_PREDICTOR, static_cast<int>(options.predictor));
        if (options.fillOrder != FillOrder::MSB2LSB)
            set(TIFFTAG_FILLORDER, static_cast<int>(options.fillOrder));
        // YCbCr samples are written one Y, Cb and Cr per pixel, in plain rows.
        if (layout.photometric == Photometric::YCbCr)
            set(TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
        if (layout.photometric == Photometric::Palette)
            setColormap(layout);
        if (options.tileWidth != 0 && options.tileLength != 0) {
            set(TIFFTAG_TILEWIDTH, options.tileWidth);
            set(TIFFTAG_TILELENGTH, options.tileLength);
        } else {
            const std::size_t rowBytes = std::max<std::size_t>(layoutRowBytes(layout), 1);
            const uint32_t rows = options.rowsPerStrip != 0
                                      ? options.rowsPerStrip
                                      : static_cast<uint32_t>(std::max<std::size_t>(8192 / rowBytes, 1));
            set(TIFFTAG_ROWSPERSTRIP, rows);
        }
    }

    void setColormap(const ImageLayout& layout) {
        const std::size_t entries = layout.bitsPerSample <= 16 ? std::size_t{1} << layout.bitsPerSample : 0;
        if (entries == 0 || layout.colormap.size() != 3 * entries)
            detail::failWith("quelva::File::writeImage", name(),
                             "Colormap of " + std::to_string(layout.colormap.size()) + " entries given, " +
                                 std::to_string(3 * entries) + " needed");
        auto* table = const_cast<uint16_t*>(layout.colormap.data()); // the library copies it
        set(TIFFTAG_COLORMAP, table, table + entries, table + 2 * entries);
    }

    // Each strip is copied before it is encoded: encoders may work in the
    // buffer they are given (the predictor does), and `pixels` is the caller's.
    void writeStrips(const ImageLayout& layout, std::span<const std::byte> pixels) {
        TIFF* tif = handle();
        const std::size_t rowBytes = layoutRowBytes(layout);
        const uint32_t rps = std::min(rowsPerStrip(), std::max<uint32_t>(layout.height, 1));
        std::size_t stripBytes = 0;
        if (!detail::mulSize(rowBytes, rps, stripBytes) ||
            stripBytes > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            detail::failWith("quelva::File::writeImage", name(), "Strips too large");
        std::vector<std::byte> strip(stripBytes);
        const uint32_t planeCount = layout.planar == PlanarConfig::Separate ? layout.samplesPerPixel : 1;
        std::size_t at = 0;
        for (uint32_t plane = 0; plane < planeCount; ++plane)
            for (uint64_t row = 0; row < layout.height; row += rps) {
                const std::size_t n = std::min<uint64_t>(rps, layout.height - row) * rowBytes;
                if (n != 0) // rows of no bytes leave the strip buffer empty
                    std::memcpy(strip.data(), pixels.data() + at, n);
                at += n;
                const uint32_t number = TIFFComputeStrip(tif, static_cast<uint32_t>(row), static_cast<uint16_t>(plane));
                if (TIFFWriteEncodedStrip(tif, number, strip.data(), static_cast<int32_t>(n)) < 0)
                    detail::fail("TIFFWriteEncodedStrip");
            }
    }

    void writeTiles(const ImageLayout& layout, std::span<const std::byte> pixels) {
        static const char operation[] = "quelva::File::writeImage";
        TIFF* tif = handle();
        // `pixels` holds one slice: a depth set beforehand would ask for more.
        if (depth() != 1)
            detail::failWith(operation, name(), "Images of more than one slice cannot be written");
        const TileGeometry g = tileGeometry(operation);
        if (g.tileBytes > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            detail::failWith(operation, name(), "Tiles too large");
        if (g.imageRowBytes != layoutRowBytes(layout))
            detail::failWith(operation, name(), "Rows of the directory differ from the layout's");
        std::vector<std::byte> tile = allocate(g.tileBytes, "Tile");
        forEachTile(g, [&](uint32_t number, const TilePlace& at) {
            // Parts of edge tiles beyond the image are written as zeros.
            std::fill(tile.begin(), tile.end(), std::byte{0});
            forEachTileRow(g, at, operation, [&](std::size_t to, std::size_t from, std::size_t n) {
                std::memcpy(tile.data() + to, pixels.data() + from, n);
            });
            if (TIFFWriteEncodedTile(tif, number, tile.data(), static_cast<int32_t>(g.tileBytes)) < 0)
                detail::fail("TIFFWriteEncodedTile");
        });
    }

    TIFF* tif_ = nullptr;
    std::unique_ptr<MemoryFile> memory_;
    std::size_t limit_ = kDefaultMemoryLimit;
};

inline DirectoryIterator& DirectoryIterator::operator++() {
    if (!file_->nextDirectory())
        file_ = nullptr;
    return *this;
}

inline DirectoryIterator DirectoryRange::begin() const {
    file_->setDirectory(0);
    return DirectoryIterator(file_);
}

} // namespace quelva

#undef QUELVA_HPP_VPRINTF

#endif // QUELVA_HPP
