// An independent TIFF peer for the interoperability tests, built on Java's own
// javax.imageio TIFF plugin.
//
//   java TiffPeer write-matrix SET DIR   write SET's matrix of files into DIR,
//                                        each NAME.tif with NAME.samples beside
//                                        it, and DIR/index.txt listing the names
//   java TiffPeer dump FILE OUT...       read each FILE with Java, write its pages
//                                        as the .samples file OUT (pairs repeat)
//   java TiffPeer rgb FILE OUT...        read each FILE with Java, write every
//                                        page's BufferedImage.getRGB values to
//                                        OUT (pairs repeat): u32 pages, then per
//                                        page u32 width, height and the pixels
//                                        row by row from the top, 0xAARRGGBB
//   java TiffPeer bench FILE ITER        decode FILE ITER times (after warm-up),
//                                        print the best time per decode in ns
//   java TiffPeer bench-dir DIR ITER     the same for every input listed in
//                                        DIR/inputs.txt ("name kind ..." lines;
//                                        kind rgba also converts with getRGB),
//                                        printing "name ns" lines
//   java TiffPeer bench-encode-dir DIR ITER  for every "decode" input, the best
//                                        time of writing all its pages again
//                                        with the same compression and tiling
//
// SET is one of none, lzw, lzw-predictor, packbits, ccitt.
//
// A .samples file (all numbers little-endian): "QSMP", u32 pages; per page:
// u32 width, height, samplesPerPixel, bitsPerSample, photometric, tiled,
// tileWidth, tileLength, compression, then width*height*samplesPerPixel u16
// sample values as stored in the file, pixel-interleaved, row by row.
import java.awt.Transparency;
import java.awt.color.ColorSpace;
import java.awt.image.*;
import java.io.*;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.*;
import java.util.*;
import javax.imageio.*;
import javax.imageio.metadata.*;
import javax.imageio.plugins.tiff.*;
import javax.imageio.stream.*;

public class TiffPeer {
    static final BaselineTIFFTagSet BASE = BaselineTIFFTagSet.getInstance();

    /** One page to write: the image and how its stored samples relate to it. */
    static final class Page {
        BufferedImage image;
        int photometric; // what the file must end up with
        int bits;
    }

    /** One file of a matrix. */
    static final class FilePlan {
        String name;
        List<Page> pages = new ArrayList<>();
        String compression; // null = none
        boolean littleEndian;
        int rowsPerStrip;   // 0 = the writer's choice
        int tileWidth, tileLength; // 0 = strips
        boolean predictor;
        int t4Options = -1; // -1 = do not set
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "write-matrix": writeMatrix(args[1], Paths.get(args[2])); break;
            case "dump":
                for (int i = 1; i + 1 < args.length; i += 2) dumpSamples(new File(args[i]), new File(args[i + 1]));
                break;
            case "rgb":
                for (int i = 1; i + 1 < args.length; i += 2) dumpRGB(new File(args[i]), new File(args[i + 1]));
                break;
            case "bench": System.out.println(bench(new File(args[1]), Integer.parseInt(args[2]), false)); break;
            case "bench-dir": benchDir(Paths.get(args[1]), Integer.parseInt(args[2])); break;
            case "bench-encode-dir": benchEncodeDir(Paths.get(args[1]), Integer.parseInt(args[2])); break;
            default: throw new IllegalArgumentException("unknown command " + args[0]);
        }
    }

    // ---- Images -------------------------------------------------------------

    /** Fills every band with a mix of a gradient and noise, deterministic per seed. */
    static void fill(WritableRaster r, int bits, long seed) {
        Random rnd = new Random(seed);
        int max = (1 << bits) - 1;
        for (int y = 0; y < r.getHeight(); y++)
            for (int x = 0; x < r.getWidth(); x++)
                for (int b = 0; b < r.getNumBands(); b++) {
                    int v = (rnd.nextInt(4) == 0) ? rnd.nextInt(max + 1)
                                                  : (int) ((long) (x * 7 + y * 3 + b * 50) * max / 400) % (max + 1);
                    r.setSample(x, y, b, v);
                }
    }

    static Page gray(int bits, int w, int h, long seed) {
        Page p = new Page();
        p.bits = bits;
        p.photometric = 1;
        if (bits == 1) p.image = new BufferedImage(w, h, BufferedImage.TYPE_BYTE_BINARY);
        else if (bits == 8) p.image = new BufferedImage(w, h, BufferedImage.TYPE_BYTE_GRAY);
        else p.image = new BufferedImage(w, h, BufferedImage.TYPE_USHORT_GRAY);
        fill(p.image.getRaster(), bits, seed);
        return p;
    }

    static Page palette(int bits, int w, int h, long seed) {
        int n = 1 << bits;
        byte[] r = new byte[n], g = new byte[n], b = new byte[n];
        Random rnd = new Random(seed * 31 + bits);
        rnd.nextBytes(r);
        rnd.nextBytes(g);
        rnd.nextBytes(b);
        if (n == 2) { r[0] = (byte) 200; g[0] = 10; } // never a black/white pair
        IndexColorModel cm = new IndexColorModel(bits, n, r, g, b);
        Page p = new Page();
        p.bits = bits;
        p.photometric = 3;
        p.image = bits == 8 ? new BufferedImage(w, h, BufferedImage.TYPE_BYTE_INDEXED, cm)
                            : new BufferedImage(w, h, BufferedImage.TYPE_BYTE_BINARY, cm);
        fill(p.image.getRaster(), bits, seed);
        return p;
    }

    static Page rgb(int bits, boolean alpha, int w, int h, long seed) {
        Page p = new Page();
        p.bits = bits;
        p.photometric = 2;
        if (bits == 8) {
            p.image = new BufferedImage(w, h, alpha ? BufferedImage.TYPE_4BYTE_ABGR_PRE : BufferedImage.TYPE_3BYTE_BGR);
        } else {
            ColorModel cm = new ComponentColorModel(ColorSpace.getInstance(ColorSpace.CS_sRGB),
                    alpha ? new int[] {16, 16, 16, 16} : new int[] {16, 16, 16}, alpha, alpha,
                    alpha ? Transparency.TRANSLUCENT : Transparency.OPAQUE, DataBuffer.TYPE_USHORT);
            p.image = new BufferedImage(cm, cm.createCompatibleWritableRaster(w, h), alpha, null);
        }
        fill(p.image.getRaster(), bits, seed);
        if (alpha) premultiply(p.image.getRaster(), bits);
        return p;
    }

    /** Keeps colour samples at or below alpha, as associated alpha requires. */
    static void premultiply(WritableRaster r, int bits) {
        int max = (1 << bits) - 1;
        for (int y = 0; y < r.getHeight(); y++)
            for (int x = 0; x < r.getWidth(); x++) {
                int a = r.getSample(x, y, 3);
                for (int b = 0; b < 3; b++) r.setSample(x, y, b, (int) ((long) r.getSample(x, y, b) * a / max));
            }
    }

    /** A text-like bilevel page: black strokes on white. */
    static Page bilevel(int w, int h, long seed) {
        Page p = new Page();
        p.bits = 1;
        p.photometric = 1; // intensities, like a grey page
        p.image = new BufferedImage(w, h, BufferedImage.TYPE_BYTE_BINARY);
        WritableRaster r = p.image.getRaster();
        Random rnd = new Random(seed);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) r.setSample(x, y, 0, 1);
        for (int k = 0; k < w * h / 60; k++) {
            int x = rnd.nextInt(w), y = rnd.nextInt(h), len = 1 + rnd.nextInt(12);
            boolean horizontal = rnd.nextBoolean();
            for (int i = 0; i < len; i++) {
                int xx = horizontal ? x + i : x, yy = horizontal ? y : y + i;
                if (xx < w && yy < h) r.setSample(xx, yy, 0, 0);
            }
        }
        return p;
    }

    // ---- Matrices -------------------------------------------------------------

    static List<FilePlan> matrix(String set) {
        List<FilePlan> out = new ArrayList<>();
        if (set.equals("ccitt")) {
            String[][] kinds = {{"CCITT RLE", "-1", "rle"}, {"CCITT T.4", "0", "t4"}, {"CCITT T.4", "1", "t4-2d"},
                                {"CCITT T.4", "4", "t4-fill"}, {"CCITT T.4", "5", "t4-2d-fill"}, {"CCITT T.6", "-1", "t6"}};
            int[][] sizes = {{1728, 40}, {203, 57}, {64, 9}};
            for (String[] k : kinds)
                for (int[] sz : sizes)
                    for (int rps : new int[] {0, 16}) {
                        FilePlan s = new FilePlan();
                        s.name = "ccitt-" + k[2] + "-" + sz[0] + "x" + sz[1] + (rps > 0 ? "-rps" + rps : "");
                        s.compression = k[0];
                        s.t4Options = Integer.parseInt(k[1]);
                        s.rowsPerStrip = rps;
                        s.pages.add(bilevel(sz[0], sz[1], sz[0] + rps));
                        out.add(s);
                    }
            return out;
        }
        String compression = null;
        boolean predictor = false;
        switch (set) {
            case "none": break;
            case "lzw": compression = "LZW"; break;
            case "lzw-predictor": compression = "LZW"; predictor = true; break;
            case "packbits": compression = "PackBits"; break;
            default: throw new IllegalArgumentException("unknown set " + set);
        }
        // Java's LZW predictor handles 8-bit samples only (it writes 16-bit data undifferenced).
        String[] kinds = predictor ? new String[] {"gray8", "rgb8", "rgba8"}
                                   : new String[] {"gray1", "gray8", "gray16", "pal1", "pal2", "pal4", "pal8",
                                                   "rgb8", "rgb16", "rgba8"};
        int[][] layouts = {{0, 0, 0}, {3, 0, 0}, {0, 16, 16}, {0, 32, 48}}; // rows per strip, tile w, tile l
        int seed = 1;
        for (String kind : kinds)
            for (int[] layout : layouts)
                for (boolean le : new boolean[] {false, true}) {
                    FilePlan s = new FilePlan();
                    s.name = set + "-" + kind + "-" + (layout[1] > 0 ? "tile" + layout[1] + "x" + layout[2]
                                                                    : (layout[0] > 0 ? "rps" + layout[0] : "strips"))
                             + (le ? "-II" : "-MM");
                    s.compression = compression;
                    s.predictor = predictor;
                    s.littleEndian = le;
                    s.rowsPerStrip = layout[0];
                    s.tileWidth = layout[1];
                    s.tileLength = layout[2];
                    s.pages.add(page(kind, 50, 37, seed++));
                    out.add(s);
                }
        // Several pages of different kinds in one file.
        for (boolean le : new boolean[] {false, true}) {
            FilePlan s = new FilePlan();
            s.name = set + "-multipage" + (le ? "-II" : "-MM");
            s.compression = compression;
            s.predictor = predictor;
            s.littleEndian = le;
            String[] pk = predictor ? new String[] {"gray8", "rgb8", "rgba8"} : new String[] {"gray8", "rgb8", "pal4", "gray1"};
            for (String kind : pk) s.pages.add(page(kind, 23 + s.pages.size() * 9, 19 + s.pages.size() * 5, seed++));
            out.add(s);
        }
        return out;
    }

    static Page page(String kind, int w, int h, long seed) {
        switch (kind) {
            case "gray1": return gray(1, w, h, seed);
            case "gray8": return gray(8, w, h, seed);
            case "gray16": return gray(16, w, h, seed);
            case "pal1": return palette(1, w, h, seed);
            case "pal2": return palette(2, w, h, seed);
            case "pal4": return palette(4, w, h, seed);
            case "pal8": return palette(8, w, h, seed);
            case "rgb8": return rgb(8, false, w, h, seed);
            case "rgb16": return rgb(16, false, w, h, seed);
            case "rgba8": return rgb(8, true, w, h, seed);
            default: throw new IllegalArgumentException(kind);
        }
    }

    // ---- Writing ------------------------------------------------------------------

    static void writeMatrix(String set, Path dir) throws Exception {
        Files.createDirectories(dir);
        StringBuilder index = new StringBuilder();
        for (FilePlan s : matrix(set)) {
            File f = dir.resolve(s.name + ".tif").toFile();
            write(s, f);
            checkWithJava(s, f);
            writeSamples(dir.resolve(s.name + ".samples").toFile(), storedPages(s, f));
            index.append(s.name).append('\n');
        }
        Files.writeString(dir.resolve("index.txt"), index.toString());
    }

    static void write(FilePlan s, File f) throws IOException {
        ImageWriter writer = ImageIO.getImageWritersByFormatName("tiff").next();
        ImageWriteParam param = writer.getDefaultWriteParam();
        if (s.compression != null) {
            param.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
            param.setCompressionType(s.compression);
        }
        if (s.tileWidth > 0) {
            param.setTilingMode(ImageWriteParam.MODE_EXPLICIT);
            param.setTiling(s.tileWidth, s.tileLength, 0, 0);
        }
        IIOMetadata stream = writer.getDefaultStreamMetadata(param);
        IIOMetadataNode root = new IIOMetadataNode("javax_imageio_tiff_stream_1.0");
        IIOMetadataNode order = new IIOMetadataNode("ByteOrder");
        order.setAttribute("value", s.littleEndian ? "LITTLE_ENDIAN" : "BIG_ENDIAN");
        root.appendChild(order);
        stream.mergeTree("javax_imageio_tiff_stream_1.0", root);
        f.delete();
        try (ImageOutputStream out = ImageIO.createImageOutputStream(f)) {
            writer.setOutput(out);
            writer.prepareWriteSequence(stream);
            for (Page p : s.pages) {
                IIOMetadata meta = writer.getDefaultImageMetadata(new ImageTypeSpecifier(p.image), param);
                TIFFDirectory dir = TIFFDirectory.createFromMetadata(meta);
                if (s.rowsPerStrip > 0) dir.addTIFFField(new TIFFField(BASE.getTag(278), s.rowsPerStrip));
                if (s.predictor) dir.addTIFFField(new TIFFField(BASE.getTag(317), 2));
                if (s.t4Options >= 0) dir.addTIFFField(new TIFFField(BASE.getTag(292), TIFFTag.TIFF_LONG, 1, new long[] {s.t4Options}));
                writer.writeToSequence(new IIOImage(p.image, null, dir.getAsMetadata()), param);
            }
            writer.endWriteSequence();
        }
        writer.dispose();
    }

    /** Java must read back what it wrote: the matrix is only as good as its peer. */
    static void checkWithJava(FilePlan s, File f) throws IOException {
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in);
            if (reader.getNumImages(true) != s.pages.size())
                throw new IOException(s.name + ": page count differs on reading back");
            for (int i = 0; i < s.pages.size(); i++) {
                Raster want = s.pages.get(i).image.getRaster(), got = reader.read(i).getRaster();
                for (int y = 0; y < want.getHeight(); y++)
                    for (int x = 0; x < want.getWidth(); x++)
                        for (int b = 0; b < want.getNumBands(); b++)
                            if (want.getSample(x, y, b) != got.getSample(x, y, b))
                                throw new IOException(s.name + ": Java reads back other samples at " + x + "," + y);
            }
        }
        reader.dispose();
    }

    /** The written file's pages as stored: the source rasters, with the file's own fields. */
    static List<StoredPage> storedPages(FilePlan s, File f) throws IOException {
        List<StoredPage> out = new ArrayList<>();
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in);
            for (int i = 0; i < s.pages.size(); i++) {
                Page p = s.pages.get(i);
                StoredPage sp = fields(TIFFDirectory.createFromMetadata(reader.getImageMetadata(i)));
                Raster r = p.image.getRaster();
                sp.width = r.getWidth();
                sp.height = r.getHeight();
                sp.spp = r.getNumBands();
                sp.samples = new int[sp.width * sp.height * sp.spp];
                int max = (1 << sp.bits) - 1, k = 0;
                // Grey and bilevel sources hold intensities (0 is black); a
                // min-is-white file stores their complement.
                boolean invert = sp.photometric == 0 && p.photometric != 3;
                for (int y = 0; y < sp.height; y++)
                    for (int x = 0; x < sp.width; x++)
                        for (int b = 0; b < sp.spp; b++) {
                            int v = r.getSample(x, y, b);
                            if (invert) v = max - v;
                            sp.samples[k++] = v;
                        }
                out.add(sp);
            }
        }
        reader.dispose();
        return out;
    }

    static final class StoredPage {
        int width, height, spp, bits, photometric, tiled, tileWidth, tileLength, compression;
        int[] samples;
    }

    static int field(TIFFDirectory d, int tag, int dflt) {
        TIFFField f = d.getTIFFField(tag);
        return f == null ? dflt : f.getAsInt(0);
    }

    static StoredPage fields(TIFFDirectory d) {
        StoredPage sp = new StoredPage();
        sp.bits = field(d, 258, 1);
        sp.photometric = field(d, 262, -1);
        sp.compression = field(d, 259, 1);
        sp.tileWidth = field(d, 322, 0);
        sp.tileLength = field(d, 323, 0);
        sp.tiled = sp.tileWidth > 0 ? 1 : 0;
        return sp;
    }

    static void writeSamples(File f, List<StoredPage> pages) throws IOException {
        int size = 8;
        for (StoredPage p : pages) size += 36 + p.samples.length * 2;
        ByteBuffer buf = ByteBuffer.allocate(size).order(ByteOrder.LITTLE_ENDIAN);
        buf.put(new byte[] {'Q', 'S', 'M', 'P'}).putInt(pages.size());
        for (StoredPage p : pages) {
            buf.putInt(p.width).putInt(p.height).putInt(p.spp).putInt(p.bits).putInt(p.photometric)
               .putInt(p.tiled).putInt(p.tileWidth).putInt(p.tileLength).putInt(p.compression);
            for (int v : p.samples) buf.putShort((short) v);
        }
        Files.write(f.toPath(), buf.array());
    }

    // ---- Reading files written elsewhere -----------------------------------------------

    static void dumpSamples(File f, File out) throws IOException {
        List<StoredPage> pages = new ArrayList<>();
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in);
            int n = reader.getNumImages(true);
            for (int i = 0; i < n; i++) {
                StoredPage sp = fields(TIFFDirectory.createFromMetadata(reader.getImageMetadata(i)));
                Raster r = reader.read(i).getRaster();
                sp.width = r.getWidth();
                sp.height = r.getHeight();
                sp.spp = r.getNumBands();
                sp.samples = new int[sp.width * sp.height * sp.spp];
                int max = (1 << sp.bits) - 1, k = 0;
                int rasterMax = (1 << r.getSampleModel().getSampleSize(0)) - 1;
                for (int y = 0; y < sp.height; y++)
                    for (int x = 0; x < sp.width; x++)
                        for (int b = 0; b < sp.spp; b++) {
                            int v = r.getSample(x, y, b);
                            // The reader widens odd depths to its raster's depth and
                            // hands min-is-white data back inverted: undo both.
                            if (rasterMax != max) v = (int) Math.round((double) v * max / rasterMax);
                            if (sp.photometric == 0) v = max - v;
                            sp.samples[k++] = v;
                        }
                pages.add(sp);
            }
        }
        reader.dispose();
        writeSamples(out, pages);
    }

    static void dumpRGB(File f, File out) throws IOException {
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream data = new DataOutputStream(bytes);
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in);
            int n = reader.getNumImages(true);
            data.writeInt(Integer.reverseBytes(n));
            for (int i = 0; i < n; i++) {
                BufferedImage img = reader.read(i);
                data.writeInt(Integer.reverseBytes(img.getWidth()));
                data.writeInt(Integer.reverseBytes(img.getHeight()));
                for (int y = 0; y < img.getHeight(); y++)
                    for (int x = 0; x < img.getWidth(); x++) data.writeInt(Integer.reverseBytes(img.getRGB(x, y)));
            }
        }
        reader.dispose();
        Files.write(out.toPath(), bytes.toByteArray());
    }

    /** Best time in ns of decoding every page (and, with rgb, converting every pixel
     *  through getRGB) over `iterations` runs after a warm-up, from bytes in memory. */
    static long bench(File f, int iterations, boolean rgb) throws IOException {
        byte[] file = Files.readAllBytes(f.toPath());
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        long best = Long.MAX_VALUE, sink = 0;
        final int warmup = 5;
        for (int i = 0; i < iterations + warmup; i++) {
            long t0 = System.nanoTime();
            try (ImageInputStream in = new MemoryCacheImageInputStream(new ByteArrayInputStream(file))) {
                reader.setInput(in);
                int n = reader.getNumImages(true);
                for (int k = 0; k < n; k++) {
                    BufferedImage img = reader.read(k);
                    if (rgb) {
                        int[] row = img.getRGB(0, 0, img.getWidth(), img.getHeight(), null, 0, img.getWidth());
                        sink += row[row.length / 2];
                    } else {
                        sink += img.getRaster().getDataBuffer().getSize();
                    }
                }
            }
            long t = System.nanoTime() - t0;
            if (i >= warmup) best = Math.min(best, t);
        }
        reader.dispose();
        if (sink == 42) System.err.print(""); // keeps the work observable
        return best;
    }

    /** Best time in ns of writing every page of the file again, as the file stores it (compression,
     *  predictor, Group 3 options and tiling of its first page), as one multi-page stream. */
    static long benchEncode(File f, int iterations) throws IOException {
        ImageReader reader = ImageIO.getImageReadersByFormatName("tiff").next();
        List<BufferedImage> images = new ArrayList<>();
        TIFFDirectory dir;
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in);
            int n = reader.getNumImages(true);
            for (int k = 0; k < n; k++) images.add(reader.read(k));
            dir = TIFFDirectory.createFromMetadata(reader.getImageMetadata(0));
        }
        reader.dispose();
        int compression = field(dir, 259, 1), predictor = field(dir, 317, 1), t4 = field(dir, 292, 0);
        int tileWidth = field(dir, 322, 0), tileLength = field(dir, 323, 0);
        String type;
        switch (compression) {
            case 1: type = null; break;
            case 3: type = "CCITT T.4"; break;
            case 4: type = "CCITT T.6"; break;
            case 5: type = "LZW"; break;
            case 32773: type = "PackBits"; break;
            default: throw new IIOException("compression " + compression);
        }
        ImageWriter writer = ImageIO.getImageWritersByFormatName("tiff").next();
        ImageWriteParam param = writer.getDefaultWriteParam();
        if (type != null) {
            param.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
            param.setCompressionType(type);
        }
        if (tileWidth > 0 && tileLength > 0) {
            param.setTilingMode(ImageWriteParam.MODE_EXPLICIT);
            param.setTiling(tileWidth, tileLength, 0, 0);
        }
        List<IIOImage> pages = new ArrayList<>();
        for (BufferedImage img : images) {
            TIFFDirectory meta = TIFFDirectory.createFromMetadata(
                writer.getDefaultImageMetadata(new ImageTypeSpecifier(img), param));
            if (predictor == 2) meta.addTIFFField(new TIFFField(BASE.getTag(317), 2));
            if (compression == 3) meta.addTIFFField(new TIFFField(BASE.getTag(292), TIFFTag.TIFF_LONG, 1, new long[] {t4}));
            pages.add(new IIOImage(img, null, meta.getAsMetadata()));
        }
        long best = Long.MAX_VALUE;
        final int warmup = 3;
        for (int i = 0; i < iterations + warmup; i++) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(1 << 20);
            long t0 = System.nanoTime();
            try (ImageOutputStream out = new MemoryCacheImageOutputStream(bytes)) {
                writer.setOutput(out);
                if (pages.size() == 1) {
                    writer.write(null, pages.get(0), param);
                } else {
                    writer.prepareWriteSequence(null);
                    for (IIOImage page : pages) writer.writeToSequence(page, param);
                    writer.endWriteSequence();
                }
            }
            long t = System.nanoTime() - t0;
            if (i >= warmup) best = Math.min(best, t);
        }
        writer.dispose();
        return best;
    }

    static void benchEncodeDir(Path dir, int iterations) throws IOException {
        for (String line : Files.readAllLines(dir.resolve("inputs.txt"))) {
            String[] f = line.trim().split("\\s+");
            if (f.length < 2 || !f[1].equals("decode")) continue;
            try {
                System.out.println(f[0] + " " + benchEncode(dir.resolve(f[0] + ".tif").toFile(), iterations));
            } catch (IIOException e) {
                System.out.println(f[0] + " unsupported");
            }
        }
    }

    static void benchDir(Path dir, int iterations) throws IOException {
        for (String line : Files.readAllLines(dir.resolve("inputs.txt"))) {
            String[] f = line.trim().split("\\s+");
            if (f.length < 2) continue;
            try {
                long ns = bench(dir.resolve(f[0] + ".tif").toFile(), iterations, f[1].equals("rgba"));
                System.out.println(f[0] + " " + ns);
            } catch (IIOException e) { // a file kind the plugin cannot read
                System.out.println(f[0] + " unsupported");
            }
        }
    }
}
