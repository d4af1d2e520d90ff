// Number text and the recursion guard.
#include "pyrt.hpp"

#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rt {

std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    size_t epos = s.find('e');
    std::string_view mantissa = s.substr(0, epos);
    int exponent = 0;
    std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(),
                    exponent);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    const int n = static_cast<int>(digits.size());

    if (exponent >= -4 && exponent <= 15) {
        if (exponent >= 0) {
            if (n <= exponent + 1) {
                out += digits;
                out.append(static_cast<size_t>(exponent + 1 - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<size_t>(exponent + 1));
                out.push_back('.');
                out.append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
}

std::string float_code(double v) {
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "-float('inf')";
    return float_text(v);
}

namespace {

// This thread's stack: its lowest usable address and its size (0 when
// unknown).  The cached values sit in the static TLS block (initial-exec):
// read on every guarded recursion step, they cost one load instead of a
// __tls_get_addr call.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t floor_cache = 0;
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t reserve_cache = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool floor_known = false;
// How many guarded steps are open on this thread.
__attribute__((tls_model("initial-exec"))) thread_local unsigned guard_depth = 0;
// Steps nested at most this deep skip the interpreter's accounting.
constexpr unsigned kShallowSteps = 16;

// What must stay free below a guarded step for the interpreter to raise
// and unwind: an eighth of the stack, between 32 KiB and 256 KiB (so a
// thread started with a small stack size still recurses).
uintptr_t reserve_for(size_t stack_size) {
    constexpr uintptr_t lo = 32 * 1024, hi = 256 * 1024;
    uintptr_t r = stack_size / 8;
    return r < lo ? lo : r > hi ? hi : r;
}

[[gnu::noinline, gnu::cold]] void learn_stack() {
    pthread_attr_t attr;
    uintptr_t low = 0;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
        pthread_attr_destroy(&attr);
    }
    floor_cache = low;
    reserve_cache = reserve_for(size);
    floor_known = true;
}

}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    // The frame address, not a local's: under AddressSanitizer's fake stacks
    // locals may live elsewhere.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!floor_known) learn_stack();
    if (floor_cache != 0 && here < floor_cache + reserve_cache) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw py::error_already_set();
    }
    if (guard_depth >= kShallowSteps) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
        counted_ = true;
    }
    ++guard_depth;
}

RecursionGuard::~RecursionGuard() {
    --guard_depth;
    if (counted_) Py_LeaveRecursiveCall();
}

}  // namespace rt
