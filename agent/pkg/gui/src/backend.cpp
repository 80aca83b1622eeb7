/*
 * Supplies the one shared no-scanner error that callers compare against, and the
 * character-by-character form check for event ids.
 */
#include "qv/agent/gui/backend.h"

namespace qv::agent::gui {

const Error& ErrScannerNil() {
  static const Error e("scanner is nil");
  return e;
}

bool ValidEventId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qv::agent::gui
