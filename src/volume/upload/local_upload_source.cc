/*
 * Yields the files of a source. A listed vector is moved out unchanged, while a directory path
 * goes to collect_local_files, whose result or error is passed through.
 */
#include "volume/upload/local_upload_source.h"

#include <string>
#include <utility>

namespace orvik::volume {

runtime::Task<Result<std::vector<UploadFile>>> into_files(LocalUploadSource source) {
  if (auto* listed = std::get_if<std::vector<UploadFile>>(&source.value)) co_return std::move(*listed);
  std::string root = std::get<std::string>(std::move(source.value));
  Result<std::vector<UploadFile>> collected = co_await collect_local_files(std::move(root));
  co_return collected;
}

}  // namespace orvik::volume
