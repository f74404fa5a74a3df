/*
 * Assembles TIFF files byte by byte, with header and directory fields that can be overridden, and
 * offers files to the library in memory or on disk. A TiffBuilder gathers blobs, directories and
 * patches; lay() first fixes the offsets and then, when given a buffer, writes header, blobs,
 * directories and patches in that order, so later ones overwrite earlier ones. layout() and
 * build() both run lay() and so agree on positions. MemoryTiff serves its bytes through the
 * TIFFClientOpen callbacks, which share data_ and pos_; TempFile keeps bytes in a file until it is
 * destroyed.
 */
#include "tiff_builder.h"

#include "tiffiop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace quelva_test {
namespace {

// Bytes of one value. Types not listed count as one byte wide, which suits BYTE, ASCII and
// UNDEFINED.
uint32_t typeWidth(uint16_t type) {
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
        return 8;
    default:
        return 1;
    }
}

uint32_t even(uint32_t v) { return v + (v & 1); }

void grow(Bytes& out, size_t size) {
    if (out.size() < size)
        out.resize(size, 0);
}

} // namespace

// ---- Encoder -----------------------------------------------------------------

void Encoder::put16(Bytes& out, uint16_t v) const {
    put16At(out, static_cast<uint32_t>(out.size()), v);
}

void Encoder::put32(Bytes& out, uint32_t v) const {
    put32At(out, static_cast<uint32_t>(out.size()), v);
}

// Writes over existing bytes or extends the buffer, with zeros in any gap, so put16 appends by
// writing at the current size.
void Encoder::put16At(Bytes& out, uint32_t offset, uint16_t v) const {
    grow(out, size_t{offset} + 2);
    if (order_ == ByteOrder::Big) {
        out[offset] = static_cast<uint8_t>(v >> 8);
        out[offset + 1] = static_cast<uint8_t>(v);
    } else {
        out[offset] = static_cast<uint8_t>(v);
        out[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
}

void Encoder::put32At(Bytes& out, uint32_t offset, uint32_t v) const {
    grow(out, size_t{offset} + 4);
    for (int i = 0; i < 4; i++) {
        const int shift = order_ == ByteOrder::Big ? 24 - 8 * i : 8 * i;
        out[offset + i] = static_cast<uint8_t>(v >> shift);
    }
}

Bytes Encoder::encode(uint16_t type, const std::vector<uint32_t>& values) const {
    Bytes out;
    // A rational comes as two elements, numerator and denominator, of 4 bytes each; its full width
    // of 8 describes the pair.
    const uint32_t width = type == TIFF_RATIONAL || type == TIFF_SRATIONAL ? 4 : typeWidth(type);
    for (uint32_t v : values) {
        if (width == 1)
            out.push_back(static_cast<uint8_t>(v));
        else if (width == 2)
            put16(out, static_cast<uint16_t>(v));
        else
            put32(out, v);
    }
    return out;
}

Bytes Encoder::encodeFloats(const std::vector<float>& values) const {
    Bytes out;
    for (float f : values) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(out, bits);
    }
    return out;
}

Bytes Encoder::encodeDoubles(const std::vector<double>& values) const {
    Bytes out;
    for (double d : values) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        const auto hi = static_cast<uint32_t>(bits >> 32);
        const auto lo = static_cast<uint32_t>(bits);
        // The two halves change places as well as their bytes: 1.0 has the high half 3FF00000 hex,
        // which goes first only in big-endian order.
        put32(out, order_ == ByteOrder::Big ? hi : lo);
        put32(out, order_ == ByteOrder::Big ? lo : hi);
    }
    return out;
}

// ---- Directories ---------------------------------------------------------------

TiffBuilder::Dir& TiffBuilder::Dir::add(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values) {
    const bool rational = type == TIFF_RATIONAL || type == TIFF_SRATIONAL;
    // The pair {72, 1} as a rational is 8 bytes but counts as one value.
    const auto count = static_cast<uint32_t>(rational ? values.size() / 2 : values.size());
    return addRaw(tag, type, count, enc_.encode(type, values));
}

TiffBuilder::Dir& TiffBuilder::Dir::addAscii(uint16_t tag, std::string_view text) {
    Bytes value(text.begin(), text.end());
    // The closing NUL is part of the count, so "abc" counts 4 and still fits in the entry itself.
    value.push_back(0);
    return addRaw(tag, TIFF_ASCII, static_cast<uint32_t>(value.size()), value);
}

TiffBuilder::Dir& TiffBuilder::Dir::addFloats(uint16_t tag, const std::vector<float>& values) {
    return addRaw(tag, TIFF_FLOAT, static_cast<uint32_t>(values.size()), enc_.encodeFloats(values));
}

TiffBuilder::Dir& TiffBuilder::Dir::addDoubles(uint16_t tag, const std::vector<double>& values) {
    return addRaw(tag, TIFF_DOUBLE, static_cast<uint32_t>(values.size()), enc_.encodeDoubles(values));
}

// The count is taken as given and not compared with the size of `value`, so an entry may claim
// more or fewer values than it holds.
TiffBuilder::Dir& TiffBuilder::Dir::addRaw(uint16_t tag, uint16_t type, uint32_t count, const Bytes& value) {
    entries_.push_back(Entry{tag, type, count, value, std::nullopt});
    return *this;
}

// `valueField` goes into the last 4 bytes of the entry as a plain number, and no data is placed
// for it.
TiffBuilder::Dir& TiffBuilder::Dir::addField(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
    entries_.push_back(Entry{tag, type, count, {}, valueField});
    return *this;
}

TiffBuilder::Dir& TiffBuilder::Dir::at(uint32_t offset) {
    at_ = offset;
    return *this;
}

TiffBuilder::Dir& TiffBuilder::Dir::link(uint32_t nextOffset) {
    link_ = nextOffset;
    return *this;
}

TiffBuilder::Dir& TiffBuilder::Dir::entryCount(uint16_t count) {
    entryCount_ = count;
    return *this;
}

TiffBuilder::Dir& TiffBuilder::Dir::keepOrder() {
    keepOrder_ = true;
    return *this;
}

TiffBuilder::Dir& TiffBuilder::Dir::remove(uint16_t tag) {
    std::erase_if(entries_, [tag](const Entry& e) { return e.tag == tag; });
    return *this;
}

// TIFF wants entries in ascending tag order. The sort is stable, so entries with the same tag keep
// the order they were added in, and lay() gets the same sequence in both of its passes.
std::vector<TiffBuilder::Entry> TiffBuilder::Dir::ordered() const {
    std::vector<Entry> out = entries_;
    if (!keepOrder_)
        std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return out;
}

const TiffBuilder::Layout::EntryPos& TiffBuilder::Layout::DirPos::entry(uint16_t tag) const {
    // Finds the first entry when a tag occurs twice.
    for (const EntryPos& e : entries)
        if (e.tag == tag)
            return e;
    throw std::out_of_range("no entry with tag " + std::to_string(tag));
}

// ---- The file ------------------------------------------------------------------

TiffBuilder::TiffBuilder(ByteOrder order)
    : enc_(order), magic_(order == ByteOrder::Big ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN) {}

TiffBuilder::Dir& TiffBuilder::addDirectory() {
    dirs_.push_back(Dir(enc_));
    return dirs_.back();
}

// Changes only the mark at the start of the file; everything is still encoded in the order given
// to the constructor.
TiffBuilder& TiffBuilder::magic(uint16_t m) {
    magic_ = m;
    return *this;
}

TiffBuilder& TiffBuilder::version(uint16_t v) {
    version_ = v;
    return *this;
}

TiffBuilder& TiffBuilder::firstDirectory(uint32_t offset) {
    firstDir_ = offset;
    return *this;
}

uint32_t TiffBuilder::addBlob(const Bytes& data) {
    const uint32_t offset = nextBlob_;
    blobs_.push_back(Blob{offset, data});
    // Keeps the next blob at an even offset: 5 bytes at 100 end at 105, so it goes to 106.
    nextBlob_ = even(offset + static_cast<uint32_t>(data.size()));
    return offset;
}

// Leaves nextBlob_ alone, so later addBlob calls may land on the same bytes; lay() still starts
// directories without a fixed offset behind this blob.
uint32_t TiffBuilder::addBlobAt(uint32_t offset, const Bytes& data) {
    blobs_.push_back(Blob{offset, data});
    return offset;
}

void TiffBuilder::addStrips(Dir& d, const std::vector<Bytes>& strips, uint16_t type, bool tiles) {
    std::vector<uint32_t> offsets, counts;
    for (const Bytes& s : strips) {
        offsets.push_back(addBlob(s));
        counts.push_back(static_cast<uint32_t>(s.size()));
    }
    d.add(tiles ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, type, offsets);
    d.add(tiles ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, type, counts);
}

TiffBuilder& TiffBuilder::writeAt(uint32_t offset, const Bytes& data) {
    patches_.push_back(Blob{offset, data});
    return *this;
}

TiffBuilder::Layout TiffBuilder::lay(Bytes* out) const {
    Layout layout;
    uint32_t pos = nextBlob_;
    for (const Blob& b : blobs_)
        pos = std::max(pos, even(b.offset + static_cast<uint32_t>(b.data.size())));

    // Offsets first, so that every link can point at the next directory.
    for (const Dir& d : dirs_) {
        // The real number of entries sets the size, whatever entryCount() was given. Three entries
        // at 100 take 2 + 36 + 4 bytes, so their longer values begin at 142.
        const auto n = static_cast<uint32_t>(d.entries_.size());
        const uint32_t start = d.at_.value_or(pos);
        uint32_t end = start + 2 + 12 * n + 4;
        Layout::DirPos dp{start, 0, {}};
        const std::vector<Entry> entries = d.ordered();
        for (uint32_t i = 0; i < n; i++) {
            const Entry& e = entries[i];
            const uint32_t entryOffset = start + 2 + 12 * i;
            // Values of up to 4 bytes live in the entry, 8 bytes in; longer ones go behind the
            // directory at even offsets.
            uint32_t valueOffset = entryOffset + 8;
            if (!e.valueField && e.value.size() > 4) {
                end = even(end);
                valueOffset = end;
                end += static_cast<uint32_t>(e.value.size());
            }
            dp.entries.push_back({e.tag, entryOffset, valueOffset});
        }
        dp.end = even(end);
        // A directory with a fixed offset never pulls `pos` back, so a later one without an offset
        // starts behind everything laid so far.
        if (!d.at_)
            pos = dp.end;
        else
            pos = std::max(pos, dp.end);
        layout.dirs.push_back(dp);
    }

    uint32_t size = pos;
    for (const Blob& p : patches_)
        size = std::max(size, p.offset + static_cast<uint32_t>(p.data.size()));
    layout.size = size;
    if (!out)
        return layout;

    Bytes& file = *out;
    file.assign(size, 0);
    enc_.put16At(file, 0, magic_);
    enc_.put16At(file, 2, version_);
    enc_.put32At(file, 4, firstDir_.value_or(dirs_.empty() ? 0 : layout.dirs[0].offset));
    for (const Blob& b : blobs_)
        std::copy(b.data.begin(), b.data.end(), file.begin() + b.offset);
    for (size_t k = 0; k < dirs_.size(); k++) {
        const Dir& d = dirs_[k];
        const Layout::DirPos& dp = layout.dirs[k];
        const std::vector<Entry> entries = d.ordered();
        enc_.put16At(file, dp.offset, d.entryCount_.value_or(static_cast<uint16_t>(entries.size())));
        for (size_t i = 0; i < entries.size(); i++) {
            const Entry& e = entries[i];
            const Layout::EntryPos& ep = dp.entries[i];
            enc_.put16At(file, ep.entryOffset, e.tag);
            enc_.put16At(file, ep.entryOffset + 2, e.type);
            enc_.put32At(file, ep.entryOffset + 4, e.count);
            if (e.valueField) {
                enc_.put32At(file, ep.entryOffset + 8, *e.valueField);
            } else if (e.value.size() <= 4) {
                // The value is already in file order and fills the field from its first byte: a
                // SHORT 8 in a big-endian file gives 00 08 00 00.
                std::copy(e.value.begin(), e.value.end(), file.begin() + ep.entryOffset + 8);
            } else {
                enc_.put32At(file, ep.entryOffset + 8, ep.valueOffset);
                std::copy(e.value.begin(), e.value.end(), file.begin() + ep.valueOffset);
            }
        }
        // Directories chain in the order they were added, and 0 ends the chain. An offset set with
        // link() wins, which makes loops possible.
        const uint32_t next = k + 1 < dirs_.size() ? layout.dirs[k + 1].offset : 0;
        enc_.put32At(file, dp.offset + 2 + 12 * static_cast<uint32_t>(entries.size()), d.link_.value_or(next));
    }
    for (const Blob& p : patches_) {
        grow(file, size_t{p.offset} + p.data.size());
        std::copy(p.data.begin(), p.data.end(), file.begin() + p.offset);
    }
    return layout;
}

Bytes TiffBuilder::build() const {
    Bytes out;
    lay(&out);
    return out;
}

TiffBuilder::Layout TiffBuilder::layout() const { return lay(nullptr); }

// ---- In-memory files -------------------------------------------------------------

namespace {

MemoryTiff* self(thandle_t h) { return static_cast<MemoryTiff*>(h); }

int32_t memRead(thandle_t h, void* buf, int32_t size) {
    MemoryTiff* m = self(h);
    if (size < 0)
        return -1;
    // A seek may have left pos_ past the end; the test keeps the unsigned difference from
    // wrapping, and the read gives 0 bytes.
    const size_t left = m->pos_ < m->data_.size() ? m->data_.size() - m->pos_ : 0;
    const size_t n = std::min(left, static_cast<size_t>(size));
    if (n)
        std::memcpy(buf, m->data_.data() + m->pos_, n);
    m->pos_ += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

int32_t memWrite(thandle_t h, void* buf, int32_t size) {
    MemoryTiff* m = self(h);
    if (size < 0)
        return -1;
    // Writing past the end fills the gap with zeros.
    grow(m->data_, size_t{m->pos_} + static_cast<size_t>(size));
    std::memcpy(m->data_.data() + m->pos_, buf, static_cast<size_t>(size));
    m->pos_ += static_cast<uint32_t>(size);
    return size;
}

uint32_t memSeek(thandle_t h, uint32_t off, int whence) {
    MemoryTiff* m = self(h);
    uint64_t base = 0;
    if (whence == TIFF_SEEK_CUR)
        base = m->pos_;
    else if (whence == TIFF_SEEK_END)
        base = m->data_.size();
    // The sum is made in 64 bits. A target that does not fit in 32 returns UINT32_MAX and leaves
    // pos_ where it was.
    const uint64_t target = base + off;
    if (target > UINT32_MAX)
        return UINT32_MAX;
    m->pos_ = static_cast<uint32_t>(target);
    return m->pos_;
}

int memClose(thandle_t) { return 0; }

uint32_t memSize(thandle_t h) { return static_cast<uint32_t>(self(h)->data_.size()); }

// Returning 0 tells the library that there is no mapping, so it has to read through memRead.
// Otherwise it gets a pointer into data_ itself, valid until the vector is resized.
int memMap(thandle_t h, void** base, int32_t* size) {
    MemoryTiff* m = self(h);
    if (!m->mapped_)
        return 0;
    *base = m->data_.data();
    *size = static_cast<int32_t>(m->data_.size());
    return 1;
}

void memUnmap(thandle_t, void*, int32_t) {}

} // namespace

MemoryTiff::MemoryTiff(Bytes bytes, bool mapped, const char* name, const char* mode)
    : data_(std::move(bytes)), mapped_(mapped) {
    // `this` is the client handle, so the object must stay at its address while the file is open.
    // data_ is already filled, as opening for reading calls back into it at once. tif_ is null if
    // opening fails.
    tif_ = TIFFClientOpen(name, mode, this, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// Closing may still call back into data_, which lives until this body has finished.
MemoryTiff::~MemoryTiff() {
    if (tif_)
        TIFFClose(tif_);
}

TempFile::TempFile(const Bytes& bytes, std::string_view suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/quelva-XXXXXX" + std::string(suffix);
    // mkstemps replaces the XXXXXX in place and needs the suffix length to find it. An empty
    // TMPDIR counts as unset above.
    const int fd = mkstemps(templ.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file");
    path_ = templ;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path_);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

// A single 8-bit pixel of value 5A hex in one strip. Tags left out, such as Compression, take
// their TIFF defaults.
Bytes oneByteImage(ByteOrder order) {
    TiffBuilder b(order);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
    b.addStrips(d, {{0x5A}});
    return b.build();
}

} // namespace quelva_test
