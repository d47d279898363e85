// Image and audio requests: the projector check, the pixel block or sample
// block as Base64, one request per image or window.
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "trovex-semantic/gemma.h"
#include "trovex-semantic/image_preparation.h"
#include "trovex-semantic/pinned_files.h"

namespace trovex {

namespace {

constexpr std::size_t kMaxAudioSamples = 480'000;  // 30 s of 16 kHz mono

}  // namespace

// The flag is set only after the size and hash check has succeeded. A failed check is therefore
// repeated by the next media call, while later calls in the session skip hashing the projector
// again.
Result<std::string> GemmaWorkerSession::ensure_media_projector() {
  if (!info_.media_supported)
    return fail("Installed embedding worker does not support media; repair/rebuild the native runtime");
  const std::filesystem::path projector = start_.model_dir / options_.pins.projector.file_name;
  if (!projector_verified_) {
    TROVEX_TRY(verify_pinned_model_file(projector, options_.pins.projector.bytes, options_.pins.projector.sha256));
    projector_verified_ = true;
  }
  // Sent as text; a path that is not UTF-8 is refused when it is encoded.
  return projector.string();
}

Result<Embedding> GemmaWorkerSession::send_media_request(WorkerRequest request) {
  // One request carries one image or one audio window, so its answer is checked as a batch of one
  // before the first vector is taken out.
  const json::StrictValue answer = TROVEX_TRY(send_worker_request(request));
  std::vector<Embedding> vectors = TROVEX_TRY(validate_embedding_batch(answer, 1));
  return std::move(vectors.front());
}

Result<std::vector<Embedding>> GemmaWorkerSession::embed_images(std::span<const std::filesystem::path> paths,
                                                                std::uint32_t token_budget) {
  // Comes first, so that a refused session neither hashes the projector nor decodes an image.
  TROVEX_TRY(refuse_query_role());
  if (paths.empty() || paths.size() > kMaxDocumentBatch) return fail("Image batch must contain 1–8 paths");
  const std::string projector = TROVEX_TRY(ensure_media_projector());
  std::vector<Embedding> vectors;
  vectors.reserve(paths.size());
  // Images are prepared and sent one after another, so the vectors come back in path order. The
  // first failure ends the batch and drops the vectors already received.
  for (const std::filesystem::path& path : paths) {
    if (token_budget < kMinImageTokenBudget || token_budget > kMaxImageTokenBudget)
      return fail("Image token budget must be 70–1120");
    PreparedImage image = TROVEX_TRY(prepare_image(path, token_budget));
    WorkerRequest request;
    // Members are inserted in ascending key order: data, height, op, projector, width. The string
    // view only borrows the pixels, which stay alive in `image` while they are encoded.
    insert_request_member(request, "data",
                          base64_encode(std::string_view(reinterpret_cast<const char*>(image.rgb.data()),
                                                         image.rgb.size())));
    insert_request_member(request, "height", std::uint64_t{image.height});
    insert_request_member(request, "op", std::string("image"));
    insert_request_member(request, "projector", projector);
    insert_request_member(request, "width", std::uint64_t{image.width});
    vectors.push_back(TROVEX_TRY(send_media_request(std::move(request))));
  }
  return vectors;
}

Result<Embedding> GemmaWorkerSession::embed_audio(std::span<const float> samples) {
  TROVEX_TRY(refuse_query_role());
  if (samples.empty() || samples.size() > kMaxAudioSamples)
    return fail("Audio window must contain 1–480000 mono 16 kHz samples");
  // The range test alone would let a NaN through, because every ordered comparison with NaN is
  // false. Exactly -1 and 1 are accepted.
  for (const float sample : samples) {
    if (!std::isfinite(sample) || std::fabs(sample) > 1.0f) return fail("Invalid normalized audio PCM");
  }
  const std::string projector = TROVEX_TRY(ensure_media_projector());
  // IEEE 754 single precision, little-endian, four bytes per sample.
  static_assert(std::endian::native == std::endian::little);
  // A full window of 480,000 samples makes 1,920,000 bytes here and 2,560,000 characters once it
  // is in Base64.
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  WorkerRequest request;
  insert_request_member(request, "data", base64_encode(bytes));
  insert_request_member(request, "op", std::string("audio"));
  insert_request_member(request, "projector", projector);
  return send_media_request(std::move(request));
}

}  // namespace trovex
