// Under AddressSanitizer the sanitizer's allocator reports every allocation to a hook;
// otherwise malloc, calloc and realloc are replaced here and forward to glibc's own.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define COUNT_WITH_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNT_WITH_SANITIZER_HOOK 1
#endif
#endif

namespace {
std::atomic<size_t> counted{0};
}

size_t test_support::allocations() {
    return counted.load(std::memory_order_relaxed);
}

#ifdef COUNT_WITH_SANITIZER_HOOK
// From the sanitizer runtime's allocator interface (its header ships with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void on_malloc(const volatile void *, size_t) {
    counted.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void *) {}
const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);

void *malloc(size_t size) {
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}
#endif
