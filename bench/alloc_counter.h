// Heap allocations counted by replacing malloc and its relatives in the benchmark program (the
// module's own calls reach them too: the program exports them, see bench/CMakeLists.txt).
// Include it in exactly one source file of a benchmark program; read `bench_allocs`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

inline std::atomic<uint64_t> bench_allocs{0};

extern "C" {
__attribute__((visibility("default"))) void *malloc(size_t n) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void *calloc(size_t a, size_t b) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
__attribute__((visibility("default"))) void *realloc(void *p, size_t n) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void *memalign(size_t a, size_t n) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void **out, size_t a, size_t n) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
__attribute__((visibility("default"))) void *aligned_alloc(size_t a, size_t n) {
    bench_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
}
