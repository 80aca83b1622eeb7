// The store's page cipher for SQLCipher: the same AES-256-CBC, HMAC-SHA1
// and PBKDF2 as SQLCipher's own OpenSSL code, so pages are byte-for-byte
// what it writes and reads, but each codec side keeps its OpenSSL cipher and
// MAC contexts keyed between pages. SQLCipher's own code builds and frees
// both for every page, and OpenSSL 3 makes each of those set-ups a fetch
// through its provider tables.
#pragma once

namespace qv::agent::storage {

// Makes the store's page cipher the one SQLCipher gives connections keyed
// from now on. Call it before sqlite3_key; the first call registers it,
// once per process (std::call_once), and holds SQLCipher active so that its
// last connection closing does not put its own cipher back. Connections
// keyed earlier keep the cipher they were keyed with.
void UseStorePageCipher();

}  // namespace qv::agent::storage
