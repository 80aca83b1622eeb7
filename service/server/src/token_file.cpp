#include "qv/server/token_file.h"

#include "qv/file.h"

namespace qv::server {

Error SaveRpcConfig(const std::string& path, const std::string& key) {
  Error err = WriteFileAtomic(path, key, kTokenFileMode);
  return err.ok() ? err : err.Wrap("write " + path);
}

}  // namespace qv::server
