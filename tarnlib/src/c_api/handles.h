/* handles.h — the opaque C API handles and the objects behind them.
 * TarnFile* is a tarn::File*, TarnNode* a tarn::Node*; the handle types are
 * never dereferenced as themselves. The checks throw tarn::Error with a
 * message fit for the error slot. */
#ifndef TARNLIB_C_API_HANDLES_H
#define TARNLIB_C_API_HANDLES_H

#include "core/error.h"
#include "file/tarn_file.h"
#include "format/tree.h"
#include "tarnlib.h"

namespace tarn {

inline TarnFile *to_handle(File *f) { return reinterpret_cast<TarnFile *>(f); }
inline TarnNode *to_handle(Node *n) { return reinterpret_cast<TarnNode *>(n); }

inline File &file_of(TarnFile *handle)
{
    if (!handle) throw Error("no file given (NULL)");
    return *reinterpret_cast<File *>(handle);
}

inline Node &node_of(TarnNode *handle)
{
    if (!handle) throw Error("no node given (NULL)");
    return *reinterpret_cast<Node *>(handle);
}

inline Node &array_of(TarnNode *handle)
{
    Node &node = node_of(handle);
    if (!node.is_array()) {
        throw Error(strformat("'%s' is a folder, not an array", node.display_path().c_str()));
    }
    return node;
}

} // namespace tarn

#endif
