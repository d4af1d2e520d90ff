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

// Lowest usable address of this thread's stack (0 when unknown).
// The cached value sits in the static TLS block (initial-exec): read on every
// guarded recursion step, it costs one load instead of a __tls_get_addr call.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t floor_cache = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool floor_known = false;

uintptr_t stack_floor() {
    if (floor_known) return floor_cache;
    floor_cache = [] {
        pthread_attr_t attr;
        uintptr_t low = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        return low;
    }();
    floor_known = true;
    return floor_cache;
}

constexpr uintptr_t kStackReserve = 256 * 1024;

}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    uintptr_t floor = stack_floor();
    if (floor != 0 && here < floor + kStackReserve) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw py::error_already_set();
    }
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

}  // namespace rt
