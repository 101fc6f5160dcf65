// Large memory the program touches fresh is asked of the kernel in 2 MB
// pages.  Every 4 KB page a program touches first costs a fault, and on
// the virtual machines the suite runs on a fault costs some 11 us: forty
// times what a 2 MB page costs for each of its 4 KB.  A board's start of
// day clears the firmware's tables (tens of megabytes of zeroed data, new in
// every test's process), and a long host command's data is a fresh block of
// up to 32 MB in the sanitizer's allocator, filled and copied a few times:
// the faults were a third of the heaviest tests' processor time.  Only the
// kernel's bookkeeping changes: the bytes, and every check of them, stay as
// they were.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's (this compiler ships no header for it).
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
#endif
extern uint8_t __fw_bss_start[], __fw_bss_end[];
extern uint8_t __fw_b_bss_start[], __fw_b_bss_end[];
extern uint8_t __fw_bare_bss_start[], __fw_bare_bss_end[];
}

namespace sim {
namespace {

constexpr uintptr_t kHugePage = uintptr_t(1) << 21;

// The whole 2 MB pages within [begin, begin + size): only those can be one.
void AdviseHuge(const volatile void* begin, size_t size) {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + size) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

#if defined(__SANITIZE_ADDRESS__)
// Called by the sanitizer's allocator with each block it hands out, before
// the program writes to it.  Blocks this large are fresh mappings of their
// own, unmapped again when the block leaves the quarantine.
void OnAllocate(const volatile void* block, size_t size) {
    if (size >= kHugePage) AdviseHuge(block, size);
}
// The runtime takes the hooks only as a pair.
void OnFree(const volatile void*) {}
#endif

// Before any other constructor: the firmware's statics are not touched yet.
__attribute__((constructor(101))) void AskForHugePages() {
    AdviseHuge(__fw_bss_start, size_t(__fw_bss_end - __fw_bss_start));
    AdviseHuge(__fw_b_bss_start, size_t(__fw_b_bss_end - __fw_b_bss_start));
    AdviseHuge(__fw_bare_bss_start, size_t(__fw_bare_bss_end - __fw_bare_bss_start));
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree);
#endif
}

}  // namespace
}  // namespace sim
