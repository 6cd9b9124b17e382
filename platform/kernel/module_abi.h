// What a module source includes: the records of ktypes.h, the kernel
// services under their C names, and the macros that fill the module file's
// information, parameter and export sections.
//
// Module code is freestanding C++ (no exceptions, no RTTI, no library, no
// static constructors): every record it hands to the kernel is constant
// initialised, and the services are reached only through the declarations
// below, which the loader resolves against the layer or an exporting module.
#ifndef PLATFORM_KERNEL_MODULE_ABI_H
#define PLATFORM_KERNEL_MODULE_ABI_H

#include "platform/kernel/device_abi.h"
#include "platform/kernel/ktypes.h"
#include "platform/kernel/module_format.h"

// Imported symbols keep default visibility so that the compiler reaches
// data through the module's GOT and calls through PLT-style relocations; the
// loader fills both (see loader.cpp).
#pragma GCC visibility push(default)
extern "C" {
#define KSYM_FN(ret, name, params) ret name params;
#define KSYM_VAR(type, name) extern type name;
#define KSYM_ARR(type, name) extern type name[];
#include "platform/kernel/all_symbols.def"
#undef KSYM_FN
#undef KSYM_VAR
#undef KSYM_ARR
}
#pragma GCC visibility pop

// The module's own record, made by the build (modfinal) for each module.
extern "C" __attribute__((visibility("hidden"))) struct module_record __this_module;
#define THIS_MODULE (&__this_module)

#define KL_CAT2(a, b) a##b
#define KL_CAT(a, b) KL_CAT2(a, b)

// One "key=value" string in .modinfo.  Modules are compiled with
// -fno-toplevel-reorder, so the strings stay in source order.
#define MOD_INFO(key, value)                                                  \
    [[gnu::section(KL_SEC_MODINFO), gnu::used, gnu::aligned(1)]]              \
    static constexpr char KL_CAT(kl_modinfo_, __COUNTER__)[] = key "=" value

#define MOD_LICENSE(text) MOD_INFO("license", text)
#define MOD_DESCRIPTION(text) MOD_INFO("description", text)
#define MOD_ALIAS(text) MOD_INFO("alias", text)

// An int module parameter: its description and type in .modinfo, and its
// record in __param for the loader, which applies "name=value" at load.
#define MOD_PARAM_INT(var, permission, desc)                                  \
    MOD_INFO("parm", #var ":" desc);                                          \
    MOD_INFO("parmtype", #var ":int");                                        \
    [[gnu::section(KL_SEC_PARAM), gnu::used, gnu::aligned(8)]]                \
    static constinit const struct kernel_param KL_CAT(kl_param_, var) = {     \
        #var, &param_ops_int, (permission), {0, 0, 0}, &var}

// Entry and exit: the loader calls init_module and cleanup_module, which
// the build's module record names.
#define MOD_INIT(fn)                                                          \
    extern "C" int init_module(void) { return fn(); }
#define MOD_EXIT(fn)                                                          \
    extern "C" void cleanup_module(void) { fn(); }

// Exports a symbol defined with C linkage in this module.  The build turns
// the names into the __ksymtab table with each symbol's version.
#define MOD_EXPORT(sym)                                                       \
    [[gnu::section(KL_SEC_EXPORT_NAMES), gnu::used, gnu::aligned(1)]]         \
    static constexpr char KL_CAT(kl_export_, sym)[] = #sym

#endif
