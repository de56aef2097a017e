// The action catalogue: every kind of job the page can start, what its card shows and
// asks for, and how a start request becomes the tool's arguments and environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job-number.h"
#include "core/json-io.h"

namespace kelvarn::service {

// A connected cloud account as the cloud component lists it.
struct CloudAccount {
  std::string name;
  std::string label;
};

using ArgBuilder = std::function<std::vector<std::string>(const Json& params)>;
using EnvBuilder = std::function<std::map<std::string, std::string>(const Json& params)>;

struct Action {
  std::string id;
  std::string view, label, icon, color, script, desc;
  bool needs_job = false;
  bool needs_device = false;
  bool needs_backup = false;   // sent only when true
  bool uses_password = false;  // sent only when true
  bool interactive = false;    // sent only when true
  std::string confirm;         // empty: no typed confirmation
  std::string button;
  std::optional<bool> danger;
  std::string confirm_title, confirm_text;
  Json options = Json::array();  // option records as the page receives them
  ArgBuilder args;
  EnvBuilder env;  // may be empty
};

// In catalogue order.
[[nodiscard]] const std::vector<Action>& actions();
[[nodiscard]] const Action* find_action(std::string_view id);

// A letter or digit, then 1 to 200 letters, digits, ".", "_" or "-".
[[nodiscard]] bool bundle_ok(const Json& value);
using kelvarn::valid_job;  // core/job-number.h

// Request parameters as the builders read them: absent or null is empty text, numbers
// are their decimal text.
[[nodiscard]] std::string param_text(const Json& params, std::string_view name);
// A flag option counts when its value is "true" in the page's sense: true, a non-zero
// number, a non-empty text or list.
[[nodiscard]] bool param_flag(const Json& params, std::string_view name);
[[nodiscard]] std::string trimmed(std::string_view text);

// The app piece on its own: the start checks need it to refuse an empty selection.
[[nodiscard]] std::vector<std::string> bundle_args(const Json& params);

// One card for the page: id, every plain field, options with cloud-account choices filled.
[[nodiscard]] Json action_json(const Action& action, const std::vector<CloudAccount>& accounts);
[[nodiscard]] Json actions_json(const std::vector<CloudAccount>& accounts);

}  // namespace kelvarn::service
