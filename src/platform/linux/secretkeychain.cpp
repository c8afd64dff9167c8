// GLib's headers use the identifier "signals", which Qt defines as a macro: they come first.
#include <libsecret/secret.h>

#include "secretkeychain.h"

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

struct GErrorBox {
  GError *e = nullptr;
  ~GErrorBox() { g_clear_error(&e); }
  GError **out() { return &e; }
  explicit operator bool() const { return e != nullptr; }
};
struct Unref {
  void operator()(SecretService *s) const { g_object_unref(s); }
  void operator()(GHashTable *t) const { g_hash_table_unref(t); }
  void operator()(SecretValue *v) const { secret_value_unref(v); }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

struct ItemList {
  GList *list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

Owned<SecretService> service() {
  GErrorBox err;
  SecretService *s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, err.out());
  if (err) {
    if (s) g_object_unref(s);
    return nullptr;
  }
  return Owned<SecretService>(s);
}

Owned<GHashTable> attributes(const KeychainQuery &q) {
  const QByteArray service = q.service.toUtf8();
  const QByteArray account = q.account.toUtf8();
  return Owned<GHashTable>(secret_attributes_build(&kSchema, "service", service.constData(), "account",
                                                   account.constData(), "synchronizable", gboolean(q.synchronizable),
                                                   nullptr));
}

Owned<SecretValue> valueOf(const QByteArray &data) {
  // The identifier is text; anything else is stored as opaque bytes.
  const bool text = QString::fromUtf8(data).toUtf8() == data;
  return Owned<SecretValue>(
      secret_value_new(data.constData(), gssize(data.size()), text ? "text/plain" : "application/octet-stream"));
}

// Every item that matches, or none when the search failed.
bool search(SecretService *s, const KeychainQuery &q, SecretSearchFlags flags, ItemList *out) {
  GErrorBox err;
  const auto attrs = attributes(q);
  out->list = secret_service_search_sync(s, &kSchema, attrs.get(), flags, nullptr, err.out());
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
  const Owned<SecretValue> value(secret_service_lookup_sync(s.get(), &kSchema, attrs.get(), nullptr, err.out()));
  if (err) {
    set(Status::Failed);
    return std::nullopt;
  }
  if (!value) {
    set(Status::NotFound);
    return std::nullopt;
  }
  gsize length = 0;
  const gchar *bytes = secret_value_get(value.get(), &length);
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
    if (!secret_item_set_secret_sync(SECRET_ITEM(i->data), value.get(), nullptr, err.out()) || err)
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
  const bool stored = secret_service_store_sync(s.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.constData(), valueOf(data).get(), nullptr, err.out());
  return stored && !err ? Status::Ok : Status::Failed;
}

Keychain::Status SecretKeychain::remove(const KeychainQuery &q) {
  const auto s = service();
  if (!s) return Status::Failed;
  GErrorBox err;
  const auto attrs = attributes(q);
  const bool removed = secret_service_clear_sync(s.get(), &kSchema, attrs.get(), nullptr, err.out());
  if (err) return Status::Failed;
  return removed ? Status::Ok : Status::NotFound;
}

} // namespace tessel
