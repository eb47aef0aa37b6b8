/* C API: nodes and their attributes. */
#include <cstring>

#include "c_api/guard.h"
#include "c_api/handles.h"

using namespace tarn;

// The handle is resolved inside guarded, so a bad handle yields the nullptr passed as its first
// argument.
extern "C" TarnFile *TARN_Node_File(TarnNode *node)
{
    return guarded(static_cast<TarnFile *>(nullptr),
                   [&]() { return to_handle(node_of(node).file); });
}

extern "C" int TARN_Node_Load(TarnNode *node)
{
    return guarded(-1, [&]() {
        Node &n = node_of(node);
        n.file->load(n);
        return 0;
    });
}

extern "C" int TARN_Node_Unload(TarnNode *node)
{
    return guarded(-1, [&]() {
        Node &n = node_of(node);
        n.file->unload(n);
        return 0;
    });
}

extern "C" int TARN_Node_Delete(TarnNode *node, TarnBool force)
{
    return guarded(-1, [&]() {
        Node &n = node_of(node);
        // The action text is built once and used both by the read-only refusal and by the
        // not-empty message below.
        std::string what = "delete '" + n.display_path() + "'";
        n.file->require_writable(what.c_str());
        // Only the root has no parent; this is checked after writability, so a read-only file
        // reports that first.
        if (!n.parent) throw Error("the root folder cannot be deleted");
        // Arrays are deleted whatever force says; a folder with children needs force, and an empty
        // folder does not.
        if (!n.is_array() && !n.children.empty() && !force) {
            throw Error(strformat("cannot %s: the folder is not empty (force the deletion to "
                                  "remove its contents too)",
                                  what.c_str()));
        }
        // The owning file is taken before the node is detached, so touch() needs nothing from the
        // node afterwards.
        File *file = n.file;
        n.parent->remove_child(&n);
        file->touch();
        return 0;
    });
}

extern "C" const char *TARN_Node_GetClassName(TarnNode *node)
{
    return guarded(static_cast<const char *>(""),
                   [&]() { return node_of(node).is_array() ? "array" : "folder"; });
}

extern "C" int TARN_Node_ChildCount(TarnNode *node)
{
    return guarded(-1, [&]() { return static_cast<int>(node_of(node).children.size()); });
}

extern "C" int64_t TARN_Node_Path(TarnNode *node, char *out, TarnBool full, int64_t capacity)
{
    return guarded(static_cast<int64_t>(-1), [&]() {
        // A capacity of 0 with a NULL buffer asks only for the length; a negative capacity, or a
        // positive one without a buffer, fails with -1.
        if (capacity < 0 || (capacity > 0 && !out)) {
            throw Error("TARN_Node_Path needs a buffer of `capacity` bytes (or NULL and 0)");
        }
        std::string path = node_of(node).path();
        if (full) path = "/" + path;
        if (capacity > 0) {
            // At most capacity-1 bytes are copied and a NUL always follows: for "/a/b" (full,
            // length 4) and capacity 3 the buffer gets "/a" and the result is still 4, so a result
            // of capacity or more means the text was cut.
            size_t n = path.size() < static_cast<size_t>(capacity - 1) ? path.size()
                                                                       : static_cast<size_t>(capacity - 1);
            std::memcpy(out, path.data(), n);
            out[n] = '\0';
        }
        return static_cast<int64_t>(path.size());
    });
}

extern "C" int TARN_Attr_Count(TarnNode *node)
{
    return guarded(-1, [&]() { return static_cast<int>(node_of(node).attrs.size()); });
}

extern "C" int TARN_Attr_Name2Index(TarnNode *node, const char *name)
{
    return guarded(-1, [&]() {
        Node &n = node_of(node);
        // A NULL name gives -1 instead of being passed to attr_index.
        return name ? n.attr_index(name) : -1;
    });
}
