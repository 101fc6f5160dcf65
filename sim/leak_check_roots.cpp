// What the leak check of a sanitized program reads at its exit.  It looks
// for pointers to the heap in every writable segment of the program, and
// the firmwares' data and zeroed data lie in them: some 30 MB a firmware,
// most of it never touched, read whole at every exit, its pages faulted in
// one by one (a third of a short test's time).  No firmware keeps a pointer
// to the heap (it has none: its memory is its statics and the board's
// windows), so the check is told to leave the segments alone and given
// everything in them but the firmwares' sections as root regions instead.
// The sanitizer runtimes' own segments are left out as the check leaves
// them out: they hold the allocator's records of every block.
#if defined(__SANITIZE_ADDRESS__)

#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

extern "C" {
// Read by the sanitizer before the program's own start.
const char* __lsan_default_options() { return "use_globals=0"; }

extern uint8_t __fw_sanitizer_data_start[], __fw_sanitizer_data_end[];
extern uint8_t __fw_data_start[], __fw_data_end[], __fw_bss_start[], __fw_bss_end[];
extern uint8_t __fw_b_data_start[], __fw_b_data_end[], __fw_b_bss_start[], __fw_b_bss_end[];
extern uint8_t __fw_bare_data_start[], __fw_bare_data_end[], __fw_bare_bss_start[], __fw_bare_bss_end[];
}

namespace {

struct Range {
    uintptr_t begin;
    uintptr_t end;
};

Range Of(const uint8_t* begin, const uint8_t* end) {
    return {reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)};
}

bool IsSanitizerRuntime(const char* name) {
    return name != nullptr && (std::strstr(name, "libasan") != nullptr || std::strstr(name, "liblsan") != nullptr ||
                               std::strstr(name, "libubsan") != nullptr);
}

// [begin, end) less the firmwares' sections, each piece a root region.
void AddRoots(uintptr_t begin, uintptr_t end) {
    Range firmware[] = {Of(__fw_sanitizer_data_start, __fw_sanitizer_data_end),
                        Of(__fw_data_start, __fw_data_end),
                        Of(__fw_bss_start, __fw_bss_end),
                        Of(__fw_b_data_start, __fw_b_data_end),
                        Of(__fw_b_bss_start, __fw_b_bss_end),
                        Of(__fw_bare_data_start, __fw_bare_data_end),
                        Of(__fw_bare_bss_start, __fw_bare_bss_end)};
    std::sort(std::begin(firmware), std::end(firmware), [](Range a, Range b) { return a.begin < b.begin; });
    uintptr_t at = begin;
    for (const Range& r : firmware) {
        if (r.end <= at || r.begin >= end || r.begin == r.end) continue;
        if (r.begin > at) __lsan_register_root_region(reinterpret_cast<void*>(at), r.begin - at);
        at = r.end;
    }
    if (at < end) __lsan_register_root_region(reinterpret_cast<void*>(at), end - at);
}

int AddSegments(dl_phdr_info* info, size_t, void*) {
    if (IsSanitizerRuntime(info->dlpi_name)) return 0;
    for (int n = 0; n < info->dlpi_phnum; ++n) {
        const ElfW(Phdr)& p = info->dlpi_phdr[n];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_W) == 0 || p.p_memsz == 0) continue;
        const uintptr_t begin = info->dlpi_addr + p.p_vaddr;
        AddRoots(begin, begin + p.p_memsz);
    }
    return 0;
}

const int s_rootsAdded = dl_iterate_phdr(AddSegments, nullptr);

}  // namespace

#endif
