// Symbol visibility for the package's shared libraries. Every library is built with hidden
// visibility; only declarations marked with these macros are exported.
#pragma once

#if defined(_WIN32)
#define QZ_EXPORT_ATTRIBUTE
#else
#define QZ_EXPORT_ATTRIBUTE __attribute__((visibility("default")))
#endif

//! Marks the public API of the sort library qzfilesort931r.
#define QZFILESORT_API QZ_EXPORT_ATTRIBUTE
//! Marks the public API of the host common library qzcommon931r.
#define QZCOMMON_API QZ_EXPORT_ATTRIBUTE
//! Marks the public API of the host thread library qzthread931r.
#define QZTHREAD_API QZ_EXPORT_ATTRIBUTE
