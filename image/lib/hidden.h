// Forced onto every freestanding translation unit (-include).  A function
// that is only declared in a header is not covered by -fvisibility=hidden,
// so taking its address would go through the GOT, and the non-PIE link at
// base 0 would turn that into an absolute address that is only right at the
// link base.  Making every declaration hidden keeps all references
// instruction-pointer relative.
#pragma GCC visibility push(hidden)
