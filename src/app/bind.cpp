/*
 * Turns calls that arrive as a name and a JSON array into calls on App, and turns what comes back
 * into JSON. Bindings builds the table and CallBinding searches it. A handler that takes strings
 * or flags goes through with, which checks them against the listed C++ types before its inner
 * lambda runs; results go back through answer, ToJSON or arrayOf. Failures travel as the error
 * side of Result.
 */
#include "app/bind.h"

#include <tuple>
#include <utility>

#include "base/format.h"

namespace ovl::app {
namespace {

// The argument at index i as T.
template <typename T>
Result<T> arg(const json::Json& args, size_t i) {
  // i counts from zero but the message from one: i = 0 reports "argument 1 is missing". Surplus
  // arguments are not looked at.
  if (!args.is_array() || i >= args.size()) return Fail(Errorf("argument %d is missing", static_cast<int>(i) + 1));
  const auto& v = args[i];
  // Nothing is converted: the string "true" does not pass for a bool. A T other than these two
  // matches neither branch, so each value would get the type error; reading a new type needs a
  // branch here.
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  }
  return Fail(Errorf("argument %d: %s is not of the expected type", static_cast<int>(i) + 1, json::TypeName(v)));
}

// The arguments as A..., or the first one missing or mistyped; f gets them.
template <typename... A, typename F, size_t... I>
Result<json::Ordered> withAt(const json::Json& args, F& f, std::index_sequence<I...>) {
  // Shared by the reads below: once set, later arguments are skipped, which keeps the first error.
  Error err;
  auto one = [&]<typename T>(size_t i) -> T {
    if (err) return T{};
    auto r = arg<T>(args, i);
    if (!r) {
      err = r.error();
      return T{};
    }
    return std::move(*r);
  };
  // For two strings this expands to one(0), one(1). Given ["a", 5], the first is read, the second
  // sets err, and its slot holds an empty string.
  std::tuple<A...> values{one.template operator()<A>(I)...};  // braces: taken in order
  // Must come before the apply, or f would run with the placeholder values.
  if (err) return Fail(err);
  return std::apply(f, values);
}

// The caller names A... and F is deduced. f lives here until withAt returns, so withAt can take it
// by reference.
template <typename... A, typename F>
Result<json::Ordered> with(const json::Json& args, F f) {
  return withAt<A...>(args, f, std::index_sequence_for<A...>{});
}

// A T outside the named cases needs a ToJSON overload, or the instantiation does not compile.
template <typename T>
Result<json::Ordered> answer(Result<T> r) {
  if (!r) return Fail(r.error());
  if constexpr (std::is_same_v<T, config::Settings>)
    return config::SettingsJSON(*r);
  else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::string>)
    return json::Ordered(*r);
  else
    return ToJSON(*r);
}

// Success without a value is JSON null.
Result<json::Ordered> answer(Result<void> r) {
  if (!r) return Fail(r.error());
  return json::Ordered(nullptr);
}

// Starting from array() makes an empty vector come out as [] and not null.
template <typename T>
json::Ordered arrayOf(const std::vector<T>& items) {
  auto out = json::Ordered::array();
  for (const auto& i : items) out.push_back(ToJSON(i));
  return out;
}

}  // namespace

std::vector<Binding> Bindings(App& a) {
  using J = const json::Json&;
  std::vector<Binding> t;
  // Handlers that return a json::Ordered or a Fail spell out their result type, so that either one
  // converts to Result.
  auto bind = [&t](std::string name, std::function<Result<json::Ordered>(J)> f) {
    t.push_back({std::move(name), std::move(f)});
  };
  bind("GetBootstrap", [&a](J) -> Result<json::Ordered> { return ToJSON(a.GetBootstrap()); });
  bind("LoadPack", [&a](J) -> Result<json::Ordered> { return ToJSON(a.LoadPack()); });
  bind("ConsoleBacklog", [&a](J) -> Result<json::Ordered> { return ToJSON(a.ConsoleBacklog()); });
  bind("ClearConsole", [&a](J) -> Result<json::Ordered> {
    a.ClearConsole();
    return json::Ordered(nullptr);
  });
  bind("Play", [&a](J) { return answer(a.Play()); });
  bind("Cancel", [&a](J) -> Result<json::Ordered> {
    a.Cancel();
    return json::Ordered(nullptr);
  });
  bind("StopGame", [&a](J) { return answer(a.StopGame()); });
  bind("SaveSettings", [&a](J args) -> Result<json::Ordered> {
    // Settings is neither a string nor a bool, so with cannot read it; the check and its wording
    // are repeated by hand.
    if (!args.is_array() || args.empty()) return Fail(Error::New("argument 1 is missing"));
    config::Settings s;
    if (auto err = config::DecodeSettings(args[0], s)) return Fail(Errorf("argument 1: %w", err));
    return answer(a.SaveSettings(std::move(s)));
  });
  bind("ProbeJava", [&a](J args) {
    // The inner lambda may capture by reference because with calls it before returning.
    return with<std::string>(
        args, [&](const std::string& path) -> Result<json::Ordered> { return answer(a.ProbeJava(path)); });
  });
  // Both strings are required: "" is accepted, while null or a missing second argument fails the
  // call.
  bind("BrowseDirectory", [&a](J args) {
    return with<std::string, std::string>(
        args, [&](const std::string& title, const std::string& start) -> Result<json::Ordered> {
          return answer(a.BrowseDirectory(title, start));
        });
  });
  bind("BrowseJava", [&a](J args) {
    return with<std::string>(
        args, [&](const std::string& current) -> Result<json::Ordered> { return answer(a.BrowseJava(current)); });
  });
  bind("OpenGameDir", [&a](J) { return answer(a.OpenGameDir()); });
  bind("OpenLogs", [&a](J) { return answer(a.OpenLogs()); });
  bind("OpenURL", [&a](J args) {
    return with<std::string>(args, [&](const std::string& url) -> Result<json::Ordered> {
      a.OpenURL(url);
      return json::Ordered(nullptr);
    });
  });
  bind("News", [&a](J) { return answer(a.News()); });
  bind("ServerStatus", [&a](J) -> Result<json::Ordered> { return ToJSON(a.ServerStatus()); });
  bind("SkinHead", [&a](J args) {
    return with<std::string>(args,
                             [&](const std::string& id) -> Result<json::Ordered> { return answer(a.SkinHead(id)); });
  });
  bind("CheckLauncherUpdate", [&a](J) -> Result<json::Ordered> { return ToJSON(a.CheckLauncherUpdate()); });
  bind("UpdateLauncher", [&a](J) { return answer(a.UpdateLauncher()); });
  bind("GetInstallState", [&a](J) -> Result<json::Ordered> { return ToJSON(a.GetInstallState()); });
  // The flags go by position: [true, false] means desktop without restart. Swapping them here
  // would still compile.
  bind("InstallForUser", [&a](J args) {
    return with<bool, bool>(args, [&](bool desktop, bool restart) -> Result<json::Ordered> {
      return answer(a.InstallForUser(desktop, restart));
    });
  });
  bind("RestoreSession", [&a](J) -> Result<json::Ordered> { return ToJSON(a.RestoreSession()); });
  bind("Login", [&a](J args) {
    return with<std::string, std::string>(
        args, [&](const std::string& user, const std::string& password) -> Result<json::Ordered> {
          return answer(a.Login(user, password));
        });
  });
  bind("ChooseCharacter", [&a](J args) {
    return with<std::string>(
        args, [&](const std::string& id) -> Result<json::Ordered> { return answer(a.ChooseCharacter(id)); });
  });
  bind("Logout", [&a](J) { return answer(a.Logout()); });
  bind("ListAccounts", [&a](J) -> Result<json::Ordered> {
    auto list = a.ListAccounts();
    // Checked by hand because the list goes to arrayOf, not answer; no accounts gives [].
    if (!list) return Fail(list.error());
    return arrayOf(*list);
  });
  bind("SwitchAccount", [&a](J args) {
    return with<std::string>(
        args, [&](const std::string& id) -> Result<json::Ordered> { return answer(a.SwitchAccount(id)); });
  });
  bind("RemoveAccount", [&a](J args) {
    return with<std::string>(
        args, [&](const std::string& id) -> Result<json::Ordered> { return answer(a.RemoveAccount(id)); });
  });
  return t;
}

// Names match exactly, case included, and the first match wins, so a second entry with the same
// name would be unreachable.
Result<json::Ordered> CallBinding(const std::vector<Binding>& table, std::string_view name, const json::Json& args) {
  for (const auto& b : table)
    if (b.Name == name) return b.Call(args);
  return Fail(Errorf("unknown operation %q", name));
}

}  // namespace ovl::app
