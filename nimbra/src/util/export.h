/* Which symbols nimbra's shared library exports.
 *
 * The package is compiled with R's $(CXX_VISIBILITY) (-fvisibility=hidden), so
 * every function and variable stays inside the library unless its declaration
 * carries NIMBRA_EXPORT. The public interface is the C-linkage list that other
 * packages may link against: R's load and unload entry points, tarnlib's API
 * under its own names, the stream, cache and transfer-policy functions, the
 * curl backend, the request text utilities and the providers. The .Call
 * routines need no export (R finds them through the registered table, with
 * dynamic lookup off), and the C++ inside never crosses the library's edge.
 *
 * Mark the declaration in the header, so that every translation unit agrees;
 * a definition inherits the visibility of the declaration it follows. The
 * static C++ core (CMake) builds without hidden visibility, where the mark
 * changes nothing. */
#ifndef NIMBRA_UTIL_EXPORT_H
#define NIMBRA_UTIL_EXPORT_H

#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define NIMBRA_EXPORT __attribute__((visibility("default")))
#else
/* Windows DLLs built by R export every symbol through their definitions file. */
#define NIMBRA_EXPORT
#endif

#endif
