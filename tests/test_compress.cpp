// The scheme registry: selecting a codec resets every slot before the codec's
// init routine runs, unknown values change nothing, and the placeholders name
// the scheme and the operation that is missing, also at the end of a read.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

// These stubs are marks compared by address. They return 1, so if one were ever called in place of
// a codec routine it would pass for success rather than fail.
int stalePre(TIFF*) { return 1; }
int staleCode(TIFF*, uint8_t*, int32_t, uint16_t) { return 1; }
void staleVoid(TIFF*) {}
int staleSeek(TIFF*, int32_t) { return 1; }

// Fills every codec slot with something no codec installs.
void makeStale(TIFF* tif) {
    // Chained assignment works because the slots in each chain share one signature, so one stub
    // per signature covers them all.
    tif->tif_predecode = tif->tif_preencode = tif->tif_postencode = stalePre;
    tif->tif_decoderow = tif->tif_encoderow = tif->tif_decodestrip = staleCode;
    tif->tif_encodestrip = tif->tif_decodetile = tif->tif_encodetile = staleCode;
    tif->tif_close = tif->tif_cleanup = staleVoid;
    tif->tif_seek = staleSeek;
    // The bit is OR-ed in so that the handle's other flags survive. Together with the nonzero
    // options below, it makes a missing reset visible.
    tif->tif_flags |= TIFF_NOBITREV;
    tif->tif_options = 0xFF;
}

// Each test gets a fresh handle opened for writing. Its name, reg.tif, is the prefix the expected
// messages carry.
class Registry : public ::testing::Test {
protected:
    Registry() : file_({}, false, "reg.tif", "w") {}
    // Closing runs the codec's operations: leave the handle on a real codec.
    ~Registry() override {
        // Tests may leave stubs in the slots or a scheme without a codec, such as 0, in
        // td_compression, so both the field and the slots are put back. This has to happen in the
        // destructor body, which runs before the member file_ is destroyed.
        tif()->tif_dir.td_compression = COMPRESSION_NONE;
        TIFFSetCompressionScheme(tif(), COMPRESSION_NONE);
    }
    TIFF* tif() { return file_.get(); }

private:
    MemoryTiff file_;
};

TEST_F(Registry, SelectionResetsTheSlotsBeforeTheCodecInstallsItsOwn) {
    const uint16_t schemes[] = {COMPRESSION_NONE,     COMPRESSION_LZW,       COMPRESSION_PACKBITS,
                                COMPRESSION_THUNDERSCAN, COMPRESSION_NEXT,    COMPRESSION_JPEG,
                                COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW, COMPRESSION_CCITTFAX3,
                                COMPRESSION_CCITTFAX4};
    for (uint16_t scheme : schemes) {
        SCOPED_TRACE(scheme);
        // Refilled for every scheme. Otherwise a slot that selection failed to reset would still
        // hold the previous codec's routine and pass the checks below.
        makeStale(tif());
        ASSERT_EQ(TIFFSetCompressionScheme(tif(), scheme), 1);
        const TIFF* t = tif();
        // Only the stub is ruled out here. A placeholder or a null pointer passes too, and the
        // next test pins those down for three schemes.
        for (TIFFCodeMethod m : {t->tif_decoderow, t->tif_encoderow, t->tif_decodestrip, t->tif_encodestrip,
                                 t->tif_decodetile, t->tif_encodetile})
            EXPECT_NE(m, staleCode);
        for (TIFFPreMethod m : {t->tif_predecode, t->tif_preencode, t->tif_postencode})
            EXPECT_NE(m, stalePre);
        EXPECT_NE(t->tif_close, staleVoid);
        EXPECT_NE(t->tif_cleanup, staleVoid);
        EXPECT_NE(t->tif_seek, staleSeek);
        const bool ccitt = scheme == COMPRESSION_CCITTRLE || scheme == COMPRESSION_CCITTRLEW ||
                           scheme == COMPRESSION_CCITTFAX3 || scheme == COMPRESSION_CCITTFAX4;
        if (!ccitt) { // only the CCITT codecs take bit order and option bits upon themselves
            EXPECT_FALSE(t->tif_flags & TIFF_NOBITREV);
            EXPECT_EQ(t->tif_options, 0);
        }
    }
}

TEST_F(Registry, CodecsWithoutSomeOperationsKeepThePlaceholders) {
    struct Case {
        uint16_t scheme;
        // Receives the handle after selection and tells whether the expected slots hold
        // placeholders. It gives a single bool, so a failure identifies the scheme through the
        // trace but not the slot.
        std::function<bool(const TIFF*)> kept;
    };
    const Case cases[] = {
        {COMPRESSION_JPEG,
         [](const TIFF* t) {
             // JPEG installs nothing, so this is the bare result of a reset: six placeholders in
             // the coding slots and null in the other six.
             return t->tif_decoderow == TIFFNoRowDecode && t->tif_decodestrip == TIFFNoStripDecode &&
                    t->tif_decodetile == TIFFNoTileDecode && t->tif_encoderow == TIFFNoRowEncode &&
                    t->tif_encodestrip == TIFFNoStripEncode && t->tif_encodetile == TIFFNoTileEncode &&
                    !t->tif_predecode && !t->tif_preencode && !t->tif_postencode && !t->tif_close && !t->tif_seek &&
                    !t->tif_cleanup;
         }},
        {COMPRESSION_THUNDERSCAN,
         [](const TIFF* t) {
             // Row and strip decoding are left out because this scheme does decode those; only
             // tiles and all encoding stay unimplemented.
             return t->tif_decodetile == TIFFNoTileDecode && t->tif_encoderow == TIFFNoRowEncode &&
                    t->tif_encodestrip == TIFFNoStripEncode && t->tif_encodetile == TIFFNoTileEncode;
         }},
        {COMPRESSION_NEXT,
         [](const TIFF* t) {
             // The tile decoding slot is not checked for this scheme, unlike the one above.
             return t->tif_encoderow == TIFFNoRowEncode && t->tif_encodestrip == TIFFNoStripEncode &&
                    t->tif_encodetile == TIFFNoTileEncode;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        // With stubs in place first, any placeholder or null found afterwards must come from this
        // selection.
        makeStale(tif());
        ASSERT_EQ(TIFFSetCompressionScheme(tif(), c.scheme), 1);
        EXPECT_TRUE(c.kept(tif()));
    }
}

TEST_F(Registry, UnknownValuesAreReportedAndChangeNothing) {
    struct Case {
        uint16_t scheme;
        const char* message;
    };
    // Messages give the value in decimal and in lower-case hex: 40000 is 9 * 4096 + 12 * 256 + 64,
    // hence 0x9c40. Zero is refused like any other unknown value and does not stand for no
    // compression.
    const Case cases[] = {
        {7, "reg.tif: Unknown data compression algorithm 7 (0x7)"},
        {0, "reg.tif: Unknown data compression algorithm 0 (0x0)"},
        {40000, "reg.tif: Unknown data compression algorithm 40000 (0x9c40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        makeStale(tif());
        // Created inside the loop so that firstError() belongs to this case and not to an earlier
        // one.
        MessageCapture capture;
        EXPECT_EQ(TIFFSetCompressionScheme(tif(), c.scheme), 0);
        EXPECT_EQ(capture.firstError(), c.message);
        // The stubs must still be there: resetting the slots before finding the scheme unknown
        // would leave a placeholder or null here.
        EXPECT_EQ(tif()->tif_decodestrip, staleCode);
        EXPECT_EQ(tif()->tif_seek, staleSeek);
        EXPECT_TRUE(tif()->tif_flags & TIFF_NOBITREV);
        EXPECT_EQ(tif()->tif_options, 0xFF);
    }
}

TEST_F(Registry, TheSetterKeepsTheCodecInForceOnAnUnknownValue) {
    // Starting from PackBits rather than no compression means that a setter falling back to
    // COMPRESSION_NONE on failure would be caught.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 1);
    MessageCapture capture;
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_COMPRESSION, 7), 0);
    EXPECT_EQ(capture.firstError(), "reg.tif: Unknown data compression algorithm 7 (0x7)");
    // A setter that stored the value before checking it would leave 7 here.
    EXPECT_EQ(tif()->tif_dir.td_compression, COMPRESSION_PACKBITS);
}

TEST_F(Registry, PlaceholdersNameTheSchemeAndTheOperation) {
    struct Case {
        uint16_t compression;
        TIFFCodeMethod placeholder;
        const char* message;
    };
    // The last case has no scheme name to print, so the message falls back to the number.
    const Case cases[] = {
        {COMPRESSION_JPEG, TIFFNoRowDecode, "reg.tif: JPEG scanline decoding is not implemented"},
        {COMPRESSION_CCITTRLEW, TIFFNoStripDecode, "reg.tif: CCITT RLE/W strip decoding is not implemented"},
        {COMPRESSION_THUNDERSCAN, TIFFNoTileDecode, "reg.tif: ThunderScan tile decoding is not implemented"},
        {COMPRESSION_CCITTRLE, TIFFNoRowEncode, "reg.tif: CCITT RLE scanline encoding is not implemented"},
        {COMPRESSION_CCITTRLE, TIFFNoStripEncode, "reg.tif: CCITT RLE strip encoding is not implemented"},
        {COMPRESSION_NEXT, TIFFNoTileEncode, "reg.tif: NeXT tile encoding is not implemented"},
        {COMPRESSION_NONE, TIFFNoStripEncode, "reg.tif: Null strip encoding is not implemented"},
        {0, TIFFNoStripDecode, "reg.tif: Compression scheme 0 strip decoding is not implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Written directly, since selection refuses 0. The slots stay as they were, which does not
        // matter because the placeholder is called by pointer and takes the name from this field.
        tif()->tif_dir.td_compression = c.compression;
        uint8_t buf[4] = {};
        MessageCapture capture;
        EXPECT_EQ(c.placeholder(tif(), buf, 4, 0), -1);
        EXPECT_EQ(capture.firstError(), c.message);
        // One failed call gives exactly one message.
        EXPECT_EQ(capture.errors.size(), 1u);
    }
}

// A JPEG file (JPEG has no codec) read every way ends in a placeholder.
TEST(RegistryRead, EveryJpegReadEndsInThePlaceholder) {
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "stripped");
        TiffBuilder b;
        auto& d = b.addDirectory();
        // At 16 x 16 pixels of 8 bits the image fits one strip, or the single 16 x 16 tile added
        // below, so index 0 covers it in both layouts.
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {16}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {16});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
        d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_JPEG});
        if (tiled)
            d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {16}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {16});
        b.addStrips(d, {Bytes(100, 0x55)}, TIFF_LONG, tiled);
        MemoryTiff m(b.build(), false, "photo.tif");
        TIFF* tif = m.get();
        // Opening must succeed even though no codec can decode the data; only the reads fail.
        ASSERT_TRUE(tif);
        // Holds the whole decoded image, 16 * 16 = 256 bytes, and so also the 100 raw bytes.
        Bytes out(256);
        struct Call {
            std::function<int32_t()> read;
            const char* message;
        };
        // The lambdas capture tif and out by reference; both outlive the vector. A tiled file has
        // no scanline case: reading by position and by tile number both end in tile decoding.
        const std::vector<Call> calls =
            tiled ? std::vector<Call>{{[&] { return TIFFReadTile(tif, out.data(), 0, 0, 0, 0); },
                                       "photo.tif: JPEG tile decoding is not implemented"},
                                      {[&] { return TIFFReadEncodedTile(tif, 0, out.data(), -1); },
                                       "photo.tif: JPEG tile decoding is not implemented"}}
                  : std::vector<Call>{{[&] { return TIFFReadScanline(tif, out.data(), 0, 0); },
                                       "photo.tif: JPEG scanline decoding is not implemented"},
                                      {[&] { return TIFFReadEncodedStrip(tif, 0, out.data(), -1); },
                                       "photo.tif: JPEG strip decoding is not implemented"}};
        for (const Call& c : calls) {
            MessageCapture capture;
            // The placeholder's -1 has to reach the caller through the public read function.
            EXPECT_EQ(c.read(), -1);
            EXPECT_EQ(capture.firstError(), c.message);
        }
        // Raw reads need no codec.
        EXPECT_EQ(tiled ? TIFFReadRawTile(tif, 0, out.data(), -1) : TIFFReadRawStrip(tif, 0, out.data(), -1), 100);
    }
}

} // namespace
