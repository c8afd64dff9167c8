// GLib's headers use the identifier "signals", which Qt defines as a macro: they come first.
#include <libsecret/secret.h>

#include "secretkeychain.h"

#include <dlfcn.h>

#include <memory>

namespace tessel {

namespace {

const SecretSchema kSchema = {
    "app.tesselvpn.GenericPassword",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// libsecret is opened at the keychain's first call, not linked: with it come GObject, GIO and their
// libraries (about 1.3 MB resident), which a start that never reaches the keychain (or reaches it only
// later) does not need. Without the library every call fails, as without the Secret Service. GLib
// itself is QtCore's and stays linked.
struct Secret {
  decltype(&secret_service_get_sync) serviceGetSync = nullptr;
  decltype(&secret_attributes_build) attributesBuild = nullptr;
  decltype(&secret_value_new) valueNew = nullptr;
  decltype(&secret_value_get) valueGet = nullptr;
  decltype(&secret_value_unref) valueUnref = nullptr;
  decltype(&secret_service_search_sync) searchSync = nullptr;
  decltype(&secret_service_lookup_sync) lookupSync = nullptr;
  decltype(&secret_item_set_secret_sync) itemSetSecretSync = nullptr;
  decltype(&secret_service_store_sync) storeSync = nullptr;
  decltype(&secret_service_clear_sync) clearSync = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr; // GObject, loaded with libsecret
};

// The library's functions, or null when it or one of them is missing. Opened once per process and
// never closed (GObject types cannot be unregistered).
const Secret *secret() {
  static const Secret *loaded = []() -> const Secret * {
    void *lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Secret s;
    bool all = true;
    auto bind = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      all = all && fn != nullptr;
    };
    bind(s.serviceGetSync, "secret_service_get_sync");
    bind(s.attributesBuild, "secret_attributes_build");
    bind(s.valueNew, "secret_value_new");
    bind(s.valueGet, "secret_value_get");
    bind(s.valueUnref, "secret_value_unref");
    bind(s.searchSync, "secret_service_search_sync");
    bind(s.lookupSync, "secret_service_lookup_sync");
    bind(s.itemSetSecretSync, "secret_item_set_secret_sync");
    bind(s.storeSync, "secret_service_store_sync");
    bind(s.clearSync, "secret_service_clear_sync");
    bind(s.objectUnref, "g_object_unref");
    return all ? &s : nullptr;
  }();
  return loaded;
}

struct GErrorBox {
  GError *e = nullptr;
  ~GErrorBox() { g_clear_error(&e); }
  GError **out() { return &e; }
  explicit operator bool() const { return e != nullptr; }
};
struct Unref {
  void operator()(SecretService *s) const { secret()->objectUnref(s); }
  void operator()(GHashTable *t) const { g_hash_table_unref(t); }
  void operator()(SecretValue *v) const { secret()->valueUnref(v); }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

struct ItemList {
  GList *list = nullptr;
  ~ItemList() { g_list_free_full(list, secret() ? secret()->objectUnref : nullptr); }
};

Owned<SecretService> service() {
  if (!secret()) return nullptr;
  GErrorBox err;
  SecretService *s = secret()->serviceGetSync(SECRET_SERVICE_NONE, nullptr, err.out());
  if (err) {
    if (s) secret()->objectUnref(s);
    return nullptr;
  }
  return Owned<SecretService>(s);
}

Owned<GHashTable> attributes(const KeychainQuery &q) {
  const QByteArray service = q.service.toUtf8();
  const QByteArray account = q.account.toUtf8();
  return Owned<GHashTable>(secret()->attributesBuild(&kSchema, "service", service.constData(), "account",
                                                     account.constData(), "synchronizable", gboolean(q.synchronizable),
                                                     nullptr));
}

Owned<SecretValue> valueOf(const QByteArray &data) {
  // The identifier is text; anything else is stored as opaque bytes.
  const bool text = QString::fromUtf8(data).toUtf8() == data;
  return Owned<SecretValue>(
      secret()->valueNew(data.constData(), gssize(data.size()), text ? "text/plain" : "application/octet-stream"));
}

// Every item that matches, or none when the search failed.
bool search(SecretService *s, const KeychainQuery &q, SecretSearchFlags flags, ItemList *out) {
  GErrorBox err;
  const auto attrs = attributes(q);
  out->list = secret()->searchSync(s, &kSchema, attrs.get(), flags, nullptr, err.out());
  return !err;
}

} // namespace

std::optional<QByteArray> SecretKeychain::read(const KeychainQuery &q, Status *status) const {
  auto set = [&](Status st) {
    if (status) *status = st;
  };
  const auto s = service();
  if (!s) {
    set(Status::Failed);
    return std::nullopt;
  }
  GErrorBox err;
  const auto attrs = attributes(q);
  const Owned<SecretValue> value(secret()->lookupSync(s.get(), &kSchema, attrs.get(), nullptr, err.out()));
  if (err) {
    set(Status::Failed);
    return std::nullopt;
  }
  if (!value) {
    set(Status::NotFound);
    return std::nullopt;
  }
  gsize length = 0;
  const gchar *bytes = secret()->valueGet(value.get(), &length);
  set(Status::Ok);
  return QByteArray(bytes, qsizetype(length));
}

Keychain::Status SecretKeychain::update(const KeychainQuery &q, const QByteArray &data) {
  const auto s = service();
  if (!s) return Status::Failed;
  ItemList items;
  if (!search(s.get(), q, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), &items)) return Status::Failed;
  if (!items.list) return Status::NotFound;
  const auto value = valueOf(data);
  for (GList *i = items.list; i; i = i->next) {
    GErrorBox err;
    if (!secret()->itemSetSecretSync(static_cast<SecretItem *>(i->data), value.get(), nullptr, err.out()) || err)
      return Status::Failed;
  }
  return Status::Ok;
}

Keychain::Status SecretKeychain::add(const KeychainQuery &q, const QByteArray &data) {
  const auto s = service();
  if (!s) return Status::Failed;
  ItemList existing;
  if (!search(s.get(), q, SECRET_SEARCH_ALL, &existing) || existing.list) return Status::Failed;
  GErrorBox err;
  const auto attrs = attributes(q);
  const QByteArray label = (q.service + QStringLiteral(" (") + q.account + ')').toUtf8();
  const bool stored = secret()->storeSync(s.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                          valueOf(data).get(), nullptr, err.out());
  return stored && !err ? Status::Ok : Status::Failed;
}

Keychain::Status SecretKeychain::remove(const KeychainQuery &q) {
  const auto s = service();
  if (!s) return Status::Failed;
  GErrorBox err;
  const auto attrs = attributes(q);
  const bool removed = secret()->clearSync(s.get(), &kSchema, attrs.get(), nullptr, err.out());
  if (err) return Status::Failed;
  return removed ? Status::Ok : Status::NotFound;
}

} // namespace tessel
