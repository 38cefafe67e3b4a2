// The rubric reader's YAML typing and bounds, the built-ins shared between
// threads, and the choice of conformance rubric.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "formula/compiled_form.hpp"
#include "formula/node.hpp"
#include "fragment_tree.hpp"
#include "rubrics/builtin_files.hpp"
#include "rubrics/rubric_model.hpp"
#include "rubrics/rubrics.hpp"
#include "rubrics/yaml_reader.hpp"

namespace quillmar::rubrics {
namespace {

Json scalar(const std::string& text) {
  auto docs = read_yaml("v: " + text + "\n");
  EXPECT_TRUE(docs.ok()) << text;
  return docs.ok() ? docs.value()[0].value["v"] : Json();
}

TEST(RubricYaml, PlainScalarsAreTypedAsYamlTypesThem) {
  struct Case {
    const char* text;
    Json want;
  };
  const Case cases[] = {
      {"~", nullptr},          {"null", nullptr},      {"", nullptr},         {"yes", true},
      {"Off", false},          {"TRUE", true},         {"12", 12u},           {"-3", -3},
      {"0x1F", 31u},           {"017", 15u},           {"1_000", 1000u},      {"1.5", 1.5},
      {"-.5e+1", -5.0},        {"1.0", 1.0},           {"'12'", "12"},        {"\"yes\"", "yes"},
      {"1.0.0", "1.0.0"},      {"2026-08-06", "2026-08-06"},                  {"!!str 12", "12"},
      {"!!float 3", 3.0},      {"c2pa.created", "c2pa.created"},              {"99999999999999999999", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    Json got = scalar(c.text);
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.dump();
    EXPECT_EQ(got.type(), c.want.type()) << c.text;
  }
}

TEST(RubricYaml, RefusesWhatCouldExpandOrMislead) {
  const char* bad[] = {
      "a: &x 1\n",                 // anchor
      "a: *x\n",                   // alias
      "a: {<<: {b: 1}}\n",         // merge key
      "a: 1\na: 2\n",              // a key twice
      "? [1]\n: 2\n",              // a key that is a collection
      "a: !!binary aGk=\n",        // a tag beyond the core ones
      "a: .inf\n",                 // JSON has no infinity
      "a: [1, 2\n",                // not YAML
  };
  for (const char* text : bad) EXPECT_FALSE(read_yaml(text).ok()) << text;
}

TEST(RubricYaml, BoundsHoldWithoutBuildingPastThem) {
  std::string deep = "a: " + std::string(kMaxRubricDepth, '[') + std::string(kMaxRubricDepth, ']') + "\n";
  EXPECT_FALSE(read_yaml(deep).ok());
  std::string shallow = "a: " + std::string(kMaxRubricDepth - 2, '[') + std::string(kMaxRubricDepth - 2, ']') + "\n";
  EXPECT_TRUE(read_yaml(shallow).ok());

  std::string many = "a: [";
  for (std::size_t i = 0; i <= kMaxRubricNodes; ++i) many += "1,";
  many += "1]\n";
  auto r = read_yaml(many);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("more than"), std::string::npos);

  EXPECT_FALSE(read_yaml("a: " + std::string(kMaxScalarBytes + 1, 'x') + "\n").ok());
  EXPECT_FALSE(read_yaml(std::string(kMaxRubricFileBytes + 1, ' ')).ok());
}

TEST(RubricYaml, LinesOfStatementsAndKeys) {
  auto r = read_yaml("x:\n  y: 1\n  z: 2\n---\n- id: a\n\n- id: b\n");
  ASSERT_TRUE(r.ok());
  const auto& d = r.value();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].line_of_key("x/z"), 3u);
  EXPECT_EQ(d[1].item_lines, (std::vector<std::size_t>{5, 7}));
}

// Equal in type as well as value: an unsigned 1 and a signed 1 compare equal, but the evaluator tells them apart.
::testing::AssertionResult same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.dump() << " is not of the type of " << b.dump();
  if (a.is_structured()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
    if (a.is_object()) {
      auto x = a.items().begin();
      for (auto y = b.items().begin(); y != b.items().end(); ++x, ++y) {
        if (x.key() != y.key()) return ::testing::AssertionFailure() << "key " << x.key() << " against " << y.key();
        if (auto r = same_tree(x.value(), y.value()); !r) return r;
      }
    } else {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto r = same_tree(a[i], b[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
  return ::testing::AssertionSuccess();
}

void expect_same_read(const Result<std::vector<YamlDocument>, YamlError>& got,
                      const Result<std::vector<YamlDocument>, YamlError>& want, const std::string& what) {
  ASSERT_EQ(got.ok(), want.ok()) << what << (got.ok() ? "" : ": " + got.error().message);
  if (!want.ok()) {
    EXPECT_EQ(got.error().line, want.error().line) << what;
    EXPECT_EQ(got.error().message, want.error().message) << what;
    return;
  }
  ASSERT_EQ(got.value().size(), want.value().size()) << what;
  for (std::size_t i = 0; i < want.value().size(); ++i) {
    const YamlDocument &g = got.value()[i], &w = want.value()[i];
    EXPECT_TRUE(same_tree(g.value, w.value)) << what << ", document " << i;
    EXPECT_EQ(g.line, w.line) << what;
    EXPECT_EQ(g.item_lines, w.item_lines) << what;
    EXPECT_EQ(g.key_lines, w.key_lines) << what;
  }
}

// The built-in files are read when the program is built: what a process
// decodes must be what reading the file would give, refusals included.
TEST(RubricYaml, ThePreparedFormDecodesToWhatTheReaderGives) {
  const std::string deepest = "a: " + std::string(kMaxRubricDepth - 1, '[') + std::string(kMaxRubricDepth - 1, ']') + "\n";
  const std::string texts[] = {
      "a: -1\nb: 18446744073709551615\nc: -9223372036854775808\nd: 0.1\ne: 1.5e300\nf: !!float 3\n",
      "z: 1\na: 2\nm: {y: [], x: {}}\n",  // key order is kept
      "s: \"nul \\0 and \\u00e9\"\nt: ~\nu: yes\nv: ''\n",
      "x:\n  y: 1\n  z: 2\n---\n- id: a\n\n- id: b\n---\n",
      deepest,
      "a: &x 1\nb: *x\n",       // refused, with its line
      "a: [1\n",                // not YAML
      "",
  };
  for (const std::string& t : texts) {
    const auto want = read_yaml(t);
    expect_same_read(decode_read(encode_read(want)), want, t);
  }
  std::size_t yml = 0;
  for (const BuiltinFile& f : builtin_files()) {
    if (!f.path.ends_with(".yml")) continue;
    ++yml;
    auto want = read_yaml(f.text);
    if (want.ok()) drop_unread(want.value());
    expect_same_read(decode_read(f.read), want, std::string(f.path));
  }
  EXPECT_GT(yml, 5u);
  // Only what the statements hold for people goes, and only from the statements.
  auto docs = read_yaml("description: d\n---\n- id: a\n  description: x\n  title: t\n  specSection: s\n  expression: '1'\n");
  ASSERT_TRUE(docs.ok());
  drop_unread(docs.value());
  EXPECT_EQ(docs.value()[0].value.dump(), R"({"description":"d"})");
  EXPECT_EQ(docs.value()[1].value.dump(), R"([{"id":"a","expression":"1"}])");
}

TEST(RubricYaml, APreparedFormThatIsCutOrTamperedWithIsRefused) {
  const std::string whole = encode_read(read_yaml("a: [1, -2, 0.5, x]\nb: {c: true}\n---\n- id: s\n"));
  ASSERT_TRUE(decode_read(whole).ok());
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(decode_read(std::string_view(whole).substr(0, n)).ok()) << n;
  EXPECT_FALSE(decode_read(whole + "x").ok());
  // Any byte changed: a value, or a refusal, never a fault (the sanitizer build watches this loop).
  for (std::size_t i = 0; i < whole.size(); ++i) {
    std::string bad = whole;
    bad[i] = static_cast<char>(0xff);
    (void)decode_read(bad);
  }
  // Nesting the reader would have refused is refused in the prepared form too.
  for (std::size_t levels : {kMaxRubricDepth, kMaxRubricDepth + 1}) {
    Json v = Json::array();
    for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    std::vector<YamlDocument> docs(1);
    docs[0].value = std::move(v);
    EXPECT_EQ(decode_read(encode_read(std::move(docs))).ok(), levels == kMaxRubricDepth) << levels;
  }
}

// Every field of every node, numbers' kinds included.
void expect_same_tree(const formula::Node& got, const formula::Node& want, const std::string& where) {
  EXPECT_EQ(got.kind, want.kind) << where;
  EXPECT_EQ(got.op, want.op) << where;
  EXPECT_EQ(got.literal, want.literal) << where;
  EXPECT_EQ(got.literal.type(), want.literal.type()) << where;
  EXPECT_EQ(got.name, want.name) << where;
  EXPECT_EQ(got.keys, want.keys) << where;
  EXPECT_EQ(got.index, want.index) << where;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.slice[i], want.slice[i]) << where;
    EXPECT_EQ(got.has[i], want.has[i]) << where;
  }
  EXPECT_EQ(got.depth, want.depth) << where;
  ASSERT_EQ(got.children.size(), want.children.size()) << where;
  for (std::size_t i = 0; i < got.children.size(); ++i) expect_same_tree(got.child(i), want.child(i), where);
}

// The built-in expressions are compiled when the program is built: the tree a
// process reads back must be the one compiling the source gives.
TEST(RubricTrees, ATreeReadBackIsTheCompiledOne) {
  const std::string sources[] = {
      "a.b[0].c[-1:2:-1][*].d | e[?f == `1.5` && !g]",
      "{k: `-3`, 'l m': `18446744073709551615`, n: [`{\"x\": [null, true]}`, @, $v]}",
      "sum(values(x)[].y) * -2 / 0.5 ~ [1] & \"s\\u00e9\\n\" || sort_by(a, &b.c)",
      "x[::] != `null` || a.*.b <= 3e2",
  };
  for (const std::string& source : sources) {
    auto want = formula::compile(source);
    ASSERT_TRUE(want.ok()) << source;
    const std::string tree = formula::encode_tree(*want.value());
    auto got = formula::decode_tree(tree, source);
    ASSERT_TRUE(got) << source;
    EXPECT_EQ((*got)->source(), source);
    expect_same_tree((*got)->root(), want.value()->root(), source);
    for (std::size_t n = 0; n < tree.size(); ++n) EXPECT_FALSE(formula::decode_tree(tree.substr(0, n), source)) << n;
    EXPECT_FALSE(formula::decode_tree(tree + "x", source));
    for (std::size_t i = 0; i < tree.size(); ++i) {
      std::string bad = tree;
      bad[i] = static_cast<char>(0xff);
      (void)formula::decode_tree(bad, source);  // a tree or nothing, never a fault
    }
  }
  // Deeper than the bound, as the parser would refuse it.
  auto deep = formula::compile(std::string(20, '[') + "1" + std::string(20, ']'));
  ASSERT_TRUE(deep.ok());
  formula::Limits shallow;
  shallow.max_depth = 10;
  EXPECT_FALSE(formula::decode_tree(formula::encode_tree(*deep.value()), "x", shallow));

  const auto programs = builtin_programs();
  for (std::size_t i = 1; i < programs.size(); ++i) EXPECT_LT(programs[i - 1].source, programs[i].source);
  for (const BuiltinProgram& p : programs) {
    auto want = formula::compile(p.source);
    ASSERT_TRUE(want.ok()) << p.source;
    auto got = formula::decode_tree(p.tree, p.source);
    ASSERT_TRUE(got) << p.source;
    expect_same_tree((*got)->root(), want.value()->root(), std::string(p.source));
  }
  // Every expression the built-in rubrics hold is among them.
  auto listed = [&](std::string_view source) {
    auto it = std::lower_bound(programs.begin(), programs.end(), source,
                               [](const BuiltinProgram& p, std::string_view t) { return p.source < t; });
    return it != programs.end() && it->source == source;
  };
  for (Builtin b : {Builtin::Signals, Builtin::Integrity, Builtin::Conformance, Builtin::Conformance22,
                    Builtin::TextConformance}) {
    const Rubric& r = builtin(b);
    for (const Statement& st : r.statements)
      if (!st.information) {
        EXPECT_TRUE(listed(st.expression->source())) << st.id;
      }
    for (const NamedExpression& e : r.named) EXPECT_TRUE(listed(e.program->source())) << e.name;
  }
}

TEST(Rubrics, BuiltinsLoadOnceForAllThreads) {
  std::vector<const Rubric*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &builtin(Builtin::Signals); });
  for (auto& t : threads) t.join();
  for (const Rubric* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(rubric_name(*seen[0]), "C2PA Asset Signals Rubric (Local)");
  EXPECT_EQ(output_form(*seen[0]), OutputForm::Signals);
  for (Builtin b : {Builtin::Integrity, Builtin::Conformance, Builtin::Conformance22, Builtin::TextConformance}) {
    EXPECT_EQ(output_form(builtin(b)), OutputForm::Conformance);
    // A built-in that did not load would say "Error: " in its output.
    Json out = fragment_tree(evaluate(builtin(b), Json::object()));
    EXPECT_EQ(out["false"].dump().find("Error: the built-in"), std::string::npos) << out.dump();
  }
}

// Loading does not check the built-in files against the schema: this does, for every one of them.
TEST(Rubrics, EveryBuiltinFileIsOfTheSchemasShape) {
  for (const RubricError& e : check_builtin_files()) ADD_FAILURE() << e.display();
}

TEST(Rubrics, ConformanceRubricByDeclaredVersion) {
  struct Case {
    const char* version;
    bool text;
    Builtin want;
  };
  const Case cases[] = {
      {"2.2", false, Builtin::Conformance22}, {"2.2.1", false, Builtin::Conformance22},
      {"2.4", false, Builtin::Conformance},   {"", false, Builtin::Conformance},
      {"2.21", false, Builtin::Conformance},  {"2.1", false, Builtin::Conformance},
      {"2.2", true, Builtin::TextConformance},
  };
  for (const Case& c : cases) EXPECT_EQ(conformance_for(c.version, c.text), c.want) << c.version;
  auto doc = [](const char* claim) { return Json::parse(std::string(R"({"manifests": [{"claim.v2": )") + claim + "}]}"); };
  EXPECT_EQ(conformance_for_document(doc(R"({"claim_generator_info": [{"specVersion": "2.2"}]})"), false),
            Builtin::Conformance22);
  EXPECT_EQ(conformance_for_document(doc(R"({"claim_generator_info": {"specVersion": "2.2"}})"), false),
            Builtin::Conformance22);
  EXPECT_EQ(conformance_for_document(doc(R"({"claim_generator_info": [{"specVersion": 2.2}]})"), false),
            Builtin::Conformance);
  EXPECT_EQ(conformance_for_document(Json::parse("{}"), false), Builtin::Conformance);
  EXPECT_EQ(builtin_by_name("conformance-2.2"), Builtin::Conformance22);
  EXPECT_FALSE(builtin_by_name("Signals").has_value());
}

TEST(Rubrics, ErrorsSayWhereTheyAre) {
  auto r = load_text("rubric_metadata: {name: n, issuer: i, date: '2026-01-01', version: '1.0'}\n---\n"
                     "- id: ok\n  expression: '`1`'\n  reportText: t\n"
                     "- id: broken\n  expression: 'a[?'\n  reportText: t\n",
                     "mine.yml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().file, "mine.yml");
  EXPECT_EQ(r.error().statement, "broken");
  EXPECT_EQ(r.error().line, 6u);
  EXPECT_EQ(r.error().display().rfind("mine.yml: line 6: statement broken: expression: ", 0), 0u) << r.error().display();
}

// A rubric of one statement, `[name]`, with the report text given (as YAML).
auto name_rubric(const std::string& report_text) {
  return load_text("rubric_metadata: {name: n, issuer: i, date: '2026-01-01', version: '1.0'}\n---\n"
                   "- id: general_v\n  expression: '[name]'\n  reportText: " + report_text + "\n",
                   "mine.yml");
}

// That rubric's output where its statement held, with this report text as written (escaped).
std::string held_with(const std::string& written_text) {
  return R"({"rubricName":"n","rubricVersion":"1.0","true":{"general":[{"trait":"general_v","reportText":")" +
         written_text + R"("}]},"false":{"general":[]},"warning":{"general":[]}})";
}

// The true/false/warning output is built as its text: a document text that is not UTF-8 is refused
// when the output is written, as the tree holding it was.
TEST(Rubrics, AnOutputHoldingTextThatIsNotUtf8IsRefusedWhenWritten) {
  auto r = name_rubric("'got {{matches}}'");
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto written = json_to_compact(evaluate(*r.value(), Json{{"name", "a\"b"}}));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), held_with(R"(got a\"b)"));
  auto refused = json_to_compact(evaluate(*r.value(), Json{{"name", "a\xff"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kJsonInvalidUtf8);
}

// A report text's literals are escaped once, as the rubric loads, and its filled parts as it is written:
// the two together are the text escaped whole.
TEST(Rubrics, AReportTextIsEscapedAsOneWhereItsLiteralsAndFilledPartsMeet) {
  auto r = name_rubric("\"\\\"q\\\" {{matches}}\\n\\t\\u00e9 {{expr \\\"name\\\"}}\\\\ end\"");
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto written = json_to_compact(evaluate(*r.value(), Json{{"name", "a\"b\n"}}));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), held_with("\\\"q\\\" a\\\"b\\n\\n\\t\u00e9 a\\\"b\\n\\\\ end"));
}

void write_file(const std::string& path, const std::string& text, const timespec* mtime = nullptr) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mtime) {
    const timespec times[2] = {*mtime, *mtime};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

timespec mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

std::string rubric_with(const std::string& include, char value) {
  return "rubric_metadata: {name: n, issuer: i, date: '2026-01-01', version: '1.0'}\n" + include +
         "---\n- id: general_v\n  expression: '`" + std::string(1, value) + "`'\n  reportText: t\n";
}

// A file is loaded once while it and the files it includes stay as they were:
// same size, same time and same bytes.
TEST(Rubrics, ARubricFileIsLoadedOncePerProcessWhileItStaysTheSame) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qm-rubric-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string main = (dir / "r.yml").string(), part = (dir / "part.yml").string();
  write_file(part, "rubric_metadata: {name: p, issuer: i, date: '2026-01-01', version: '1.0'}\nvariables: {$x: 1}\n");
  write_file(main, rubric_with("include: [part.yml]\n", '1'));
  auto first = load_file(main);
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto again = load_file(main);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first.value().get(), again.value().get());

  // The same size and time, other bytes: loaded again.
  const timespec when = mtime_of(main);
  write_file(main, rubric_with("include: [part.yml]\n", '2'), &when);
  auto changed = load_file(main);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(changed.value().get(), first.value().get());
  EXPECT_EQ(load_file(main).value().get(), changed.value().get());

  // An included file that changes, or one that goes: loaded again.
  const timespec part_when = mtime_of(part);
  write_file(part, "rubric_metadata: {name: p, issuer: i, date: '2026-01-01', version: '1.0'}\nvariables: {$x: 2}\n",
             &part_when);
  auto included = load_file(main);
  ASSERT_TRUE(included.ok());
  EXPECT_NE(included.value().get(), changed.value().get());
  std::filesystem::remove(part);
  auto gone = load_file(main);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message.find("part.yml"), std::string::npos) << gone.error().display();
  std::filesystem::remove_all(dir);
}

TEST(Rubrics, AnEmptyClaimFormatIsTheAssetsOwnType) {
  const Json doc = Json::parse(R"({"manifests": [
      {"label": "urn:c2pa:a", "claim.v2": {"dc:format": ""}, "assertions": {}},
      {"label": "urn:c2pa:b", "claim.v2": {"dc:format": "image/png"}, "assertions": {}}]})");
  EvaluateOptions asset;
  asset.asset_format = "image/jpeg";
  struct Case {
    const EvaluateOptions* options;
    const char* first;
  };
  const EvaluateOptions unknown;
  for (const Case& c : {Case{&asset, "image/jpeg"}, Case{&unknown, ""}}) {
    const Json out = evaluate(builtin(Builtin::Signals), doc, *c.options);
    EXPECT_EQ(out["manifests"][0]["dc:format"], c.first);
    EXPECT_EQ(out["manifests"][1]["dc:format"], "image/png");  // a format given stays
  }
}

}  // namespace
}  // namespace quillmar::rubrics
