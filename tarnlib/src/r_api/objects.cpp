#include "r_api/objects.h"

#include <cstring>
#include <memory>

#include "core/error.h"
#include "format/tree.h"
#include "r_api/r_safely.h"
#include "tarnlib.h"

namespace tarn {

namespace {

SEXP tag_symbol = nullptr;

SEXP closed_symbol = nullptr;

SEXP file_tag()
{
    return tag_symbol;
}

/* file->r_handle is a weak reference whose key is the external pointer and
 * whose value is the file object. The pointer must not protect the object
 * that holds it: such a cycle sends object.size() (and so every package that
 * measures its globals, future among them) into endless recursion. The weak
 * reference keeps the object exactly as long as the pointer is reachable. */
SEXP handle_pointer(const File *file)
{
    return R_WeakRefKey(static_cast<SEXP>(file->r_handle));
}

SEXP handle_object(const File *file)
{
    return R_WeakRefValue(static_cast<SEXP>(file->r_handle));
}

SEXP list_element(SEXP list, const char *name)
{
    if (TYPEOF(list) != VECSXP) return R_NilValue;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n && i < XLENGTH(names); i++) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
    return R_NilValue;
}

SEXP file_pointer(SEXP file_obj)
{
    SEXP ref = list_element(file_obj, "ref");
    if (TYPEOF(ref) != EXTPTRSXP || R_ExternalPtrTag(ref) != file_tag()) {
        throw Error(ErrorKind::Argument, "this tarn_file object is damaged: its 'ref' element is not tarnlib's");
    }
    return ref;
}

std::string file_label(SEXP file_obj)
{
    SEXP fn = list_element(file_obj, "filename");
    if (TYPEOF(fn) == STRSXP && XLENGTH(fn) > 0 && STRING_ELT(fn, 0) != NA_STRING) {
        return CHAR(STRING_ELT(fn, 0));
    }
    return "(unnamed)";
}

const char *describe(SEXP obj)
{
    SEXP klass = Rf_getAttrib(obj, R_ClassSymbol);
    if (TYPEOF(klass) == STRSXP && XLENGTH(klass) > 0) return CHAR(STRING_ELT(klass, 0));
    return Rf_type2char(TYPEOF(obj));
}

/* Closes the file of a collected file object. Reports a failure to write
 * as a warning, raised only once no C++ object is alive here. */
bool finalize_quietly(SEXP ext)
{
    File *file = static_cast<File *>(R_ExternalPtrAddr(ext));
    if (!file) return true;
    // R has already emptied the weak reference: detach here, from the key
    // it passed us.
    file->r_handle = nullptr;
    R_ClearExternalPtr(ext);
    try {
        close_and_free(file);
    } catch (const std::exception &e) {
        TARN_SetError(e.what());
        return false;
    } catch (...) {
        TARN_SetError("closing the file failed");
        return false;
    }
    return true;
}

void finalize_file(SEXP ext)
{
    if (!finalize_quietly(ext)) {
        Rf_warning("tarnlib: closing a garbage-collected file: %s", TARN_GetError());
    }
}

} // namespace

void objects_init()
{
    tag_symbol = Rf_install("tarn_file");
    closed_symbol = Rf_install("closed");
}

bool is_file_object(SEXP obj)
{
    return TYPEOF(obj) == VECSXP && Rf_inherits(obj, "tarn_file");
}

bool is_node_object(SEXP obj)
{
    return TYPEOF(obj) == VECSXP && Rf_inherits(obj, "tarn_node");
}

SEXP make_file_object(File *file, const char *filename, bool read_only)
{
    if (file->r_handle) return handle_object(file);
    if (!filename) filename = "";
    int id = file->id();
    SEXP result = R_NilValue;
    r_safely([&]() {
        SEXP ext = PROTECT(R_MakeExternalPtr(file, file_tag(), R_NilValue));
        SEXP obj = PROTECT(Rf_allocVector(VECSXP, 4));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
        SET_STRING_ELT(names, 0, Rf_mkChar("filename"));
        SET_STRING_ELT(names, 1, Rf_mkChar("id"));
        SET_STRING_ELT(names, 2, Rf_mkChar("readonly"));
        SET_STRING_ELT(names, 3, Rf_mkChar("ref"));
        SET_VECTOR_ELT(obj, 0, Rf_mkString(filename));
        SET_VECTOR_ELT(obj, 1, Rf_ScalarInteger(id));
        SET_VECTOR_ELT(obj, 2, Rf_ScalarLogical(read_only ? TRUE : FALSE));
        SET_VECTOR_ELT(obj, 3, ext);
        Rf_setAttrib(obj, R_NamesSymbol, names);
        Rf_setAttrib(obj, R_ClassSymbol, Rf_mkString("tarn_file"));
        /* The weak reference finds the object again, so that a node made
         * from C later (TARN_R_Obj2SEXP) refers to the same file object; its
         * finalizer closes the file once neither is reachable. R keeps the
         * reference itself until the finalizer has run. */
        file->r_handle = R_MakeWeakRefC(ext, obj, finalize_file, TRUE);
        result = obj;
        UNPROTECT(3);
    });
    return result;
}

SEXP file_object_of(SEXP obj)
{
    if (is_file_object(obj)) return obj;
    if (is_node_object(obj)) {
        SEXP f = list_element(obj, "file");
        if (is_file_object(f)) return f;
        throw Error(ErrorKind::Argument, "this tarn_node object is damaged: it has no file");
    }
    throw Error(ErrorKind::Argument, strformat("expected a TARN file or node object (from tarn_open(), tarn_create() "
                          "or tarn_node()), not an object of class '%s'",
                          describe(obj)));
}

File *file_from_object(SEXP file_obj, bool must_be_open)
{
    if (!is_file_object(file_obj)) {
        throw Error(ErrorKind::Argument, strformat("expected a TARN file object (from tarn_open() or tarn_create()), "
                              "not an object of class '%s'",
                              describe(file_obj)));
    }
    File *file = static_cast<File *>(R_ExternalPtrAddr(file_pointer(file_obj)));
    if (!file) {
        // A copy from another process that adopted a fresh file: that file's
        // object answers for it (and, being fresh, holds a pointer of its own).
        // (A copy of such a copy brings the adopted object along, itself a
        // copy then: the chain ends at an object that holds no file object.)
        SEXP adopted = R_ExternalPtrProtected(file_pointer(file_obj));
        if (is_file_object(adopted)) return file_from_object(adopted, must_be_open);
    }
    if (!file && must_be_open) {
        // A package that opened the file by other means (from a URL, say)
        // names its own opener in the attribute "reopen" of the file name.
        std::string opener = "tarn_open()";
        SEXP reopen = Rf_getAttrib(list_element(file_obj, "filename"), Rf_install("reopen"));
        if (TYPEOF(reopen) == STRSXP && XLENGTH(reopen) > 0 && STRING_ELT(reopen, 0) != NA_STRING)
            opener = CHAR(STRING_ELT(reopen, 0));
        // Closing marks the pointer; an unmarked null pointer is one that R
        // restored from a serialized copy: a parallel worker's, or saveRDS().
        if (R_ExternalPtrProtected(file_pointer(file_obj)) != closed_symbol) {
            throw Error(ErrorKind::Closed, strformat("the TARN file '%s' was opened in another R process (this object "
                                  "is a copy, made for a parallel worker or by saving it); an open "
                                  "file cannot move between processes: open it in this one with %s",
                                  file_label(file_obj).c_str(), opener.c_str()));
        }
        throw Error(ErrorKind::Closed, strformat("the TARN file '%s' is closed; open it again with %s",
                              file_label(file_obj).c_str(), opener.c_str()));
    }
    return file;
}

SEXP live_file_object(SEXP file_obj)
{
    SEXP ref = file_pointer(file_obj);
    if (R_ExternalPtrAddr(ref) != nullptr) return file_obj;
    SEXP marked = R_ExternalPtrProtected(ref);
    if (marked == closed_symbol) return file_obj;
    if (is_file_object(marked)) return live_file_object(marked);
    return R_NilValue;
}

void adopt_file(SEXP copy, SEXP fresh)
{
    if (!is_file_object(copy) || !is_file_object(fresh)) {
        throw Error("a file can only be adopted by a file object, from a file object");
    }
    SEXP ref = file_pointer(copy);
    if (live_file_object(copy) != R_NilValue) {
        throw Error(strformat("the TARN file '%s' is no copy from another process awaiting its "
                              "file, so it adopts none",
                              file_label(copy).c_str()));
    }
    SEXP fresh_ref = file_pointer(fresh);
    if (R_ExternalPtrAddr(fresh_ref) == nullptr) {
        throw Error(strformat("the TARN file '%s' given to adopt is not open in this process",
                              file_label(fresh).c_str()));
    }
    // The copy keeps the fresh object alive; the fresh object's own pointer
    // stays the file's owner, so the collector closes it once neither is reachable.
    R_SetExternalPtrProtected(ref, fresh);
}

Node *node_from_object(SEXP obj)
{
    SEXP file_obj = file_object_of(obj);
    File *file = file_from_object(file_obj, true);
    if (obj == file_obj) return file->root();
    SEXP path = list_element(obj, "path");
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1) {
        throw Error(ErrorKind::Argument, "this tarn_node object is damaged: its 'path' is not a single string");
    }
    return find_node(file->root(), utf8_arg(path, "path"));
}

SEXP make_node_object(SEXP file_obj, const Node &node)
{
    std::string path = node.path();
    const char *p = path.c_str();
    int len = static_cast<int>(path.size());
    SEXP result = R_NilValue;
    r_safely([&]() {
        SEXP obj = PROTECT(Rf_allocVector(VECSXP, 2));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar("file"));
        SET_STRING_ELT(names, 1, Rf_mkChar("path"));
        SET_VECTOR_ELT(obj, 0, file_obj);
        SET_VECTOR_ELT(obj, 1, Rf_ScalarString(Rf_mkCharLenCE(p, len, CE_UTF8)));
        Rf_setAttrib(obj, R_NamesSymbol, names);
        Rf_setAttrib(obj, R_ClassSymbol, Rf_mkString("tarn_node"));
        result = obj;
        UNPROTECT(2);
    });
    return result;
}

SEXP node_object_for(const Node &node)
{
    File *file = node.file;
    if (!file || !file->r_handle) {
        throw Error("the file of this node has no R object; make one with TARN_R_MakeFileObj "
                    "first");
    }
    return make_node_object(handle_object(file), node);
}

void close_and_free(File *file)
{
    if (file->r_handle) {
        SEXP ext = handle_pointer(file);
        R_ClearExternalPtr(ext);
        R_SetExternalPtrProtected(ext, closed_symbol);
        file->r_handle = nullptr;
    }
    std::unique_ptr<File> owned(file);
    owned->close();
}

std::string utf8_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
        throw Error(ErrorKind::Argument, strformat("'%s' must be a single string (not NA)", what));
    }
    const char *text = nullptr;
    r_safely([&]() { text = Rf_translateCharUTF8(STRING_ELT(x, 0)); });
    return std::string(text);
}

std::string path_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
        throw Error(ErrorKind::Argument, strformat("'%s' must be a single file path (a string, not NA)", what));
    }
    const char *text = nullptr;
    r_safely([&]() { text = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0))); });
    if (!text || !*text) throw Error(ErrorKind::Argument, strformat("'%s' is empty", what));
    return std::string(text);
}

} // namespace tarn
