// The default file procedures, which work on a host file descriptor, the two
// exported openers built on them (TIFFOpen by path, TIFFFdOpen by
// descriptor), and the library's memory routines, through which every
// allocation goes.
//
// The descriptor travels as the client value: (thandle_t)(intptr_t)fd on the
// way in, (int)(intptr_t)client on the way out.
#include "tiffiop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef QUELVA_FUZZ_ALLOC_LIMIT
#include <malloc.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0 // POSIX hosts do not translate line ends
#endif

namespace {

#ifdef QUELVA_FUZZ_ALLOC_LIMIT
// Largest single block handed out in a fuzzing build. A request above it can
// only come from a size taken from a file without a bound, so refusing it turns
// an unbounded allocation into a visible failure instead of an out-of-memory
// kill.
inline constexpr uint32_t kFuzzAllocLimit = 64u << 20;

bool overFuzzLimit(uint32_t size) { return size > kFuzzAllocLimit; }

// The bytes the library holds, and the most it has held since the last
// reset, so that a fuzz target can check the total against what its input
// justifies. A block's size is asked of the host heap, so blocks carry no
// header and a block freed here need not have been counted.
quelva::AllocationCount tally;

void counted(void* block) {
    if (!block)
        return;
    tally.held += malloc_usable_size(block);
    tally.peak = std::max(tally.peak, tally.held);
}

void uncounted(void* block) {
    if (block)
        tally.held -= std::min<uint64_t>(tally.held, malloc_usable_size(block));
}

// A request counts towards the peak whether or not it is granted: a block
// refused here for its size would have been handed out by a normal build.
void requested(uint32_t size, void* old = nullptr) {
    const uint64_t kept = old ? tally.held - std::min<uint64_t>(tally.held, malloc_usable_size(old)) : tally.held;
    tally.peak = std::max(tally.peak, kept + size);
}
#else
constexpr bool overFuzzLimit(uint32_t) { return false; }
void counted(void*) {}
void uncounted(void*) {}
void requested(uint32_t, void* = nullptr) {}
#endif

// Relaxed: the count orders nothing, and an uncontended atomic increment
// costs next to nothing beside the host allocation it counts.
std::atomic<uint64_t> allocationCallCount{0};

void countCall() { allocationCallCount.fetch_add(1, std::memory_order_relaxed); }

int descriptorOf(thandle_t client) { return static_cast<int>(reinterpret_cast<intptr_t>(client)); }

// Moves `size` bytes through transfer(fd, pointer, count) (the host's read or
// write), a piece at a time, until all are through or the host moves nothing
// (the end of the file); a call interrupted by a signal is made again. Returns
// the count moved, or -1 when the first call fails.
template <class Byte, class Transfer>
int32_t transferAll(thandle_t client, Byte* p, int32_t size, Transfer transfer) {
    const int fd = descriptorOf(client);
    int32_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(fd, p + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? done : -1;
        }
        if (n == 0)
            break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

// A read that meets the end of the file early returns what it got.
int32_t fdRead(thandle_t client, void* buf, int32_t size) {
    return transferAll(client, static_cast<unsigned char*>(buf), size, ::read);
}

int32_t fdWrite(thandle_t client, void* buf, int32_t size) {
    return transferAll(client, static_cast<const unsigned char*>(buf), size, ::write);
}

// Offsets from the start are unsigned (files up to 4 GiB); offsets from the
// current position or the end are signed, so that seeking backwards works.
// Returns the new position, or 0xFFFFFFFF when the host fails or the position
// does not fit in 32 bits.
uint32_t fdSeek(thandle_t client, uint32_t off, int whence) {
    off_t host;
    int hostWhence;
    switch (whence) {
    case TIFF_SEEK_SET:
        host = static_cast<off_t>(off);
        hostWhence = SEEK_SET;
        break;
    case TIFF_SEEK_CUR:
        host = static_cast<off_t>(static_cast<int32_t>(off));
        hostWhence = SEEK_CUR;
        break;
    case TIFF_SEEK_END:
        host = static_cast<off_t>(static_cast<int32_t>(off));
        hostWhence = SEEK_END;
        break;
    default:
        return std::numeric_limits<uint32_t>::max();
    }
    const off_t pos = ::lseek(descriptorOf(client), host, hostWhence);
    if (pos < 0 || static_cast<uint64_t>(pos) > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(pos);
}

int fdClose(thandle_t client) { return ::close(descriptorOf(client)); }

// The file size, 0 when the host cannot tell, 0xFFFFFFFF for files beyond 4 GiB.
uint32_t fdSize(thandle_t client) {
    struct stat sb;
    if (::fstat(descriptorOf(client), &sb) != 0 || sb.st_size < 0)
        return 0;
    if (static_cast<uint64_t>(sb.st_size) > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(sb.st_size);
}

// Descriptor files are never mapped.
int fdMap(thandle_t, void**, int32_t*) { return 0; }
void fdUnmap(thandle_t, void*, int32_t) {}

} // namespace

extern "C" {

TIFF* TIFFFdOpen(int fd, const char* name, const char* mode) {
    TIFF* tif = TIFFClientOpen(name, mode, reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd)), fdRead, fdWrite,
                               fdSeek, fdClose, fdSize, fdMap, fdUnmap);
    if (tif)
        tif->tif_fd = fd;
    return tif;
}

TIFF* TIFFOpen(const char* name, const char* mode) {
    static const char module[] = "TIFFOpen";
    const int flags = _TIFFgetMode(mode, module);
    if (flags == -1)
        return nullptr;
    const int fd = name ? ::open(name, flags | O_BINARY, 0666) : -1;
    if (fd < 0) {
        TIFFError(module, "%s: Cannot open", name ? name : "(null)");
        return nullptr;
    }
    return TIFFFdOpen(fd, name, mode);
}

void* _TIFFmalloc(uint32_t size) {
    countCall();
    requested(size);
    if (overFuzzLimit(size))
        return nullptr;
    void* block = std::malloc(size);
    counted(block);
    return block;
}

void _TIFFfree(void* p) {
    uncounted(p);
    std::free(p);
}

void* _TIFFrealloc(void* p, uint32_t size) {
    countCall();
    requested(size, p);
    if (overFuzzLimit(size))
        return nullptr;
    // The old block is uncounted first and counted again when the host keeps
    // it (a failed resize leaves it as it was).
    uncounted(p);
    // A zero size asks for one byte: the host may otherwise release the block
    // and return null, which a caller would take for a failure and free again.
    void* block = std::realloc(p, size ? size : 1);
    counted(block ? block : p);
    return block;
}

} // extern "C"

uint64_t quelva::allocationCalls() { return allocationCallCount.load(std::memory_order_relaxed); }

#ifdef QUELVA_FUZZ_ALLOC_LIMIT
quelva::AllocationCount quelva::allocationCount() { return tally; }

void quelva::resetAllocationPeak() { tally.peak = tally.held; }
#endif
