#include "fiber_switch.hpp"

#if defined(__x86_64__) && defined(__linux__) && BOOST_VERSION >= 106100
// Frame at the context pointer (as make_fcontext builds it): 8 bytes of control words (left
// untouched here), r12, r13, r14, r15, rbx, rbp, return address. Returns {from, data} in
// rax:rdx and passes them in rdi:rsi too, for a fiber's entry function. It leaves by `ret`:
// work-items suspend at the same call sites, so the return predictor stays right, where an
// indirect jump would leave every later return of the resumed work-item mispredicted.
asm(R"(
  .text
  .globl sycl_host_switch_fiber
  .hidden sycl_host_switch_fiber
  .type sycl_host_switch_fiber, @function
  .align 16
sycl_host_switch_fiber:
  leaq -0x38(%rsp), %rsp
  movq %r12, 0x08(%rsp)
  movq %r13, 0x10(%rsp)
  movq %r14, 0x18(%rsp)
  movq %r15, 0x20(%rsp)
  movq %rbx, 0x28(%rsp)
  movq %rbp, 0x30(%rsp)
  movq %rsp, %rax
  movq %rdi, %rsp
  movq 0x08(%rsp), %r12
  movq 0x10(%rsp), %r13
  movq 0x18(%rsp), %r14
  movq 0x20(%rsp), %r15
  movq 0x28(%rsp), %rbx
  movq 0x30(%rsp), %rbp
  leaq 0x38(%rsp), %rsp
  movq %rsi, %rdx
  movq %rax, %rdi
  ret
  .size sycl_host_switch_fiber, .-sycl_host_switch_fiber
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif
