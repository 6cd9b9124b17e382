// The records a module file carries for the loader, besides its code.
//
//   .modinfo         "key=value" strings, each ending in NUL, in the order
//                    the module source and the build give them.
//   __versions       one modversion_entry per imported symbol, and one for
//                    "module_layout" (the version of these very records).
//   __ksymtab        one module_export per symbol the module exports.
//   __param          one kernel_param per module parameter.
//   .module_record   the module_record: name, entry and exit.
//
// A version is the CRC-32 of the symbol's declaration as the service lists
// (services.def and its siblings) spell it, with all blanks removed: the
// build computes it for the imports it finds, the layer computes it for the
// services it offers, and the loader refuses a module when the two differ.
#ifndef PLATFORM_KERNEL_MODULE_FORMAT_H
#define PLATFORM_KERNEL_MODULE_FORMAT_H

#include "platform/kernel/ktypes.h"

extern "C" {

constexpr int module_name_len = 56;

struct modversion_entry {
    u32 crc;
    u32 reserved;
    char name[module_name_len];
};
static_assert(sizeof(modversion_entry) == 64);
static_assert(__builtin_offsetof(modversion_entry, name) == 8);

struct module_export {
    const void *address;
    const char *name;
    u32 crc;
    u32 reserved;
};
static_assert(sizeof(module_export) == 24);

struct module_record {
    char name[module_name_len];
    int (*init)(void);
    void (*exit)(void);
    void *loader_data;              // the loader's own bookkeeping
};
static_assert(sizeof(module_record) == 80);

}  // extern "C"

// The version magic every module of this kernel carries; the blank at the
// end belongs to it.
#define KL_VERMAGIC "6.6.66-drel SMP preempt mod_unload modversions "

// Section names.
#define KL_SEC_MODINFO ".modinfo"
#define KL_SEC_VERSIONS "__versions"
#define KL_SEC_KSYMTAB "__ksymtab"
#define KL_SEC_PARAM "__param"
#define KL_SEC_RECORD ".module_record"
#define KL_SEC_EXPORT_NAMES ".export_names"

// CRC-32 (reflected polynomial 0xEDB88320) of a declaration, blanks skipped.
constexpr u32 kl_symbol_crc(const char *text)
{
    u32 crc = 0xffffffffu;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n')
            continue;
        crc ^= static_cast<u8>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

#endif
