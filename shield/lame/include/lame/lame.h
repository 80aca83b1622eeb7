// The antivirus SDK as the scanning service calls it: an engine over a
// virus-database resource, file scans into a caller-supplied record, and an
// update handle that installs a new database, asking for each file it needs
// through a callback. This build backs it with libclamav; callers see only
// these calls, so another engine can replace it without touching them.
//
// Every call may run on any thread. A scan record belongs to its caller; one
// engine may scan from several threads at once once lame_init succeeded.
#pragma once

#include <cstddef>

extern "C" {

// Result codes. Calls that return long use these; negative is failure,
// except for lame_scan_file (see there).
enum : long {
  LAME_OK = 0,
  LAME_CLEAN = -1,      // lame_scan_file: nothing detected
  LAME_E_SCAN = -2,     // lame_scan_file: the file could not be scanned
  LAME_E_ARG = -3,
  LAME_E_LOAD = -4,     // database files missing, damaged or refused
  LAME_E_MANIFEST = -5, // configuration file unreadable, malformed or badly signed
  LAME_E_FILE = -6,     // a database file is missing or does not match the configuration
  LAME_E_IO = -7,
};

// What lame_scan_file fills for a detection: the class of the finding
// ("Trojan", "Virus", ... or "Malware" when the engine gives no known class),
// a descriptive text and the malware name. On LAME_E_SCAN, `error` says why.
struct lame_scan_result {
  char mklass[32];
  char kclass_desc[160];
  char vname[256];
  char error[256];
};

// Resource: the installed database, named by its index file "malware.rmd"
// inside the install folder. Null when the index or a listed file is missing.
void* lame_load_resource(const char* rmd_path);
void lame_unload_resource(void* resource);

// Engine over a resource; the resource must outlive the engine.
void* lame_create(void* resource);
void lame_destroy(void* engine);
// Loads the database into the engine (never its bytecode signatures).
long lame_init(void* engine);
// "key=value": "fast=0" scans inside archives and documents, "fast=1" does not.
long lame_param_set(void* engine, const char* param);
// LAME_CLEAN, LAME_E_SCAN, or LAME_OK with `result` filled for a detection.
// The file is opened once without following a link or blocking, and only a
// regular file is scanned. A file the engine does not read in full (it passes
// a size, nesting or count limit) is LAME_E_SCAN, never clean.
long lame_scan_file(void* engine, const char* path, lame_scan_result* result);

// Called before each read of a descriptor scan with the bytes read so far;
// a non-zero answer abandons the scan (LAME_E_SCAN, "scan abandoned").
typedef long (*lame_scan_progress_cb)(void* context, unsigned long long bytes_read);
// As lame_scan_file, on a regular file the caller opened; `name` is only for
// messages, `progress` may be null. The descriptor stays the caller's.
long lame_scan_fd(void* engine, int fd, const char* name, lame_scan_progress_cb progress, void* context,
                  lame_scan_result* result);

// Update handle. The callback is called once per database file that the
// install folder lacks or holds in another version; it must leave the file,
// under its own name, in the folder later given to lame_vlibup_update.
typedef long (*lame_vlibup_file_cb)(void* context, const char* file_name);

void* lame_vlibup_create();
// "pubkey=<64 hex digits>": the Ed25519 key that signs the configuration file.
long lame_vlibup_param_set(void* handle, const char* param);
// Reads and verifies the configuration file, then asks for the files needed.
long lame_vlibup_init_ex(void* handle, const char* install_dir, const char* cfg_path, lame_vlibup_file_cb callback,
                         void* context);
// Checks every requested file against the configuration, test-loads the new
// database and installs it into the install folder with its "malware.rmd".
long lame_vlibup_update(void* handle, const char* download_dir);
void lame_vlibup_free(void* handle);

// Text of the last failure of a lame_* call on this thread.
const char* lame_last_error();

}  // extern "C"
