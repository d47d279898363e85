/*
 * Writes the model manifest as JSON from the pins, then decodes and validates it like any other
 * text. load_builtin_manifest runs the whole path: manifest_text, parse_manifest_json, then the
 * checks of load_manifest. Decoding goes through visit_record, which finds a record's fields,
 * while the other visit functions turn them into typed values. Parsing alone judges only structure
 * and types; names, sizes and digests are judged afterwards, by load_manifest or
 * check_artifact_entry. The first failure ends the work and is returned as an error.
 */
#include "trovex-assets/model_manifest.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/platform/fs.h"

namespace trovex::assets {

namespace {

using json::StrictValue;
using Kind = StrictValue::Kind;

// Unknown members may hold nested values of their own; deeper than this
// is refused like any malformed text.
constexpr std::size_t kManifestMaxDepth = 128;

std::unexpected<Error> manifest_error(std::string_view what) {
  return fail(fmt::format("invalid model manifest: {}", what));
}

// Trailing data and excess depth get fixed wording here; other kinds pass on the reader's own
// detail.
std::string read_failure_text(const json::ReadFailure& failure) {
  switch (failure.kind) {
    case json::ReadFailureKind::kTrailingData: return fmt::format("trailing characters at byte {}", failure.position);
    case json::ReadFailureKind::kTooDeep: return "recursion limit exceeded";
    default: return failure.detail;
  }
}

// A record: its fields in declaration order, read from an object (each field
// exactly once, other members skipped) or from an array of exactly as many
// values.
template <std::size_t N>
Result<std::array<const StrictValue*, N>> visit_record(const StrictValue& value, std::string_view record,
                                                       const std::array<std::string_view, N>& fields) {
  // The pointers refer into `value`, which must outlive them. On success none is null, so callers
  // dereference them without a check.
  std::array<const StrictValue*, N> out{};
  if (value.is(Kind::kArray)) {
    // Without names, position alone assigns the fields, so a missing or extra value is refused
    // rather than guessed at.
    if (value.elements.size() != N)
      return manifest_error(fmt::format("{} as an array needs {} values, found {}", record, N, value.elements.size()));
    for (std::size_t i = 0; i < N; ++i) out[i] = &value.elements[i];
    return out;
  }
  if (!value.is(Kind::kObject))
    return manifest_error(fmt::format("{} must be an object or an array, found {}", record, json::kind_name(value.kind)));
  for (std::size_t i = 0; i < N; ++i) {
    const json::UniqueMember member = value.unique_member(fields[i]);
    if (member.value == nullptr) return manifest_error(fmt::format("{} lacks member `{}`", record, fields[i]));
    // A repeated member is refused instead of letting the first or last one win silently.
    if (member.repeated) return manifest_error(fmt::format("{} repeats member `{}`", record, fields[i]));
    out[i] = member.value;
  }
  return out;
}

Result<std::string> text_field(const StrictValue* value, std::string_view name) {
  if (!value->is(Kind::kString))
    return manifest_error(fmt::format("`{}` must be a string, found {}", name, json::kind_name(value->kind)));
  return value->text;
}

Result<Artifact> visit_artifact(const StrictValue& value) {
  // The order of names here fixes both the indexes used below and the order of the array form.
  const auto fields = TROVEX_TRY(visit_record<3>(value, "artifact", {"path", "bytes", "sha256"}));
  Artifact artifact;
  artifact.path = TROVEX_TRY(text_field(fields[0], "path"));
  const StrictValue& bytes = *fields[1];
  // Only an integer of the text's own form: "-0" is the one integer kind
  // entry that still fits.
  if (bytes.is(Kind::kUnsigned)) {
    artifact.bytes = bytes.unsigned_number;
  } else if (!(bytes.is(Kind::kInteger) && bytes.integer_number == 0)) {
    return manifest_error(fmt::format("`bytes` must be an unsigned 64-bit integer, found {}",
                                      bytes.is(Kind::kFloat) ? bytes.text : std::string(json::kind_name(bytes.kind))));
  }
  artifact.sha256 = TROVEX_TRY(text_field(fields[2], "sha256"));
  return artifact;
}

Result<std::vector<Artifact>> visit_artifact_list(const StrictValue& value) {
  if (!value.is(Kind::kArray))
    return manifest_error(fmt::format("`files` must be an array, found {}", json::kind_name(value.kind)));
  std::vector<Artifact> files;
  files.reserve(value.elements.size());
  // The first bad element ends the decoding; no partial list is returned.
  for (const StrictValue& element : value.elements) files.push_back(TROVEX_TRY(visit_artifact(element)));
  return files;
}

// Does not compare the texts or the number of files with the pins; load_manifest does that.
Result<Manifest> visit_manifest(const StrictValue& value) {
  const auto fields =
      TROVEX_TRY(visit_record<4>(value, "manifest", {"model_id", "export_repository", "revision", "files"}));
  Manifest manifest;
  manifest.model_id = TROVEX_TRY(text_field(fields[0], "model_id"));
  manifest.export_repository = TROVEX_TRY(text_field(fields[1], "export_repository"));
  manifest.revision = TROVEX_TRY(text_field(fields[2], "revision"));
  manifest.files = TROVEX_TRY(visit_artifact_list(*fields[3]));
  return manifest;
}

bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// One plain component under Windows rules, judged on the text alone.
bool is_plain_file_name(std::string_view path) {
  if (path.empty() || path == "." || path == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; a view made from the literal alone
  // would stop before it.
  if (path.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // "C:model" counts as a drive path, while "ab:c" and "1:x" do not, because only a single letter
  // before the colon names a drive.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  return !drive;
}

void append_member(std::string& out, std::string_view indent, std::string_view name) {
  out += indent;
  json::append_string(out, name);
  out += ": ";
}

// `last` leaves out the comma, which JSON does not allow after the final element.
void append_file(std::string& out, const FilePin& pin, bool last) {
  out += "    {";
  json::append_string(out, "path");
  out += ": ";
  json::append_string(out, pin.file_name);
  out += ", ";
  json::append_string(out, "bytes");
  out += ": ";
  json::append_uint(out, pin.bytes);
  out += ", ";
  json::append_string(out, "sha256");
  out += ": ";
  json::append_string(out, pin.sha256);
  out += last ? "}\n" : "},\n";
}

}  // namespace

std::string manifest_text(const ModelPins& pins) {
  std::string out = "{\n";
  // Always ends with a comma, so another member must follow; `files` closes the object and is
  // written without this helper.
  auto text = [&](std::string_view name, std::string_view value) {
    append_member(out, "  ", name);
    json::append_string(out, value);
    out += ",\n";
  };
  text("model_id", kModelId);
  text("export_repository", kModelExportRepository);
  text("revision", pins.revision);
  append_member(out, "  ", "dimensions");
  out += "768,\n";
  text("quantization", "Q8_0");
  text("license", "Apache-2.0");
  text("runtime_tag", "b11461");
  text("query_prefix", "task: search result | query: ");
  text("document_template", "title: {title} | text: {text}");
  append_member(out, "  ", "files");
  out += "[\n";
  // The text model goes first because load_manifest insists on that order.
  append_file(out, pins.text_model, false);
  append_file(out, pins.projector, true);
  out += "  ]\n}\n";
  return out;
}

Result<Manifest> parse_manifest_json(std::string_view text) {
  // The parsed tree stays alive in this function while visit_manifest reads it; the returned
  // manifest holds its own strings.
  json::ReadResult<StrictValue> value = json::parse_strict(text, kManifestMaxDepth);
  if (!value) return manifest_error(read_failure_text(value.error()));
  return visit_manifest(*value);
}

Status check_artifact_entry(const Artifact& artifact) {
  // The hub's path and the local file name are the same text, so this check keeps a download
  // inside the model directory.
  if (is_plain_file_name(artifact.path) && artifact.bytes > 0 && is_hex(artifact.sha256, kSha256HexDigits)) return {};
  return fail("invalid artifact path, size, or digest");
}

Result<Manifest> load_manifest(std::string_view text, std::uint64_t pinned_total_bytes) {
  Manifest manifest = TROVEX_TRY(parse_manifest_json(text));
  std::uint64_t total = 0;
  // The count is tested first, so files[0] and files[1] are read only when they exist. Sizes 700
  // and 300 pass for a pinned total of 1000, but so would 600 and 400: only the sum is compared. A
  // sum that overflows 64 bits fails instead of wrapping to a match.
  const bool total_ok = manifest.files.size() == 2 &&
                        !__builtin_add_overflow(manifest.files[0].bytes, manifest.files[1].bytes, &total) &&
                        total == pinned_total_bytes;
  // Comes before the entry checks, so a wrong total is reported as an invalid manifest even when
  // an entry is also malformed.
  if (manifest.model_id != kModelId || manifest.export_repository != kModelExportRepository ||
      !is_hex(manifest.revision, kRevisionHexDigits) || !total_ok)
    return fail("invalid bundled model manifest");
  for (const Artifact& artifact : manifest.files) {
    TROVEX_TRY(check_artifact_entry(artifact));
    if (artifact.path != kTextModelFileName && artifact.path != kProjectorFileName)
      return fail("bundled model manifest contains an unexpected artifact");
  }
  // Both paths are known names by now. Once they differ and the first is the text model, the
  // second must be the projector.
  if (manifest.files[0].path == manifest.files[1].path) return fail("duplicate model manifest artifact");
  if (manifest.files[0].path != kTextModelFileName)
    return fail("bundled model manifest must provision the text backbone before the media projector");
  return manifest;
}

Result<Manifest> load_builtin_manifest() {
  const ModelPins& pins = builtin_model_pins();
  // The expected total comes from the same pins as the text, so the two sides of the comparison
  // change together.
  return load_manifest(manifest_text(pins), pins.total_bytes());
}

Result<std::filesystem::path> default_model_cache_dir() {
  return TROVEX_TRY(platform::user_data_dir()) / "models" / "embeddinggemma2";
}

}  // namespace trovex::assets
