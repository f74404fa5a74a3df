// quelva to-png, quelva from-pnm and quelva demo.
#include "cli.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef QUELVA_HAVE_PNG
#include <png.h>
#endif

namespace cli {

namespace {

const char* const kToPngHelp =
    "usage: quelva to-png [--page N] IN OUT.png\n"
    "Renders page N (counted from 1; default 1) of IN as an 8-bit RGB PNG image.\n";

const char* const kFromPnmHelp =
    "usage: quelva from-pnm [--compression C] IN.pnm OUT.tif\n"
    "Makes a TIFF file from a PBM, PGM or PPM image (P1 to P6).\n"
    "  --compression C  none, lzw, packbits, g3, g3-2d or g4 (CCITT for PBM only)\n";

const char* const kDemoHelp =
    "usage: quelva demo [DIR]\n"
    "Writes a sample image into DIR (default: the current directory) and shows\n"
    "info, copy and to-png at work on it.\n";

// The result of fclose() is lost here, so the writers below flush and test the result themselves
// before the handle goes.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// ---- to-png ---------------------------------------------------------------------

// The raster's rows top first, as 8-bit RGB.
std::vector<uint8_t> topDownRGB(const std::vector<uint32_t>& raster, uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; y++) {
        // TIFFReadRGBAImage() puts the bottom row first, so the rows are taken in reverse: with h
        // = 3, output row 0 comes from raster row 2. The alpha channel is dropped.
        const uint32_t* src = raster.data() + size_t(h - 1 - y) * w;
        uint8_t* dst = rgb.data() + size_t(y) * w * 3;
        for (uint32_t x = 0; x < w; x++) {
            dst[3 * x] = uint8_t(TIFFGetR(src[x]));
            dst[3 * x + 1] = uint8_t(TIFFGetG(src[x]));
            dst[3 * x + 2] = uint8_t(TIFFGetB(src[x]));
        }
    }
    return rgb;
}

#ifdef QUELVA_HAVE_PNG
// libpng reports an error by jumping back to the setjmp() below, which runs no destructors on the
// way. The FILE handle is therefore made before that point and is closed by the ordinary return;
// an object with a destructor must not be created between setjmp() and the last png call.
bool writePng(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    FileHandle f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures, since `info` is also null when `png` is; png_destroy_write_struct()
    // accepts a null struct.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; y++)
        png_write_row(png, const_cast<uint8_t*>(rgb.data() + size_t(y) * w * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may still fail to reach the disk, for example when it is full, so success is
    // decided only after the flush.
    return std::fflush(f.get()) == 0;
}
#else
bool writePpm(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    FileHandle f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    std::fprintf(f.get(), "P6\n%u %u\n255\n", w, h);
    return std::fwrite(rgb.data(), 1, rgb.size(), f.get()) == rgb.size() && std::fflush(f.get()) == 0;
}
#endif

} // namespace

// The whole page is decoded and converted in memory before the output is created, so an input that
// cannot be rendered never touches the destination's directory.
int runToPng(const std::vector<std::string>& args) {
    if (helpShown(args, kToPngHelp))
        return kOk;
    uint32_t page = 1;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--page" && i + 1 < args.size()) {
            // The index moves on to the option's value, so args[i] in the message is the bad value
            // and not "--page". The comma expression reports first and then returns what usage()
            // returns.
            if (!parseNumber(args[++i], page) || page == 0)
                return report("to-png: bad page number \"%s\"", args[i].c_str()), usage(kToPngHelp);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            // An option given last without its value also ends up here, hence "incomplete". A lone
            // "-" is taken as a file name.
            return report("to-png: unknown or incomplete option \"%s\"", args[i].c_str()), usage(kToPngHelp);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2)
        return usage(kToPngHelp);
    TiffHandle tif(TIFFOpen(files[0].c_str(), "r"));
    if (!tif)
        return kBadFile;
    // The first directory is already current after opening, so only later pages need the switch;
    // the library counts directories from 0.
    if (page > 1 && !TIFFSetDirectory(tif.get(), int(page - 1))) {
        report("%s: There is no page %u", files[0].c_str(), page);
        return kBadFile;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    // The limit of 2^28 pixels, such as 16384 x 16384, holds the raster to 1 GiB at four bytes a
    // pixel and the RGB copy to 768 MiB. Both sizes start at 0, so a missing field is refused here
    // too.
    if (w == 0 || h == 0 || uint64_t(w) * h > (uint64_t(1) << 28)) {
        report("%s: Cannot render an image of %ux%u pixels", files[0].c_str(), w, h);
        return kBadFile;
    }
    std::vector<uint32_t> raster(size_t(w) * h);
    // The final 1 asks the library to stop at the first error, so a damaged image fails instead of
    // being rendered in part.
    if (!TIFFReadRGBAImage(tif.get(), w, h, raster.data(), 1))
        return kBadFile;
    const std::vector<uint8_t> rgb = topDownRGB(raster, w, h);
    PendingOutput pending(files[1]);
    if (!pending.ok())
        return kBadFile;
#ifdef QUELVA_HAVE_PNG
    const bool written = writePng(pending.path(), rgb, w, h);
#else
    report("to-png: built without libpng; writing a PPM (P6) image to %s instead", files[1].c_str());
    const bool written = writePpm(pending.path(), rgb, w, h);
#endif
    if (!written) {
        report("%s: Cannot write the image", files[1].c_str());
        return kBadFile;
    }
    return pending.commit() ? kOk : kBadFile;
}

// ---- from-pnm -----------------------------------------------------------------------

namespace {

// Reads the whitespace-separated header numbers of a PNM file, skipping comments.
bool readNumber(FILE* f, uint32_t& value) {
    // The number ends at the first character that is not a digit, and that character is consumed.
    // After the last header number of a binary file, the stream therefore stands on the first data
    // byte.
    int c = std::fgetc(f);
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#')
            while (c != EOF && c != '\n')
                c = std::fgetc(f);
        // A comment leaves c at its newline, so this step moves on to the next line; several
        // comments in a row are skipped the same way.
        c = std::fgetc(f);
    }
    if (c == EOF || !std::isdigit(c))
        return false;
    uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + uint64_t(c - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot overflow however long the digit string is.
        if (v > 0xFFFFFFFFu)
            return false;
        c = std::fgetc(f);
    }
    value = uint32_t(v);
    return true; // the single whitespace after the number has been consumed
}

// The bytes from the current position to the end of a seekable file, or
// UINT64_MAX when the file cannot tell (a pipe).
uint64_t bytesLeft(FILE* f) {
    // Measured by seeking to the end and back. The position has to be restored because the caller
    // goes on to read the samples from it.
    const long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0)
        return UINT64_MAX;
    const long end = std::ftell(f);
    if (end < here || std::fseek(f, here, SEEK_SET) != 0)
        return UINT64_MAX;
    return uint64_t(end - here);
}

// The fewest bytes that can hold the samples: binary data as stored, plain
// PBM one digit each, plain PGM and PPM a digit and a separator each.
uint64_t leastDataBytes(int kind, const Image& image, uint64_t samples) {
    // The last plain sample needs no separator: a 2 x 2 PGM can be as short as "0 0 0 0", 2 * 4 -
    // 1 = 7 bytes. The subtraction cannot wrap, because readPnm() has already refused a zero width
    // or height. Packed bitmaps are counted by padded rows: 10 x 3 pixels take 2 * 3 = 6 bytes.
    switch (kind) {
    case 1: return samples;
    case 2:
    case 3: return 2 * samples - 1;
    case 4: return uint64_t(image.rowBytes) * image.height;
    default: return samples * (image.bits / 8);
    }
}

// Samples run from 0 to maxval; the TIFF stores them over the whole range of
// its 8 or 16 bits, so that every reader sees the same brightness.
std::vector<uint16_t> fullRangeTable(uint32_t maxval, uint16_t bits) {
    // Adding maxval / 2 rounds to nearest: with maxval 100 and 8 bits, 50 becomes (50 * 255 + 50)
    // / 100 = 128. 0 stays 0 and maxval becomes the full value, while a maxval of 255 or 65535
    // maps each sample to itself. The caller must pass a maxval above 0, and may index the table
    // only up to maxval.
    const uint32_t full = (uint32_t(1) << bits) - 1;
    std::vector<uint16_t> table(maxval + 1);
    for (uint32_t v = 0; v <= maxval; v++)
        table[v] = uint16_t((uint64_t(v) * full + maxval / 2) / maxval);
    return table;
}

// Fills `image` with a single contiguous plane, laid out as writeImage() takes it. The header is
// checked first, then the length of the data, and only then is memory allocated. Each failure is
// reported here, so callers just return.
bool readPnm(FILE* f, Image& image, const std::string& name) {
    char magic[2];
    if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
        report("%s: Not a PBM, PGM or PPM file", name.c_str());
        return false;
    }
    const int kind = magic[1] - '0';
    // Kinds 1 to 3 are the plain-text forms of PBM, PGM and PPM, and 4 to 6 the binary forms in
    // the same order.
    const bool bitmap = kind == 1 || kind == 4, ascii = kind <= 3;
    uint32_t maxval = 1;
    // The numbers are read in file order by short-circuit evaluation, so these terms must not be
    // rearranged. Bitmaps carry no maxval, and theirs stays 1.
    if (!readNumber(f, image.width) || !readNumber(f, image.height) || (!bitmap && !readNumber(f, maxval)) ||
        image.width == 0 || image.height == 0 || maxval == 0 || maxval > 65535 ||
        uint64_t(image.width) * image.height > (uint64_t(1) << 28)) {
        report("%s: Bad PNM header", name.c_str());
        return false;
    }
    image.spp = (kind == 3 || kind == 6) ? 3 : 1;
    image.bits = bitmap ? 1 : (maxval > 255 ? 16 : 8);
    image.planar = PLANARCONFIG_CONTIG;
    // Rows are padded to whole bytes: a bitmap 10 pixels wide takes (10 + 7) / 8 = 2. The pixel
    // limit above keeps the result within 32 bits, since 2^28 pixels of three 16-bit samples make
    // 1610612736 bytes.
    image.rowBytes = uint32_t((uint64_t(image.width) * image.spp * image.bits + 7) / 8);
    const size_t samples = size_t(image.width) * image.height * image.spp;
    // A header alone must not make the tool allocate the image it declares.
    const uint64_t left = bytesLeft(f);
    // When the length is unknown, as for a pipe, the check is passed over and the reads below find
    // any shortage.
    if (left != UINT64_MAX && left < leastDataBytes(kind, image, samples))
        return report("%s: The image data is truncated", name.c_str()), false;
    // The zero fill matters for plain bitmaps, whose loop only sets the 1 bits.
    image.planes.assign(1, std::vector<uint8_t>(size_t(image.rowBytes) * image.height));
    uint8_t* out = image.planes[0].data();
    const std::vector<uint16_t> toFullRange = fullRangeTable(maxval, image.bits);
    // Binary PBM already has the layout wanted here: eight pixels to a byte, leftmost in the high
    // bit, each row padded to a byte. It is read in one go.
    if (bitmap && !ascii)
        return std::fread(out, 1, image.planes[0].size(), f) == image.planes[0].size() ||
               (report("%s: The image data is truncated", name.c_str()), false);
    for (size_t i = 0; i < samples; i++) {
        uint32_t v = 0;
        if (ascii) {
            if (bitmap) { // P1 digits need no separators
                int c = std::fgetc(f);
                while (c != EOF && c != '0' && c != '1')
                    c = std::fgetc(f);
                if (c == EOF)
                    return report("%s: The image data is truncated", name.c_str()), false;
                v = uint32_t(c - '0');
            } else if (!readNumber(f, v) || v > maxval) {
                return report("%s: Bad or truncated sample %zu", name.c_str(), i), false;
            }
        } else {
            uint8_t b[2];
            const size_t n = image.bits == 16 ? 2 : 1;
            if (std::fread(b, 1, n, f) != n)
                return report("%s: The image data is truncated", name.c_str()), false;
            // PNM stores the high byte of a 16-bit sample first, so the bytes 1 and 2 give 258.
            v = n == 2 ? uint32_t(b[0] << 8 | b[1]) : b[0];
            // This must come before the table lookup, because the table ends at maxval.
            if (v > maxval)
                return report("%s: Bad or truncated sample %zu", name.c_str(), i), false;
        }
        if (!bitmap)
            v = toFullRange[v];
        if (bitmap) {
            const size_t x = i % image.width, y = i / image.width;
            // The leftmost pixel is the high bit: x = 10 falls in byte 1 with mask 0x80 >> 2 =
            // 0x20.
            if (v)
                out[y * image.rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        } else if (image.bits == 16) {
            // Kept in the machine's own byte order, which is how TIFF libraries take 16-bit
            // samples from memory; memcpy avoids any alignment demand on the byte buffer.
            const uint16_t s = uint16_t(v);
            std::memcpy(out + 2 * i, &s, 2);
        } else {
            out[i] = uint8_t(v);
        }
    }
    return true;
}

} // namespace

int runFromPnm(const std::vector<std::string>& args) {
    if (helpShown(args, kFromPnmHelp))
        return kOk;
    Encoding e;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--compression" && i + 1 < args.size()) {
            if (!parseCompression(args[++i], e))
                return report("from-pnm: unknown compression \"%s\"", args[i].c_str()), usage(kFromPnmHelp);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return report("from-pnm: unknown or incomplete option \"%s\"", args[i].c_str()), usage(kFromPnmHelp);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2)
        return usage(kFromPnmHelp);
    FileHandle f(std::fopen(files[0].c_str(), "rb"));
    if (!f) {
        report("%s: Cannot open", files[0].c_str());
        return kBadFile;
    }
    Image image;
    // The input is read in full before the output exists, so a bad PNM file leaves nothing to tidy
    // up.
    if (!readPnm(f.get(), image, files[0]))
        return kBadFile;
    PendingOutput pending(files[1]);
    if (!pending.ok())
        return kBadFile;
    // Declared after `pending`, so on an early return the TIFF is closed before its temporary file
    // is removed.
    TiffHandle out(pending.openTiff());
    if (!out)
        return kBadFile;
    // PBM stores 1 for black: exactly min-is-white.
    TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC,
                 image.bits == 1 ? PHOTOMETRIC_MINISWHITE : (image.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    if (!writeImage(out.get(), image, e))
        return kBadFile;
    // Closing first lets the library finish writing the file before commit() renames it.
    out.reset();
    return pending.commit() ? kOk : kBadFile;
}

// ---- demo ---------------------------------------------------------------------------

int runDemo(const std::vector<std::string>& args) {
    if (helpShown(args, kDemoHelp))
        return kOk;
    // Takes at most one argument; anything longer than "-" that begins with a dash is refused as a
    // directory name.
    if (args.size() > 1 || (!args.empty() && args[0].size() > 1 && args[0][0] == '-'))
        return usage(kDemoHelp);
    const std::string dir = args.empty() ? "." : args[0];
    const std::string sample = dir + "/quelva-sample.tif";
    const std::string copied = dir + "/quelva-sample-lzw.tif";
    const std::string png = dir + "/quelva-sample.png";

    // An RGB gradient page and a bilevel page.
    Image rgb;
    rgb.width = 256;
    rgb.height = 160;
    rgb.bits = 8;
    rgb.spp = 3;
    rgb.rowBytes = rgb.width * 3;
    rgb.planes.assign(1, std::vector<uint8_t>(size_t(rgb.rowBytes) * rgb.height));
    for (uint32_t y = 0; y < rgb.height; y++)
        for (uint32_t x = 0; x < rgb.width; x++) {
            uint8_t* p = rgb.planes[0].data() + size_t(y) * rgb.rowBytes + 3 * x;
            p[0] = uint8_t(x);
            // Dividing by height - 1 makes green run over the whole range: 0 in row 0 and 159 *
            // 255 / 159 = 255 in the last row.
            p[1] = uint8_t(y * 255 / (rgb.height - 1));
            p[2] = uint8_t(255 - x);
        }
    Image bilevel;
    bilevel.width = 200;
    bilevel.height = 64;
    // bits and spp keep their defaults of 1, so a row of 200 pixels takes 25 bytes.
    bilevel.rowBytes = (bilevel.width + 7) / 8;
    bilevel.planes.assign(1, std::vector<uint8_t>(size_t(bilevel.rowBytes) * bilevel.height));
    // Cells are 8 x 8 pixels, and those whose column and row numbers add up to an even number are
    // set, starting at the top left. The page is stored as min-is-white, so set cells are black.
    for (uint32_t y = 0; y < bilevel.height; y++)
        for (uint32_t x = 0; x < bilevel.width; x++)
            if ((x / 8 + y / 8) % 2 == 0)
                bilevel.planes[0][size_t(y) * bilevel.rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));

    {
        // The inner scope ends the output's life before the commands below open the finished file.
        PendingOutput pending(sample);
        if (!pending.ok())
            return kBadFile;
        TiffHandle out(pending.openTiff());
        if (!out)
            return kBadFile;
        TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(out.get(), TIFFTAG_IMAGEDESCRIPTION, "QUELVA sample: an RGB gradient");
        if (!writeImage(out.get(), rgb, Encoding{}))
            return kBadFile;
        // writeImage() has written the first directory by now, so these fields belong to the
        // second page.
        TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(out.get(), TIFFTAG_IMAGEDESCRIPTION, "QUELVA sample: a checkerboard");
        Encoding fax;
        parseCompression("g4", fax);
        if (!writeImage(out.get(), bilevel, fax))
            return kBadFile;
        out.reset();
        if (!pending.commit())
            return kBadFile;
    }
    std::printf("$ quelva info %s\n", sample.c_str());
    // Flushed so that the echoed command line comes out ahead of anything sent to standard error,
    // which does not share this buffer.
    std::fflush(stdout);
    if (runInfo({sample}) != kOk)
        return kBadFile;
    std::printf("\n$ quelva copy --compression lzw --predictor 2 --pages 1 %s %s\n", sample.c_str(), copied.c_str());
    // The subcommands are called directly with the arguments just printed. Only page 1, the RGB
    // gradient, is copied, so the bilevel page does not meet the predictor.
    if (runCopy({"--compression", "lzw", "--predictor", "2", "--pages", "1", sample, copied}) != kOk)
        return kBadFile;
    std::printf("\n$ quelva to-png %s %s\n", copied.c_str(), png.c_str());
    // Renders the LZW copy and not the sample, so this step also decodes what the copy wrote.
    if (runToPng({copied, png}) != kOk)
        return kBadFile;
    std::printf("wrote %s, %s and %s\n", sample.c_str(), copied.c_str(), png.c_str());
    return kOk;
}

} // namespace cli
