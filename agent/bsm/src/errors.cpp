/*
 * Defines the audit reader's fixed errors, one accessor function for each.
 */
#include "qv/bsm/reader.h"

namespace qv::bsm {

// The local static is built on the first call, once even when threads race, and later calls return
// the same object, so the reference stays usable while the program runs.
#define QV_BSM_ERROR(name, text)    \
  const Error& name() {             \
    static const Error err(text);   \
    return err;                     \
  }

QV_BSM_ERROR(ErrOpenAuditDeviceFailed, "failed to open /dev/auditpipe device")
QV_BSM_ERROR(ErrAuditDeviceBusy, "/dev/auditpipe device is busy")
QV_BSM_ERROR(ErrRefreshAuditFlagsFailed, "failed to refresh audit flags")
QV_BSM_ERROR(ErrPanicInReadBSMRecord, "panic occurred in ReadBSMRecord")
QV_BSM_ERROR(ErrNoHeadTokenFound, "no header token found")
QV_BSM_ERROR(ErrEOF, "EOF")
QV_BSM_ERROR(ErrUnexpectedEOF, "unexpected EOF")
QV_BSM_ERROR(ErrReadCancelled, "read cancelled")

#undef QV_BSM_ERROR

}  // namespace qv::bsm
