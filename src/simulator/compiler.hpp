#pragma once

// Hints to the compiler for the hot paths, in the GNU attribute form that
// GCC and clang read; empty for a compiler that does not, where the code
// means the same and only its speed may differ.
#if defined(__GNUC__)
// Kept inside the module that links the core, so that the library calls it
// directly rather than through the symbol table; on a namespace, after its
// name (the form both compilers read).
#define MARLUME_HIDDEN __attribute__((visibility("hidden")))
#define MARLUME_ALWAYS_INLINE __attribute__((always_inline))
#define MARLUME_NOINLINE __attribute__((noinline))
#define MARLUME_COLD __attribute__((cold))
#define MARLUME_LIKELY(condition) __builtin_expect(!!(condition), 1)
#else
#define MARLUME_HIDDEN
#define MARLUME_ALWAYS_INLINE
#define MARLUME_NOINLINE
#define MARLUME_COLD
#define MARLUME_LIKELY(condition) (condition)
#endif

// No store through one of these pointers is read through another.
#if defined(__GNUC__) || defined(_MSC_VER)
#define MARLUME_RESTRICT __restrict
#else
#define MARLUME_RESTRICT
#endif
