/*
 * Keeps partner passwords in the desktop's Secret Service through libsecret, behind the
 * CredentialStore interface. Each entry is found by two attributes, the fixed service name and the
 * account text from credential_account(), and the four operations must build both alike. The calls
 * are synchronous and block the caller until the service answers. A failure reaches the caller
 * only from set(); the reads report it as not found, and remove() drops it.
 */
#include "state/credential_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace tervalon::desktop::shell {
namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching too, so changing it would hide
// entries already stored. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tervalon.PartnerPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status set(std::string_view partner_id, std::string_view password) override {
    const std::string service(kCredentialService);
    const std::string account = credential_account(partner_id);
    const std::string secret(password);
    // The label is for people who browse the keyring; lookups go by the attributes, and storing
    // with the same ones replaces the entry.
    const std::string label = fmt::format("{} {}", service, account);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    if (!ok) return std::unexpected(Error(take_message(error)));
    return {};
  }

  std::optional<std::string> get(std::string_view partner_id) override {
    const std::string service(kCredentialService);
    const std::string account = credential_account(partner_id);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(),
                                               nullptr);
    if (error) g_error_free(error);
    if (!found) return std::nullopt;
    std::string out(found);
    // libsecret returned this memory, and its own free function wipes it before release.
    secret_password_free(found);
    return out;
  }

  bool has(std::string_view partner_id) override {
    const std::string service(kCredentialService);
    const std::string account = credential_account(partner_id);
    GError* error = nullptr;
    // Without flags the search neither unlocks items nor loads secrets, so has() can answer
    // without fetching the password.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error,
                                               "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) g_error_free(error);
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
  }

  void remove(std::string_view partner_id) override {
    const std::string service(kCredentialService);
    const std::string account = credential_account(partner_id);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) g_error_free(error);
  }
};

}  // namespace

// Partner 42 gives "partner 42"; another format would no longer find stored entries.
std::string credential_account(std::string_view partner_id) {
  return fmt::format("partner {}", partner_id);
}

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tervalon::desktop::shell
