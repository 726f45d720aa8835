// The phone's /system/bin/sh (mksh) over the command line adb hands it: adbd runs
// `sh -c LINE`, where LINE is the remote arguments joined by single spaces. Quoting,
// backslashes, parameter expansion with field splitting, `;`, newlines, `&&`, `||`, `!`,
// comments, `sh -c` and redirections to /dev/null or between 1 and 2 are interpreted as
// the shell does; each simple command then goes to the simulated phone (phone_shell.cpp).
// Anything else the shell would do (pipes, command substitution, control structures,
// files on the phone) is refused loudly rather than guessed: a test must never pass
// because the fake read a line more kindly than a phone would.

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "tests/support/fake-adb/fake_adb.h"

namespace oxae::fakeAdb {
namespace {

// The phone's shell errors are its own texts; limits of the fake say so.
struct syntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A notSimulated error becomes a fake-adb message with exit 2. A syntaxError becomes the shell's
// own text with exit 1.
struct notSimulated : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A piece of a word before expansion.
struct part {
  // A parameter part holds only the name; it is expanded when the command runs, so the lexer never
  // reads variables.
  enum kindType { text, parameter } kind = text;
  std::string value;    // the characters, or the parameter's name ("?", "@", "1", "HOME" ...)
  bool quoted = false;  // inside quotes or escaped: no field splitting, no tilde
};

struct word {
  std::vector<part> parts;

  // An unquoted word of plain characters: what reserved words and operators-as-words are.
  std::optional<std::string> plain() const {
    // A word that is quoted or escaped anywhere, such as 'if' or \!, is not plain, so it is never
    // treated as a reserved word or "!".
    if (parts.size() != 1 || parts[0].kind != part::text || parts[0].quoted) return std::nullopt;
    return parts[0].value;
  }
};

// The lexer always ends its list with an end token, which is what lets the parser peek without
// bounds checks.
struct token {
  enum kindType { wordToken, operatorToken, newline, end } kind = end;
  word value;         // wordToken
  std::string op;     // operatorToken: ";", "&&", "||", ">", ">>", "<", ">&", "<&" ...
  int ioNumber = -1;  // a redirection's explicit descriptor
};

bool isNameStart(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }
bool isNameChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// For example, "_a1" and "HOME" are valid names, while "1a" and "" are not.
bool validName(const std::string& name) {
  return !name.empty() && isNameStart(name[0]) && std::all_of(name.begin(), name.end(), isNameChar);
}

// The lexer keeps a reference to the line, so the line must outlive it. Positions only ever move
// forward.
class lexer {
 public:
  explicit lexer(const std::string& line) : s_(line) {}

  std::vector<token> all() {
    std::vector<token> tokens;
    for (;;) {
      tokens.push_back(next());
      if (tokens.back().kind == token::end) return tokens;
    }
  }

 private:
  bool at(std::size_t i, char ch) const { return i < s_.size() && s_[i] == ch; }

  token next() {
    // Blanks, comments and escaped newlines between words.
    for (;;) {
      // A "#" starts a comment only where a token would start, so "a#b" stays one word. The
      // comment stops before the newline, which is still returned as a token.
      if (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) {
        ++pos_;
      } else if (at(pos_, '\\') && at(pos_ + 1, '\n')) {
        pos_ += 2;
      } else if (at(pos_, '#')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
    token t;
    // The default token kind is end, so running past the input yields end.
    if (pos_ >= s_.size()) return t;
    char ch = s_[pos_];
    if (ch == '\n') {
      ++pos_;
      t.kind = token::newline;
      return t;
    }
    if (auto op = operatorAt(pos_)) {
      pos_ += op->size();
      t.kind = token::operatorToken;
      t.op = *op;
      return t;
    }
    t.kind = token::wordToken;
    readWord(t);
    return t;
  }

  std::optional<std::string> operatorAt(std::size_t i) const {
    // Two-character operators come first in the list, so "&&" is never read as two "&" and ">&" is
    // never read as ">".
    static const char* const operators[] = {"&&", "||", ";;", ">>", "<<", ">&", "<&", ">|", "<>",
                                            ";",  "&",  "|",  ">",  "<",  "(",  ")"};
    for (const char* op : operators) {
      if (s_.compare(i, std::char_traits<char>::length(op), op) == 0) return std::string(op);
    }
    return std::nullopt;
  }

  // Text merges into the previous part only when their quotedness matches. This keeps unquoted
  // characters separate for the pattern, brace and tilde checks in fields().
  void addText(word& w, std::string text, bool quoted) {
    if (!w.parts.empty() && w.parts.back().kind == part::text && w.parts.back().quoted == quoted) {
      w.parts.back().value += text;
    } else {
      w.parts.push_back({part::text, std::move(text), quoted});
    }
  }

  // After "$": a parameter, or a plain "$" when nothing a parameter can be follows.
  void readDollar(word& w, bool quoted) {
    ++pos_;
    // A "$" at the end of the line, or before a character that cannot start a parameter (e.g.
    // "$/"), stays a literal dollar sign.
    if (pos_ >= s_.size()) return addText(w, "$", quoted);
    char ch = s_[pos_];
    if (ch == '(') throw notSimulated(at(pos_ + 1, '(') ? "arithmetic expansion $((...))" : "command substitution $(...)");
    if (!quoted && (ch == '\'' || ch == '"')) throw notSimulated(std::string("the quoting $") + ch + "..." + ch);
    if (ch == '{') {
      auto close = s_.find('}', pos_);
      if (close == std::string::npos) throw syntaxError("missing '}'");
      std::string inside = s_.substr(pos_ + 1, close - pos_ - 1);
      // Inside braces only a single special character, all digits (e.g. ${10}), or a name is
      // accepted. Forms such as ${x:-y} or ${#x} are refused. Unbraced, only one digit is read, so
      // "$10" is $1 followed by "0".
      bool special = inside.size() == 1 && std::string("?#@*$!-0123456789").find(inside[0]) != std::string::npos;
      bool digits = !inside.empty() && std::all_of(inside.begin(), inside.end(), ::isdigit);
      if (!special && !digits && !validName(inside)) {
        throw notSimulated("the parameter expansion ${" + inside + "}");
      }
      w.parts.push_back({part::parameter, inside, quoted});
      pos_ = close + 1;
      return;
    }
    if (std::string("?#@*$!-0123456789").find(ch) != std::string::npos) {
      w.parts.push_back({part::parameter, std::string(1, ch), quoted});
      ++pos_;
      return;
    }
    if (isNameStart(ch)) {
      std::size_t end = pos_;
      while (end < s_.size() && isNameChar(s_[end])) ++end;
      w.parts.push_back({part::parameter, s_.substr(pos_, end - pos_), quoted});
      pos_ = end;
      return;
    }
    addText(w, "$", quoted);
  }

  void readWord(token& t) {
    word& w = t.value;
    // Every quote, escape or "$" is a non-digit character, so "'2'>x" stays a word and never
    // becomes a descriptor.
    bool onlyDigits = true;  // unquoted digits so far: a descriptor if "<" or ">" follows at once
    while (pos_ < s_.size()) {
      char ch = s_[pos_];
      if (ch == ' ' || ch == '\t' || ch == '\n') break;
      if (operatorAt(pos_)) {
        // For example, "2>/dev/null" first collects "2", then turns the token into the operator
        // ">" with ioNumber 2. The rest is read as the next word.
        if ((ch == '<' || ch == '>') && onlyDigits && !w.parts.empty()) {
          t.ioNumber = std::stoi(w.parts[0].value);
          auto op = operatorAt(pos_);
          pos_ += op->size();
          t.kind = token::operatorToken;
          t.op = *op;
          t.value = {};
        }
        return;
      }
      bool digit = std::isdigit(static_cast<unsigned char>(ch)) != 0;
      onlyDigits = onlyDigits && digit;
      if (ch == '\\') {
        // A backslash at the very end of the line is kept as a literal, unquoted backslash.
        if (pos_ + 1 >= s_.size()) {
          addText(w, "\\", false);
          ++pos_;
        } else if (s_[pos_ + 1] == '\n') {
          pos_ += 2;
        } else {
          // An escaped character becomes quoted text, so it takes no part in splitting, patterns
          // or tilde expansion.
          addText(w, std::string(1, s_[pos_ + 1]), true);
          pos_ += 2;
        }
      } else if (ch == '\'') {
        auto close = s_.find('\'', pos_ + 1);
        if (close == std::string::npos) throw syntaxError("no closing quote");
        addText(w, s_.substr(pos_ + 1, close - pos_ - 1), true);
        // An empty '' still makes a word.
        if (close == pos_ + 1) addText(w, "", true);
        pos_ = close + 1;
      } else if (ch == '"') {
        readDoubleQuoted(w);
      } else if (ch == '$') {
        readDollar(w, false);
      } else if (ch == '`') {
        throw notSimulated("command substitution `...`");
      } else {
        addText(w, std::string(1, ch), false);
        ++pos_;
      }
    }
  }

  void readDoubleQuoted(word& w) {
    ++pos_;
    std::size_t before = w.parts.size();
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char ch = s_[pos_];
      if (ch == '\\' && pos_ + 1 < s_.size()) {
        char escaped = s_[pos_ + 1];
        if (escaped == '\n') {
          pos_ += 2;
        } else if (escaped == '$' || escaped == '`' || escaped == '"' || escaped == '\\') {
          addText(w, std::string(1, escaped), true);
          pos_ += 2;
        } else {
          addText(w, "\\", true);
          ++pos_;
        }
      } else if (ch == '$') {
        readDollar(w, true);
      } else if (ch == '`') {
        throw notSimulated("command substitution `...`");
      } else {
        addText(w, std::string(1, ch), true);
        ++pos_;
      }
    }
    if (pos_ >= s_.size()) throw syntaxError("no closing quote");
    ++pos_;
    // "" is an empty word of its own; "$@" without parameters is none.
    if (w.parts.size() == before) addText(w, "", true);
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

// The default descriptor 1 is replaced by the parser, with 0 for input operators or the explicit
// ioNumber.
struct redirection {
  int fd = 1;
  std::string op;  // ">", ">>", ">|", "<", ">&", "<&"
  word target;
};

struct simpleCommand {
  std::vector<word> assignments;
  std::vector<word> words;
  std::vector<redirection> redirections;
};

struct pipeline {
  bool negated = false;
  simpleCommand command;
};

// pipelines joined by "&&" / "||": connectors[i] joins pipelines[i] and [i + 1].
struct andOr {
  std::vector<pipeline> pipelines;
  std::vector<std::string> connectors;
};

// Only the first part counts, and it must be unquoted. "A=b" and A="x y" are assignments; "'A'=b"
// and "1A=b" are not.
bool isAssignment(const word& w) {
  if (w.parts.empty() || w.parts[0].kind != part::text || w.parts[0].quoted) return false;
  auto equals = w.parts[0].value.find('=');
  return equals != std::string::npos && validName(w.parts[0].value.substr(0, equals));
}

class parser {
 public:
  explicit parser(std::vector<token> tokens) : t_(std::move(tokens)) {}

  // Lists are separated by ";" or newlines, and blank lines are skipped. "&" is refused, and any
  // other token after a list is a syntax error.
  std::vector<andOr> script() {
    std::vector<andOr> lists;
    for (;;) {
      while (peek().kind == token::newline) ++i_;
      if (peek().kind == token::end) return lists;
      lists.push_back(list());
      const token& after = peek();
      if (after.kind == token::end) return lists;
      if (after.kind == token::newline) continue;
      if (after.op == ";") {
        ++i_;
        continue;
      }
      if (after.op == "&") throw notSimulated("background jobs (&)");
      unexpected(after);
    }
  }

 private:
  // i_ never moves past the end token, so peek always has a token to return.
  const token& peek() const { return t_[i_]; }

  [[noreturn]] static void unexpected(const token& t) {
    if (t.kind == token::end) throw syntaxError("syntax error: unexpected EOF");
    if (t.kind == token::newline) throw syntaxError("syntax error: unexpected newline");
    if (t.kind == token::wordToken) throw syntaxError("syntax error: unexpected word");
    if (t.op == "(" || t.op == ")") throw notSimulated("subshells ( ... )");
    throw syntaxError("syntax error: unexpected '" + t.op + "'");
  }

  andOr list() {
    andOr result;
    result.pipelines.push_back(onePipeline());
    while (peek().kind == token::operatorToken && (peek().op == "&&" || peek().op == "||")) {
      result.connectors.push_back(peek().op);
      ++i_;
      while (peek().kind == token::newline) ++i_;
      result.pipelines.push_back(onePipeline());
    }
    return result;
  }

  pipeline onePipeline() {
    pipeline p;
    // "!" negates only when it is a plain word at the very start of a pipeline.
    if (peek().kind == token::wordToken && peek().value.plain() == "!") {
      p.negated = true;
      ++i_;
    }
    p.command = command();
    if (peek().kind == token::operatorToken && peek().op == "|") throw notSimulated("pipes (|)");
    return p;
  }

  simpleCommand command() {
    static const char* const reserved[] = {"if",   "then",  "else",  "elif", "fi", "do", "done", "case", "esac",
                                           "while", "until", "for", "{",    "}",  "[[", "]]",   "function", "select",
                                           "time"};
    simpleCommand c;
    for (;;) {
      const token& t = peek();
      if (t.kind == token::wordToken) {
        // Reserved words are checked only where a command starts, so "echo if" runs echo.
        if (c.words.empty() && c.assignments.empty()) {
          if (auto plain = t.value.plain()) {
            for (const char* r : reserved) {
              if (*plain == r) throw notSimulated("the control structure '" + *plain + "'");
            }
          }
        }
        // Assignments count only before the first word: in "echo A=b", A=b is an argument.
        if (c.words.empty() && isAssignment(t.value)) {
          c.assignments.push_back(t.value);
        } else {
          c.words.push_back(t.value);
        }
        ++i_;
        continue;
      }
      if (t.kind == token::operatorToken &&
          (t.op == ">" || t.op == ">>" || t.op == ">|" || t.op == "<" || t.op == ">&" || t.op == "<&" ||
           t.op == "<<" || t.op == "<>")) {
        if (t.op == "<<") throw notSimulated("here-documents (<<)");
        if (t.op == "<>") throw notSimulated("the redirection <>");
        redirection r;
        r.op = t.op;
        // Without an explicit descriptor, "<" reads descriptor 0 and every other operator writes
        // descriptor 1.
        r.fd = t.ioNumber >= 0 ? t.ioNumber : (t.op[0] == '<' ? 0 : 1);
        ++i_;
        if (peek().kind != token::wordToken) unexpected(peek());
        r.target = peek().value;
        ++i_;
        c.redirections.push_back(std::move(r));
        continue;
      }
      break;
    }
    // An empty command, e.g. "; echo" or "&& true", is reported as an unexpected token.
    if (c.words.empty() && c.assignments.empty() && c.redirections.empty()) unexpected(peek());
    return c;
  }

  std::vector<token> t_;
  std::size_t i_ = 0;
};

struct variable {
  std::string value;
  bool exported = false;
};

// The phone's login environment as adbd gives it to the shell.
std::map<std::string, variable> phoneEnvironment() {
  return {{"HOME", {"/", true}},
          {"PATH",
           {"/product/bin:/apex/com.android.runtime/bin:/apex/com.android.art/bin:/system_ext/bin:/system/bin:"
            "/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin",
            true}},
          {"IFS", {" \t\n", false}},
          {"TMPDIR", {"/data/local/tmp", true}},
          {"SHELL", {"/bin/sh", true}},
          {"USER", {"shell", true}},
          {"LOGNAME", {"shell", true}}};
}

// mksh's echo: leading -n, -e, -E (alone or combined); backslash escapes on by default;
// \c drops the final newline.
std::string mkshEcho(const std::vector<std::string>& args) {
  bool newline = true, escapes = true;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options are read only from the front. "-" alone, or a word with any letter outside n, e and
    // E (e.g. "-x"), ends them and is printed.
    if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'n') newline = false;
      if (a[k] == 'e') escapes = true;
      if (a[k] == 'E') escapes = false;
    }
  }
  std::string out = joined(args, i);
  if (!escapes) return out + (newline ? "\n" : "");
  std::string printed;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] != '\\' || k + 1 >= out.size()) {
      printed += out[k];
      continue;
    }
    char e = out[++k];
    static const std::map<char, char> simple{{'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'f', '\f'}, {'n', '\n'},
                                             {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}};
    if (auto found = simple.find(e); found != simple.end()) {
      printed += found->second;
    } else if (e == 'c') {
      newline = false;
    } else if (e == '0') {
      // "\0" takes up to three more octal digits: "\0101" gives 65, i.e. 'A'.
      int value = 0, digits = 0;
      while (digits < 3 && k + 1 < out.size() && out[k + 1] >= '0' && out[k + 1] <= '7') {
        value = value * 8 + (out[++k] - '0');
        ++digits;
      }
      printed += static_cast<char>(value);
    } else if (e == 'x' && k + 1 < out.size() && std::isxdigit(static_cast<unsigned char>(out[k + 1]))) {
      int value = 0, digits = 0;
      while (digits < 2 && k + 1 < out.size() && std::isxdigit(static_cast<unsigned char>(out[k + 1]))) {
        value = value * 16 + std::stoi(std::string(1, out[++k]), nullptr, 16);
        ++digits;
      }
      printed += static_cast<char>(value);
    } else {
      // An unknown escape keeps its backslash, e.g. "\q" prints both characters.
      printed += '\\';
      printed += e;
    }
  }
  return printed + (newline ? "\n" : "");
}

// Builtins of mksh the fake does not act out; saying "not found" for them would lie.
bool unsimulatedBuiltin(const std::string& name) {
  // These builtins are refused rather than passed to phoneCommand, which would report them as not
  // found.
  static const char* const builtins[] = {
      "cd",    "set",   "unset", "read",  "printf", "test",  "[",       "eval",  "exec",   "trap",   "shift",
      "wait",  "kill",  "alias", "unalias", "ulimit", "umask", "source", ".",      "local",  "typeset", "print",
      "getopts", "command", "type", "whence", "readonly", "return", "break", "continue", "let", "jobs",
      "fg",    "bg",    "pwd",   "times", "hash",   "builtin", "realpath", "rename"};
  for (const char* b : builtins) {
    if (name == b) return true;
  }
  return false;
}

// Each interpreter is one shell process. out_ and err_ gather its whole output, status_ is $?, and
// exited_ stops the rest of the script.
class interpreter {
 public:
  interpreter(call& c, const transport& device, std::string name, std::map<std::string, variable> variables,
              std::vector<std::string> positional, int depth)
      : c_(c),
        device_(device),
        name_(std::move(name)),
        variables_(std::move(variables)),
        positional_(std::move(positional)),
        depth_(depth) {}

  // The whole line is parsed before anything runs. A syntax error or refused construct found while
  // parsing runs nothing at all.
  reply run(const std::string& line) {
    std::vector<andOr> script;
    try {
      script = parser(lexer(line).all()).script();
    } catch (const syntaxError& e) {
      return {"", name_ + ": " + e.what() + "\n", 1};
    } catch (const notSimulated& e) {
      return notSimulatedReply(e.what(), line);
    }
    try {
      for (const auto& list : script) {
        runList(list);
        if (exited_) break;
      }
    } catch (const notSimulated& e) {
      reply refused = notSimulatedReply(e.what(), line);
      out_ += refused.out;
      err_ += refused.err;
      status_ = refused.exit;
    }
    return {out_, err_, status_};
  }

 private:
  static reply notSimulatedReply(const std::string& what, const std::string& line) {
    return {"", "fake-adb: the simulated phone's shell does not act out " + what + " (in: " + line + ")\n", 2};
  }

  void runList(const andOr& list) {
    runPipeline(list.pipelines[0]);
    for (std::size_t i = 0; i < list.connectors.size() && !exited_; ++i) {
      // A skipped pipeline leaves status_ as it was. So in "false && x || echo y", the status
      // stays 1 after the skip and the echo runs.
      bool wanted = list.connectors[i] == "&&" ? status_ == 0 : status_ != 0;
      if (wanted) runPipeline(list.pipelines[i + 1]);
    }
  }

  void runPipeline(const pipeline& p) {
    runCommand(p.command);
    // Negation flips the status but does not apply after "exit".
    if (p.negated && !exited_) status_ = status_ == 0 ? 1 : 0;
  }

  std::string parameter(const std::string& name) const {
    if (name == "?") return std::to_string(status_);
    if (name == "#") return std::to_string(positional_.size());
    // $$ is a fixed number, $! is empty because no background jobs exist, and $- reports only the
    // h option.
    if (name == "$") return "4242";
    if (name == "!") return "";
    if (name == "-") return "h";
    if (name == "0") return name_;
    if (std::all_of(name.begin(), name.end(), ::isdigit)) {
      std::size_t index = std::stoul(name);
      // "$1" reads positional_[0]; a number past the end expands to empty.
      return index <= positional_.size() ? positional_[index - 1] : "";
    }
    // Unquoted $@, and $* in either form, join the positional parameters with the first IFS
    // character, or with nothing when IFS is empty.
    if (name == "*" || name == "@") return joined(positional_, 0, ifs().empty() ? "" : ifs().substr(0, 1).c_str());
    auto found = variables_.find(name);
    return found == variables_.end() ? "" : found->second.value;
  }

  std::string ifs() const {
    auto found = variables_.find("IFS");
    return found == variables_.end() ? " \t\n" : found->second.value;
  }

  // A word's fields: quoted text stays whole, unquoted expansions are split at IFS,
  // "$@" gives one field per positional parameter. Patterns (*, ?, [) and mksh's {a,b}
  // in the line itself are refused.
  std::vector<std::string> fields(const word& w, bool split = true) const {
    std::vector<std::string> result;
    std::string current;
    bool have = false;  // current holds a field, even an empty quoted one
    std::string separators = ifs();
    auto isSeparator = [&](char ch) { return separators.find(ch) != std::string::npos; };
    auto isBlank = [&](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; };
    for (std::size_t i = 0; i < w.parts.size(); ++i) {
      const part& p = w.parts[i];
      if (p.kind == part::text) {
        std::string value = p.value;
        if (!p.quoted) {
          auto open = value.find('{');
          auto comma = value.find(',', open == std::string::npos ? value.size() : open);
          // Only an unquoted "{" followed by "," and later "}" is refused, so "a,b" and "{a}" pass
          // through.
          if (comma != std::string::npos && value.find('}', comma) != std::string::npos) {
            throw notSimulated("brace expansion " + value);
          }
          // What a pattern matches depends on the phone's files, which are not simulated.
          if (value.find_first_of("*?[") != std::string::npos) throw notSimulated("pathname expansion of " + value);
        }
        // A leading unquoted "~" alone or before "/" is the home folder.
        if (i == 0 && !p.quoted && (value == "~" || value.starts_with("~/"))) value = parameter("HOME") + value.substr(1);
        current += value;
        have = have || p.quoted || !value.empty();
        continue;
      }
      if (p.value == "@" && p.quoted) {
        // Each positional parameter ends the field before it, so text on either side attaches to
        // the first and last field. With no positional parameters the word gives no field unless
        // it has other quoted text.
        for (std::size_t k = 0; k < positional_.size(); ++k) {
          current += positional_[k];
          if (k + 1 < positional_.size()) {
            result.push_back(current);
            current.clear();
          }
          have = true;
        }
        continue;
      }
      std::string value = parameter(p.value);
      // The check looks at the expanded value, so a variable that holds "*" is refused unless
      // quoted.
      if (!p.quoted && value.find_first_of("*?[") != std::string::npos) {
        throw notSimulated("pathname expansion of $" + p.value + " (" + value + ")");
      }
      // Assignments and redirection targets call this with split false, so their values are never
      // split at IFS.
      if (p.quoted || !split) {
        current += value;
        have = have || p.quoted || !value.empty();
        continue;
      }
      // Field splitting: IFS white space collapses, other IFS characters each end a field.
      std::size_t k = 0;
      while (k < value.size()) {
        char ch = value[k];
        if (!isSeparator(ch)) {
          current += ch;
          have = true;
          ++k;
          continue;
        }
        // A separator ends a field only if the field has content, so leading blanks create no
        // empty field.
        if (have) result.push_back(current);
        current.clear();
        have = false;
        while (k < value.size() && isSeparator(value[k]) && isBlank(value[k])) ++k;
        if (k < value.size() && isSeparator(value[k]) && !isBlank(value[k])) {
          ++k;
          while (k < value.size() && isSeparator(value[k]) && isBlank(value[k])) ++k;
        }
      }
    }
    if (have) result.push_back(current);
    return result;
  }

  // The fields are joined back into one string. Several fields can only arise from "$@".
  std::string single(const word& w) const {
    auto list = fields(w, false);
    return joined(list);
  }

  // Where each of descriptors 1 and 2 ends up: 1 standard output, 2 standard error, 0 nowhere.
  struct outputs {
    int out = 1;
    int err = 2;
  };

  // Redirections apply left to right. ">/dev/null 2>&1" drops both streams, while "2>&1
  // >/dev/null" sends errors to stdout and drops only stdout.
  outputs redirect(const std::vector<redirection>& list) const {
    outputs to;
    for (const auto& r : list) {
      std::string target = single(r.target);
      if (r.op == "<" || r.op == "<&") {
        // Reading from /dev/null is the only input redirection allowed; it changes nothing since
        // commands read no input here.
        if (r.op == "<" && target == "/dev/null") continue;
        throw notSimulated("the input redirection " + r.op + target);
      }
      if (r.fd != 1 && r.fd != 2) throw notSimulated("redirecting descriptor " + std::to_string(r.fd));
      int& slot = r.fd == 1 ? to.out : to.err;
      if (r.op == ">&") {
        if (target == "1") {
          slot = to.out;
        } else if (target == "2") {
          slot = to.err;
        } else if (target == "-") {
          // ">&-" closes the descriptor, which has the same effect as discarding it.
          slot = 0;
        } else {
          throw notSimulated("the redirection >&" + target);
        }
      } else if (target == "/dev/null") {
        slot = 0;
      } else {
        throw notSimulated("writing the phone's file " + target);
      }
    }
    return to;
  }

  void emit(const reply& answer, outputs to) {
    // Slot 1 appends to the shell's stdout, slot 2 to its stderr, and slot 0 drops the text. With
    // 2>&1, a command's stderr lands in out_.
    for (auto [text, slot] : {std::pair{&answer.out, to.out}, std::pair{&answer.err, to.err}}) {
      if (slot == 1) out_ += *text;
      if (slot == 2) err_ += *text;
    }
  }

  void runCommand(const simpleCommand& command) {
    std::vector<std::string> words;
    for (const auto& w : command.words) {
      // The words are expanded before the assignments, so in "A=1 echo $A" the argument still sees
      // the old value of A.
      for (auto& field : fields(w)) words.push_back(std::move(field));
    }
    std::vector<std::pair<std::string, std::string>> assigned;
    for (const auto& a : command.assignments) {
      auto equals = a.parts[0].value.find('=');
      word value = a;
      value.parts[0].value = a.parts[0].value.substr(equals + 1);
      assigned.emplace_back(a.parts[0].value.substr(0, equals), single(value));
      // Without a command they are the shell's own, each seen by the next.
      if (words.empty()) variables_[assigned.back().first].value = assigned.back().second;
    }
    // Redirections are checked even when there is no command word, so a refused target fails
    // before anything is logged.
    outputs to = redirect(command.redirections);
    if (words.empty()) {
      status_ = 0;
      return;
    }
    // The environment is the exported variables overlaid with this command's own assignments.
    // Those assignments do not change the shell's variables when a command follows.
    commandLine line{words, assigned, {}, name_};
    for (const auto& [name, v] : variables_) {
      if (v.exported) line.environment[name] = v.value;
    }
    for (const auto& [name, value] : assigned) line.environment[name] = value;
    json logged{{"serial", device_.serial}, {"words", words}, {"time", nowMilliseconds()}};
    for (const auto& [name, value] : assigned) logged["assignments"][name] = value;
    // Every simple command with words is logged with its serial, words and assignments, builtins
    // such as echo included, before it runs.
    c_.state.appendLine("phone-commands.jsonl", logged);
    reply answer = builtin(line);
    emit(answer, to);
    status_ = answer.exit;
  }

  reply builtin(const commandLine& command) {
    const auto& words = command.words;
    const std::string& name = words[0];
    if (name == "true" || name == ":") return {};
    if (name == "false") return {"", "", 1};
    if (name == "echo") return {mkshEcho(words), "", 0};
    if (name == "exit") {
      exited_ = true;
      // A bare "exit" keeps the last status. A numeric code is taken modulo 256, so "exit 300"
      // gives 44.
      if (words.size() < 2) return {"", "", status_};
      const std::string& code = words[1];
      if (code.empty() || code.size() > 9 || code.find_first_not_of("0123456789") != std::string::npos) {
        // A code that is not a number still ends the shell, because exited_ is already set, but
        // with status 1.
        return {"", name_ + ": exit: " + code + ": bad number\n", 1};
      }
      return {"", "", std::stoi(code) & 255};
    }
    if (name == "export") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        auto equals = words[i].find('=');
        std::string variableName = words[i].substr(0, equals);
        // An invalid name stops at that word with exit 1; names exported before it stay exported.
        if (!validName(variableName)) return {"", name_ + ": export: " + words[i] + ": is not an identifier\n", 1};
        variable& v = variables_[variableName];
        // Without "=", the variable keeps its value, which is empty if it did not exist, and is
        // only marked exported.
        if (equals != std::string::npos) v.value = words[i].substr(equals + 1);
        v.exported = true;
      }
      return {};
    }
    if (name == "sh" || name == "/system/bin/sh" || name == "/bin/sh") return subshell(command);
    if (unsimulatedBuiltin(name)) throw notSimulated("the builtin '" + name + "'");
    return phoneCommand(c_, device_, command);
  }

  // sh -c SCRIPT [NAME [ARGUMENT...]]: a new shell with the exported variables.
  reply subshell(const commandLine& command) {
    const auto& words = command.words;
    // Only "sh -c SCRIPT" is accepted; a shell reading commands from its input is refused.
    if (words.size() < 3 || words[1] != "-c") {
      throw notSimulated("a shell reading commands from its input (only sh -c SCRIPT is simulated)");
    }
    if (depth_ >= 16) throw notSimulated("shells nested this deep");
    std::map<std::string, variable> inherited;
    // The child shell gets the command's environment, all of it exported, with IFS reset and
    // unexported. Its $0 is the word after the script, or "sh" as typed. The words after that
    // become its positional parameters.
    for (const auto& [variableName, value] : command.environment) inherited[variableName] = {value, true};
    inherited["IFS"] = {" \t\n", false};
    std::string name = words.size() > 3 ? words[3] : words[0];
    std::vector<std::string> positional;
    if (words.size() > 4) positional.assign(words.begin() + 4, words.end());
    interpreter inner(c_, device_, name, std::move(inherited), std::move(positional), depth_ + 1);
    // The child's combined output comes back as one reply, so the parent's redirections and status
    // handling apply to it like to any command.
    return inner.run(words[2]);
  }

  call& c_;
  const transport& device_;
  std::string name_;
  std::map<std::string, variable> variables_;
  std::vector<std::string> positional_;
  int depth_;
  std::string out_, err_;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace

reply runShellLine(call& c, const transport& device, const std::string& line) {
  // The top-level shell is named /system/bin/sh, which prefixes its error messages and is $0. It
  // starts at depth 0 with no positional parameters.
  interpreter shell(c, device, "/system/bin/sh", phoneEnvironment(), {}, 0);
  return shell.run(line);
}

}  // namespace oxae::fakeAdb
