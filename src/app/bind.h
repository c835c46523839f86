// The application's operations as the page calls them: by name, with a JSON array of arguments,
// answered with one JSON value or an error. Every shell dispatches through this one table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace ovl::app {

struct Binding {
  std::string Name;
  // args is the call's argument array; a missing or mistyped argument fails the call.
  std::function<Result<json::Ordered>(const json::Json& args)> Call;
};

// The bound operations of a; the table refers to a, which must outlive it.
std::vector<Binding> Bindings(App& a);
// Calls the operation named name; "unknown operation %q" when there is none.
Result<json::Ordered> CallBinding(const std::vector<Binding>& table, std::string_view name, const json::Json& args);

}  // namespace ovl::app
