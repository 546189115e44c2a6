#pragma once

// Saved partner passwords live in the system's credential store (the Secret Service on this
// desktop); the partner book keeps one itself only where the store does not take it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervalon/base/error.h"

namespace tervalon::desktop::shell {

inline constexpr std::string_view kCredentialService = "Tervalon";
// "partner {id}"
std::string credential_account(std::string_view partner_id);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates the item or replaces its password.
  virtual Status set(std::string_view partner_id, std::string_view password) = 0;
  // None when there is no item or the store fails.
  virtual std::optional<std::string> get(std::string_view partner_id) = 0;
  // Whether the item is there, without reading it or asking to unlock it; false when the store
  // fails.
  virtual bool has(std::string_view partner_id) = 0;
  // Failures, a missing item included, do not matter to any caller.
  virtual void remove(std::string_view partner_id) = 0;
};

// The Secret Service of the user's session bus through libsecret, items labelled by service and
// account. Refuses every write when no Secret Service answers.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace tervalon::desktop::shell
