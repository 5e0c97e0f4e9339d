// libsecret's and GLib's functions as the program uses them, forwarding to libsecret (which brings
// GLib, GObject and GIO with it) loaded on first use. The attribute lists of the variadic password
// calls are handed to the calls that take them as a table.
#include <libsecret/secret.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/dynload/dynload.h"

namespace {

// The library is opened on the first call only; the function-local static is initialised once even
// when threads race, and later calls return the same handle.
void* secretLib() {
    static void* lib = platform::dynload::Library("libsecret-1.so.0");
    return lib;
}

// Looks up name in the library and casts it to function type F; each caller keeps the result in
// its own static, so every symbol is resolved once.
template <class F>
F* fn(const char* name) {
    return reinterpret_cast<F*>(platform::dynload::Symbol(secretLib(), name));
}

// The name/value pairs after the fixed arguments, ending at a null name, with each value read as
// the type the schema gives its attribute and kept as text.
class Attributes {
public:
    // For each name the schema's list is scanned (at most 32 entries, up to the first null name),
    // and the last entry with that name sets the type; a name the schema lacks is read as a
    // string. Reading the wrong type from the list is undefined, so callers must pass int for
    // INTEGER and gboolean for BOOLEAN: an integer attribute given 22 is kept as "22".
    Attributes(const SecretSchema* schema, va_list ap) {
        while (const char* name = va_arg(ap, const char*)) {
            SecretSchemaAttributeType type = SECRET_SCHEMA_ATTRIBUTE_STRING;
            for (int i = 0; i < 32 && schema->attributes[i].name; ++i)
                if (std::string(schema->attributes[i].name) == name) type = schema->attributes[i].type;
            std::string value;
            if (type == SECRET_SCHEMA_ATTRIBUTE_INTEGER) value = std::to_string(va_arg(ap, int));
            else if (type == SECRET_SCHEMA_ATTRIBUTE_BOOLEAN) value = va_arg(ap, gboolean) ? "true" : "false";
            else value = va_arg(ap, const char*);
            pairs_.emplace_back(name, std::move(value));
        }
        static auto* hash = fn<guint(gconstpointer)>("g_str_hash");
        static auto* equal = fn<gboolean(gconstpointer, gconstpointer)>("g_str_equal");
        static auto* create = fn<GHashTable*(GHashFunc, GEqualFunc)>("g_hash_table_new");
        static auto* insert = fn<gboolean(GHashTable*, gpointer, gpointer)>("g_hash_table_insert");
        // The table is filled only after the loop, because its keys and values point into pairs_
        // and a later emplace_back could move those strings. It gets no free functions, so pairs_
        // keeps owning them, and a repeated name's later value replaces the earlier one.
        table_ = create(hash, equal);
        for (auto& [k, v] : pairs_) insert(table_, k.data(), v.data());
    }
    // The body runs before pairs_ is destroyed, so the table goes before the strings it points at.
    ~Attributes() {
        static auto* unref = fn<void(GHashTable*)>("g_hash_table_unref");
        unref(table_);
    }
    // A copy would unref the same table twice.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return table_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    GHashTable* table_ = nullptr;
};

}  // namespace

extern "C" gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                                              ...) {
    static auto* f = fn<gchar*(const SecretSchema*, GHashTable*, GCancellable*, GError**)>(
        "secret_password_lookupv_sync");
    va_list ap;
    // The list is ended as soon as Attributes has read it; attrs must outlive the call to f
    // because the table points into its strings.
    va_start(ap, error);
    Attributes attrs(schema, ap);
    va_end(ap);
    return f(schema, attrs.table(), cancellable, error);
}

extern "C" gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection,
                                               const gchar* label, const gchar* password, GCancellable* cancellable,
                                               GError** error, ...) {
    // The table form takes the attributes before collection, label and password, unlike the
    // variadic signature.
    static auto* f = fn<gboolean(const SecretSchema*, GHashTable*, const gchar*, const gchar*, const gchar*,
                                 GCancellable*, GError**)>("secret_password_storev_sync");
    va_list ap;
    va_start(ap, error);
    Attributes attrs(schema, ap);
    va_end(ap);
    return f(schema, attrs.table(), collection, label, password, cancellable, error);
}

extern "C" gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                                               ...) {
    static auto* f =
        fn<gboolean(const SecretSchema*, GHashTable*, GCancellable*, GError**)>("secret_password_clearv_sync");
    va_list ap;
    va_start(ap, error);
    Attributes attrs(schema, ap);
    va_end(ap);
    return f(schema, attrs.table(), cancellable, error);
}

extern "C" void secret_password_free(gchar* password) {
    static auto* f = fn<void(gchar*)>("secret_password_free");
    f(password);
}

extern "C" GCancellable* g_cancellable_new(void) {
    static auto* f = fn<GCancellable*()>("g_cancellable_new");
    return f();
}

extern "C" void g_cancellable_cancel(GCancellable* c) {
    static auto* f = fn<void(GCancellable*)>("g_cancellable_cancel");
    f(c);
}

extern "C" void g_object_unref(gpointer object) {
    static auto* f = fn<void(gpointer)>("g_object_unref");
    f(object);
}

extern "C" void g_error_free(GError* error) {
    static auto* f = fn<void(GError*)>("g_error_free");
    f(error);
}
