// The column budget of a model (see column_budget.hpp).
#include "column_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace sparseforge::columns {

using namespace pyops;

namespace {

// The largest value stands for "not known", so taking a minimum with it leaves the other figure as
// it was.
constexpr unsigned long long kUnknown = ULLONG_MAX;

// The value in kB of the line "key: value kB" of a /proc file, or kUnknown.
unsigned long long proc_kb(const char *path, const char *key) {
    std::FILE *f = std::fopen(path, "r");
    if (!f) return kUnknown;
    char line[256];
    unsigned long long value = kUnknown;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        // The colon must follow the key at once, so a longer key that begins with the same letters
        // is passed over. After a match on n characters, line[n] is still inside the text or its
        // terminator.
        if (std::strncmp(line, key, n) != 0 || line[n] != ':') continue;
        if (std::sscanf(line + n + 1, "%llu", &value) != 1) value = kUnknown;
        break;
    }
    std::fclose(f);
    return value;
}

// The headroom under a resource limit given what the process uses of it
// (kB), or kUnknown.
unsigned long long headroom(int resource, unsigned long long used_kb) {
    struct rlimit limit;
    // No limit, a failed query and an unknown usage all answer kUnknown, which puts no bound on
    // the result.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || used_kb == kUnknown) return kUnknown;
    const unsigned long long used = used_kb * 1024;
    // The values are unsigned, so usage at or above the limit must give 0; a plain subtraction
    // would wrap to a huge headroom.
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// The bytes the process can still get, as far as the system tells.
unsigned long long available_bytes() {
    unsigned long long available = kUnknown;
    const unsigned long long mem = proc_kb("/proc/meminfo", "MemAvailable");
    const unsigned long long swap = proc_kb("/proc/meminfo", "SwapFree");
    // Swap counts only beside a known memory figure: 1000 kB available and 500 kB of free swap
    // give 1500 * 1024 = 1536000 bytes.
    if (mem != kUnknown) available = (mem + (swap == kUnknown ? 0 : swap)) * 1024;
    available = std::min(available, headroom(RLIMIT_AS, proc_kb("/proc/self/status", "VmSize")));
    available = std::min(available, headroom(RLIMIT_DATA, proc_kb("/proc/self/status", "VmData")));
    return available;
}

// Decimal gigabytes, rounded to one place: 1800000000 bytes read "1.8 GB".
py::object gigabytes(unsigned long long bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return py::str(text);
}

}  // namespace

void check_new_columns(const rt::Args &a, py::handle name, unsigned long long count, unsigned long long existing) {
    // Testing `existing` first keeps the subtraction from wrapping, and comparing with the
    // difference avoids a sum that could overflow. Reaching the limit exactly is allowed.
    if (existing > kMaxColumns || count > kMaxColumns - existing) {
        raise_semantic_global(a, cat({RT_STR("Too many columns: '"), name, RT_STR("' declares "), py::int_(count),
                                      RT_STR(" columns, which makes "), py::int_(count + existing),
                                      RT_STR(" with those declared before it; the limit is "), py::int_(kMaxColumns),
                                      RT_STR(" columns in all")}));
    }
    // 2^18 is 262144 columns, about 94 MB at 360 bytes each; smaller declarations skip reading the
    // /proc files.
    if (count < (1ull << 18)) return;
    const unsigned long long needed = count * kColumnBytes;  // below 2^64: count <= kMaxColumns
    const unsigned long long available = available_bytes();
    // Only a known shortage refuses the model. Five million columns need 1800000000 bytes and pass
    // when exactly that much is available.
    if (available == kUnknown || needed <= available) return;
    raise_semantic_global(a, cat({RT_STR("Too many columns: '"), name, RT_STR("' declares "), py::int_(count),
                                  RT_STR(" columns, which need at least "), gigabytes(needed), RT_STR(" ("),
                                  py::int_(kColumnBytes), RT_STR(" bytes a column); this process can allocate "),
                                  gigabytes(available), RT_STR(" more")}));
}

}  // namespace sparseforge::columns
