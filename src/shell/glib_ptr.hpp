#pragma once

// Owning pointers for GLib objects, so no path forgets an unref.

#include <glib-object.h>

#include <memory>

namespace kestrum::shell {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

template<typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

using GCharPtr = std::unique_ptr<gchar, GFree>;

}
