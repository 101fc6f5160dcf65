// The drive's medium: its blocks in a sparse image file or in memory holding
// only the blocks written, and the unreadable blocks injected into it.

#include "sim/drive_impl.h"

#include "sim/setup.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

// Where the C library's headers are older than the kernel: a kernel
// without it refuses the request, which costs nothing but the call.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace sim {

using namespace drive;

namespace {

// Every block of every write is looked at: against a page of zeros, which
// the C library compares many bytes a step, after the ends (where random
// data differs at once).
bool AllZero(const uint8_t* p, size_t n) {
    static constexpr size_t kPage = 4096;
    static const uint8_t kZeros[kPage] = {};
    if (n == 0) return true;
    if (p[0] != 0 || p[n - 1] != 0) return false;
    for (size_t at = 0; at < n; at += kPage) {
        if (std::memcmp(p + at, kZeros, std::min(kPage, n - at)) != 0) return false;
    }
    return true;
}

// The drive images this process holds locked, by file.  The lock (an
// exclusive flock on a descriptor of its own) is the process's: a second
// drive on the same file within it (a test's enclosure made again before
// the old one goes) shares it, and it lasts until the last of them closes.
struct ImageLock {
    int fd;
    unsigned holders;
    const void* writer;   // the holder that wrote it last
};
std::map<std::pair<dev_t, ino_t>, ImageLock>& ImageLocks() {
    static std::map<std::pair<dev_t, ino_t>, ImageLock> locks;
    return locks;
}

// The directory the file really lies in, links followed.
std::string HoldingDirectory(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string file = real != nullptr ? real : path;
    std::free(real);
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// Images take at most this much of the address space, far below where the
// boards reserve their memory windows, however many drives there are.
constexpr uint64_t kMappedLimit = 8ull << 40;
std::atomic<uint64_t> s_mappedBytes{0};

// A mapped image cut short under the program (by another program) raises
// SIGBUS at the bytes gone: the copy that touched them is abandoned, and
// the transfer goes through the file, which says why it fails.
thread_local sigjmp_buf* t_copyFault = nullptr;
struct sigaction s_priorBusAction {};

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (sigjmp_buf* resume = t_copyFault) siglongjmp(*resume, 1);
    // Not a copy's: what would have happened without this handler.
    if (s_priorBusAction.sa_flags & SA_SIGINFO) return s_priorBusAction.sa_sigaction(signal, info, context);
    if (s_priorBusAction.sa_handler != SIG_DFL && s_priorBusAction.sa_handler != SIG_IGN) {
        return s_priorBusAction.sa_handler(signal);
    }
    std::signal(SIGBUS, SIG_DFL);   // the access runs again and ends the program
}

bool GuardMappedCopies() {
    static const bool guarded = [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        // Left by a jump, the handler must not leave the signal blocked.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &s_priorBusAction) == 0;
    }();
    return guarded;
}

// Into the image the copy's stores go past the processor's caches: the
// images are far larger than the caches, a block written is seldom read
// again soon, and a store that misses would first read the line it
// overwrites (a quarter to a third of a 4 KiB copy's time into a cold
// image, a third to a half of a 64 KiB one's).  Nothing waits here for
// them to land (a fence after each copy held the firmware until its last
// line reached memory, some 0.5 us a 4 KiB write): this thread's own reads
// see them, and the IOC fences them before the command's answer goes out
// (SasController::FinishScsi), long after they landed.
void CopyIntoImage(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
    constexpr size_t kStep = 4 * sizeof(__m128i);
    if (reinterpret_cast<uintptr_t>(to) % sizeof(__m128i) == 0 && bytes % kStep == 0) {
        for (size_t at = 0; at < bytes; at += kStep) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), d);
        }
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

// False where the mapped image no longer holds the bytes.
bool MappedCopy(uint8_t* to, const uint8_t* from, size_t bytes, bool intoImage) {
    sigjmp_buf resume;
    if (sigsetjmp(resume, 0) != 0) {
        t_copyFault = nullptr;
        return false;
    }
    t_copyFault = &resume;
    if (intoImage) {
        CopyIntoImage(to, from, bytes);
    } else {
        std::memcpy(to, from, bytes);
    }
    t_copyFault = nullptr;
    return true;
}

}  // namespace

// A new image is made at the drive's size.  An image that exists is the
// drive's medium as it was left: never cut, never extended.  A larger one
// (a drive made smaller) is used as it is; a shorter one would read back
// zeros where data was, so the run is refused.  The drive's identity block,
// when it has one, follows its blocks.
void Drive::Impl::OpenImage() {
    const std::string& path = cfg.imagePath;
    if (Bytes() > uint64_t(std::numeric_limits<off_t>::max())) FailSetup(path, "drive size too large");
    // Beyond a file size limit every write fails, the configuration copy
    // near the drive's end among them: the drive could keep nothing there.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && uint64_t(limit.rlim_cur) < Bytes()) {
        FailSetup(path, "the drive's " + std::to_string(Bytes()) + " bytes pass this program's file size limit (" +
                            std::to_string(uint64_t(limit.rlim_cur)) + " bytes, ulimit -f)");
    }
    bool made = true;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) FailSetup(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) FailSetup(path, "not a drive image file");
    if (made && ftruncate(fd, off_t(Bytes())) != 0) {
        const std::string why = std::strerror(errno);
        unlink(path.c_str());
        FailSetup(path, why);
    }
    if (!made && uint64_t(st.st_size) < Bytes()) {
        FailSetup(path, "shorter than the drive (" + std::to_string(st.st_size) + " of " + std::to_string(Bytes()) +
                            " bytes): a drive image is never extended");
    }
    LockImage(st.st_dev, st.st_ino);
    if (!AllocateKeptBlocks()) {
        FailSetup(path, "cannot allocate the blocks of the controller's configuration copy: " +
                            std::string(std::strerror(errno)) + "; make room on the file system or choose another --data-dir");
    }
    const std::vector<uint8_t>& id = cfg.identityBlock;
    errno = 0;
    if (!id.empty() && pwrite(fd, id.data(), id.size(), off_t(Bytes())) != ssize_t(id.size())) {
        const std::string why = errno != 0 ? std::strerror(errno) : "short write";
        if (made) unlink(path.c_str());
        FailSetup(path, "cannot keep the drive's identity past its blocks: " + why);
    }
    MapImage();
}

// Only on a RAM file system: there a page once stored is written over in
// place and never read back from a disk, so a copy through the mapping can
// neither want room nor meet an I/O error.  Where it cannot be mapped, the
// file's own calls serve.
void Drive::Impl::MapImage() {
    struct statfs fs {};
    if (sizeof(void*) < 8 || fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC || Bytes() == 0) return;
    if (s_mappedBytes.fetch_add(Bytes()) + Bytes() > kMappedLimit || !GuardMappedCopies()) {
        s_mappedBytes.fetch_sub(Bytes());
        return;
    }
    void* p = mmap(nullptr, size_t(Bytes()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        s_mappedBytes.fetch_sub(Bytes());
        return;
    }
    mapped = static_cast<uint8_t*>(p);
}

void Drive::Impl::UnmapImage() {
    StopReadier();
    if (mapped == nullptr) return;
    munmap(mapped, size_t(Bytes()));
    s_mappedBytes.fetch_sub(Bytes());
    mapped = nullptr;
}

// The configuration copy has its room on the disk whatever else fills the
// file system: the controller records there what it could not keep (the
// members it failed, the blocks it lost), and a copy it cannot write would
// let the next start find the old configuration over newer data.
bool Drive::Impl::AllocateKeptBlocks() {
    if (fd < 0 || keptEnd == keptBegin) return true;
    const uint64_t bs = cfg.blockSize;
    const int error = posix_fallocate(fd, off_t(keptBegin * bs), off_t((keptEnd - keptBegin) * bs));
    errno = error;
    return error == 0;
}

// One program per drive image: two programs whose data directories share
// images (a linked drives folder, images linked into another directory)
// would each write over the other's data.
void Drive::Impl::LockImage(dev_t device, ino_t inode) {
    imageFile = {device, inode};
    auto& locks = ImageLocks();
    if (auto it = locks.find(imageFile); it != locks.end()) {
        ++it->second.holders;
        imageLocked = true;
        imageWriter = &it->second.writer;
        return;
    }
    const std::string& path = cfg.imagePath;
    const int lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lockFd < 0) FailSetup(path, std::strerror(errno));
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(lockFd);
        if (error != EWOULDBLOCK) FailSetup(path, std::strerror(error));
        // A hard link leads nowhere: the other program runs on the image by
        // a name of its own, which no path of this one shows.
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_nlink > 1) {
            FailSetup(path, "another controller program runs on this drive image: it is hard-linked (" +
                                std::to_string(st.st_nlink) + " names), and the other program's data directory holds "
                                "another of its names");
        }
        FailSetup(path, "another controller program runs on this drive image, which lies in " + HoldingDirectory(path));
    }
    imageWriter = &locks.emplace(imageFile, ImageLock{lockFd, 1, nullptr}).first->second.writer;
    imageLocked = true;
}

void Drive::Impl::UnlockImage() {
    if (!imageLocked) return;
    imageLocked = false;
    if (*imageWriter == this) *imageWriter = nullptr;
    imageWriter = nullptr;
    auto& locks = ImageLocks();
    auto it = locks.find(imageFile);
    if (it == locks.end() || --it->second.holders != 0) return;
    close(it->second.fd);
    locks.erase(it);
}

std::string Drive::Impl::Name() const { return cfg.imagePath.empty() ? "drive " + cfg.serial : cfg.imagePath; }

// Room runs out for every drive on the file system at once, and the
// controller sends a refused write again every few seconds: one line says
// the drive's writes wait, and one that they go on.
void Drive::Impl::NoteNoRoom(uint64_t lba, uint64_t count, int error) {
    refusedLba = lba;
    refusedCount = count;
    if (outOfRoom) return;
    outOfRoom = true;
    std::fprintf(stderr,
                 "controller: %s: the file system is full (%s): the drive holds off the writes that need room, "
                 "and the controller keeps them, until room is made\n",
                 Name().c_str(), std::strerror(error));
}

void Drive::Impl::NoteStored(uint64_t lba, uint64_t count) {
    if (!outOfRoom || lba >= refusedLba + refusedCount || refusedLba >= lba + count) return;
    outOfRoom = false;
    std::fprintf(stderr, "controller: %s: room again: the drive takes its writes\n", Name().c_str());
}

void Drive::Impl::ReportFailure(const char* what, uint64_t lba, uint64_t count, int error) const {
    // A failing disk may fail every transfer: the first few tell why.
    constexpr uint32_t kReported = 8;
    if (failuresReported > kReported) return;
    if (++failuresReported > kReported) {
        std::fprintf(stderr, "controller: %s: further failures are not reported\n", cfg.imagePath.c_str());
        return;
    }
    std::fprintf(stderr, "controller: %s: cannot %s %llu blocks at block %llu: %s\n", cfg.imagePath.c_str(), what,
                 (unsigned long long)count, (unsigned long long)lba,
                 error != 0 ? std::strerror(error) : "the image ends early");
}

namespace {

// What the file system answers when it has no room for new blocks: full, a
// quota used up, or the file size limit (the program ignores its signal).
bool IsNoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

bool Drive::Impl::Read(uint64_t lba, uint64_t count, uint8_t* out) const {
    if (fd >= 0) return ReadImage(lba, count, out);
    const uint32_t bs = cfg.blockSize;
    for (uint64_t i = 0; i < count;) {
        const uint64_t at = (lba + i) % kChunkBlocks;
        const uint64_t run = std::min(count - i, kChunkBlocks - at);
        auto it = chunks.find((lba + i) / kChunkBlocks);
        uint8_t* dst = out + i * bs;
        if (it == chunks.end())
            std::memset(dst, 0, size_t(run * bs));
        else
            std::memcpy(dst, it->second.get() + at * bs, size_t(run * bs));
        i += run;
    }
    return true;
}

bool Drive::Impl::ReadImage(uint64_t lba, uint64_t count, uint8_t* out) const {
    if (ReadMapped(lba, count, out)) return true;
    const uint32_t bs = cfg.blockSize;
    int error = 0;
    if (PreadAll(out, count * bs, lba * bs, &error)) return true;
    ReportFailure("read", lba, count, error);
    return false;
}

bool Drive::Impl::PreadAll(uint8_t* out, uint64_t bytes, uint64_t offset, int* error) const {
    for (uint64_t done = 0; done < bytes;) {
        const ssize_t n = pread(fd, out + done, size_t(bytes - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

// A write the file system takes only in part leaves the blocks it took
// written: the drive refused the command, and it is sent again whole.
Drive::Impl::Stored Drive::Impl::PwriteAll(const uint8_t* in, uint64_t bytes, uint64_t offset) {
    uint64_t done = 0;
    while (done < bytes) {
        ssize_t n = pwrite(fd, in + done, size_t(bytes - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // No progress and no error: the file system took nothing more.
        const int error = n < 0 ? errno : ENOSPC;
        if (n <= 0 && IsNoRoom(error)) {
            NoteNoRoom(offset / cfg.blockSize, (bytes + cfg.blockSize - 1) / cfg.blockSize, error);
            return Stored::NoRoom;
        }
        if (n <= 0) {
            ReportFailure("write", offset / cfg.blockSize, bytes / cfg.blockSize, error);
            return Stored::Failed;
        }
        done += uint64_t(n);
    }
    return Stored::Written;
}

// The bytes of the blocks that hold nothing on the medium yet: what writing
// them takes of the file system's room (blocks written before are written
// over in place).
uint64_t Drive::Impl::NewBytes(uint64_t lba, uint64_t count) const {
    const uint64_t bs = cfg.blockSize;
    // The kept blocks have their room already.
    if (lba < keptEnd && keptBegin < lba + count) {
        const uint64_t before = keptBegin > lba ? NewBytes(lba, keptBegin - lba) : 0;
        const uint64_t after = lba + count > keptEnd ? NewBytes(keptEnd, lba + count - keptEnd) : 0;
        return before + after;
    }
    const uint64_t begin = lba * bs, end = begin + count * bs;
    uint64_t fresh = 0;
    if (fd < 0) {
        const uint64_t chunkBytes = kChunkBlocks * bs;
        for (uint64_t at = begin; at < end;) {
            const uint64_t next = std::min(end, (at / chunkBytes + 1) * chunkBytes);
            if (chunks.find(at / chunkBytes) == chunks.end()) fresh += next - at;
            at = next;
        }
        return fresh;
    }
    for (uint64_t at = begin; at < end;) {
        const off_t hole = lseek(fd, off_t(at), SEEK_HOLE);
        if (hole < 0 || uint64_t(hole) >= end) break;
        const off_t data = lseek(fd, hole, SEEK_DATA);
        const uint64_t holeEnd = data < 0 ? end : std::min(end, uint64_t(data));
        fresh += holeEnd - uint64_t(hole);
        at = holeEnd;
    }
    return fresh;
}

// A test's room is counted in the bytes of blocks that hold nothing yet.
Drive::Impl::Stored Drive::Impl::Write(uint64_t lba, uint64_t count, const uint8_t* in) {
    if (writeRoom != UINT64_MAX) {
        const uint64_t needed = NewBytes(lba, count);
        if (needed > writeRoom) {
            if (refusal == Drive::Refusal::MediumError) {
                ReportFailure("write", lba, count, ENOSPC);
                return Stored::Failed;
            }
            NoteNoRoom(lba, count, ENOSPC);
            return Stored::NoRoom;
        }
        writeRoom -= needed;
    }
    const Stored s = StoreBlocks(lba, count, in);
    if (s == Stored::Written) NoteStored(lba, count);
    return s;
}

// All-zero blocks that land on holes are not written, so the image and
// the memory stay as sparse as the data.
Drive::Impl::Stored Drive::Impl::StoreBlocks(uint64_t lba, uint64_t count, const uint8_t* in) {
    const uint32_t bs = cfg.blockSize;
    if (fd < 0) {
        for (uint64_t i = 0; i < count;) {
            const uint64_t at = (lba + i) % kChunkBlocks;
            const uint64_t run = std::min(count - i, kChunkBlocks - at);
            const uint8_t* src = in + i * bs;
            uint64_t key = (lba + i) / kChunkBlocks;
            auto it = chunks.find(key);
            if (it == chunks.end()) {
                if (AllZero(src, size_t(run * bs))) {
                    i += run;
                    continue;
                }
                it = chunks.emplace(key, std::make_unique<uint8_t[]>(kChunkBlocks * bs)).first;
            }
            std::memcpy(it->second.get() + at * bs, src, size_t(run * bs));
            i += run;
        }
        return Stored::Written;
    }
    return StoreInImage(lba, count, in);
}

Drive::Impl::Stored Drive::Impl::StoreInImage(uint64_t lba, uint64_t count, const uint8_t* in) {
    const uint32_t bs = cfg.blockSize;
    BeImageWriter();
    uint64_t runStart = 0, runBlocks = 0;
    const auto writeRun = [&] {
        const uint64_t first = lba + runStart;
        const uint8_t* from = in + runStart * bs;
        // Blocks stored may take a copy through the mapping; the rest
        // (holes, readied room among them) go through the file, which fills
        // a page it allocated ahead without clearing it first.
        const bool intoHoles = mapped == nullptr || !AllStored(first, runBlocks);
        Stored s = Stored::Written;
        if (intoHoles || !WriteMapped(first, runBlocks, from)) s = PwriteAll(from, runBlocks * bs, first * bs);
        if (s == Stored::Written) {
            NoteBlocksStored(first, runBlocks);
            if (intoHoles) FollowRun(first, runBlocks);
        } else {
            ForgetKnown();   // part of a refused run may have reached the image
        }
        runBlocks = 0;
        return s;
    };
    for (uint64_t i = 0; i < count; ++i) {
        if (AllZero(in + i * bs, bs) && ZeroBlockOnHole(lba + i)) {
            if (runBlocks) {
                if (const Stored s = writeRun(); s != Stored::Written) return s;
            }
            continue;
        }
        if (!runBlocks) runStart = i;
        ++runBlocks;
    }
    return runBlocks ? writeRun() : Stored::Written;
}

void Drive::Impl::BeImageWriter() const {
    if (imageWriter == nullptr || *imageWriter == this) return;
    ForgetKnown();
    *imageWriter = this;
}

void Drive::Impl::BlockBits::Set(uint64_t from, uint64_t to, bool value) {
    while (from < to) {
        const uint64_t bit = from % kWordBits, n = std::min(to - from, kWordBits - bit);
        const uint64_t mask = (n == kWordBits ? ~0ull : (1ull << n) - 1) << bit;
        uint64_t& word = words[from / kWordBits];
        word = value ? word | mask : word & ~mask;
        from += n;
    }
}

bool Drive::Impl::BlockBits::All(uint64_t from, uint64_t to) const {
    while (from < to) {
        const uint64_t bit = from % kWordBits, n = std::min(to - from, kWordBits - bit);
        const uint64_t mask = (n == kWordBits ? ~0ull : (1ull << n) - 1) << bit;
        if ((words[from / kWordBits] & mask) != mask) return false;
        from += n;
    }
    return true;
}

uint64_t Drive::Impl::BlockBits::Next(uint64_t from, bool value) const {
    while (from < kKnownBlocks) {
        const uint64_t word = value ? words[from / kWordBits] : ~words[from / kWordBits];
        const uint64_t ahead = word >> (from % kWordBits);
        if (ahead != 0) return from + uint64_t(std::countr_zero(ahead));
        from = (from / kWordBits + 1) * kWordBits;
    }
    return kKnownBlocks;
}

// The place of every block of a stretch, asked of the file system once: a
// block partly in data counts as stored, and so does the rest of the
// stretch where a look-up fails.
Drive::Impl::KnownBlocks& Drive::Impl::Learn(uint64_t stretch) const {
    if (lastKnown != nullptr && lastStretch == stretch) return *lastKnown;
    auto [it, added] = known.try_emplace(stretch);
    KnownBlocks& k = it->second;
    lastStretch = stretch;
    lastKnown = &k;
    if (!added) return k;
    const uint64_t bs = cfg.blockSize, first = stretch * kKnownBlocks;
    const uint64_t end = std::min(first + kKnownBlocks, cfg.blocks) * bs;
    for (uint64_t at = first * bs; at < end;) {
        const off_t data = lseek(fd, off_t(at), SEEK_DATA);
        // ENXIO: no data from there to the end of the file.
        const uint64_t dataAt = data >= 0 ? std::min(end, uint64_t(data)) : errno == ENXIO ? end : at;
        k.hole.Set((at + bs - 1) / bs - first, dataAt / bs - first, true);
        if (dataAt >= end) break;
        const off_t hole = lseek(fd, off_t(dataAt), SEEK_HOLE);
        const uint64_t holeAt = hole >= 0 ? std::min(end, std::max(uint64_t(hole), dataAt + 1)) : end;
        k.stored.Set(dataAt / bs - first, (holeAt + bs - 1) / bs - first, true);
        at = holeAt;
    }
    return k;
}

bool Drive::Impl::ZeroBlockOnHole(uint64_t block) const { return Learn(block / kKnownBlocks).hole.Test(block % kKnownBlocks); }

namespace {

// Calls `each` with every stretch of `stretchBlocks` that [block, block +
// count) touches: the stretch, and the first and the end of its blocks
// there, until `each` returns false.
template <typename Each>
void ForEachStretch(uint64_t stretchBlocks, uint64_t block, uint64_t count, Each&& each) {
    for (uint64_t b = block, end = block + count; b < end;) {
        const uint64_t stretch = b / stretchBlocks, stretchEnd = std::min(end, (stretch + 1) * stretchBlocks);
        if (!each(stretch, b - stretch * stretchBlocks, stretchEnd - stretch * stretchBlocks)) return;
        b = stretchEnd;
    }
}

}  // namespace

bool Drive::Impl::AllStored(uint64_t block, uint64_t count) const {
    bool all = true;
    ForEachStretch(kKnownBlocks, block, count, [&](uint64_t stretch, uint64_t from, uint64_t to) {
        return all = Learn(stretch).stored.All(from, to);
    });
    return all;
}

void Drive::Impl::NoteBlocksStored(uint64_t block, uint64_t count) {
    if (known.empty()) return;
    ForEachStretch(kKnownBlocks, block, count, [&](uint64_t stretch, uint64_t from, uint64_t to) {
        KnownBlocks* k = lastKnown != nullptr && lastStretch == stretch ? lastKnown : nullptr;
        if (k == nullptr) {
            if (auto it = known.find(stretch); it != known.end()) k = &it->second;
        }
        if (k != nullptr) {
            k->hole.Set(from, to, false);
            k->stored.Set(from, to, true);
        }
        return true;
    });
}

void Drive::Impl::ForgetKnown() const {
    known.clear();
    lastKnown = nullptr;
}

bool Drive::Impl::WriteMapped(uint64_t block, uint64_t count, const uint8_t* from) {
    bool through = true;
    ForEachStretch(kKnownBlocks, block, count, [&](uint64_t stretch, uint64_t, uint64_t) {
        through = ThroughMapping(stretch) && through;   // each stretch counts the transfer
        return true;
    });
    if (!through) return false;
    ForEachStretch(kKnownBlocks, block, count, [&](uint64_t stretch, uint64_t, uint64_t) {
        MapStored(stretch);
        return true;
    });
    return MappedCopy(mapped + block * cfg.blockSize, from, size_t(count * cfg.blockSize), true);
}

bool Drive::Impl::ThroughMapping(uint64_t stretch) const {
    KnownBlocks& k = Learn(stretch);
    if (k.fileTransfers >= kFileTransfers) return true;
    ++k.fileTransfers;
    return false;
}

// Holes read as the zeros they hold, with no look at the file (a RAID 6
// parity of data that cancels out, a new array's blocks); stored blocks are
// a copy through the mapping, or a read of the file where their stretch
// takes none yet.  Another drive on the same file may have written since
// this one learned its blocks: its record is then forgotten.
bool Drive::Impl::ReadMapped(uint64_t block, uint64_t count, uint8_t* out) const {
    if (mapped == nullptr) return false;
    BeImageWriter();
    const uint64_t bs = cfg.blockSize;
    bool copied = true;
    ForEachStretch(kKnownBlocks, block, count, [&](uint64_t stretch, uint64_t from, uint64_t to) {
        const KnownBlocks& k = Learn(stretch);
        const uint64_t first = stretch * kKnownBlocks;
        bool firstStored = true, through = false;
        for (uint64_t b = from; b < to && copied;) {
            const bool hole = k.hole.Test(b);
            const uint64_t end = std::min(to, hole ? k.hole.Next(b, false) : k.hole.Next(b, true));
            uint8_t* const at = out + (first + b - block) * bs;
            const size_t bytes = size_t((end - b) * bs);
            if (hole) {
                std::memset(at, 0, bytes);
            } else {
                if (std::exchange(firstStored, false) && (through = ThroughMapping(stretch))) MapStored(stretch);
                int error = 0;
                copied = through ? MappedCopy(at, mapped + (first + b) * bs, bytes, false)
                                 : PreadAll(at, bytes, (first + b) * bs, &error);
            }
            b = end;
        }
        return copied;
    });
    return copied;
}

// The file system keeps whole pages, so every page a stored block lies on
// holds room: asking for those pages never fills a hole.  A run of fewer
// than four pages is left to its first touches, which cost little more than
// the request and nothing when the run is never copied again (random small
// writes leave such runs everywhere); so is every page where the request
// fails (an older kernel).
void Drive::Impl::MapStored(uint64_t stretch) const {
    KnownBlocks& k = Learn(stretch);
    BlockBits missing;
    bool any = false;
    for (size_t w = 0; w < missing.words.size(); ++w) {
        missing.words[w] = k.stored.words[w] & ~k.inPageTables.words[w];
        any = any || missing.words[w] != 0;
    }
    if (!any) return;
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t bs = cfg.blockSize, first = stretch * kKnownBlocks;
    const uint64_t mappedEnd = (Bytes() + page - 1) / page * page;
    constexpr uint64_t kFewestPages = 4;
    for (uint64_t b = missing.Next(0, true); b < kKnownBlocks;) {
        const uint64_t end = missing.Next(b, false);
        const uint64_t from = (first + b) * bs / page * page;
        const uint64_t to = std::min(mappedEnd, ((first + end) * bs + page - 1) / page * page);
        if (to - from >= kFewestPages * page) madvise(mapped + from, size_t(to - from), MADV_POPULATE_WRITE);
        b = missing.Next(end, true);
    }
    k.inPageTables = k.stored;
}

// The thread readying room ahead of a run of writes (see readier): it asks
// for the pages a piece at a time from `begin` on, and says how far it got
// in `readyEnd`; the drive moves `wantEnd` on as its run goes on, or starts
// it again elsewhere (a new generation: what was being asked for then
// counts for nothing).  The file system allocates them (fallocate): on a
// RAM file system pages allocated so are neither cleared nor mapped until
// a write fills them, and read as holes until then; a write into them
// through the file costs about half what one into holes does, and the two
// halves together no more than that write (asking for the pages through the
// mapping, as this thread did at first, cleared and mapped each page too:
// a third more of the processor in all, for a copy through the mapping
// that saved little over a write through the file).
struct Drive::Impl::Readier {
    static constexpr uint64_t kPieceBytes = 256 << 10;
    // Room readied past a run's last write: a run that stops leaves at
    // most this much readied behind it (zeros, as the holes were).  The end
    // wanted moves a step at a time, each a wake of the thread.
    static constexpr uint64_t kAheadBytes = 4 << 20;
    static constexpr uint64_t kStepBytes = 1 << 20;
    // Writes into holes, each near the last, before a run is taken for one:
    // a few scattered writes leave the image as sparse as before.
    static constexpr uint64_t kRunWrites = 4;

    const int fd;
    std::mutex m;
    std::condition_variable wake, idle;
    uint64_t generation = 0;
    uint64_t begin = 0;   // bytes
    uint64_t readyEnd = 0;
    uint64_t wantEnd = 0;
    bool asking = false;    // a request is with the kernel
    bool refused = false;   // the kernel refused one (no room, an old kernel): none more
    bool stop = false;
    std::thread thread;

    explicit Readier(int image) : fd(image), thread([this] { Run(); }) {}
    ~Readier() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Run() {
        std::unique_lock lock(m);
        for (;;) {
            wake.wait(lock, [&] { return stop || (!refused && readyEnd < wantEnd); });
            if (stop) return;
            const uint64_t from = readyEnd, to = std::min(wantEnd, from + kPieceBytes);
            const uint64_t asked = generation;
            asking = true;
            lock.unlock();
            const bool readied = fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from)) == 0;
            lock.lock();
            asking = false;
            idle.notify_all();
            if (asked != generation) continue;
            if (readied) {
                readyEnd = to;
            } else {
                refused = true;
            }
        }
    }
};

// A run goes on while each write lands within the readied stretch of the
// last one's end, and it is one while its writes fill a good part of the
// stretch they span: scattered writes that merely climb (a sorted batch of
// random ones on a new array) would have room readied between them that
// holds only zeros, taking the memory a sparse image saves.  A quarter
// leaves a run whose parity chunks are zeros on holes (not stored) a run.
// Where a test counts the room its writes take, nothing is readied.
void Drive::Impl::FollowRun(uint64_t block, uint64_t count) {
    if (mapped == nullptr || writeRoom != UINT64_MAX) return;
    const uint64_t bs = cfg.blockSize, near = Readier::kAheadBytes / bs;
    const bool follows = runWrites != 0 && block + near >= runNext && block <= runNext + near;
    runWrites = follows ? runWrites + 1 : 1;
    runFirst = follows ? std::min(runFirst, block) : block;
    runWritten = follows ? runWritten + count : count;
    runNext = follows ? std::max(runNext, block + count) : block + count;
    if (runWrites < Readier::kRunWrites || runWritten * 4 < runNext - runFirst) return;
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t next = (runNext * bs + page - 1) / page * page;
    const uint64_t want = std::min(Bytes() / page * page, next + Readier::kAheadBytes);
    if (!readier) readier.reset(new Readier(fd));
    Readier& r = *readier;
    // Only this thread changes where the readied stretch begins and ends.
    const bool elsewhere = next < r.begin || next > r.wantEnd;
    if (!elsewhere && want < r.wantEnd + Readier::kStepBytes) return;
    // What the file holds where room is to be readied is learned first,
    // while it is still holes: the look-up then need not walk the pages the
    // thread allocates.
    const uint64_t from = elsewhere ? next : r.wantEnd;
    if (want <= from) return;   // the drive's end
    ForEachStretch(kKnownBlocks, from / bs, (want - from + bs - 1) / bs, [&](uint64_t stretch, uint64_t, uint64_t) {
        Learn(stretch);
        return true;
    });
    {
        std::lock_guard lock(r.m);
        if (elsewhere) {
            ++r.generation;
            r.begin = next;
            r.readyEnd = next;
        }
        r.wantEnd = want;
    }
    r.wake.notify_one();
}

uint64_t Drive::Impl::RoomAskedAhead() const { return readier ? readier->wantEnd - readier->begin : 0; }

void Drive::Impl::ForgetReadied() {
    runFirst = runNext = runWritten = runWrites = 0;
    if (!readier) return;
    std::unique_lock lock(readier->m);
    ++readier->generation;
    readier->begin = readier->wantEnd = 0;
    readier->readyEnd = 0;
    readier->idle.wait(lock, [&] { return !readier->asking; });
}

void Drive::Impl::EndReadier::operator()(Readier* r) const { delete r; }

void Drive::Impl::StopReadier() { readier.reset(); }

// The image keeps its size throughout: a hole punched over all of it, or
// where the file system cannot punch holes, its data written over with zeros.
bool Drive::Impl::Erase() {
    chunks.clear();
    bad.clear();
    BeImageWriter();
    ForgetKnown();
    ForgetReadied();
    struct stat st;
    if (fd < 0) return true;
    if (fstat(fd, &st) != 0) return false;
    // The blocks only: what the image keeps past them is the drive's own.
    const off_t end = std::min<off_t>(st.st_size, off_t(Bytes()));
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, end) == 0) return AllocateKeptBlocks();
    const std::vector<uint8_t> zeros(size_t(1) << 20, 0);
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end; at = lseek(fd, at, SEEK_DATA)) {
        const off_t hole = std::min(lseek(fd, at, SEEK_HOLE), end);
        for (; at < hole; at += off_t(zeros.size())) {
            if (PwriteAll(zeros.data(), std::min<uint64_t>(zeros.size(), uint64_t(hole - at)), uint64_t(at)) !=
                Stored::Written) {
                return false;
            }
        }
    }
    return true;
}

void Drive::Impl::MarkBad(uint64_t lba, uint64_t count) {
    uint64_t start = lba, end = lba + count;
    auto it = bad.upper_bound(start);
    if (it != bad.begin() && std::prev(it)->second >= start) --it;
    while (it != bad.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = bad.erase(it);
    }
    bad[start] = end;
}

void Drive::Impl::ClearBad(uint64_t lba, uint64_t count) {
    if (bad.empty()) return;   // every write asks; few drives have bad blocks
    uint64_t end = lba + count;
    auto it = bad.upper_bound(lba);
    if (it != bad.begin()) --it;
    while (it != bad.end() && it->first < end) {
        uint64_t s = it->first, e = it->second;
        if (e <= lba) {
            ++it;
            continue;
        }
        it = bad.erase(it);
        if (s < lba) bad[s] = lba;
        if (e > end) bad[end] = e;
    }
}

uint64_t Drive::Impl::FirstBad(uint64_t lba, uint64_t count) const {
    auto it = bad.upper_bound(lba);
    if (it != bad.begin() && std::prev(it)->second > lba) return lba;
    return it != bad.end() && it->first < lba + count ? it->first : kNoInfo;
}

Drive::Impl::MediaRead Drive::Impl::ReadToInitiator(uint64_t lba, uint64_t count, std::span<uint8_t> in) const {
    const uint32_t bs = cfg.blockSize;
    MediaRead m;
    m.firstBad = FirstBad(lba, count);
    m.good = m.firstBad == kNoInfo ? count : m.firstBad - lba;
    uint64_t bytes = std::min<uint64_t>(m.good * bs, in.size());
    if (bytes == m.good * bs) {
        m.ok = Read(lba, m.good, in.data());
    } else {
        std::vector<uint8_t> part(size_t((bytes + bs - 1) / bs * bs));
        m.ok = Read(lba, part.size() / bs, part.data());
        if (bytes) std::memcpy(in.data(), part.data(), size_t(bytes));
    }
    m.transferred = uint32_t(bytes);
    return m;
}

// A written block is readable again: the drive reallocates it.
Drive::Impl::Stored Drive::Impl::WriteFromInitiator(uint64_t lba, uint64_t count, const uint8_t* in) {
    const Stored s = Write(lba, count, in);
    if (s == Stored::Written) ClearBad(lba, count);
    return s;
}

}  // namespace sim
