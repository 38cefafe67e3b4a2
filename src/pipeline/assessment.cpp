#include "pipeline/assessment.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json_writer.hpp"
#include "common/no_destructor.hpp"
#include "common/options.hpp"
#include "formats/formats.hpp"
#include "products/products.hpp"
#include "rubrics/rubrics.hpp"
#include "trust/context.hpp"
#include "validate/store_driver.hpp"

namespace quillmar::pipeline {
namespace {

ModuleError rubric_error(std::string text, std::string file = {}) {
  ModuleError error{ModuleErrorKind::RubricError, std::move(text)};
  error.rubric_file = std::move(file);
  return error;
}

ModuleError rubric_error(const rubrics::RubricError& e) {
  ModuleError error = rubric_error(e.display(), e.file);
  error.rubric_statement = e.statement;
  error.rubric_line = e.line;
  return error;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json* object, std::string_view key) {
  const Json* found = object ? member(*object, key) : nullptr;
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first generator a claim names: claim_generator_info is one object, or a list of them.
const Json* first_generator(const Json& manifest) {
  for (const char* claim_key : {"claim.v2", "claim"}) {
    const Json* claim = member(manifest, claim_key);
    const Json* info = claim ? member(*claim, "claim_generator_info") : nullptr;
    if (!info) continue;
    if (info->is_array()) return info->empty() ? nullptr : &info->front();
    return info;
  }
  return nullptr;
}

// The document's manifests by label, the first of a label kept.
std::unordered_map<std::string_view, const Json*> crjson_manifests(const Json& crjson) {
  std::unordered_map<std::string_view, const Json*> out;
  const Json* manifests = member(crjson, "manifests");
  if (!manifests || !manifests->is_array()) return out;
  out.reserve(manifests->size());
  for (const auto& m : *manifests) {
    const Json* own = member(m, "label");
    if (own && own->is_string()) out.emplace(own->get_ref<const std::string&>(), &m);
  }
  return out;
}

bool is_text_asset(std::string_view mime) {
  const auto format = formats::format_for_mime(mime);
  return format && (format->is(formats::AssetKind::TextUnstructured) ||
                    format->is(formats::AssetKind::TextStructured) || format->is(formats::AssetKind::TextHtml));
}

// The signal ids ("capturedMedia", ...) an output manifest fired.
std::vector<std::string> fired_signals(const Json& output_manifest) {
  std::vector<std::string> ids;
  for (const char* list : {"localInceptions", "localTransformations"}) {
    const Json* fired = member(output_manifest, list);
    if (!fired || !fired->is_array()) continue;
    for (const auto& signal : *fired) {
      const auto trait = text_member(&signal, "trait");
      if (!trait) continue;
      const std::size_t at = trait->find("signal_");
      ids.push_back(at == std::string::npos ? *trait : trait->substr(at + 7));
    }
  }
  return ids;
}

// The signals output's manifests stand in the document's order, pseudo ones after them.
struct OutputManifest {
  std::string label;
  const Json* output = nullptr;
  std::size_t index = 0;  // in the output's manifests
};

std::vector<OutputManifest> output_by_label(const Json& crjson, const Json& signals) {
  std::vector<OutputManifest> out;
  const Json* manifests = member(crjson, "manifests");
  const Json* outputs = member(signals, "manifests");
  if (!manifests || !manifests->is_array() || !outputs || !outputs->is_array()) return out;
  for (std::size_t i = 0; i < manifests->size() && i < outputs->size(); ++i) {
    auto label = text_member(&(*manifests)[i], "label");
    const Json* pseudo = member((*outputs)[i], "pseudo");
    if (label && !(pseudo && pseudo->is_boolean() && pseudo->get<bool>()))
      out.push_back({std::move(*label), &(*outputs)[i], i});
  }
  return out;
}

// Each output manifest written once: the report says it twice, in the signals output and in its manifest's
// description. None when one does not write; the trees then stay, to fail as they would.
std::optional<std::vector<std::string>> output_texts(const Json& signals) {
  const Json* outputs = member(signals, "manifests");
  std::vector<std::string> texts;
  if (!outputs || !outputs->is_array()) return texts;
  texts.reserve(outputs->size());
  for (const Json& output : *outputs) {
    auto text = json_to_compact(output);
    if (!text) return std::nullopt;
    texts.push_back(std::move(text).value());
  }
  return texts;
}

// Each manifest's own signer: the active one as the validation judged it, the others as far as it judged them.
products::SignerFacts signer_facts_of(const validate::ManifestValidationResult& result, bool active,
                                      std::string_view label) {
  if (active) return {Bytes(result.signer_leaf), result.signer_chains_to_c2pa_list};
  for (const auto& [own, leaf] : result.c2pa_signers)
    if (own == label) return {Bytes(leaf), true};
  return {};
}

Json product_of(const products::ProductsList& list, const validate::ManifestValidationResult& result,
                const Json& crjson_manifest_json, const Json* output_manifest, std::string_view mime, bool active,
                std::string_view label) {
  const products::SignerFacts signer = signer_facts_of(result, active, label);
  products::ManifestFacts facts;
  const Json* generator = first_generator(crjson_manifest_json);
  facts.spec_version = text_member(generator, "specVersion");
  facts.generator_version = text_member(generator, "version");
  // An ingredient's manifest made the ingredient, whose type its output names where it is known.
  const auto format = output_manifest ? text_member(output_manifest, "dc:format") : std::nullopt;
  facts.mime_type = active || !format ? std::string(mime) : *format;
  facts.signals_evaluated = output_manifest != nullptr;
  if (output_manifest) facts.fired_signals = fired_signals(*output_manifest);
  return products::conforming_product(list, signer, facts);
}

}  // namespace

Result<AssessmentInputs, ModuleError> prepare_assessment(const VerifyOptions& options) {
  AssessmentInputs inputs;
  // A products list given that does not read refuses the call, as bad trust material does, evaluated or not.
  QM_TRY_ASSIGN(inputs.list, products::list_for_options(options));
  inputs.enabled = signals_on(options);
  if (!inputs.enabled) return inputs;
  static const NoDestructor<TextList> none;
  const TextList& paths = options.rubrics ? *options.rubrics : *none;
  if (paths.size() > kMaxUserRubrics)
    return make_err(rubric_error("the options name " + std::to_string(paths.size()) + " rubrics; at most " +
                                 std::to_string(kMaxUserRubrics) + " are evaluated"));
  std::unordered_set<std::string> names;
  // The built-ins are read for their names only where a caller's rubric could take one.
  if (!paths.empty())
    for (rubrics::Builtin b : {rubrics::Builtin::Integrity, rubrics::Builtin::Conformance,
                               rubrics::Builtin::Conformance22, rubrics::Builtin::TextConformance})
      names.emplace(rubrics::rubric_name(rubrics::builtin(b)));
  for (const std::string& path : paths) {
    auto loaded = rubrics::load_file(path);
    if (!loaded) return make_err(rubric_error(loaded.error()));
    const std::string name(rubrics::rubric_name(*loaded.value()));
    // Outputs are keyed by name: a second rubric of one name would hide the first.
    if (!names.insert(name).second)
      return make_err(rubric_error(path + ": its name \"" + name + "\" is another rubric's", path));
    inputs.user_rubrics.push_back(std::move(loaded).value());
  }
  inputs.given_list = options.products.has_value();
  return inputs;
}

void narrow_product_signers(trust::VerificationContext& ctx, const AssessmentInputs& inputs) {
  if (!inputs.enabled) return;
  const products::ProductsList* list = inputs.list ? inputs.list.get() : &products::builtin_list();
  ctx.may_name_product = [list](Bytes leaf) { return products::may_name_product(*list, leaf); };
}

Assessment assess(const validate::ManifestValidationResult& result, std::string_view mime,
                  const AssessmentInputs& inputs) {
  Assessment out;
  if (!inputs.enabled || !result.content_credentials) return out;
  const Json& crjson = *result.content_credentials;
  report::AssessmentMembers& m = out.members;

  rubrics::EvaluateOptions evaluation;
  evaluation.asset_format = std::string(mime);
  m.signals = rubrics::evaluate(rubrics::builtin(rubrics::Builtin::Signals), crjson, evaluation);
  static const NoDestructor<std::string> no_label;
  const std::string& active_label = result.report.active_manifest ? *result.report.active_manifest : *no_label;
  const auto described = crjson_manifests(crjson);
  const auto found_active = described.find(active_label);
  const Json* active = found_active == described.end() ? nullptr : found_active->second;
  const auto spec_version = text_member(active ? first_generator(*active) : nullptr, "specVersion");
  Json rubric_outputs = Json::object();
  auto add = [&](const rubrics::Rubric& rubric) {
    rubric_outputs[std::string(rubrics::rubric_name(rubric))] = rubrics::evaluate(rubric, crjson, evaluation);
  };
  add(rubrics::builtin(rubrics::Builtin::Integrity));
  add(rubrics::builtin(rubrics::conformance_for(spec_version.value_or(""), is_text_asset(mime))));
  for (const auto& rubric : inputs.user_rubrics) add(*rubric);
  m.rubrics = std::move(rubric_outputs);

  const products::ProductsList& list = inputs.list ? *inputs.list : products::builtin_list();
  Json list_facts = Json::object();
  list_facts["source"] = inputs.given_list ? "given" : "built_in";
  list_facts["date"] = list.date;
  m.conforming_products_list = std::move(list_facts);

  const auto outputs = output_by_label(crjson, *m.signals);
  const auto texts = output_texts(*m.signals);
  Json by_manifest = Json::object();
  by_manifest.get_ref<Json::object_t&>().reserve(outputs.size());
  std::unordered_set<std::string_view> done;
  for (const auto& [label, output, index] : outputs) {
    // A label given twice keeps its first manifest, as the description of the store does.
    if (!done.insert(label).second) continue;
    const auto at = described.find(label);
    DistinctMembers entry(2);
    entry.add("signals", texts ? json_fragment((*texts)[index]) : *output);
    Json product = at != described.end()
                       ? product_of(list, result, *at->second, output, mime, label == active_label, label)
                       : Json(nullptr);
    if (label == active_label) m.conforming_product = product;
    entry.add("conforming_product", std::move(product));
    by_manifest.get_ref<Json::object_t&>().emplace_back(label, entry.take());
  }
  if (!m.conforming_product) m.conforming_product = Json(nullptr);
  out.by_manifest = std::move(by_manifest);
  // The signals output's manifests become the texts written for them above, which the writer copies.
  if (texts && !texts->empty())
    if (auto manifests = m.signals->find("manifests"); manifests != m.signals->end())
      for (std::size_t i = 0; i < texts->size(); ++i) (*manifests)[i] = json_fragment((*texts)[i]);
  return out;
}

report::VerificationReport assessed_report(validate::ManifestValidationResult result, std::string mime,
                                           const report::ReportContext& ctx, const online::NetworkReport& network,
                                           const AssessmentInputs& inputs) {
  Assessment assessment = assess(result, mime, inputs);
  // An object, empty where nothing was assessed: every description then says so with its nulls.
  result.report.manifest_assessments = assessment.by_manifest ? std::move(*assessment.by_manifest) : Json::object();
  report::VerificationReport r = report::build_report(std::move(result), std::move(mime), ctx, network);
  r.assessment = std::move(assessment.members);
  return r;
}

}  // namespace quillmar::pipeline
