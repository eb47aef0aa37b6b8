/* objects.h — the R objects that stand for files and nodes.
 *
 * A file object is a list with the elements "filename", "id", "readonly" and
 * "ref" (an external pointer to the File), class "tarn_file". It owns the
 * file: its finalizer closes a file that is still open when the object is
 * garbage-collected (and at the end of the R session). Closing from C clears
 * the pointer and marks it closed, so the object then reads as closed; a
 * cleared pointer without the mark is a copy from another process (R restores
 * external pointers as null), and says so. Such a copy may adopt a file
 * opened afresh in this process (adopt_file): its pointer's protected value
 * then holds the fresh file object, and every lookup through the copy (and
 * through its nodes, which share the pointer) reaches the fresh file; the
 * copy owns nothing itself. Elements are found by name, so code that adds
 * attributes or elements does not disturb us.
 *
 * A node object is a list with the elements "file" (the file object, which
 * keeps the file alive) and "path" ("a/b", "" for the root), class
 * "tarn_node". It names its node by path, so it never dangles: a node that
 * was deleted, or a closed file, gives a clear error.
 *
 * Functions that build R values may throw tarn::RUnwind; the lookups throw
 * tarn::Error with messages meant for R users.
 */
#ifndef TARNLIB_R_API_OBJECTS_H
#define TARNLIB_R_API_OBJECTS_H

#include <string>

#include <Rinternals.h>

#include "file/tarn_file.h"

namespace tarn {

/* Called once when the package loads. */
void objects_init();
/* The file's R object; the same object again when it already has one. */
SEXP make_file_object(File *file, const char *filename, bool read_only);
bool is_file_object(SEXP obj);
bool is_node_object(SEXP obj);
/* The file object of a file or node object; throws for anything else. */
SEXP file_object_of(SEXP obj);
/* The File of a file object: null when closed, unless `must_be_open`, when
 * that throws instead. */
File *file_from_object(SEXP file_obj, bool must_be_open);
/* The file object that does the work for the file object `file_obj`: itself,
 * or the fresh file its copy adopted; R_NilValue for a copy from another
 * process that adopted none yet. */
SEXP live_file_object(SEXP file_obj);
/* Makes the copy `copy` (a file object from another process, with no live
 * file adopted: live_file_object gives R_NilValue) refer to `fresh` (an open file object of this process) from now
 * on. Throws for anything else; `fresh` stays the file's owner. */
void adopt_file(SEXP copy, SEXP fresh);
/* The node of a file (its root) or node object; throws when the file is
 * closed or the path no longer exists. */
Node *node_from_object(SEXP obj);
/* A node object for `node`, which belongs to the file of `file_obj`. */
SEXP make_node_object(SEXP file_obj, const Node &node);
/* A node object for `node` through its file's R object; throws when the file
 * has none. */
SEXP node_object_for(const Node &node);
/* Detaches the R object (if any), closes the file and frees it. Throws after
 * freeing when pending changes could not be written. */
void close_and_free(File *file);
/* The first element of an R character vector as UTF-8; throws unless it is
 * a single non-NA string. `what` names the argument in the message. */
std::string utf8_arg(SEXP x, const char *what);
/* The same in the native encoding, for file paths. */
std::string path_arg(SEXP x, const char *what);

} // namespace tarn

#endif
