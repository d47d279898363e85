/* The vector index stores 32-bit floats only, so of NumKong's per-type
 * dispatch tables just the f32 one (and casts and math) is compiled; these
 * stand in for the other element types. A lookup for them finds no kernel,
 * and USearch then uses its own portable loop. This saves compiling some two
 * dozen large kernel files on every clean build. */
#include <numkong/numkong.h>

#define TROVEX_NK_UNUSED_DTYPE(name)                                                           \
  void nk_dispatch_##name##_init_(nk_capability_t caps);                                       \
  void nk_dispatch_##name##_find_(nk_capability_t v, nk_kernel_kind_t k, nk_kernel_punned_t *m, \
                                  nk_capability_t *c);                                         \
  void nk_dispatch_##name##_init_(nk_capability_t caps) { (void)caps; }                        \
  void nk_dispatch_##name##_find_(nk_capability_t v, nk_kernel_kind_t k, nk_kernel_punned_t *m, \
                                  nk_capability_t *c) {                                        \
    (void)v;                                                                                   \
    (void)k;                                                                                   \
    *m = (nk_kernel_punned_t)0;                                                                \
    *c = (nk_capability_t)0;                                                                   \
  }

TROVEX_NK_UNUSED_DTYPE(f64c)
TROVEX_NK_UNUSED_DTYPE(f32c)
TROVEX_NK_UNUSED_DTYPE(bf16c)
TROVEX_NK_UNUSED_DTYPE(f16c)
TROVEX_NK_UNUSED_DTYPE(f64)
TROVEX_NK_UNUSED_DTYPE(bf16)
TROVEX_NK_UNUSED_DTYPE(f16)
TROVEX_NK_UNUSED_DTYPE(e5m2)
TROVEX_NK_UNUSED_DTYPE(e4m3)
TROVEX_NK_UNUSED_DTYPE(e3m2)
TROVEX_NK_UNUSED_DTYPE(e2m3)
TROVEX_NK_UNUSED_DTYPE(i64)
TROVEX_NK_UNUSED_DTYPE(i32)
TROVEX_NK_UNUSED_DTYPE(i16)
TROVEX_NK_UNUSED_DTYPE(i8)
TROVEX_NK_UNUSED_DTYPE(i4)
TROVEX_NK_UNUSED_DTYPE(u64)
TROVEX_NK_UNUSED_DTYPE(u32)
TROVEX_NK_UNUSED_DTYPE(u16)
TROVEX_NK_UNUSED_DTYPE(u8)
TROVEX_NK_UNUSED_DTYPE(u4)
TROVEX_NK_UNUSED_DTYPE(u1)
