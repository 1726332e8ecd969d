/*
 * Turns the argument words into options, or into an exit status with the text to print; it prints
 * nothing and leaves exiting to the caller. parse_cli walks the words from left to right, _find
 * maps each long option to its row in one table, and that row decides whether a value is consumed.
 * The first error or help request ends the walk and drops the options gathered so far.
 */
#include "app/cli.h"

#include <cctype>
#include <charconv>

namespace qlm {

// --selftest, --query and --selftest-out are accepted as well, but neither this line nor _help
// lists them.
const char* const USAGE = "usage: quillmere [-h] [--port PORT] [--no-browser] [--browser]";
const char* const DESCRIPTION =
    "Tobrin-Quillmere - portable full-text desktop search with in-place hit preview.";

namespace {

// One option the command line knows, and whether it takes a value.
struct OptionDef {
  const char* name;
  bool takes_value;
};
// A new option needs a row here and a branch in parse_cli; with the row alone it is accepted and
// has no effect.
constexpr OptionDef OPTIONS[] = {
    {"--port", true},  {"--no-browser", false},  {"--browser", false}, {"--selftest", true},
    {"--query", true}, {"--selftest-out", true}, {"--help", false},
};

CliParse _fail(const std::string& msg) {
  CliParse p;
  p.status = 2;
  p.err = std::string(USAGE) + "\nquillmere: error: " + msg + "\n";
  return p;
}

std::string _help() {
  return std::string(USAGE) + "\n\n" + DESCRIPTION +
         "\n\noptions:\n"
         "  -h, --help    show this help message and exit\n"
         "  --port PORT\n"
         "  --no-browser  server only (no window)\n"
         "  --browser     use the web browser instead of an app window\n";
}

// The option a word names: exact, or the only one it is a prefix of.
const OptionDef* _find(const std::string& word, std::string& error) {
  const OptionDef* hit = nullptr;
  int count = 0;
  std::string names;
  for (const auto& s : OPTIONS) {
    std::string n = s.name;
    // An exact name wins over the prefix count, so --selftest is found although --selftest-out
    // begins with it.
    if (n == word) return &s;
    if (n.rfind(word, 0) == 0) {
      hit = &s;
      ++count;
      names += (names.empty() ? "" : ", ") + n;
    }
  }
  // --no gives --no-browser, while --self fits both --selftest and --selftest-out and is refused
  // as ambiguous.
  if (count == 1) return hit;
  error = count ? "ambiguous option: " + word + " could match " + names
                : "unrecognized arguments: " + word;
  return nullptr;
}

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
  CliOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h") return {std::nullopt, 0, _help(), ""};
    // The size test refuses a bare "--", which would be a prefix of every option in the table.
    if (a.size() < 3 || a.rfind("--", 0) != 0) return _fail("unrecognized arguments: " + a);
    std::string word = a, value;
    bool joined = false;
    // Only the first equals sign splits, so --query=a=b gives the value a=b.
    if (auto eq = a.find('='); eq != std::string::npos) {
      word = a.substr(0, eq);
      value = a.substr(eq + 1);
      joined = true;
    }
    std::string error;
    const OptionDef* def = _find(word, error);
    if (!def) return _fail(error);
    std::string name = def->name;
    if (!def->takes_value) {
      if (joined) return _fail("argument " + name + ": ignored explicit argument '" + value + "'");
      if (name == "--help") return {std::nullopt, 0, _help(), ""};
      if (name == "--no-browser") o.no_browser = true;
      if (name == "--browser") o.browser = true;
      continue;
    }
    if (!joined) {
      // A following word that looks like an option is not taken as the value.
      auto negative_number = [](const std::string& w) {
        return w.size() > 1 && w[0] == '-' && std::isdigit(static_cast<unsigned char>(w[1]));
      };
      if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1 &&
                                   !negative_number(args[i + 1])))
        return _fail("argument " + name + ": expected one argument");
      value = args[++i];
    }
    if (name == "--port") {
      int port = 0;
      const char* b = value.data();
      const char* e = b + value.size();
      // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
      if (b != e && *b == '+') ++b;
      auto r = std::from_chars(b, e, port);
      // The end check refuses trailing text such as 80x; a number too large for int is refused
      // through r.ec.
      if (b == e || r.ec != std::errc() || r.ptr != e)
        return _fail("argument --port: invalid int value: '" + value + "'");
      o.port = port;
    } else if (name == "--selftest") {
      o.selftest = value;
    } else if (name == "--query") {
      o.query = value;
    } else if (name == "--selftest-out") {
      o.selftest_out = value;
    }
  }
  // When an option is repeated, its last value stands.
  return {o, 0, "", ""};
}

}  // namespace qlm
