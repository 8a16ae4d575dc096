#pragma once
// The most heap the process held at once, above what it held at Start, while counting: every
// allocation passes the sanitizer's allocator, which reports them here. Builds without the
// sanitizer measure nothing (Available() is false).
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace ot::testsupport {

class HeapPeak {
public:
    static bool Available() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    static void Start() {
        live_ = 0;
        peak_ = 0;
        counting_ = true;
    }
    static std::int64_t Stop() {
        counting_ = false;
        return peak_;
    }

private:
    static void onMalloc(const volatile void*, std::size_t size) {
        if (!counting_) return;
        const std::int64_t now = live_ += std::int64_t(size);
        for (std::int64_t seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
    }
    static void onFree(const volatile void* p) {
#if defined(__SANITIZE_ADDRESS__)
        if (counting_ && p) live_ -= std::int64_t(__sanitizer_get_allocated_size(p));
#else
        (void)p;
#endif
    }
    static inline std::atomic<bool> counting_{false};
    static inline std::atomic<std::int64_t> live_{0}, peak_{0};
};

} // namespace ot::testsupport
