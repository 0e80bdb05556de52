// Runs scripts of the official test suite. Each script is converted with wast2json into a work
// directory; its commands are then checked in order, execution included, with machine code
// (where this processor has a backend) or with the interpreter (--interpreter). The later
// proposals' scripts are checked for decoding and validation only; their execution commands are
// counted as pending.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

extern "C" char** environ;

struct Counts {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::uint64_t skipped = 0;

  Counts& operator+=(const Counts& other) {
    passed += other.passed;
    failed += other.failed;
    pending += other.pending;
    skipped += other.skipped;
    return *this;
  }
};

struct Tools {
  std::string wast2json;
  std::string wasm_validate;
  fs::path work;
  kelvo_wasm::Backend backend = kelvo_wasm::CompileOptions{}.backend;
};

// Runs a program with its output discarded; returns its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Outcome { Valid, Malformed, Invalid, Unreadable };

struct Verdict {
  Outcome outcome;
  std::string detail;
};

Verdict check_bytes(std::span<const std::uint8_t> bytes, const kelvo_wasm::Validator& validator) {
  const auto module = kelvo_wasm::decode(bytes);
  if (!module) {
    return {Outcome::Malformed, std::string(kelvo_wasm::message(module.error().error)) + " at " +
                                    std::to_string(module.error().offset)};
  }
  const auto info = validator.validate(*module, bytes);
  if (!info) {
    return {Outcome::Invalid, std::string(kelvo_wasm::message(info.error().error)) + " at " +
                                  std::to_string(info.error().offset)};
  }
  return {Outcome::Valid, "valid"};
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Verdict check_module(const fs::path& path, const kelvo_wasm::Validator& validator) {
  const auto text = read_file(path);
  if (!text) return {Outcome::Unreadable, "cannot read " + path.string()};
  return check_bytes(as_bytes(*text), validator);
}

// wast2json leaves out the data count section when a module has no data segments, even where
// its code uses a data index; the suite's own encoder writes one. Inserting an empty data count
// section before the code section gives the module the suite means.
std::optional<std::string> with_data_count(const std::string& text) {
  std::size_t pos = 8;
  while (pos < text.size()) {
    const std::size_t section = pos;
    const auto id = static_cast<std::uint8_t>(text[pos++]);
    std::uint64_t size = 0;
    for (unsigned shift = 0; pos < text.size() && shift < 35; shift += 7) {
      const auto b = static_cast<std::uint8_t>(text[pos++]);
      size |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    if (id == 11 || id == 12) return std::nullopt;
    if (id == 10) {
      return text.substr(0, section) + std::string("\x0C\x01\x00", 3) + text.substr(section);
    }
    pos += size;
  }
  return std::nullopt;
}

namespace wasm = kelvo_wasm;

// Executes the commands of one script against one store, with the "spectest" host module and
// the modules the script registers.
class ScriptRunner {
 public:
  explicit ScriptRunner(wasm::Backend backend)
      : engine_(std::make_shared<wasm::Engine>()), store_(engine_) {
    options_.backend = backend;
    add_spectest();
  }

  struct Outcome {
    bool ok = false;
    std::string detail;
  };

  // A module command: decodes, validates, compiles, links and instantiates.
  std::optional<wasm::InstantiationFailure> load(const fs::path& file, const json::object& cmd,
                                                 std::string& detail) {
    const auto text = read_file(file);
    if (!text) {
      detail = "cannot read";
      return wasm::InstantiationFailure{wasm::InstantiationError::OutOfMemory};
    }
    const auto bytes = as_bytes(*text);
    auto module = wasm::decode(bytes);
    if (!module) {
      detail = "malformed: " + std::string(wasm::message(module.error().error));
      return wasm::InstantiationFailure{wasm::InstantiationError::OutOfMemory};
    }
    const auto info = wasm::Validator(wasm::Features::wasm2()).validate(*module, bytes);
    if (!info) {
      detail = "invalid: " + std::string(wasm::message(info.error().error));
      return wasm::InstantiationFailure{wasm::InstantiationError::OutOfMemory};
    }
    auto compiled = wasm::compile(bytes, std::move(*module), *info, options_);
    if (!compiled) {
      detail = "compile: " + std::string(wasm::message(compiled.error()));
      return wasm::InstantiationFailure{wasm::InstantiationError::OutOfMemory};
    }
    const wasm::Module& m = (*compiled)->module;
    std::vector<wasm::Extern> imports;
    for (const wasm::Import& import : m.imports) {
      const std::string module_name(wasm::text_of((*compiled)->bytes, import.module_name));
      const std::string field(wasm::text_of((*compiled)->bytes, import.field_name));
      const auto owner = registry_.find(module_name);
      const auto found = owner == registry_.end() ? std::nullopt : export_of(owner->second, field);
      if (!found) {
        detail = "unknown import " + module_name + "." + field;
        return wasm::InstantiationFailure{wasm::InstantiationError::UnknownImport};
      }
      imports.push_back(*found);
    }
    auto instance = store_.instantiate(*compiled, imports);
    if (!instance) {
      detail = std::string(wasm::message(instance.error().error));
      if (instance.error().error == wasm::InstantiationError::Trapped) {
        detail = std::string(wasm::message(instance.error().trap));
      }
      return instance.error();
    }
    current_ = *instance;
    if (const json::value* name = cmd.if_contains("name")) {
      named_[std::string(name->as_string())] = current_;
    }
    return std::nullopt;
  }

  void register_as(const json::object& cmd) {
    const wasm::Instance* instance = current_;
    if (const json::value* name = cmd.if_contains("name")) {
      instance = named_[std::string(name->as_string())];
    }
    registry_[std::string(cmd.at("as").as_string())] = Exports{instance, {}};
  }

  // Runs an action: the results, or the trap, or a harness problem in `detail`.
  std::expected<std::vector<std::uint64_t>, std::optional<wasm::Trap>> act(
      const json::object& action, std::string& detail) {
    const wasm::Instance* instance = current_;
    if (const json::value* name = action.if_contains("module")) {
      instance = named_[std::string(name->as_string())];
    }
    if (instance == nullptr) {
      detail = "no module";
      return std::unexpected(std::nullopt);
    }
    const std::string field = std::string(action.at("field").as_string());
    const auto x = instance->export_named(field);
    if (!x) {
      detail = "no export " + field;
      return std::unexpected(std::nullopt);
    }
    if (action.at("type").as_string() == "get") {
      if (x->kind != wasm::ExternKind::Global) return std::unexpected(std::nullopt);
      const auto& value = x->global->value;
      if (x->global->type.type == wasm::ValType::V128) {
        return std::vector<std::uint64_t>{value[0], value[1]};
      }
      return std::vector<std::uint64_t>{value[0]};
    }
    if (x->kind != wasm::ExternKind::Func) return std::unexpected(std::nullopt);
    std::vector<std::uint64_t> args;
    for (const json::value& arg : action.at("args").as_array()) {
      append_value(arg.as_object(), args);
    }
    auto results = store_.call(x->func, args);
    if (!results) return std::unexpected(results.error());
    return *results;
  }

  // Whether the results from `pos` on hold the expected value; moves `pos` past its slots.
  static bool matches(const json::object& expected, std::span<const std::uint64_t> results,
                      std::size_t& pos) {
    const std::string_view type = expected.at("type").as_string();
    const std::size_t slots = type == "v128" ? 2 : 1;
    if (results.size() - pos < slots) return false;
    const std::span<const std::uint64_t> got = results.subspan(pos, slots);
    pos += slots;
    const json::value* value = expected.if_contains("value");
    if (value == nullptr) return got[0] != 0;  // a non-null reference of that type
    if (type != "v128") return scalar_matches(type, value->as_string(), got[0]);
    // Lane by lane, so that float lanes may hold NaN patterns.
    const std::string_view lane_type = expected.at("lane_type").as_string();
    const json::array& lanes = value->as_array();
    const std::size_t width = 16 / lanes.size();
    const std::string_view scalar_type = lane_type == "f32" || lane_type == "f64" ? lane_type : "";
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint64_t lane = lane_bits(got, i, width);
      const std::string_view literal = lanes[i].as_string();
      if (!scalar_type.empty() && literal.starts_with("nan:")) {
        if (!scalar_matches(scalar_type, literal, lane)) return false;
      } else if (lane != (std::stoull(std::string(literal)) & lane_mask(width))) {
        return false;
      }
    }
    return true;
  }

  static bool scalar_matches(std::string_view type, std::string_view literal, std::uint64_t bits) {
    if (literal == "nan:canonical" || literal == "nan:arithmetic") {
      const bool canonical = literal == "nan:canonical";
      if (type == "f32") {
        const auto b = static_cast<std::uint32_t>(bits);
        return canonical ? (b & 0x7FFFFFFFu) == 0x7FC00000u : (b & 0x7FC00000u) == 0x7FC00000u;
      }
      const std::uint64_t q = 0x7FF8000000000000ull;
      return canonical ? (bits & 0x7FFFFFFFFFFFFFFFull) == q : (bits & q) == q;
    }
    if (literal == "null") return bits == 0;
    const std::uint64_t n = std::stoull(std::string(literal));
    return (type == "externref" ? n + 1 : n) == bits;  // 0 stands for null
  }

  static std::uint64_t lane_mask(std::size_t width) {
    return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  }

  // Lane `i` of `width` bytes of a v128 held in two slots, low bytes first.
  static std::uint64_t lane_bits(std::span<const std::uint64_t> v128, std::size_t i,
                                 std::size_t width) {
    const std::size_t byte = i * width;
    return (v128[byte / 8] >> (8 * (byte % 8))) & lane_mask(width);
  }

  // Appends a value's slots: a scalar takes one, a v128 (wast2json's lanes) two.
  static void append_value(const json::object& value, std::vector<std::uint64_t>& out) {
    const std::string_view type = value.at("type").as_string();
    if (type != "v128") {
      const std::string literal(value.at("value").as_string());
      if (literal == "null") {
        out.push_back(0);
      } else {
        const std::uint64_t n = std::stoull(literal);
        out.push_back(type == "externref" ? n + 1 : n);  // 0 stands for null
      }
      return;
    }
    const json::array& lanes = value.at("value").as_array();
    const std::size_t width = 16 / lanes.size();
    std::uint64_t v128[2] = {0, 0};
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint64_t lane = std::stoull(std::string(lanes[i].as_string())) & lane_mask(width);
      const std::size_t byte = i * width;
      v128[byte / 8] |= lane << (8 * (byte % 8));
    }
    out.push_back(v128[0]);
    out.push_back(v128[1]);
  }

 private:
  // A registered module's exports: an instance, or the host's own for "spectest".
  struct Exports {
    const wasm::Instance* instance = nullptr;
    std::map<std::string, wasm::Extern> host;
  };

  static std::optional<wasm::Extern> export_of(const Exports& exports, const std::string& field) {
    if (exports.instance != nullptr) return exports.instance->export_named(field);
    const auto it = exports.host.find(field);
    if (it == exports.host.end()) return std::nullopt;
    return it->second;
  }

  void add_spectest() {
    using enum wasm::ValType;
    Exports spectest;
    const auto print = [this](std::vector<wasm::ValType> params) {
      return wasm::Extern{
          wasm::ExternKind::Func,
          store_.add_host_function(wasm::Signature{std::move(params), {}},
                                   [](std::span<const std::uint64_t>, std::span<std::uint64_t>) {
                                     return std::optional<wasm::Trap>();
                                   })};
    };
    spectest.host["print"] = print({});
    spectest.host["print_i32"] = print({I32});
    spectest.host["print_i64"] = print({I64});
    spectest.host["print_f32"] = print({F32});
    spectest.host["print_f64"] = print({F64});
    spectest.host["print_i32_f32"] = print({I32, F32});
    spectest.host["print_f64_f64"] = print({F64, F64});
    const auto global = [this](wasm::ValType type, std::uint64_t bits) {
      wasm::Extern x;
      x.kind = wasm::ExternKind::Global;
      x.global = store_.add_global(wasm::GlobalType{type, false}, bits);
      return x;
    };
    spectest.host["global_i32"] = global(I32, 666);
    spectest.host["global_i64"] = global(I64, 666);
    spectest.host["global_f32"] = global(F32, std::bit_cast<std::uint32_t>(666.6f));
    spectest.host["global_f64"] = global(F64, std::bit_cast<std::uint64_t>(666.6));
    wasm::Extern table;
    table.kind = wasm::ExternKind::Table;
    table.table = store_.add_table(wasm::TableType{FuncRef, wasm::Limits{10, 20, true}});
    spectest.host["table"] = table;
    wasm::Extern memory;
    memory.kind = wasm::ExternKind::Memory;
    memory.memory = store_.add_memory(wasm::MemoryType{wasm::Limits{1, 2, true}});
    spectest.host["memory"] = memory;
    registry_["spectest"] = std::move(spectest);
  }

  std::shared_ptr<wasm::Engine> engine_;
  wasm::Store store_;
  wasm::CompileOptions options_;
  std::map<std::string, Exports> registry_;
  std::map<std::string, const wasm::Instance*> named_;
  const wasm::Instance* current_ = nullptr;
};

// Whether a trap's sentence is the one a script expects; the suite sometimes adds detail.
bool same_trap(wasm::Trap trap, std::string_view expected) {
  const std::string_view ours = wasm::message(trap);
  return expected.starts_with(ours) || ours.starts_with(expected);
}

// The name a script's results go by: its stem, prefixed with its proposal for later proposals.
std::string result_name(const fs::path& script) {
  const fs::path dir = script.parent_path();
  const bool later = dir.parent_path().filename() == "later-proposals";
  return (later ? dir.filename().string() + "." : "") + script.stem().string();
}

void write_counts(const fs::path& path, const Counts& c) {
  std::ofstream(path) << c.passed << ' ' << c.failed << ' ' << c.pending << ' ' << c.skipped
                      << '\n';
}

// wast2json's flag that lets it read the scripts of a later proposal.
std::string enable_flag(std::string_view proposal) { return "--enable-" + std::string(proposal); }

Counts run_script(const fs::path& script, const Tools& tools) {
  Counts counts;
  const fs::path dir = script.parent_path();
  const bool later = dir.parent_path().filename() == "later-proposals";
  const std::string proposal = later ? dir.filename().string() : "";
  const std::string name = result_name(script);
  const fs::path out_dir = tools.work / name;
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  const fs::path json_path = out_dir / (script.stem().string() + ".json");

  std::vector<std::string> convert{tools.wast2json};
  if (later) convert.push_back(enable_flag(proposal));
  convert.insert(convert.end(), {script.string(), "-o", json_path.string()});
  if (run(convert) != 0) {
    // The Debian wast2json cannot read every later proposal's text format; the unit tests hold
    // hand-made binaries for those constructs instead.
    if (later) {
      std::cout << name << ": skipped, wast2json cannot convert this script\n";
      ++counts.skipped;
    } else {
      std::cout << name << ": FAIL wast2json could not convert the script\n";
      ++counts.failed;
    }
    return counts;
  }
  const auto text = read_file(json_path);
  boost::system::error_code ec;
  const json::value doc = text ? json::parse(*text, ec) : json::value();
  if (!text || ec || !doc.is_object()) {
    std::cout << name << ": FAIL unreadable command list\n";
    ++counts.failed;
    return counts;
  }

  const kelvo_wasm::Validator validator(kelvo_wasm::Features::wasm2());
  auto report = [&](bool ok, std::int64_t line, std::string_view what, const fs::path& file,
                    const std::string& detail) {
    if (ok) {
      ++counts.passed;
      return;
    }
    ++counts.failed;
    std::cout << name << ":" << line << ": FAIL " << what << " " << file.filename().string() << ": "
              << detail << "\n";
  };

  const bool execute = !later;
  ScriptRunner runner(tools.backend);
  for (const json::value& command : doc.at("commands").as_array()) {
    const json::object& cmd = command.as_object();
    const std::string_view type = cmd.at("type").as_string();
    const std::int64_t line = cmd.at("line").to_number<std::int64_t>();
    const json::value* filename = cmd.if_contains("filename");
    const fs::path file = filename ? out_dir / std::string(filename->as_string()) : fs::path();

    if (type == "module") {
      const Verdict verdict = check_module(file, validator);
      bool expect_valid = true;
      if (later) {
        // Whether a later proposal's module uses that proposal: wabt's default feature set is
        // exactly 2.0, so its validator tells which modules a 2.0 runtime must refuse.
        expect_valid = run({tools.wasm_validate, file.string()}) == 0;
      }
      if (execute && verdict.outcome == Outcome::Valid) {
        std::string detail;
        const auto failure = runner.load(file, cmd, detail);
        report(!failure, line, "module", file, detail);
        continue;
      }
      report((verdict.outcome == Outcome::Valid) == expect_valid, line,
             expect_valid ? "module" : "module needing a later proposal", file, verdict.detail);
    } else if (type == "assert_malformed" || type == "assert_invalid") {
      if (cmd.at("module_type").as_string() != "binary") {
        ++counts.skipped;  // text-format modules need a text parser
        continue;
      }
      Verdict verdict = check_module(file, validator);
      const Outcome expected = type == "assert_malformed" ? Outcome::Malformed : Outcome::Invalid;
      if (expected == Outcome::Invalid && verdict.outcome == Outcome::Malformed) {
        const auto original = read_file(file);
        if (const auto patched = original ? with_data_count(*original) : std::nullopt) {
          verdict = check_bytes(as_bytes(*patched), validator);
          verdict.detail += " (with a data count section added)";
        }
      }
      // A later proposal's script may state either kind for what 2.0 refuses at another stage.
      const bool ok =
          later ? (verdict.outcome == Outcome::Malformed || verdict.outcome == Outcome::Invalid)
                : verdict.outcome == expected;
      report(ok, line, type, file,
             verdict.detail + " (expected \"" + std::string(cmd.at("text").as_string()) + "\")");
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      const Verdict verdict = check_module(file, validator);
      if (!execute || verdict.outcome != Outcome::Valid) {
        report(verdict.outcome == Outcome::Valid, line, type, file, verdict.detail);
        ++counts.pending;
        continue;
      }
      std::string detail;
      const auto failure = runner.load(file, cmd, detail);
      const std::string_view wanted = cmd.at("text").as_string();
      bool ok = false;
      if (failure && type == "assert_unlinkable") {
        ok = failure->error == kelvo_wasm::InstantiationError::UnknownImport ||
             failure->error == kelvo_wasm::InstantiationError::IncompatibleImportType;
      } else if (failure) {
        ok = failure->error == kelvo_wasm::InstantiationError::Trapped &&
             same_trap(failure->trap, wanted);
      }
      report(ok, line, type, file,
             (failure ? detail : std::string("instantiated")) + " (expected \"" +
                 std::string(wanted) + "\")");
    } else if (!execute) {
      ++counts.pending;  // assert_return, assert_trap, action, register, assert_exhaustion
    } else if (type == "register") {
      runner.register_as(cmd);
      ++counts.passed;
    } else if (type == "assert_return" || type == "action" || type == "assert_trap" ||
               type == "assert_exhaustion") {
      std::string detail;
      const auto result = runner.act(cmd.at("action").as_object(), detail);
      const std::string field = std::string(cmd.at("action").at("field").as_string());
      bool ok = false;
      if (type == "assert_return" || type == "action") {
        ok = result.has_value();
        if (ok && type == "assert_return") {
          std::size_t pos = 0;
          for (const json::value& expected : cmd.at("expected").as_array()) {
            ok = ok && ScriptRunner::matches(expected.as_object(), *result, pos);
          }
          ok = ok && pos == result->size();
          if (!ok) {
            detail = "got";
            for (std::uint64_t bits : *result) detail += " " + std::to_string(bits);
          }
        } else if (!ok && result.error()) {
          detail = "trap: " + std::string(kelvo_wasm::message(*result.error()));
        }
      } else {
        const std::string_view wanted = type == "assert_exhaustion"
                                            ? std::string_view("call stack exhausted")
                                            : cmd.at("text").as_string();
        ok = !result && result.error() && same_trap(*result.error(), wanted);
        if (!ok) {
          detail = result           ? "returned"
                   : result.error() ? std::string(kelvo_wasm::message(*result.error()))
                                    : detail;
          detail += " (expected \"" + std::string(wanted) + "\")";
        }
      }
      report(ok, line, type, field, detail);
    } else {
      report(false, line, type, file, "unknown command");
    }
  }
  return counts;
}

void print(std::string_view label, const Counts& c) {
  std::cout << label << ": " << c.passed << " passed, " << c.failed << " failed, " << c.pending
            << " pending, " << c.skipped << " skipped\n";
}

// Adds up the results the per-script runs left in `work`; `expected` scripts must have run.
int summarize(const fs::path& work, std::size_t expected) {
  Counts total;
  std::size_t scripts = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    if (entry.path().extension() != ".counts") continue;
    std::ifstream in(entry.path());
    Counts c;
    if (!(in >> c.passed >> c.failed >> c.pending >> c.skipped)) ++c.failed;
    total += c;
    ++scripts;
  }
  if (scripts < expected) {
    std::cout << "results of " << expected - scripts << " scripts are missing\n";
    total.failed += expected - scripts;
  }
  print("total", total);
  std::cout << total.passed << " passed, " << total.failed << " failed\n";
  return total.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Tools tools{"wast2json", "wasm-validate", fs::temp_directory_path() / "kelvo-wasm-spec"};
  std::vector<fs::path> scripts;
  std::optional<std::size_t> summarize_expected;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--summarize" && i + 1 < argc) {
      summarize_expected = std::stoul(argv[++i]);
    } else if (arg == "--wast2json" && i + 1 < argc) {
      tools.wast2json = argv[++i];
    } else if (arg == "--wasm-validate" && i + 1 < argc) {
      tools.wasm_validate = argv[++i];
    } else if (arg == "--work" && i + 1 < argc) {
      tools.work = argv[++i];
    } else if (arg == "--interpreter") {
      tools.backend = kelvo_wasm::Backend::Interpreter;
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.path().extension() == ".wast") scripts.push_back(entry.path());
      }
    } else {
      scripts.emplace_back(arg);
    }
  }
  if (summarize_expected) return summarize(tools.work, *summarize_expected);
  if (scripts.empty()) {
    std::cerr << "usage: kelvo_wasm_spec_suite [--wast2json P] [--wasm-validate P] [--work DIR] "
                 "[--interpreter] SCRIPT.wast|DIR...\n"
                 "       kelvo_wasm_spec_suite --work DIR --summarize SCRIPT_COUNT\n";
    return 2;
  }
  std::sort(scripts.begin(), scripts.end());
  Counts total;
  for (const fs::path& script : scripts) {
    const Counts counts = run_script(script, tools);
    print(script.stem().string(), counts);
    write_counts(tools.work / (result_name(script) + ".counts"), counts);
    total += counts;
  }
  if (scripts.size() > 1) print("total", total);
  std::cout << total.passed << " passed, " << total.failed << " failed\n";
  return total.failed == 0 ? 0 : 1;
}
